// The portrait follower: the smoothed portrait centre of the templates that track a face, the framing
// anchor and the size of the last box, and the crop window that frames the portrait.
//
// Runs on the video thread. It takes the first box the detector found on a frame (or none) as plain
// values and gives back where the portrait is and what the frame did; it allocates nothing.
#pragma once

#include <cstdint>

#include "detector/detection_box.h"
#include "effect/template_timeline.h"

namespace pr {

// Where the portrait is: the smoothed centre (fractions of the frame's width and height) and the size
// of the last box seen (pixels; 0.2 each before any).
struct PortraitPlacement {
  float centreX, centreY;
  float boxWidth, boxHeight;
};

// What a tracked frame did, for the diagnostics.
struct FollowTrace {
  bool found;              // a box was found
  DetectionBox box;        // the first box when found, else all zero
  float anchorX, anchorY;  // framing anchor after the frame
};

struct FollowResult {
  PortraitPlacement placement;
  FollowTrace trace;
};

class PortraitFollower {
 public:
  // Moves the smoothed centre a fifth of the way towards the centre of `first` (a box on a frame of
  // width x height pixels), or towards the anchor when there is none; the targets are clamped into
  // [0.2, 0.8]. With anchorFollowsCentre the anchor's height follows the centre; otherwise the anchor
  // becomes (lockXRate, lockYRate).
  FollowResult track(const DetectionBox* first, int32_t width, int32_t height, bool anchorFollowsCentre,
                     float lockXRate, float lockYRate);

  // The largest square window that puts the centre at the anchor of the window and stays inside the
  // frame vertically.
  CropWindow frameFromPortrait() const;

  PortraitPlacement placement() const { return {smoothX_, smoothY_, boxWidth_, boxHeight_}; }

 private:
  float smoothX_ = 0.5f, smoothY_ = 0.4f;
  float anchorX_ = 0.5f, anchorY_ = 0.35f;
  float boxWidth_ = 0.2f, boxHeight_ = 0.2f;
};

// The framing window of a centre (cx, cy) and an anchor (ax, ay), fractions of the frame: height
// V = cy/ay above the anchor, (1 - cy)/(1 - ay) below it; width twice the distance to the nearer side;
// the smaller of the two, placed so that the centre sits at the anchor.
CropWindow framePortrait(float cx, float cy, float ax, float ay);

}  // namespace pr
