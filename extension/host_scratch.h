// The warps' scratch picture as a host buffer: allocated through the filter control's allocator with
// the working frame's description, kept while the requested size stays the same.
#pragma once

#include <cstdint>

#include "effect/frame_warps.h"
#include "tavri/extension_sdk.h"

namespace pr {

class HostScratchPicture final : public ScratchSource {
 public:
  HostScratchPicture();
  ~HostScratchPicture() override;
  HostScratchPicture(const HostScratchPicture&) = delete;
  HostScratchPicture& operator=(const HostScratchPicture&) = delete;

  // The control whose allocator the next allocation goes through (used only within the frame that sets
  // it) and the frame description it copies.
  void use(tavri::FilterControl* control, const tavri::VideoFrameDescription& working);

  uint8_t* scratchPicture(int32_t width, int32_t height) override;

  // The buffer (a held reference) and its description.
  tavri::FrameBuffer* buffer() const { return buffer_; }
  const tavri::VideoFrameDescription& description() const { return description_; }

 private:
  tavri::FilterControl* control_ = nullptr;
  tavri::VideoFrameDescription working_{};
  bool described_ = false;
  tavri::FrameBuffer* buffer_ = nullptr;
  tavri::VideoFrameDescription description_{};
};

}  // namespace pr
