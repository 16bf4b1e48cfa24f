#include "detector/portrait_detector.h"

#include <cstdio>
#include <new>

#include "detector/letterbox.h"
#include "engine/core/layer_registry.h"
#include "engine/core/net.h"
#include "engine/core/tensor.h"

namespace pr {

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

PortraitDetector* PortraitDetector::create() { return new (std::nothrow) PortraitDetector(); }

bool PortraitDetector::init(float threshold) {
  scoreThreshold = threshold;
  initialised = 1;
  const size_t pixels = static_cast<size_t>(inputWidth) * static_cast<size_t>(inputHeight);
  if (i420Buffer == nullptr) i420Buffer = static_cast<uint8_t*>(face_roi::alignedCalloc(pixels * 3 / 2, 64));
  if (rgbBuffer == nullptr) rgbBuffer = static_cast<uint8_t*>(face_roi::alignedCalloc(pixels * 3, 64));
  if (letterboxBuffer == nullptr) letterboxBuffer = static_cast<uint8_t*>(face_roi::alignedCalloc(pixels * 3, 64));
  // Reserve the per-frame lists once, so steady-state detection does not allocate.
  candidates.reserve(kCandidateRows);
  kept.reserve(static_cast<size_t>(maxBoxes > 0 ? maxBoxes : 0));
  detections.reserve(static_cast<size_t>(maxBoxes > 0 ? maxBoxes : 0));
  unmatched.reserve(static_cast<size_t>(maxBoxes > 0 ? maxBoxes : 0));
  tracks.reserve(16);
  return sharedPortraitNetwork() != nullptr;
}

std::vector<DetectionBox> PortraitDetector::detect(const I420View& view) {
  std::vector<DetectionBox> boxes;
  detect(view, boxes);
  return boxes;
}

namespace {
bool fail(const char* message) {
  std::printf("%s\n", message);
  std::fflush(stdout);
  return false;
}
}  // namespace

bool PortraitDetector::detect(const I420View& view, std::vector<DetectionBox>& boxes) {
  boxes.clear();
  if (scoreThreshold == 0.0f) return fail("threshold not set, pls check");
  if (view.yStride < view.width || view.chromaStride < view.width / 2)
    return fail("stride should be larger than input w, pls check");
  face_roi::Net* net = network != nullptr ? network : sharedPortraitNetwork();
  // Sizes the scaler cannot take are invalid input as much as missing planes are.
  const bool sized = view.width > 0 && view.height > 0 && view.width <= kMaxDetectSide && view.height <= kMaxDetectSide;
  if (view.y == nullptr || view.u == nullptr || view.v == nullptr || net == nullptr || !sized)
    return fail("input is invalid or initialization failed, pls check");
  if (i420Buffer == nullptr || rgbBuffer == nullptr || letterboxBuffer == nullptr) return fail("pls init before execute");

  const Letterbox g = letterbox(*this, view);
  float* rows = nullptr;
  if (net->runImage(letterboxBuffer, &rows) != 0) return false;
  // A network whose output is not the full candidate table (no model, a failed run) finds nothing.
  const auto out = net->activations.find(net->outputNames.empty() ? std::string("output") : net->outputNames[0]);
  const bool complete = out != net->activations.end() && out->second.count >= kCandidateRows * kRowValues;
  decode(complete ? rows : nullptr, kCandidateRows, g.padLeft, g.padTop, g.scale, scoreThreshold, candidates, kept,
         maxBoxes);
  toDetectionBoxes(kept, detections);
  updateTracks(tracks, detections, boxes, unmatched, maxBoxes);
  return true;
}

void PortraitDetector::destroy(PortraitDetector* detector) {
  sharedPortraitNetwork();
  if (detector == nullptr) return;
  face_roi::alignedFree(detector->i420Buffer);
  face_roi::alignedFree(detector->rgbBuffer);
  face_roi::alignedFree(detector->letterboxBuffer);
  detector->i420Buffer = detector->rgbBuffer = detector->letterboxBuffer = nullptr;
  delete detector;
}

}  // namespace pr
