/*
 * Wires layers to named tensors, gives them default shape and size steps, and answers which layers
 * read a tensor's buffer. Wiring fills the producer and consumer links that the reader search
 * later follows, so a layer wired without linking is not found through them. The search looks
 * through reshapes, because their outputs share the input's buffer.
 */
#include "engine/core/layer.h"

namespace face_roi {

namespace {

bool named(const char* s) { return s != nullptr && s[0] != '\0'; }

bool runsInPlaceOn(const Layer* layer, const Tensor* t) {
  return !layer->inputs.empty() && layer->inputs[0] == t && !layer->outputs.empty() && layer->outputs[0] == t;
}

// Depth-first walk: a reshape is not listed as a reader itself, its output is searched in its
// place.
void collect(const Tensor& t, std::vector<const Layer*>& readers, std::vector<const Tensor*>* views, size_t depth) {
  // In-place followers hang on the producing layer, not on the tensor, and one may run on a
  // different tensor, hence the check against t.
  if (t.producer != nullptr)
    for (const Layer* f : t.producer->inplaceFollowers)
      if (!f->disabled && runsInPlaceOn(f, &t)) readers.push_back(f);
  for (const Layer* consumer : t.consumers) {
    if (consumer->type != "Reshape") {
      readers.push_back(consumer);
      continue;
    }
    if (consumer->outputs.empty() || consumer->outputs[0] == nullptr || depth == 0) continue;
    const Tensor& view = *consumer->outputs[0];
    if (views != nullptr) views->push_back(&view);
    collect(view, readers, views, depth - 1);
  }
}

}  // namespace

void collectReaders(const Tensor& t, std::vector<const Layer*>& readers, std::vector<const Tensor*>* views) {
  // A chain of reshapes is a path in an acyclic graph; the bound only guards against a broken one.
  collect(t, readers, views, 1024);
}

// With the producer at 4 and the follower at 7, a reader at 5 gives null, since folding would show
// it the changed value too early. A reader at 9 runs after the follower anyway and does not
// matter.
Layer* absorbableFollower(const Layer& producer) {
  if (producer.inplaceFollowers.empty() || producer.outputs.empty() || producer.outputs[0] == nullptr) return nullptr;
  Layer* follower = producer.inplaceFollowers[0];
  const Tensor* out = producer.outputs[0];
  if (!runsInPlaceOn(follower, out)) return nullptr;
  std::vector<const Layer*> readers;
  collectReaders(*out, readers);
  for (const Layer* r : readers)
    if (r != follower && r->index > producer.index && r->index < follower->index) return nullptr;
  return follower;
}

bool Layer::reshape() {
  // A layer without a first input or output has nothing to copy, which counts as success.
  if (inputs.empty() || outputs.empty() || inputs[0] == nullptr || outputs[0] == nullptr) return true;
  const Tensor& in = *inputs[0];
  Tensor& out = *outputs[0];
  out.n = in.n;
  out.h = in.h;
  out.w = in.w;
  out.c = in.c;
  out.format = in.format;
  out.count = elementProduct(out.n, out.h, out.w, out.c);
  return true;
}

bool Layer::computeOutputBytes(bool fp16) {
  const uint64_t element = fp16 ? 2 : 4;
  for (const Tensor* t : outputs) {
    if (t == nullptr) continue;
    // Widening n first makes the whole product 64-bit. A 1 x 64 x 64 x 16 output adds 131072 bytes
    // at half precision, 262144 otherwise.
    outputBytes += static_cast<uint64_t>(static_cast<int64_t>(t->n) * t->h * t->w * t->c) * element;
  }
  return true;
}

// The shape comes first because the byte count reads the output dimensions it sets.
bool Layer::prepare(core::RunEnv& env) {
  const bool shaped = reshape();
  computeOutputBytes(env.fp16);
  return shaped;
}

void Layer::initFromNode(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants,
                         int numInputs, int numOutputs, bool link) {
  type = node.type != nullptr ? node.type : "";
  name = node.name != nullptr ? node.name : "";

  int k = 0;
  while (k < 8 && named(node.tensors[k])) ++k;
  // Three names and one output give two inputs; the clamps below keep the split within the names
  // present.
  if (numInputs == -1) numInputs = k - numOutputs;
  if (numInputs < 0) numInputs = 0;
  if (numInputs > k) numInputs = k;

  for (int i = 0; i < numInputs; ++i) {
    const std::string tensorName = node.tensors[i];
    auto constant = constants.find(tensorName);
    // The stored pointers stay valid while more tensors are added, because std::map does not move
    // its elements.
    Tensor* t = constant != constants.end() ? &constant->second : &activations[tensorName];
    t->name = tensorName;
    inputs.push_back(t);
    if (link) t->consumers.push_back(this);
  }
  for (int i = numInputs; i < k; ++i) {
    const std::string tensorName = node.tensors[i];
    Tensor* t = &activations[tensorName];
    t->name = tensorName;
    outputs.push_back(t);
    if (link) t->producer = this;
  }
  for (int i = 0; i < 8 && named(node.weightNames[i]); ++i) {
    auto constant = constants.find(node.weightNames[i]);
    // The first name missing from the constants ends the list, so a weight's position in the
    // vector equals its position in the record.
    if (constant == constants.end()) break;
    constant->second.name = constant->first;
    weights.push_back(&constant->second);
  }
}

}  // namespace face_roi
