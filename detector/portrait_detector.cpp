#include "detector/portrait_detector.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "engine/backend/layer_registry.h"
#include "engine/backend/network_builder.h"
#include "engine/core/net.h"
#include "engine/core/tensor.h"
#include "engine/model/embedded_network.h"

namespace pr {
namespace {

const char* const kNetworkOutput = "output";

enum Reason { kNoThreshold, kShortStride, kBadInput, kNoBuffers };
const char* const kReasonText[] = {
    "threshold not set, pls check",
    "stride should be larger than input w, pls check",
    "input is invalid or initialization failed, pls check",
    "pls init before execute",
};

void freeAligned(uint8_t* p) { face_roi::alignedFree(p); }

// Chroma of an I420 picture: half the luma size, rounded either way.
bool halfOf(int32_t chroma, int32_t luma) { return chroma == luma / 2 || chroma == (luma + 1) / 2; }

}  // namespace

face_roi::Net* sharedPortraitNetwork() {
  // A function-local static: built by the first caller, other callers wait for it. The registry is
  // filled here as well as by its own static initialiser, because the provider may create a filter
  // (and so a detector) from the host's registration call, before that initialiser has run.
  static face_roi::Net* const network = [] {
    face_roi::registerArmLayers();
    return face_roi::buildNetwork();
  }();
  return network;
}

PortraitDetector::PortraitDetector(face_roi::Net* network)
    : network_(network), letterboxer_(kNetworkInputSide, kNetworkInputSide), networkInput_(nullptr, freeAligned) {}

PortraitDetector::~PortraitDetector() = default;

bool PortraitDetector::init(float threshold) {
  scoreThreshold_ = threshold;
  initialised_ = true;
  const size_t bytes = static_cast<size_t>(kNetworkInputSide) * kNetworkInputSide * 3;
  if (!networkInput_) networkInput_.reset(static_cast<uint8_t*>(face_roi::alignedCalloc(bytes, 64)));
  const bool allocated = letterboxer_.allocate() && networkInput_ != nullptr;
  // Reserve the per-frame lists once, so steady-state detection does not allocate.
  const size_t boxes = static_cast<size_t>(maxBoxes_ > 0 ? maxBoxes_ : 0);
  candidates_.reserve(kCandidateRows);
  kept_.reserve(boxes);
  detections_.reserve(2 * boxes);  // the whole picture's and the small-face pass's
  unmatched_.reserve(2 * boxes);
  extra_.reserve(boxes);
  mergeWork_.reserve(2 * boxes);
  mergeKept_.reserve(boxes);
  tracks_.reserve(boxes * kTracksPerBox);
  return allocated && (network_ != nullptr || sharedPortraitNetwork() != nullptr);
}

bool PortraitDetector::prepare() {
  if (network_ != nullptr) return true;
  try {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (stateBuilt_) return true;
    face_roi::Net* shared = sharedPortraitNetwork();
    if (shared != nullptr) prepared_.reset(face_roi::buildRunState(*shared));
    stateBuilt_ = prepared_ != nullptr;
    return stateBuilt_;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool PortraitDetector::networkStateBuilt() const {
  if (network_ != nullptr) return true;
  std::lock_guard<std::mutex> lock(stateLock_);
  return stateBuilt_;
}

face_roi::Net* PortraitDetector::networkToRun() {
  if (network_ != nullptr) return network_;
  if (runState_) return runState_.get();
  std::lock_guard<std::mutex> lock(stateLock_);
  if (prepared_) {
    runState_ = std::move(prepared_);
  } else {
    face_roi::Net* shared = sharedPortraitNetwork();
    if (shared != nullptr) runState_.reset(face_roi::buildRunState(*shared));
  }
  stateBuilt_ = runState_ != nullptr;
  return runState_.get();
}

DetectStatus PortraitDetector::fail(int reason, DetectStatus status) {
  const uint32_t bit = 1u << reason;
  if ((printedReasons_ & bit) == 0) {
    printedReasons_ |= bit;
    std::printf("%s\n", kReasonText[reason]);
    std::fflush(stdout);
  } else {
    ++unprintedFailures_;
  }
  return status;
}

std::vector<DetectionBox> PortraitDetector::detect(const I420View& view) {
  std::vector<DetectionBox> boxes;
  detect(view, 0, boxes);
  return boxes;
}

DetectStatus PortraitDetector::detect(const I420View& view, int32_t rotation, std::vector<DetectionBox>& boxes) {
  boxes.clear();
  if (scoreThreshold_ == 0.0f) return fail(kNoThreshold, DetectStatus::kNotReady);
  if (view.yStride < view.width || view.chromaStride < view.chromaWidth)
    return fail(kShortStride, DetectStatus::kInvalidInput);
  face_roi::Net* net = networkToRun();
  // Sizes the scaler cannot take are invalid input as much as missing planes are.
  const bool sized = view.width > 0 && view.height > 0 && view.width <= kMaxDetectSide &&
                     view.height <= kMaxDetectSide && halfOf(view.chromaWidth, view.width) &&
                     halfOf(view.chromaHeight, view.height);
  const bool turn = rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270;
  if (view.y == nullptr || view.u == nullptr || view.v == nullptr || net == nullptr || !sized || !turn)
    return fail(kBadInput, DetectStatus::kInvalidInput);
  if (!networkInput_ || !letterboxer_.allocated()) return fail(kNoBuffers, DetectStatus::kNotReady);

  const DetectStatus found =
      smallFaces_ ? findWithSmallFaces(view, rotation) : find(view, rotation, detections_, scoreThreshold_);
  if (found != DetectStatus::kDone) return found;
  updateTracks(tracks_, detections_, boxes, unmatched_, maxBoxes_);
  reported_ = !boxes.empty();
  if (reported_) lastReported_ = boxes.front();
  return DetectStatus::kDone;
}

void PortraitDetector::lookForSmallFaces(bool on) {
  if (on && !smallFaces_) scan_.reset();
  smallFaces_ = on;
}

DetectStatus PortraitDetector::find(const I420View& view, int32_t rotation, std::vector<DetectionBox>& found,
                                    float threshold) {
  found.clear();
  face_roi::Net* net = networkToRun();
  const Letterbox g = letterboxer_.run(view, rotation, networkInput_.get());
  float* rows = nullptr;
  const int ran = net->runImage(networkInput_.get(), &rows);
  const face_roi::NetOutput out = net->output(kNetworkOutput);
  // A run that failed, or an output that is not the full candidate table (no trained model), is not
  // looked at: its rows may be an earlier frame's.
  if (ran != 0 || !out.ok || out.data != rows || out.count < int64_t{kCandidateRows} * kRowValues)
    return DetectStatus::kRunFailed;
  decode(out.data, kCandidateRows, g.padLeft, g.padTop, g.scale, threshold, candidates_, kept_, maxBoxes_);
  toDetectionBoxes(kept_, found);
  return DetectStatus::kDone;
}

namespace {

// Whether one of the boxes is the tracked face again (the tracker's smoothing band).
bool stillSeen(const DetectionBox& tracked, const std::vector<DetectionBox>& boxes) {
  const int32_t t[4] = {tracked.x0, tracked.y0, tracked.x1, tracked.y1};
  for (const DetectionBox& b : boxes) {
    const int32_t d[4] = {b.x0, b.y0, b.x1, b.y1};
    if (boxIoU(t, d) >= kMediumMoveIoU) return true;
  }
  return false;
}

}  // namespace

DetectStatus PortraitDetector::findWithSmallFaces(const I420View& view, int32_t rotation) {
  const bool quarter = rotation == 90 || rotation == 270;
  const int32_t w = quarter ? view.height : view.width, h = quarter ? view.width : view.height;
  const CropRect planned = scan_.plan(reported_ ? &lastReported_ : nullptr, w, h);
  const bool crop = scan_.pass() == SmallFaceScan::Pass::kCrop;
  const bool whole = scan_.wholeFrame() || planned.empty();
  if (whole) {
    ++smallFaceRuns_;
    const DetectStatus found = find(view, rotation, detections_, scoreThreshold_);
    if (found != DetectStatus::kDone || planned.empty()) return found;
    // The closer look at a small track is needed only when the whole picture lost it.
    if (crop) {
      const bool seen = stillSeen(lastReported_, detections_);
      scan_.wholeFound(seen);
      if (seen) return DetectStatus::kDone;
    }
  } else {
    detections_.clear();
  }
  CropRect stored;
  const CropRect r = evenInStored(planned, view.width, view.height, rotation, stored);
  // Around a known face a lower score is enough (see kCropScoreThreshold); never above the whole
  // picture's threshold.
  const float threshold = crop ? std::min(kCropScoreThreshold, scoreThreshold_) : scoreThreshold_;
  const DetectStatus extra = find(subView(view, stored), rotation, extra_, threshold);
  ++smallFaceRuns_;
  // A pass that fails adds nothing: the whole picture's boxes stand, and without them nothing is tracked.
  if (extra != DetectStatus::kDone) return whole ? DetectStatus::kDone : extra;
  mapToFrame(extra_, r);
  if (crop)
    dropCutBoxes(extra_, r, w, h);
  else
    keepTileBoxes(extra_, r, w, h, detections_);
  if (extra_.empty()) return DetectStatus::kDone;
  detections_.insert(detections_.end(), extra_.begin(), extra_.end());
  mergeDetections(detections_, maxBoxes_, mergeWork_, mergeKept_);
  return DetectStatus::kDone;
}

}  // namespace pr
