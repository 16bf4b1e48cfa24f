// The zoom and pulse warps of a working frame through the scratch picture.
#include "effect/frame_warps.h"

#include <new>

#include "effect/i420_layout.h"

namespace pr {

FrameWarps::FrameWarps() {
  scratchDescription_.request[0] = 2;
  scratchDescription_.request[1] = 2;
  scratchDescription_.request[2] = 2;
  scratchDescription_.request[3] = 0;
}

FrameWarps::~FrameWarps() {
  if (scratchBuffer_) scratchBuffer_->release();
}

bool FrameWarps::ready(const tavri::VideoFrameDescription& working) const {
  return scratchBuffer_ && scratchDescription_.data && scratchDescription_.width == working.width &&
         scratchDescription_.height == working.height;
}

bool FrameWarps::prepare(const tavri::VideoFrameDescription& working, tavri::FilterControl* control) noexcept {
  if (!working.data || working.width <= 0 || working.height <= 0) return false;
  try {
    if (working.width > tablesWidth_) {
      tables_.reserve(working.width);
      tablesWidth_ = working.width;
    }
    if (scratchDescription_.width != working.width || scratchDescription_.height != working.height) {
      scratchDescription_ = working;
      scratchDescription_.data = nullptr;
      scratchDescription_.allocFlags = 0;
      tavri::FrameBuffer* fresh = nullptr;
      if (tavri::BufferAllocator* allocator = control ? control->getBufferAllocator() : nullptr) {
        fresh = allocator->allocate(&scratchDescription_, nullptr, 1);
        allocator->release();
      }
      if (scratchBuffer_) scratchBuffer_->release();
      scratchBuffer_ = fresh;
      if (scratchBuffer_) scratchBuffer_->describe(&scratchDescription_);
      if (!ready(working)) {
        scratchDescription_.width = 0;  // try again on the next frame
        scratchDescription_.height = 0;
      }
    }
  } catch (...) {
    scratchDescription_.width = 0;
    scratchDescription_.height = 0;
    return false;
  }
  // Without a scratch picture of the working size the warps would write past it.
  return ready(working);
}

void FrameWarps::zoom(const tavri::VideoFrameDescription& working, const CropWindow& window, bool bilinear) {
  if (!ready(working) || working.width > tablesWidth_) return;
  zoomPlanes(working.data, scratchDescription_.data, working.width, working.height, window.x, window.y,
             window.size, bilinear, tables_);
}

void FrameWarps::pulse(const tavri::VideoFrameDescription& working, const PulsePlacement& at, const Pulse& p,
                       bool ellipse) {
  if (!ready(working)) return;
  pulsePlanes(working.data, scratchDescription_.data, working.width, working.height, at.centreX, at.centreY,
              at.boxWidth, at.boxHeight, p.zoom, p.strength, ellipse, tables_);
}

}  // namespace pr
