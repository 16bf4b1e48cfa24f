// Portrait tracking: the smoothed portrait centre and the framing window of the tracking modes.
#include "effect/portrait_tracking.h"

#include "extension/rhythm_video_filter.h"

namespace pr {

PortraitDetectorHolder::~PortraitDetectorHolder() = default;

void PortraitDetectorHolder::init() {}

int32_t PortraitDetectorHolder::detect(const tavri::VideoFrameDescription& description,
                                       std::vector<DetectionBox>& boxes) {
  if (!description.data) return 0;
  boxes.clear();  // no detector in this build: nothing is found
  return 1;
}

namespace {
// Clamps a target into [0.2, 0.8] and moves the smoothed value a fifth of the way to it.
float smoothTowards(float smooth, float target) {
  double v = target;
  if (v > 0.8f) v = 0.8f;
  if (v < 0.2f) v = 0.2f;
  return static_cast<float>(static_cast<double>(smooth) * 0.8 + v * 0.2);
}
}  // namespace

bool RhythmVideoFilter::track(const tavri::VideoFrameDescription& working) {
  std::vector<DetectionBox> boxes;
  if (detectorHolder) detectorHolder->detect(working, boxes);
  float vx = anchorX, vy = anchorY;
  const bool found = !boxes.empty();
  if (found) {
    const DetectionBox& b = boxes.front();
    firstBox = b;
    const int32_t cx = static_cast<int32_t>((static_cast<int64_t>(b.x0) + b.x1) / 2);
    const int32_t cy = static_cast<int32_t>((static_cast<int64_t>(b.y0) + b.y1) / 2);
    vx = static_cast<float>(cx) / static_cast<float>(working.width);
    vy = static_cast<float>(cy) / static_cast<float>(working.height);
    boxWidth = static_cast<float>(static_cast<int64_t>(b.x1) - b.x0);
    boxHeight = static_cast<float>(static_cast<int64_t>(b.y1) - b.y0);
  }
  smoothX = smoothTowards(smoothX, vx);
  smoothY = smoothTowards(smoothY, vy);
  if (mode == 7) {
    anchorY = smoothY;
  } else {
    anchorX = lockXRate;
    anchorY = lockYRate;
  }
  return found;
}

CropWindow RhythmVideoFilter::frameFromPortrait() const {
  const float cx = smoothX, cy = smoothY, ax = anchorX, ay = anchorY;
  const float V = cy < ay ? cy / ay : (1.0f - cy) / (1.0f - ay);
  const float Hz = 2.0f * (1.0f - cx) < 2.0f * cx ? 2.0f * (1.0f - cx) : 2.0f * cx;
  const float size = Hz < V ? Hz : V;
  return {cx - ax * size, cy - ay * size, size};
}

}  // namespace pr
