// Channel shuffle and shuffle-split, core level: groups and shapes.
#include "engine/layers/shuffle/shuffle.h"

namespace face_roi {
namespace core {

Shuffle::Shuffle(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  groups = 1;
  initFromNode(node, activations, constants, -1, 1, true);
  groups = node.params[0];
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
