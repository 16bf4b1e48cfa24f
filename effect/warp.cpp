// The filter's zoom and pulse warps: scratch buffer through the host, then the plane kernels.
#include "effect/plane_warp.h"
#include "extension/rhythm_video_filter.h"

namespace pr {

bool RhythmVideoFilter::prepareScratch(const tavri::VideoFrameDescription& working) {
  if (scratchDescription.width != working.width || scratchDescription.height != working.height) {
    scratchDescription = working;
    scratchDescription.data = nullptr;
    scratchDescription.allocFlags = 0;
    tavri::FrameBuffer* fresh = nullptr;
    tavri::FilterControl* c = control.load();
    if (tavri::BufferAllocator* allocator = c ? c->getBufferAllocator() : nullptr) {
      fresh = allocator->allocate(&scratchDescription, nullptr, 1);
      allocator->release();
    }
    if (scratchBuffer) scratchBuffer->release();
    scratchBuffer = fresh;
    if (scratchBuffer) {
      scratchBuffer->describe(&scratchDescription);
    } else {
      scratchDescription.width = 0;  // try again on the next frame
      scratchDescription.height = 0;
    }
  }
  // Without a scratch picture of the working size the warp is skipped rather than written past it.
  return scratchBuffer && scratchDescription.data && scratchDescription.width == working.width &&
         scratchDescription.height == working.height;
}

void RhythmVideoFilter::zoomWarp(const tavri::VideoFrameDescription& working, float x, float y, float size) {
  if (!working.data || working.width <= 0 || working.height <= 0 || !prepareScratch(working)) return;
  zoomPlanes(working.data, scratchDescription.data, working.width, working.height, x, y, size, bilinearQuality == 1);
}

void RhythmVideoFilter::pulseWarp(const tavri::VideoFrameDescription& working, float zoom, float strength) {
  if (!working.data || working.width <= 0 || working.height <= 0 || !prepareScratch(working)) return;
  pulsePlanes(working.data, scratchDescription.data, working.width, working.height, smoothX, smoothY, boxWidth,
              boxHeight, zoom, strength, ellipseQuality == 1);
}

}  // namespace pr
