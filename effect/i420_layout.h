// Plane geometry of a contiguous I420 picture of width w and height h, the host's buffer layout:
//
// | plane | offset                  | size            | stride |
// |-------|-------------------------|-----------------|--------|
// | Y     | 0                       | w x h           | w      |
// | U     | w*h                     | (w/2) x (h/2)   | w/2    |
// | V     | w*h + (w/2)*(h/2)       | (w/2) x (h/2)   | w/2    |
//
// Integer division throughout. The planes follow one another without a gap, so a picture spans
// w*h + 2*(w/2)*(h/2) bytes (w*h*3/2 for even sizes); for odd sizes that is less than w*h*3/2, and
// a host allocates exactly this much.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pr {

struct I420Layout {
  int32_t width, height;
  int32_t chromaWidth, chromaHeight;
  size_t uOffset, vOffset;
  size_t chromaBytes() const { return static_cast<size_t>(chromaWidth) * static_cast<size_t>(chromaHeight); }
  // Bytes the three planes span.
  size_t bytes() const { return vOffset + chromaBytes(); }
};

// Geometry of a w x h picture; non-positive sizes give an empty picture.
inline I420Layout i420Layout(int32_t w, int32_t h) {
  if (w <= 0 || h <= 0) return {0, 0, 0, 0, 0, 0};
  const size_t area = static_cast<size_t>(w) * static_cast<size_t>(h);
  const size_t chroma = static_cast<size_t>(w / 2) * static_cast<size_t>(h / 2);
  return {w, h, w / 2, h / 2, area, area + chroma};
}

}  // namespace pr
