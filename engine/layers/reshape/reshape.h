// Shape operators that move or relabel data without arithmetic: reshape (new dims over the same
// buffer), slice (sub-ranges with a step on H, W and C) and split (equal channel parts).
#pragma once

#include "engine/core/layer.h"

namespace face_roi {
namespace core {

// Target dims (d0, d1, d2, d3) from node parameters 0-3; d0 is always the input's N and one
// non-positive entry is inferred from the input's element count.
class Reshape : public Layer {
 public:
  Reshape(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);
  // Output dims and tag "_output_NxHxWxC"; false (output unchanged) with two or more entries to infer.
  bool reshape() override;
  // Makes the output a borrowed view of the input's buffer in the working precision.
  bool forward(core::RunEnv& env) override;

  int32_t dims[4] = {1, 1, 1, 1};
};

// One (start, end, step) range per axis N, H, W, C; start -1 means the whole axis. Node parameters
// hold up to four groups (start, end exclusive, axis, step) in 0-3, 4-7, 8-11 and 12-15; a group
// applies when start != -1, end != -1, 0 <= axis <= 3 and step != 0.
class Slice : public Layer {
 public:
  struct Range {
    int32_t start = -1, end = -1, step = 1;
  };
  Slice(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);
  // Resolves the ranges against the input (a whole axis takes the input's current extent, every
  // time) into `resolved`; output extent per axis H, W, C: (end - start) / step truncated toward zero
  // (never below 0).
  bool reshape() override;

  Range ranges[4];    // as given by the node; start -1 stands for the whole axis
  Range resolved[4];  // the ranges of the last reshape, read by forward
};

// The input's channels cut into as many equal parts as there are outputs (a remainder is dropped).
class Split : public Layer {
 public:
  Split(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);
  bool reshape() override;
};

}  // namespace core

namespace ref {
class Reshape : public core::Reshape {
 public:
  using core::Reshape::Reshape;
};
}  // namespace ref

namespace simd {

class Slice : public core::Slice {
 public:
  using core::Slice::Slice;
  // False (nothing written) when a range reaches outside the input.
  bool forward(core::RunEnv& env) override;
};

class Split : public core::Split {
 public:
  using core::Split::Split;
  bool forward(core::RunEnv& env) override;
};

}  // namespace simd
}  // namespace face_roi
