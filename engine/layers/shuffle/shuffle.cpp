// Channel shuffle and shuffle-split, core level: groups and shapes.
#include "engine/layers/shuffle/shuffle.h"

namespace face_roi {
namespace core {

Shuffle::Shuffle(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  groups = 1;
  initFromNode(node, activations, constants, -1, 1, true);
  groups = node.params[0];
}

bool Shuffle::reshape() {
  if (inputs.size() < 2) return Layer::reshape();
  if (outputs.empty() || outputs[0] == nullptr) return true;
  const Tensor& first = *inputs[0];
  Tensor& out = *outputs[0];
  int32_t c = 0;
  for (const Tensor* t : inputs) c += t->c;
  out.n = first.n;
  out.h = first.h;
  out.w = first.w;
  out.c = c;
  out.format = first.format;
  out.count = elementProduct(out.n, out.h, out.w, out.c);
  return true;
}

ShuffleSplit2::ShuffleSplit2(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  groups = 1;
  initFromNode(node, activations, constants, 2, -1, true);
  groups = node.params[0];
}

bool ShuffleSplit2::reshape() {
  if (inputs.empty() || outputs.empty()) return true;
  const Tensor& a = *inputs[0];
  const int32_t c = outputs.size() == 1 ? 2 * a.c : a.c;
  for (size_t i = 0; i < outputs.size() && i < 2; ++i) {
    Tensor& out = *outputs[i];
    out.n = a.n;
    out.h = a.h;
    out.w = a.w;
    out.c = c;
    out.format = a.format;
    out.count = elementProduct(a.n, a.h, a.w, c);
  }
  return true;
}

}  // namespace core
}  // namespace face_roi
