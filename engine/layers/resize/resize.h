// Spatial resize of an N, H, W, C tensor by nearest-neighbour (mode 0) or bilinear (mode 1)
// interpolation, channel values travelling together.
//
//   coordinate mode   source coordinate of output index i (ratio r per axis)
//   0 asymmetric      i * r,                    r = in / out
//   1 align corners   i * r,                    r = (in - 1) / (out - 1)  (in / out when out = 1)
//   2 half pixel      (i + 0.5) * r - 0.5       (bilinear; nearest treats it as asymmetric)
//   other             as 0
//
// Nearest takes floor(i * r) (round, ties away from zero, in mode 1), clamped to the last index.
// Bilinear blends the taps max(floor(f), 0) and min(floor(f) + 1, in - 1) with weights 1 - w and w,
// w = f - floor(f).
#pragma once

#include "engine/core/layer.h"

namespace face_roi {
namespace core {

class Resize : public Layer {
 public:
  Resize(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);
  // Explicit size when both outputWidth and outputHeight are set (the scales become out / in);
  // otherwise round(scale * in), ties away from zero.
  bool reshape() override;

  int32_t mode = 0;            // node param 0: 0 nearest, 1 bilinear; others make forward fail
  int32_t coordinateMode = 0;  // node param 1
  int32_t outputWidth = 0;     // node param 2; 0 = from the scale
  int32_t outputHeight = 0;    // node param 3; 0 = from the scale
  float widthScale = 1.0f;     // node param 16 (float bits)
  float heightScale = 1.0f;    // node param 17 (float bits)
};

}  // namespace core

namespace simd {

class Resize : public core::Resize {
 public:
  using core::Resize::Resize;
  // False (nothing written) for a mode other than 0 and 1.
  bool forward(core::RunEnv& env) override;
};

}  // namespace simd
}  // namespace face_roi
