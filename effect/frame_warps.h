// The warps of the rhythm effect on a working frame: the zoom warp and the pulse warp, with the
// scratch picture they draw through and the kernels' tables.
//
// The scratch picture is a host buffer obtained through the filter control's allocator and kept while
// the working frame's size stays the same; the tables grow only when the frame gets wider. prepare()
// does all of that before any pixel is written, so after it the warps allocate nothing, and when it
// fails the working frame is left as it is.
#pragma once

#include <cstdint>

#include "effect/plane_warp.h"
#include "effect/template_timeline.h"
#include "tavri/extension_sdk.h"

namespace pr {

// Where the pulse sits: the smoothed portrait centre (fractions of the frame) and the box size (pixels).
struct PulsePlacement {
  float centreX, centreY;
  float boxWidth, boxHeight;
};

class FrameWarps {
 public:
  FrameWarps();
  ~FrameWarps();
  FrameWarps(const FrameWarps&) = delete;
  FrameWarps& operator=(const FrameWarps&) = delete;

  // Makes the scratch picture (allocated through control when the size differs from the last one) and
  // the tables ready for the working frame. False when the frame has no data or no positive size, the
  // host gives no buffer of that size, or memory runs out; nothing is written then. Never throws.
  bool prepare(const tavri::VideoFrameDescription& working, tavri::FilterControl* control) noexcept;

  // After a successful prepare() for the same working frame. bilinear / ellipse choose the better
  // kernels (the filter's quality flags).
  void zoom(const tavri::VideoFrameDescription& working, const CropWindow& window, bool bilinear);
  void pulse(const tavri::VideoFrameDescription& working, const PulsePlacement& at, const Pulse& pulse,
             bool ellipse);

  // The scratch picture's buffer (a held reference kept by the warps) and description.
  tavri::FrameBuffer* scratchBuffer() const { return scratchBuffer_; }
  const tavri::VideoFrameDescription& scratchDescription() const { return scratchDescription_; }

 private:
  bool ready(const tavri::VideoFrameDescription& working) const;

  tavri::FrameBuffer* scratchBuffer_ = nullptr;
  tavri::VideoFrameDescription scratchDescription_{};
  ResampleTables tables_;
  int32_t tablesWidth_ = 0;
};

}  // namespace pr
