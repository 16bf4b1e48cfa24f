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
// concatenation: the shuffled pixel holds the inputs' channels side by side, in input order. The
// rewrites may also give the layer runs of channels: input i contributes channels [start, start +
// count) of each of its pixels (a slice it reads through), and output k receives the shuffled channels
// [start, start + count) (a slice of its result it writes directly).
class Shuffle : public Layer {
 public:
  struct ChannelRun {
    int32_t start = 0;
    int32_t count = 0;
  };
  Shuffle(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);
  // One whole input and output: the layer base's. Otherwise input 0's N, H, W, and as channels the
  // shuffled pixel's (one whole output) or each output's run.
  bool reshape() override;
  // Channels of the shuffled pixel: the inputs' channels, or their runs' counts.
  int32_t shuffledChannels() const;
  // The layer reads whole inputs and writes one whole output.
  bool plain() const { return inputRuns.empty() && outputRuns.empty(); }

  int32_t groups = 1;  // node parameter 0
  std::vector<ChannelRun> inputRuns;   // empty: whole inputs; otherwise one per input
  std::vector<ChannelRun> outputRuns;  // empty: one whole output; otherwise one per output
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
  // Several inputs or runs: false (nothing written) when an input does not cover the pixels of input
  // 0 or a run does not fit its tensor.
  bool forward(core::RunEnv& env) override;

 private:
  bool forwardRuns(bool fp16);
  // Per-forward lists and the concatenated and shuffled pixels of one block, kept so that a forward
  // allocates nothing once they have grown.
  std::vector<const void*> sources_;
  std::vector<ChannelRun> inRuns_;
  std::vector<int> inStrides_;
  std::vector<void*> targets_;
  std::vector<ChannelRun> outRuns_;
  std::vector<uint32_t> gathered_;
  std::vector<uint32_t> shuffled_;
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
