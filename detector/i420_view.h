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

// Three planes anywhere in memory: Y with yStride, U and V with chromaStride.
inline I420View planarI420(const uint8_t* y, int32_t yStride, const uint8_t* u, const uint8_t* v,
                           int32_t chromaStride, int32_t width, int32_t height, int32_t chromaWidth,
                           int32_t chromaHeight) {
  I420View view;
  view.y = y;
  view.u = u;
  view.v = v;
  view.width = width;
  view.height = height;
  view.yStride = yStride;
  view.chromaStride = chromaStride;
  view.chromaWidth = chromaWidth;
  view.chromaHeight = chromaHeight;
  return view;
}

// A contiguous picture: Y (stride width), then U, then V, each chromaWidth x chromaHeight with that
// width as stride.
inline I420View contiguousI420(const uint8_t* data, int32_t width, int32_t height, int32_t chromaWidth,
                               int32_t chromaHeight) {
  const uint8_t* u = data + static_cast<int64_t>(width) * height;
  const uint8_t* v = u + static_cast<int64_t>(chromaWidth) * chromaHeight;
  return planarI420(data, width, u, v, chromaWidth, width, height, chromaWidth, chromaHeight);
}

}  // namespace pr
