#include "extension/rhythm_video_filter.h"

#include <cstdio>
#include <cstring>

#include "detector/portrait_detector.h"
#include "effect/i420_layout.h"
#include "effect/plane_warp.h"
#include "extension/frame_trace.h"
#include "platform/clock.h"

namespace pr {
namespace {

using tavri::FilterControl;
using tavri::FrameBuffer;
using tavri::VideoFrameDescription;

constexpr int32_t kLogLevel = 1;
constexpr int32_t kReportMode = 992;
constexpr int32_t kReportCost = 993;
// Room for the detector's result, so that tracking does not allocate on the video thread.
constexpr size_t kBoxCapacity = 64;

void presetRequest(VideoFrameDescription& d) {
  d.request[0] = 2;
  d.request[1] = 2;
  d.request[2] = 2;
  d.request[3] = 0;
}

bool knownRotation(int32_t r) { return r == 0 || r == 90 || r == 180 || r == 270; }

// A cost line as a text stream writes it: the float with six significant digits, no trailing zeros.
void logCost(FilterControl* c, const char* prefix, float cost) {
  char line[128];
  std::snprintf(line, sizeof line, "%s%g ms", prefix, static_cast<double>(cost));
  c->log(kLogLevel, line);
}

std::unique_ptr<FaceDetector> networkDetector() {
  auto d = std::make_unique<PortraitDetector>();
  d->init(kFilterScoreThreshold);
  return d;
}

// The planes of a described frame, in the host's layout.
I420View pictureOf(const VideoFrameDescription& d) {
  const I420Layout l = i420Layout(d.width, d.height);
  return contiguousI420(d.data, d.width, d.height, l.chromaWidth, l.chromaHeight);
}

}  // namespace

RhythmVideoFilter::RhythmVideoFilter() : RhythmVideoFilter(networkDetector()) {}

RhythmVideoFilter::RhythmVideoFilter(std::unique_ptr<FaceDetector> faceDetector)
    : RhythmVideoFilter(std::move(faceDetector), rhythmTemplates()) {}

RhythmVideoFilter::RhythmVideoFilter(std::unique_ptr<FaceDetector> faceDetector, const TemplateTable& templates)
    : templates_(templates), detector_(std::move(faceDetector)), timeline_(templates) {
  boxes_.reserve(kBoxCapacity);
}

// The members go in reverse order: the warps' scratch buffer, the detector, the control.
RhythmVideoFilter::~RhythmVideoFilter() = default;

void RhythmVideoFilter::query14(int32_t* first, uint8_t* second) {
  if (first) *first = 0;
  if (second) *second = 0;
}

void RhythmVideoFilter::query17(int32_t* first, int32_t* second) {
  if (first) *first = 0;
  if (second) *second = 1;
}

void RhythmVideoFilter::applyMode(int32_t m) {
  // Before the template is published, so that its first frame finds the detector ready. A detector that
  // could not get ready tries again on that frame.
  if (detector_ && describeMode(templates_, m).rules.tracks) detector_->prepare();
  TemplateScales scales;
  scales.heart1 = heartScale1_;
  scales.heart2 = heartScale2_;
  scales.frontBack1 = frontBackScale1_;
  scales.frontBack2 = frontBackScale2_;
  timeline_.applyMode(m, scales);  // first: when it fails, the mode stays as it was
  mode_ = m;
}

FilterTuning RhythmVideoFilter::tuning() const {
  FilterTuning t;
  t.lockXRate = lockXRate_;
  t.lockYRate = lockYRate_;
  t.frontBackScale1 = frontBackScale1_;
  t.frontBackScale2 = frontBackScale2_;
  t.heartScale1 = heartScale1_;
  t.heartScale2 = heartScale2_;
  t.smallFaces = smallFaces_;
  return t;
}

void RhythmVideoFilter::setTuning(const FilterTuning& t) {
  lockXRate_ = t.lockXRate;
  lockYRate_ = t.lockYRate;
  frontBackScale1_ = t.frontBackScale1;
  frontBackScale2_ = t.frontBackScale2;
  heartScale1_ = t.heartScale1;
  heartScale2_ = t.heartScale2;
  smallFaces_ = t.smallFaces;
}

int32_t RhythmVideoFilter::start(FilterControl* const* controlRef) {
  try {
    std::lock_guard<std::mutex> lock(controls_.lock());
    FilterControl* c = controlRef ? *controlRef : nullptr;
    controls_.store(c);
    if (c) c->log(kLogLevel, "RhythmVideoFilter start");
    applyMode(mode_);
    return 0;
  } catch (...) {
    return -1;
  }
}

int32_t RhythmVideoFilter::processFrame(FrameBuffer* const* in, FrameBuffer** out) {
  if (!in || !*in) return 2;
  FrameBuffer* f = *in;
  if (out && *out != f) {
    f->addRef();
    if (*out) (*out)->release();
    *out = f;
  }
  try {
    return frame(f, controls_.forFrame());
  } catch (...) {
    return -1;
  }
}

int32_t RhythmVideoFilter::frame(FrameBuffer* in, FilterControl* c) {
  // One template for the whole frame: its mode, rules and lists.
  const RunningTemplate& running = timeline_.begin();
  const TemplateRules& rules = running.rules;
  if (rules.effectOff) return 1;
  // Buffers and reports go through the control: without one the picture is left untouched.
  if (!c) return 1;

  VideoFrameDescription input{};
  presetRequest(input);
  in->describe(&input);
  if (!input.data || input.width <= 0 || input.height <= 0 || !knownRotation(input.rotation)) return 1;
  const int32_t r = input.rotation;
  // The detector and the warps read (and the warps write) a turned frame through its rotation: the
  // frame is never turned. Positions and windows are in upright terms throughout.
  const bool tracking = rules.tracks;
  const bool quarter = r == 90 || r == 270;
  const int32_t uprightWidth = quarter ? input.height : input.width;
  const int32_t uprightHeight = quarter ? input.width : input.height;

  const int64_t startNs = platform::monotonicNs();
  FollowResult followed{follower_.placement(), {}};
  if (tracking) {
    boxes_.clear();
    if (detector_) detector_->lookForSmallFaces(smallFaces_);
    const bool ran = detector_ && detector_->detect(pictureOf(input), r, boxes_) == DetectStatus::kDone;
    followed = follower_.track(ran && !boxes_.empty() ? &boxes_.front() : nullptr, uprightWidth, uprightHeight,
                              rules.anchorFollowsCentre, lockXRate_, lockYRate_);
  }
  const bool found = followed.trace.found;
  const uint64_t now = vkrn_time_ms();
  const uint64_t t = timeline_.advance(now);
  Pulse pulse{};
  bool pulsed = false;
  CropWindow window{0.0f, 0.0f, 1.0f};
  {
    // Scratch picture and tables first: when they cannot be had, nothing has been written yet.
    const I420Picture picture{input.data, input.width, input.height, r};
    // The scratch picture is described as the upright frame (the same bytes as the turned one).
    VideoFrameDescription scratchModel = input;
    scratchModel.width = uprightWidth;
    scratchModel.height = uprightHeight;
    scratch_.use(c, scratchModel);
    if (!warps_.prepare(picture, scratch_)) return -1;
    pulsed = rules.pulses && found && timeline_.pulseAt(t, pulse);
    window = timeline_.combineWindow(t);
    if (rules.framesPortrait) window = follower_.frameFromPortrait();
    const bool bilinear = quality_.bilinear == 1;
    const bool zoomMoves = !zoomKeepsPicture(uprightWidth, uprightHeight, window.x, window.y, window.size, bilinear);
    if (pulsed) {
      const PortraitPlacement& p = followed.placement;
      const PulsePlacement at{p.centreX, p.centreY, p.boxWidth, p.boxHeight};
      warps_.pulse(picture, at, pulse, quality_.ellipse == 1);
    }
    if (zoomMoves) warps_.zoom(picture, window, bilinear);
  }
  const float cost = static_cast<float>(platform::monotonicNs() - startNs) / 1000000.0f;

  if (cost > costLimitMs_) {
    bool dropped = false;
    if (quality_.ellipse == 1) {
      quality_.ellipse = 0;
      dropped = true;
    } else if (quality_.bilinear == 1) {
      quality_.bilinear = 0;
      dropped = true;
    }
    if (dropped) logCost(c, "RhythmVideoFilter costtime has exceeded limit: ", cost);
  }
  c->reportValue(kReportMode, running.mode);
  c->reportValue(kReportCost, static_cast<int32_t>(cost));
  if (now % 5000 <= 29) logCost(c, "RhythmVideoFilter costtime: ", cost);
  if (const PrFrameTraceHook trace = frameTraceHook()) {
    const DetectionBox& b = followed.trace.box;
    const PortraitPlacement& p = followed.placement;
    const PrFrameTrace record{sizeof(PrFrameTrace), running.mode, now, t, uprightWidth, uprightHeight, r,
                              window.x, window.y, window.size, pulsed, pulse.zoom, pulse.strength,
                              tracking, found, b.x0, b.y0, b.x1, b.y1, b.score, p.centreX, p.centreY,
                              quality_.ellipse, quality_.bilinear, cost};
    trace(&record);
  }
  return 0;
}

}  // namespace pr
