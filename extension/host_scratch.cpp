/*
 * Holds one host buffer for the warps and replaces it only when the requested size changes. use()
 * has to come first, since it supplies the control to allocate through and the description to
 * copy.
 */
#include "extension/host_scratch.h"

namespace pr {

HostScratchPicture::HostScratchPicture() {
  description_.request[0] = 2;
  description_.request[1] = 2;
  description_.request[2] = 2;
  description_.request[3] = 0;
}

HostScratchPicture::~HostScratchPicture() {
  if (buffer_) buffer_->release();
}

void HostScratchPicture::use(tavri::FilterControl* control, const tavri::VideoFrameDescription& working) {
  control_ = control;
  working_ = working;
  described_ = true;
}

uint8_t* HostScratchPicture::scratchPicture(int32_t width, int32_t height) {
  if (description_.width != width || description_.height != height) {
    if (!described_) return nullptr;
    description_ = working_;
    description_.width = width;
    description_.height = height;
    description_.data = nullptr;
    description_.allocFlags = 0;
    tavri::FrameBuffer* fresh = nullptr;
    if (tavri::BufferAllocator* allocator = control_ ? control_->getBufferAllocator() : nullptr) {
      fresh = allocator->allocate(&description_, nullptr, 1);
      allocator->release();
    }
    // The old buffer goes even when the allocation failed, so pointers returned earlier end here.
    if (buffer_) buffer_->release();
    buffer_ = fresh;
    if (buffer_) buffer_->describe(&description_);
  }
  // describe() may have rewritten the size, so it is compared again before the pointer is given
  // out.
  if (buffer_ && description_.data && description_.width == width && description_.height == height)
    return description_.data;
  description_.width = 0;  // asked again on the next frame
  description_.height = 0;
  return nullptr;
}

}  // namespace pr
