// 2-D maximum pooling over H and W of a plain N, H, W, C tensor. Padding positions take no part in
// the maximum; a window that lies entirely in the padding gives the start value (-3.4028235e38 in
// single precision, -infinity in half precision).
#pragma once

#include "engine/core/layer.h"

namespace face_roi {

// Window geometry; pairs are width before height, left/right before top/bottom (node params 0-9).
struct PoolingParams {
  int32_t kernelW = 0, kernelH = 0;
  int32_t padLeft = 0, padRight = 0, padTop = 0, padBottom = 0;
  int32_t strideW = 0, strideH = 0;
  int32_t dilationW = 1, dilationH = 1;
};

// Input and output extents of one pooling run (first image only).
struct PoolingShape {
  int32_t h = 0, w = 0, c = 0;  // input
  int32_t outH = 0, outW = 0;   // output (channels equal)
};

// Kernel families of the forward.
enum class PoolingKernel {
  Reference,  // simdMaxPoolReference: one element at a time
  Generic,    // simdMaxPool: one output row at a time, 4 interior columns per step
  Tile3x3s2,  // simdMaxPool3x3s2: tiles of 2 rows x 4 columns
};

// Kernel family and channels per step for a layer (the decision lists of the forward).
struct PoolingChoice {
  PoolingKernel kernel;
  int channelsPerStep;
};
PoolingChoice choosePoolingKernel(const PoolingParams& p, const PoolingShape& s, bool fp16);

// The kernels, callable directly (tests, benchmarks). `channelsPerStep` must divide C for the vector
// families (4 or 8 in single precision; 4, 8 or 16 in half precision).
void simdMaxPoolReference(const PoolingParams& p, const PoolingShape& s, const float* in, float* out);
void simdMaxPoolReference(const PoolingParams& p, const PoolingShape& s, const uint16_t* in, uint16_t* out);
// T is float or uint16_t (half-precision bit patterns).
template <typename T>
void simdMaxPool(const PoolingParams& p, const PoolingShape& s, int channelsPerStep, const T* in, T* out);
template <typename T>
void simdMaxPool3x3s2(const PoolingParams& p, const PoolingShape& s, int channelsPerStep, const T* in, T* out);

namespace core {

class Pooling : public Layer {
 public:
  Pooling(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);
  // Output (N, outH, outW, C) with outX = (pads + X - dilation * (kernel - 1) - 1) / stride + 1, and the
  // tag "KHxKW_sSWxSH_CxOHxOWxC" ("1x1_CxOHxOWxC" for a 1 x 1 window).
  bool reshape() override;

  PoolingParams params;
};

}  // namespace core

namespace simd {

class Pooling : public core::Pooling {
 public:
  using core::Pooling::Pooling;
  bool forward(core::RunEnv& env) override;
};

}  // namespace simd

namespace arm {

// The registered class; maximum pooling runs the simd forward.
class Pooling : public simd::Pooling {
 public:
  using simd::Pooling::Pooling;
  bool forward(core::RunEnv& env) override;
};

}  // namespace arm
}  // namespace face_roi
