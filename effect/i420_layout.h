// Plane geometry of a contiguous I420 picture of width w and height h:
//
// | plane | offset            | size            | stride |
// |-------|-------------------|-----------------|--------|
// | Y     | 0                 | w x h           | w      |
// | U     | w*h               | (w/2) x (h/2)   | w/2    |
// | V     | w*h + (w*h)/4     | (w/2) x (h/2)   | w/2    |
//
// Integer division throughout; for even sizes this is the usual w*h*3/2 byte layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pr {

struct I420Layout {
  int32_t width, height;
  int32_t chromaWidth, chromaHeight;
  size_t uOffset, vOffset;
  // Bytes the three planes span.
  size_t bytes() const { return vOffset + static_cast<size_t>(chromaWidth) * chromaHeight; }
};

inline I420Layout i420Layout(int32_t w, int32_t h) {
  const size_t area = static_cast<size_t>(w) * static_cast<size_t>(h);
  return {w, h, w / 2, h / 2, area, area + area / 4};
}

}  // namespace pr
