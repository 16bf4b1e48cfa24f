// Reshape, slice and split: parameters and shapes; the reshape forward (a buffer view).
#include "engine/layers/reshape/reshape.h"

#include <cstdio>
#include <limits>

namespace face_roi {
namespace core {

// ---- Reshape -------------------------------------------------------------------------------------
Reshape::Reshape(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  initFromNode(node, activations, constants, -1, 1, true);
  for (int i = 0; i < 4; ++i) dims[i] = node.params[i];
}

bool Reshape::reshape() {
  if (inputs.empty() || outputs.empty()) return true;
  const Tensor& in = *inputs[0];
  Tensor& out = *outputs[0];
  int32_t d[4] = {in.n, dims[1], dims[2], dims[3]};
  int inferred = -1;
  for (int i = 0; i < 4; ++i) {
    // Zero counts as an entry to infer just like a negative value, and an input N of 0 takes up
    // that one slot too.
    if (d[i] > 0) continue;
    if (inferred >= 0) return false;
    inferred = i;
  }
  if (inferred >= 0) {
    int64_t others = 1;
    for (int i = 0; i < 4; ++i)
      if (i != inferred) others = elementProduct(others, d[i], 1, 1);
    // Integer division drops a remainder: 256 input elements against dims 2, -1, 16, 3 give 256 /
    // 96 = 2, a view of 192 elements, which forward accepts because it refuses only a larger
    // count. The guard on others keeps the division defined.
    const int64_t rest = others > 0 ? in.elementCount() / others : 0;
    // Checked before the narrowing cast and before the first write to out, so a refusal leaves the
    // output as it was.
    if (rest > std::numeric_limits<int32_t>::max()) return false;
    d[inferred] = static_cast<int32_t>(rest);
  }
  out.n = d[0];
  out.h = d[1];
  out.w = d[2];
  out.c = d[3];
  out.format = 0;
  out.count = elementProduct(d[0], d[1], d[2], d[3]);
  char text[80];
  std::snprintf(text, sizeof text, "_output_%dx%dx%dx%d", d[0], d[1], d[2], d[3]);
  tag = text;
  return true;
}

// An output claiming more elements than the input holds would read past the shared buffer: such a
// view is not made and the forward fails.
bool Reshape::forward(core::RunEnv& env) {
  Tensor& in = *inputs[0];
  Tensor& out = *outputs[0];
  const int type = env.fp16 ? kFloat16 : kFloat32;
  const int64_t outCount = elementProduct(out.n, out.h, out.w, out.c);
  void* buffer = in.slot(type);
  bool ok = true;
  if (buffer != nullptr) {
    if (outCount > in.elementCount()) {
      ok = false;
    } else if (out.slot(type) != buffer) {
      // Reached only when the slot holds another pointer, so repeated forwards over the same input
      // buffer skip the install and a changed buffer is picked up.
      out.install(type, buffer, true);
      out.storageCount = 0;
    } else {
      out.storageCount = 0;
    }
  }
  out.format = 0;
  out.count = outCount;
  return ok;
}

// ---- Slice ---------------------------------------------------------------------------------------
Slice::Slice(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  initFromNode(node, activations, constants, -1, 1, true);
  for (int g = 0; g < 4; ++g) {
    const int32_t start = node.params[4 * g];
    const int32_t end = node.params[4 * g + 1];
    const int32_t axis = node.params[4 * g + 2];
    const int32_t step = node.params[4 * g + 3];
    // Axis 0 passes this test, but reshape starts at axis 1, so a range on N has no effect on the
    // extents. A zero step is kept out because reshape divides by it. With two groups on one axis,
    // the later one wins.
    if (start == -1 || end == -1 || axis < 0 || axis > 3 || step == 0) continue;
    ranges[axis] = Range{start, end, step};
  }
}

bool Slice::reshape() {
  if (inputs.empty() || outputs.empty()) return true;
  const Tensor& in = *inputs[0];
  Tensor& out = *outputs[0];
  const int32_t extents[4] = {in.n, in.h, in.w, in.c};
  int32_t outExt[4] = {in.n, 0, 0, 0};
  for (int axis = 1; axis < 4; ++axis) {
    Range& r = resolved[axis];
    r = ranges[axis].start == -1 ? Range{0, extents[axis], 1} : ranges[axis];
    // 1 to 8 by 3 gives 7 / 3 = 2 outputs, indices 1 and 4; 6 to 0 by -2 gives 3, indices 6, 4 and
    // 2. A step pointing away from end gives a quotient of 0 or less, stored as 0.
    const int32_t e = (r.end - r.start) / r.step;
    outExt[axis] = e > 0 ? e : 0;
  }
  out.n = outExt[0];
  out.h = outExt[1];
  out.w = outExt[2];
  out.c = outExt[3];
  out.format = in.format;
  out.count = elementProduct(out.n, out.h, out.w, out.c);
  return true;
}

// ---- Split ---------------------------------------------------------------------------------------
Split::Split(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  initFromNode(node, activations, constants, 1, -1, true);
}

bool Split::reshape() {
  if (inputs.empty() || outputs.empty()) return true;
  const Tensor& in = *inputs[0];
  // 10 channels over 3 outputs give 3 each, and channel 9 goes nowhere. Fewer channels than
  // outputs give 0.
  const int32_t c = in.c / static_cast<int32_t>(outputs.size());
  for (Tensor* out : outputs) {
    out->n = in.n;
    out->h = in.h;
    out->w = in.w;
    out->c = c;
    out->format = in.format;
    out->count = elementProduct(in.n, in.h, in.w, c);
  }
  return true;
}

}  // namespace core
}  // namespace face_roi
