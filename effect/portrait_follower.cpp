// Portrait tracking: the smoothed portrait centre and the framing window of the tracking modes.
#include "effect/portrait_follower.h"

namespace pr {
namespace {

// Room for the detector's result, so that tracking does not allocate on the video thread.
constexpr size_t kBoxCapacity = 64;

// Clamps a target into [0.2, 0.8] and moves the smoothed value a fifth of the way to it.
float smoothTowards(float smooth, float target) {
  double v = target;
  if (v > 0.8f) v = 0.8f;
  if (v < 0.2f) v = 0.2f;
  return static_cast<float>(static_cast<double>(smooth) * 0.8 + v * 0.2);
}

}  // namespace

PortraitFollower::PortraitFollower() { boxes_.reserve(kBoxCapacity); }

bool PortraitFollower::track(PortraitDetectorHolder* holder, const tavri::VideoFrameDescription& working,
                             bool anchorFollowsCentre, float lockXRate, float lockYRate) {
  boxes_.clear();
  if (holder) holder->detect(working, boxes_);
  float vx = anchorX, vy = anchorY;
  const bool found = !boxes_.empty() && working.width > 0 && working.height > 0;
  if (found) {
    const DetectionBox& b = boxes_.front();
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
  if (anchorFollowsCentre) {
    anchorY = smoothY;
  } else {
    anchorX = lockXRate;
    anchorY = lockYRate;
  }
  return found;
}

CropWindow PortraitFollower::frameFromPortrait() const {
  const float cx = smoothX, cy = smoothY, ax = anchorX, ay = anchorY;
  const float V = cy < ay ? cy / ay : (1.0f - cy) / (1.0f - ay);
  const float Hz = 2.0f * (1.0f - cx) < 2.0f * cx ? 2.0f * (1.0f - cx) : 2.0f * cx;
  const float size = Hz < V ? Hz : V;
  return {cx - ax * size, cy - ay * size, size};
}

}  // namespace pr
