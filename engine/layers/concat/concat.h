// Concatenation of one to seven inputs along the channel axis (3) or the width axis (2).
// Inputs are read and the output written in the plain layout; values are moved, never converted.
#pragma once

#include "engine/core/layer.h"

namespace face_roi {
namespace core {

class Concat : public Layer {
 public:
  // axis = node parameter 0; values below 2 mean the channel axis (3).
  Concat(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);
  // Axis 3: (N, H, W of input 0, sum of C); axis 2: (N, H of input 0, sum of W, C of input 0);
  // any other axis leaves the output as it is.
  bool reshape() override;

  int32_t axis = 3;
};

}  // namespace core

namespace ref {
class Concat : public core::Concat {
 public:
  using core::Concat::Concat;
};
}  // namespace ref

namespace simd {

// Per-pixel copies for the channel axis (3 + 3 interleave, two, three and any number of inputs);
// row copies for the other axes. 4-byte elements in single precision, 2-byte in half precision.
class Concat : public ref::Concat {
 public:
  using ref::Concat::Concat;
  bool forward(core::RunEnv& env) override;

 protected:
  // Plain-layout buffers of every input (into sources_) and of the output in the working precision;
  // false (nothing to write) when an input does not fit the output (see concat_simd.cpp).
  bool gather(bool fp16, void*& dst);

  // Per-forward lists, kept so that a forward allocates nothing once they have room for the inputs.
  std::vector<const void*> sources_;
  std::vector<int64_t> extents_;  // per input: channels (channel axis) or values per row
};

}  // namespace simd

namespace arm {

// Two-input channel concatenations of 3 + 3 and 1 + 1 channels with NEON interleaves.
class Concat : public simd::Concat {
 public:
  using simd::Concat::Concat;
  bool forward(core::RunEnv& env) override;
};

}  // namespace arm
}  // namespace face_roi
