// Portrait tracking: the smoothed portrait centre and the framing window of the face templates.
#include "effect/portrait_follower.h"

namespace pr {
namespace {

// Clamps a target into [0.2, 0.8] and moves the smoothed value a fifth of the way to it.
float smoothTowards(float smooth, float target) {
  // A target of 0.95 counts as 0.8, so a smoothed value of 0.5 moves to 0.5 * 0.8 + 0.8 * 0.2 =
  // 0.56.
  double v = target;
  if (v > 0.8f) v = 0.8f;
  if (v < 0.2f) v = 0.2f;
  return static_cast<float>(static_cast<double>(smooth) * 0.8 + v * 0.2);
}

}  // namespace

FollowResult PortraitFollower::track(const DetectionBox* first, int32_t width, int32_t height,
                                     bool anchorFollowsCentre, float lockXRate, float lockYRate) {
  // Without a box the target is the anchor left by the previous frame, so the centre eases back to
  // it instead of jumping.
  float vx = anchorX_, vy = anchorY_;
  const bool found = first && width > 0 && height > 0;
  DetectionBox box{};
  if (found) {
    box = *first;
    // The sum is taken in 64 bits because two large int32_t corners could overflow.
    const int32_t cx = static_cast<int32_t>((static_cast<int64_t>(box.x0) + box.x1) / 2);
    const int32_t cy = static_cast<int32_t>((static_cast<int64_t>(box.y0) + box.y1) / 2);
    vx = static_cast<float>(cx) / static_cast<float>(width);
    vy = static_cast<float>(cy) / static_cast<float>(height);
    boxWidth_ = static_cast<float>(static_cast<int64_t>(box.x1) - box.x0);
    boxHeight_ = static_cast<float>(static_cast<int64_t>(box.y1) - box.y0);
  }
  smoothX_ = smoothTowards(smoothX_, vx);
  smoothY_ = smoothTowards(smoothY_, vy);
  if (anchorFollowsCentre) {
    anchorY_ = smoothY_;
  } else {
    anchorX_ = lockXRate;
    anchorY_ = lockYRate;
  }
  return {placement(), {found, box, anchorX_, anchorY_}};
}

CropWindow PortraitFollower::frameFromPortrait() const { return framePortrait(smoothX_, smoothY_, anchorX_, anchorY_); }

// For centre (0.5, 0.4) and anchor (0.5, 0.35), V = 0.6 / 0.65 = 0.923 and Hz = 1, so size is
// 0.923 and y is 0.077: the window ends at the bottom edge. A cy within [0.2, 0.8] keeps both
// divisors away from zero.
CropWindow framePortrait(float cx, float cy, float ax, float ay) {
  const float V = cy < ay ? cy / ay : (1.0f - cy) / (1.0f - ay);
  const float Hz = 2.0f * (1.0f - cx) < 2.0f * cx ? 2.0f * (1.0f - cx) : 2.0f * cx;
  const float size = Hz < V ? Hz : V;
  return {cx - ax * size, cy - ay * size, size};
}

}  // namespace pr
