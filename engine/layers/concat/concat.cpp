// Concatenation, core level: axis and output shape.
#include "engine/layers/concat/concat.h"

namespace face_roi {
namespace core {

// Settles the axis at construction and, on each reshape, sizes the output by summing the inputs
// along that axis, while the first input supplies the other extents and the format.
Concat::Concat(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  initFromNode(node, activations, constants, -1, 1, true);
  axis = node.params[0] < 2 ? 3 : node.params[0];
}

bool Concat::reshape() {
  if (inputs.empty() || outputs.empty()) return true;
  const Tensor& first = *inputs[0];
  Tensor& out = *outputs[0];
  if (axis == 3) {
    int32_t c = 0;
    // Inputs of 32, 32 and 64 channels give c = 128; a single input keeps its own count.
    for (const Tensor* t : inputs) c += t->c;
    out.n = first.n;
    out.h = first.h;
    out.w = first.w;
    out.c = c;
  } else if (axis == 2) {
    int32_t w = 0;
    for (const Tensor* t : inputs) w += t->w;
    out.n = first.n;
    out.h = first.h;
    out.w = w;
    out.c = first.c;
  } else {
    return true;
  }
  out.format = first.format;
  out.count = elementProduct(out.n, out.h, out.w, out.c);
  return true;
}

}  // namespace core
}  // namespace face_roi
