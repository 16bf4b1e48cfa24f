// Channel shuffle with g groups: output channel j takes input channel cpg * (j mod g) + j / g
// (cpg = C / g), i.e. the channels viewed as a g x cpg matrix are transposed. Pixels are independent.
//
// ShuffleSplit2 is the fused concatenate(A, B) -> shuffle -> split(two halves): with X = A | B (2C
// channels) and Y its shuffle, out0 = Y[0, C) and out1 = Y[C, 2C); with one output, out = Y.
#pragma once

#include "engine/core/layer.h"

namespace face_roi {
namespace core {

class Shuffle : public Layer {
 public:
  Shuffle(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);
  int32_t groups = 1;  // node parameter 0
};

class ShuffleSplit2 : public Layer {
 public:
  // Inputs A and B (the first two names, equal dims), then one or two outputs.
  ShuffleSplit2(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);
  // Two outputs: each A's dims; one output: A's N, H, W and 2 C.
  bool reshape() override;
  int32_t groups = 1;  // node parameter 0
};

}  // namespace core

namespace simd {

// Vector paths for cpg = 2 and g = 2, the reference mapping otherwise. False (nothing written) for
// groups below 1.
class Shuffle : public core::Shuffle {
 public:
  using core::Shuffle::Shuffle;
  bool forward(core::RunEnv& env) override;
};

// Kernels for g = 2 and g = C (even C); any other group count, or an odd C, takes the reference
// mapping. False (nothing written) for groups below 1.
class ShuffleSplit2 : public core::ShuffleSplit2 {
 public:
  using core::ShuffleSplit2::ShuffleSplit2;
  bool forward(core::RunEnv& env) override;
};

}  // namespace simd
}  // namespace face_roi
