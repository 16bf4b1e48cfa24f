// The portrait follower: the smoothed portrait centre of the tracking templates (modes 2, 6 and 7), the
// framing anchor and the size of the last box, and the crop window that frames the portrait.
//
// Runs on the video thread. The detector's result goes into a list kept by the follower, so tracking a
// frame allocates nothing once the list has room for the detector's boxes.
#pragma once

#include <cstdint>
#include <vector>

#include "detector/detection_box.h"
#include "effect/portrait_detector_holder.h"
#include "effect/template_timeline.h"
#include "tavri/extension_sdk.h"

namespace pr {

class PortraitFollower {
 public:
  PortraitFollower();

  // Runs the holder on the working frame (its width and height in pixels) and moves the smoothed centre
  // a fifth of the way towards the first box's centre, or towards the anchor when no box is found; the
  // targets are clamped into [0.2, 0.8]. With anchorFollowsCentre anchorY follows the centre; otherwise
  // the anchor becomes (lockXRate, lockYRate). Returns whether a box was found. A null holder finds
  // nothing.
  bool track(PortraitDetectorHolder* holder, const tavri::VideoFrameDescription& working, bool anchorFollowsCentre,
             float lockXRate, float lockYRate);

  // Modes 6 and 7: the largest square window that puts the centre at the anchor of the window and stays
  // inside the frame vertically.
  CropWindow frameFromPortrait() const;

  // Fractions of the working frame's width or height, except the box size (working-frame pixels once a
  // box has been seen).
  float smoothX = 0.5f, smoothY = 0.4f;
  float anchorX = 0.5f, anchorY = 0.35f;
  float boxWidth = 0.2f, boxHeight = 0.2f;
  DetectionBox firstBox{};  // first box of the last frame that found one (diagnostics)

 private:
  std::vector<DetectionBox> boxes_;
};

}  // namespace pr
