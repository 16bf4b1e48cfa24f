// Channel shuffle with g groups: output channel j takes input channel cpg * (j mod g) + j / g
// (cpg = C / g), i.e. the channels viewed as a g x cpg matrix are transposed. Pixels are independent.
//
// ShuffleSplit2 is the fused concatenate(A, B) -> shuffle -> split(two halves): with X = A | B (2C
// channels) and Y its shuffle, out0 = Y[0, C) and out1 = Y[C, 2C); with one output, out = Y.
#pragma once

#include <vector>

#include "engine/core/layer.h"

namespace face_roi {
namespace core {

// Several inputs (a channel concatenation the graph rewrites folded in) are shuffled as their
// concatenation: the input's channels are the inputs' channels side by side, in input order.
class Shuffle : public Layer {
 public:
  Shuffle(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);
  // One input: the layer base's. Several: input 0's N, H, W and the sum of the inputs' C.
  bool reshape() override;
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
  // Several inputs: false (nothing written) when one does not cover the output's pixels.
  bool forward(core::RunEnv& env) override;

 private:
  bool forwardGathered(bool fp16);
  // Per-forward lists and the concatenated pixels of one block, kept so that a forward allocates
  // nothing once they have grown.
  std::vector<const void*> sources_;
  std::vector<int> channels_;
  std::vector<uint32_t> block_;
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
