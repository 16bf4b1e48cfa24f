// The warps of the rhythm effect on a working frame: the zoom warp and the pulse warp, with the
// scratch picture they draw through and the kernels' tables.
//
// The scratch picture comes from a ScratchSource (the extension's adapter over the host's allocator),
// which keeps it while the size stays the same; the tables grow only when the frame gets larger.
// prepare() does all of that before any pixel is written, so after it the warps allocate nothing, and
// when it fails the working frame is left as it is.
#pragma once

#include <cstdint>

#include "effect/plane_warp.h"
#include "effect/template_timeline.h"

namespace pr {

// A contiguous I420 picture (planes as effect/i420_layout.h gives them) of width x height as stored;
// turned clockwise by `rotation` degrees (0, 90, 180 or 270) it is upright. The warps' windows and
// placements are in upright terms, and they read and write the picture through its rotation.
struct I420Picture {
  uint8_t* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t rotation = 0;
};

// Where the warps get their scratch picture.
class ScratchSource {
 public:
  virtual ~ScratchSource() = default;
  // A picture of width x height (i420PictureBytes of them, any content) that stays valid until the next
  // call; null when none can be had. Asked before every warped frame: a source keeps its picture while
  // the size stays the same.
  virtual uint8_t* scratchPicture(int32_t width, int32_t height) = 0;
};

// Where the pulse sits: the smoothed portrait centre (fractions of the frame) and the box size (pixels).
struct PulsePlacement {
  float centreX, centreY;
  float boxWidth, boxHeight;
};

class FrameWarps {
 public:
  FrameWarps() = default;
  FrameWarps(const FrameWarps&) = delete;
  FrameWarps& operator=(const FrameWarps&) = delete;

  // Makes the scratch picture (from source, of the upright size) and the tables ready for the working
  // frame. False when the frame has no data, no positive size or another rotation, the source gives no
  // picture, or memory runs out; nothing is written then. Never throws.
  bool prepare(const I420Picture& working, ScratchSource& source) noexcept;

  // After a successful prepare() for the same working frame. bilinear / ellipse choose the better
  // kernels (the filter's quality flags).
  void zoom(const I420Picture& working, const CropWindow& window, bool bilinear);
  void pulse(const I420Picture& working, const PulsePlacement& at, const Pulse& pulse, bool ellipse);

 private:
  bool ready(const I420Picture& working) const;

  uint8_t* scratch_ = nullptr;
  I420Picture prepared_;  // the picture the scratch and the tables serve (its data unused)
  ResampleTables tables_;
  int32_t tablesWidth_ = 0;
};

}  // namespace pr
