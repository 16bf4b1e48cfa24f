#include "extension/rhythm_video_filter.h"

#include <libyuv/rotate.h>

#include <cstring>
#include <sstream>
#include <string>

#include "effect/i420_layout.h"
#include "frame_trace.h"
#include "platform/clock.h"

// Diagnostics for programs that play the host; null unless the process defines it (frame_trace.h).
#pragma weak pr_frame_trace

namespace pr {
namespace {

using tavri::BufferAllocator;
using tavri::FilterControl;
using tavri::FrameBuffer;
using tavri::VideoFrameDescription;

constexpr int32_t kLogLevel = 1;
constexpr int32_t kReportMode = 992;
constexpr int32_t kReportCost = 993;

void presetRequest(VideoFrameDescription& d) {
  d.request[0] = 2;
  d.request[1] = 2;
  d.request[2] = 2;
  d.request[3] = 0;
}

bool knownRotation(int32_t r) { return r == 0 || r == 90 || r == 180 || r == 270; }

libyuv::RotationMode rotationMode(int32_t degrees) {
  switch (degrees) {
    case 90: return libyuv::kRotate90;
    case 180: return libyuv::kRotate180;
    case 270: return libyuv::kRotate270;
    default: return libyuv::kRotate0;
  }
}

// Rotates a w x h picture into dst, a picture of dstWidth x dstHeight (the rotated size). libyuv's
// I420Rotate rounds chroma sizes up, which would step past planes of odd-sized pictures; those go
// plane by plane at w/2 x h/2.
void rotateI420(const uint8_t* src, int32_t w, int32_t h, uint8_t* dst, int32_t dstWidth, int32_t dstHeight,
                int32_t degrees) {
  const I420Layout s = i420Layout(w, h);
  const I420Layout d = i420Layout(dstWidth, dstHeight);
  const libyuv::RotationMode m = rotationMode(degrees);
  if (w % 2 == 0 && h % 2 == 0) {
    libyuv::I420Rotate(src, w, src + s.uOffset, s.chromaWidth, src + s.vOffset, s.chromaWidth, dst, dstWidth,
                       dst + d.uOffset, d.chromaWidth, dst + d.vOffset, d.chromaWidth, w, h, m);
    return;
  }
  libyuv::RotatePlane(src, w, dst, dstWidth, w, h, m);
  if (s.chromaWidth > 0 && s.chromaHeight > 0) {
    libyuv::RotatePlane(src + s.uOffset, s.chromaWidth, dst + d.uOffset, d.chromaWidth, s.chromaWidth,
                        s.chromaHeight, m);
    libyuv::RotatePlane(src + s.vOffset, s.chromaWidth, dst + d.vOffset, d.chromaWidth, s.chromaWidth,
                        s.chromaHeight, m);
  }
}

std::string costLine(const char* prefix, float cost) {
  std::ostringstream os;
  os << prefix << cost << " ms";
  return os.str();
}

}  // namespace

RhythmVideoFilter::RhythmVideoFilter() : detectorHolder(new PortraitDetectorHolder()) {
  presetRequest(scratchDescription);
  detectorHolder->init();
}

RhythmVideoFilter::~RhythmVideoFilter() {
  delete pendingKeyframes.exchange(nullptr);
  currentKeyframes = KeyframeLists();
  if (scratchBuffer) scratchBuffer->release();
  if (rotationBuffer) rotationBuffer->release();
  detectorHolder.reset();
  if (FilterControl* c = control.exchange(nullptr)) c->release();
}

void RhythmVideoFilter::query14(int32_t* first, uint8_t* second) {
  if (first) *first = 0;
  if (second) *second = 0;
}

void RhythmVideoFilter::query17(int32_t* first, int32_t* second) {
  if (first) *first = 0;
  if (second) *second = 1;
}

void RhythmVideoFilter::log(FilterControl* c, const char* text) const {
  if (c) c->log(kLogLevel, text);
}

int32_t RhythmVideoFilter::start(FilterControl* const* controlRef) {
  FilterControl* c = controlRef ? *controlRef : nullptr;
  FilterControl* old = control.load();
  if (c != old) {
    if (c) c->addRef();
    old = control.exchange(c);
    if (old) old->release();
  }
  log(c, "RhythmVideoFilter start");
  applyMode(mode);
  return 0;
}

bool RhythmVideoFilter::makeUpright(FilterControl* c, const VideoFrameDescription& input,
                                    VideoFrameDescription& working) {
  const int32_t r = input.rotation;
  const int32_t w = input.width, h = input.height;
  if (rotationBuffer) rotationBuffer->describe(&working);
  const int32_t W = r == 180 ? w : h;
  const int32_t H = r == 180 ? h : w;
  if (!rotationBuffer || working.width != W || working.height != H) {
    working.width = W;
    working.height = H;
    working.rotation = r;
    working.copied0 = input.copied0;
    working.copied8 = input.copied8;
    std::memcpy(working.copied128, input.copied128, sizeof working.copied128);
    std::memcpy(working.request, input.request, sizeof working.request);
    working.data = nullptr;
    working.allocFlags = 0;
    FrameBuffer* fresh = nullptr;
    if (BufferAllocator* allocator = c->getBufferAllocator()) {
      const int32_t option = 0;
      fresh = allocator->allocate(&working, &option, 1);
      allocator->release();
    }
    if (rotationBuffer) rotationBuffer->release();
    rotationBuffer = fresh;
    if (rotationBuffer) rotationBuffer->describe(&working);
  }
  // A missing or mis-sized buffer leaves the frame as it is rather than writing past it.
  if (!rotationBuffer || !working.data || working.width != W || working.height != H) return false;
  rotateI420(input.data, w, h, working.data, W, H, r);
  return true;
}

int32_t RhythmVideoFilter::processFrame(FrameBuffer* const* in, FrameBuffer** out) {
  if (!in || !*in) return 2;
  FrameBuffer* frame = *in;
  if (out && *out != frame) {
    frame->addRef();
    if (*out) (*out)->release();
    *out = frame;
  }
  if (mode == 0) return 1;
  // Buffers and reports go through the control: without one the picture is left untouched.
  FilterControl* c = control.load();
  if (!c) return 1;

  VideoFrameDescription input{};
  presetRequest(input);
  frame->describe(&input);
  if (!input.data || input.width <= 0 || input.height <= 0 || !knownRotation(input.rotation)) return 1;
  VideoFrameDescription working = input;
  const int32_t r = input.rotation;
  if (r != 0 && !makeUpright(c, input, working)) return 1;

  const int64_t startNs = platform::monotonicNs();
  bool found = false;
  const int32_t trackedMode = mode;
  if (trackedMode == 2 || trackedMode == 6 || trackedMode == 7) found = track(working);
  const uint64_t now = vkrn_time_ms();
  const uint64_t t = advanceTimeline(now);
  const int32_t m = mode;
  Pulse pulse{};
  bool pulsed = false;
  CropWindow window{0.0f, 0.0f, 1.0f};
  if (m != 0) {
    pulsed = m == 2 && found && pulseAt(t, pulse);
    if (pulsed) pulseWarp(working, pulse.zoom, pulse.strength);
    window = combineWindow(t);
    if (m == 6 || m == 7) window = frameFromPortrait();
    zoomWarp(working, window.x, window.y, window.size);
  }
  const float cost = static_cast<float>(platform::monotonicNs() - startNs) / 1000000.0f;

  if (cost > costLimitMs) {
    bool dropped = false;
    if (ellipseQuality == 1) {
      ellipseQuality = 0;
      dropped = true;
    } else if (bilinearQuality == 1) {
      bilinearQuality = 0;
      dropped = true;
    }
    if (dropped) log(c, costLine("RhythmVideoFilter costtime has exceeded limit: ", cost).c_str());
  }
  if (r != 0)
    rotateI420(working.data, working.width, working.height, input.data, input.width, input.height, 360 - r);

  c->reportValue(kReportMode, mode);
  c->reportValue(kReportCost, static_cast<int32_t>(cost));
  if (now % 5000 <= 29) log(c, costLine("RhythmVideoFilter costtime: ", cost).c_str());
  if (pr_frame_trace) {
    const bool tracked = trackedMode == 2 || trackedMode == 6 || trackedMode == 7;
    const DetectionBox b = found ? firstBox : DetectionBox{};
    const PrFrameTrace record{sizeof(PrFrameTrace), m, now, t, working.width, working.height, r,
                              window.x, window.y, window.size, pulsed, pulse.zoom, pulse.strength,
                              tracked, found, b.x0, b.y0, b.x1, b.y1, b.score, smoothX, smoothY,
                              ellipseQuality, bilinearQuality, cost};
    pr_frame_trace(&record);
  }
  return 0;
}

}  // namespace pr
