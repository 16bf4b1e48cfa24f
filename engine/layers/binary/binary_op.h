// Element-wise binary operators out = a op b (add, subtract, multiply, divide) with the broadcasts of
// the detector's head: per-channel vectors, per-pixel scalars, whole scalars and unequal extents.
//
//   path         shapes (C, H, W of a and b)                 semantics
//   same-shape   all equal                                   out[i] = a[i] op b[i], flat over the storage
//   per-channel  C equal, a or b is 1 x 1 x C (vector v)     out[p, c] = full[p, c] op v[c]
//   per-pixel    H, W equal, a or b has C = 1 (scalar s[p])  out[p, c] = full[p, c] op s[p]
//   general      anything else                               indices clamped to each operand's extents
//
// The operand order is kept on every path (a - b, a / b whichever is broadcast). Vector loops divide
// by the hardware reciprocal estimate; tails and the general path divide exactly. Add and Sub apply a
// following in-place Relu, BoundedRelu or LeakyRelu themselves (when no layer reads the sum before it,
// absorbableFollower) and set its skipOnce.
#pragma once

#include "engine/core/layer.h"

namespace face_roi {

enum class BinaryOpKind : int32_t {
  Add = 0,
  Sub = 1,
  Mul = 2,
  Div = 3,
};

namespace core {

class BinaryOp : public Layer {
 public:
  // kind = node parameter 0, overridden by the type strings "Add", "Sub", "Mul", "Div"; the node's
  // weight tensors are appended to the inputs; relu flag = node parameter 1.
  BinaryOp(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);
  // Output N of a; H, W, C the larger of a's and b's; format of a.
  bool reshape() override;

  BinaryOpKind kind = BinaryOpKind::Add;
  int32_t reluFlag = 0;  // 1: the same-shape path clamps Add / Sub results at zero
};

}  // namespace core

namespace ref {
class BinaryOp : public core::BinaryOp {
 public:
  using core::BinaryOp::BinaryOp;
};
}  // namespace ref

namespace simd {

// Kernel families by output channel alignment: single precision 12-, 8- or 4-channel blocks; half
// precision 8- or 4-lane blocks in half arithmetic.
class BinaryOp : public ref::BinaryOp {
 public:
  using ref::BinaryOp::BinaryOp;
  // False (nothing written) for a kind outside 0..3 or a layer without two operands.
  bool forward(core::RunEnv& env) override;
};

}  // namespace simd
}  // namespace face_roi
