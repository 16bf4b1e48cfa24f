// An I420 picture as the detector reads it: three planes, their strides and sizes.
#pragma once

#include <cstdint>

namespace pr {

// Chroma planes are chromaWidth x chromaHeight: (width / 2) x (height / 2) in the host's frames,
// ((width + 1) / 2) x ((height + 1) / 2) in pictures that keep the last column and row of odd sizes.
struct I420View {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t yStride = 0;
  int32_t chromaStride = 0;  // of U and V
  int32_t chromaWidth = 0;
  int32_t chromaHeight = 0;
};

// A contiguous picture: Y (stride width), then U, then V, each chromaWidth x chromaHeight with that
// width as stride.
inline I420View contiguousI420(const uint8_t* data, int32_t width, int32_t height, int32_t chromaWidth,
                               int32_t chromaHeight) {
  I420View v;
  v.y = data;
  v.u = data + static_cast<int64_t>(width) * height;
  v.v = v.u + static_cast<int64_t>(chromaWidth) * chromaHeight;
  v.width = width;
  v.height = height;
  v.yStride = width;
  v.chromaStride = chromaWidth;
  v.chromaWidth = chromaWidth;
  v.chromaHeight = chromaHeight;
  return v;
}

}  // namespace pr
