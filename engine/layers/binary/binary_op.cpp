// Element-wise binary operators, core level: kind, relu flag, operands and output shape.
#include "engine/layers/binary/binary_op.h"

#include <algorithm>
#include <cstring>

namespace face_roi {
namespace core {

// Sets up the operator and sizes its output: the constructor fixes the operands, kind and flag
// once, and reshape then derives the output extents from the shapes the first two inputs hold at
// that moment.
BinaryOp::BinaryOp(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  initFromNode(node, activations, constants, -1, 1, true);
  kind = static_cast<BinaryOpKind>(node.params[0]);
  if (node.type != nullptr) {
    if (std::strcmp(node.type, "Add") == 0) kind = BinaryOpKind::Add;
    else if (std::strcmp(node.type, "Sub") == 0) kind = BinaryOpKind::Sub;
    else if (std::strcmp(node.type, "Mul") == 0) kind = BinaryOpKind::Mul;
    else if (std::strcmp(node.type, "Div") == 0) kind = BinaryOpKind::Div;
  }
  for (Tensor* w : weights) inputs.push_back(w);
  reluFlag = node.params[1];
}

bool BinaryOp::reshape() {
  if (inputs.size() < 2 || outputs.empty()) return Layer::reshape();
  const Tensor& a = *inputs[0];
  const Tensor& b = *inputs[1];
  Tensor& out = *outputs[0];
  out.n = a.n;
  // The larger extent wins on each axis, so 20 x 20 x 64 with 1 x 1 x 64 gives 20 x 20 x 64
  // whichever operand is the vector.
  out.h = std::max(a.h, b.h);
  out.w = std::max(a.w, b.w);
  out.c = std::max(a.c, b.c);
  out.format = a.format;
  out.count = elementProduct(out.n, out.h, out.w, out.c);
  return true;
}

}  // namespace core
}  // namespace face_roi
