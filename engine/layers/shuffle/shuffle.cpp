// Channel shuffle and shuffle-split, core level: groups and shapes.
#include "engine/layers/shuffle/shuffle.h"

namespace face_roi {
namespace core {

Shuffle::Shuffle(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  groups = 1;
  initFromNode(node, activations, constants, -1, 1, true);
  groups = node.params[0];
}

// A run's count takes precedence over the tensor's own channels; a null input without a run adds
// nothing. Runs of 8 and 16 give 24, whatever the inputs' full widths.
int32_t Shuffle::shuffledChannels() const {
  int32_t c = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i < inputRuns.size())
      c += inputRuns[i].count;
    else if (inputs[i] != nullptr)
      c += inputs[i]->c;
  }
  return c;
}

bool Shuffle::reshape() {
  if (inputs.size() < 2 && plain()) return Layer::reshape();
  // Without a first input there are no dims to copy, so the outputs keep theirs and this still
  // succeeds.
  if (inputs.empty() || inputs[0] == nullptr) return true;
  const Tensor& first = *inputs[0];
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (outputs[k] == nullptr) continue;
    // Without runs only output 0 receives the shuffled pixel; later outputs stay untouched.
    if (outputRuns.empty() && k > 0) break;
    Tensor& out = *outputs[k];
    out.n = first.n;
    out.h = first.h;
    out.w = first.w;
    // An output beyond the end of the run list gets 0 channels.
    out.c = outputRuns.empty() ? shuffledChannels() : (k < outputRuns.size() ? outputRuns[k].count : 0);
    out.format = first.format;
    out.count = elementProduct(out.n, out.h, out.w, out.c);
  }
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
  // Only A is read, as B has equal dims: with 24 channels each, one output gets 48 and two get 24
  // apiece.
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
