#include "engine/backend/graph_optimizer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/backend/layer_registry.h"
#include "engine/core/net.h"
#include "engine/layers/activation/activation.h"
#include "engine/layers/concat/concat.h"
#include "engine/layers/shuffle/shuffle.h"

namespace face_roi {

const char* const kShuffleSplitSuffix = "_ShuffleSplit2";

namespace {

constexpr int kChannelAxis = 3;

// Replaces the first occurrence of `from` by `to`; no change when absent.
void replaceFirst(std::vector<Tensor*>& list, Tensor* from, Tensor* to) {
  auto it = std::find(list.begin(), list.end(), from);
  if (it != list.end()) *it = to;
}
void replaceInput(Layer& layer, Tensor* from, Tensor* to) { replaceFirst(layer.inputs, from, to); }
void replaceOutput(Layer& layer, Tensor* from, Tensor* to) { replaceFirst(layer.outputs, from, to); }

bool contains(const std::vector<Layer*>& list, const Layer* layer) {
  return std::find(list.begin(), list.end(), layer) != list.end();
}

// A reshape's output is a view of its input's buffer.
bool isReshape(const Layer* layer) { return layer != nullptr && layer->type == "Reshape"; }

bool sameShape(const Tensor& a, const Tensor& b) { return a.h == b.h && a.w == b.w && a.c == b.c; }

// The node record of a shuffle-split layer; the strings live as long as the record is used.
class ShuffleSplitNode {
 public:
  ShuffleSplitNode(const std::string& shuffleName, int32_t groups, const Tensor& a, const Tensor& b,
                   const Tensor& out0, const Tensor& out1)
      : name_(shuffleName + kShuffleSplitSuffix), tensors_{a.name, b.name, out0.name, out1.name} {
    std::memset(&record_, 0, sizeof record_);
    record_.name = name_.c_str();
    record_.type = "ShuffleSplit2";
    record_.params[0] = groups;
    for (size_t i = 0; i < 4; ++i) record_.tensors[i] = tensors_[i].c_str();
  }
  const ModelNodeRecord& record() const { return record_; }

 private:
  std::string name_;
  std::string tensors_[4];
  ModelNodeRecord record_;
};

class GraphRewriter {
 public:
  explicit GraphRewriter(Net& net) : net_(net), outputNames_(net.outputNames) {}
  GraphRewriter(const GraphRewriter&) = delete;
  GraphRewriter& operator=(const GraphRewriter&) = delete;
  // Layers made but not yet in the network (a rewrite ran out of memory) are the rewriter's to free.
  ~GraphRewriter() {
    for (const auto& entry : inserted_) delete entry.second;
  }

  void run() {
    std::vector<Layer*>& layers = net_.layers;
    for (size_t i = 0; i < layers.size(); ++i) {
      layers[i]->reshape();
      layers[i]->index = static_cast<int32_t>(i);
    }
    // The list itself does not change before the insertions at the end.
    for (Layer* layer : layers) {
      if (layer->visited || layer->disabled) continue;
      const size_t inputReaders =
          (!layer->inputs.empty() && layer->inputs[0] != nullptr) ? layer->inputs[0]->consumers.size() : 0;
      auto* activation = dynamic_cast<core::Activation*>(layer);
      if (activation != nullptr && inputReaders == 1) {
        inplaceActivation(*activation);
        continue;
      }
      if (inputReaders == 2 && layer->type == "HardSigmoid") {
        swish(*layer, true);
        continue;
      }
      if (inputReaders == 2 && layer->type == "Sigmoid") {
        swish(*layer, false);
        continue;
      }
      if (layer->type == "Shuffle") {
        shuffleSplit(*layer);
        continue;
      }
      if (layer->type == "Add" || layer->type == "Mul") inplaceOperator(*layer);
    }
    insertShuffleSplits();
  }

 private:
  bool isGraphOutput(const Tensor* t) const {
    return std::find(outputNames_.begin(), outputNames_.end(), t->name) != outputNames_.end();
  }

  // Act(X) -> Y where X is read by Act alone: X's producer writes Y and Act transforms Y in place.
  void inplaceActivation(core::Activation& act) {
    if (act.inputs.empty() || act.outputs.empty()) return;
    Tensor* x = act.inputs[0];
    Tensor* y = act.outputs[0];
    if (x == nullptr || y == nullptr || x == y || x->producer == nullptr) return;
    if (x->consumers.size() != 1 || x->consumers[0] != &act) return;
    if (isGraphOutput(x)) return;  // it would no longer be written
    Layer* p = x->producer;
    if (isReshape(p)) return;  // Y would be a view of the reshape's input, changed in place
    // Activations running in place on X before A move to Y with it, listed as P's followers ahead of A.
    for (Layer* f : net_.layers) {
      if (f == &act || f->index >= act.index || f->inputs.empty() || f->outputs.empty()) continue;
      if (f->inputs[0] != x || f->outputs[0] != x) continue;
      replaceInput(*f, x, y);
      replaceOutput(*f, x, y);
      if (!contains(p->inplaceFollowers, f)) p->inplaceFollowers.push_back(f);
    }
    if (!contains(p->inplaceFollowers, &act)) p->inplaceFollowers.push_back(&act);
    replaceOutput(*p, x, y);
    replaceInput(act, x, y);
    y->producer = p;
    act.visited = true;
  }

  // A(X) -> Y with Mul(X, Y) -> Z: A becomes swish (or hard-swish) in place on X; Z's readers read X.
  void swish(Layer& layer, bool hard) {
    auto* act = dynamic_cast<core::Activation*>(&layer);
    if (act == nullptr || act->inputs.empty() || act->outputs.empty()) return;
    Tensor* x = act->inputs[0];
    Tensor* y = act->outputs[0];
    if (x == nullptr || y == nullptr || x == y) return;
    const std::vector<Layer*>& readers = x->consumers;
    if (readers.size() != 2 || !contains(readers, act)) return;
    Layer* m = readers[0] != act ? readers[0] : readers[1];
    // The product must be the only reader of the activation's output: any other reader would lose it.
    if (y->consumers.size() != 1 || y->consumers[0] != m) return;
    if (m->type != "Mul" || m->visited || m->disabled || m->outputs.empty() || m->outputs[0] == nullptr) return;
    Tensor* z = m->outputs[0];
    // X is overwritten, Y and Z are no longer written.
    if (isGraphOutput(x) || isGraphOutput(y) || isGraphOutput(z)) return;
    if (x->producer == nullptr || isReshape(x->producer)) return;

    m->disabled = true;
    replaceOutput(*act, y, x);
    // Listed with X's producer like any in-place follower, so that the producer may apply it (the
    // convolution does, Conv::prepare).
    if (!contains(x->producer->inplaceFollowers, act))
      x->producer->inplaceFollowers.push_back(act);
    act->kind = hard ? ActivationKind::HardSwish : ActivationKind::Swish;
    act->type = hard ? "HardSwish" : "Swish";
    const std::vector<Layer*> zReaders = z->consumers;
    for (Layer* k : zReaders) {
      replaceInput(*k, z, x);
      x->consumers.push_back(k);  // the readers of Z now read X
    }
    m->visited = true;
    act->visited = true;
  }

  // Concat(A, B) -> X -> Shuffle -> Y -> Split -> (Y0, Y1) becomes ShuffleSplit2(A, B) -> (Y0, Y1).
  void shuffleSplit(Layer& s) {
    auto* shuffle = dynamic_cast<core::Shuffle*>(&s);
    if (shuffle == nullptr || s.inputs.empty() || s.outputs.empty()) return;
    Tensor* x = s.inputs[0];
    Tensor* y = s.outputs[0];
    if (x == nullptr || y == nullptr || x->consumers.size() != 1 || y->consumers.size() != 1) return;
    if (x->consumers[0] != &s) return;
    Layer* c = x->producer;
    Layer* p = y->consumers[0];
    if (c == nullptr || c->type != "Concat" || c->inputs.size() != 2) return;
    if (p->type != "Split" || p->outputs.size() != 2 || p->inputs.empty() || p->inputs[0] != y) return;
    if (isGraphOutput(x) || isGraphOutput(y)) return;
    // The fused kernel joins the two branches along the channels and needs them shaped alike.
    auto* concat = dynamic_cast<core::Concat*>(c);
    if (concat == nullptr || concat->axis != kChannelAxis) return;
    Tensor* a = c->inputs[0];
    Tensor* b = c->inputs[1];
    Tensor* out0 = p->outputs[0];
    Tensor* out1 = p->outputs[1];
    if (a == nullptr || b == nullptr || out0 == nullptr || out1 == nullptr) return;
    if (a->n != b->n || !sameShape(*a, *b)) return;
    // The fused layer reads A and B where the shuffle stood; neither may be rewritten after the concat.
    for (const Tensor* t : {a, b})
      if (t->producer != nullptr && t->producer->index > c->index) return;
    if (inserted_.count(s.index) != 0) return;
    Layer*& slot = inserted_[s.index];  // the map's node first, so a made layer always has its place

    const std::vector<Layer*> aReaders = a->consumers;
    const std::vector<Layer*> bReaders = b->consumers;
    const ShuffleSplitNode node(s.name, shuffle->groups, *a, *b, *out0, *out1);
    Layer* n = createLayer(net_.env->kind(), node.record(), net_.activations, net_.constants);
    if (n == nullptr) {  // the message is printed; the three layers stay as they are
      inserted_.erase(s.index);
      return;
    }
    n->index = s.index;  // it runs where the shuffle stood
    slot = n;

    // N took C's place among the readers of A and B (its construction appended it once more).
    auto replaceConcat = [c, n](std::vector<Layer*> readers) {
      std::replace(readers.begin(), readers.end(), c, n);
      return readers;
    };
    a->consumers = replaceConcat(aReaders);
    if (b != a) b->consumers = replaceConcat(bReaders);
    out0->producer = n;
    out1->producer = n;
    c->disabled = true;
    p->disabled = true;
    s.visited = true;
    s.disabled = true;
  }

  // True when nothing after `layer` reads X: no consumer, no reader of a reshape view of X (to the end
  // of a chain) and no layer running in place on X comes later, and no view of X is a graph output.
  bool readByNoLaterLayer(const Tensor& x, const Layer& layer) const {
    std::vector<const Layer*> readers;
    std::vector<const Tensor*> views;
    collectReaders(x, readers, &views);
    for (const Layer* reader : readers)
      if (reader->index > layer.index) return false;
    for (const Tensor* view : views)
      if (isGraphOutput(view)) return false;
    return true;
  }

  // Add / Mul writing over the first operand that no later layer needs and that is shaped like Y.
  void inplaceOperator(Layer& l) {
    if (l.outputs.empty() || l.outputs[0] == nullptr) return;
    for (const Tensor* out : l.outputs)
      if (out != nullptr && isGraphOutput(out)) return;
    Tensor* y = l.outputs[0];
    for (const Tensor* in : l.inputs)
      if (in == nullptr || in == y) return;  // a missing operand, or already in place
    for (Tensor* x : l.inputs) {
      if (x->producer == nullptr || isReshape(x->producer) || isGraphOutput(x)) continue;
      if (!readByNoLaterLayer(*x, l) || !sameShape(*x, *y)) continue;
      const std::vector<Layer*> yReaders = y->consumers;
      for (Layer* k : yReaders) replaceInput(*k, y, x);
      // Layers running in place on Y (listed as L's followers) run on X with it.
      for (Layer* f : l.inplaceFollowers)
        if (!f->inputs.empty() && f->inputs[0] == y && !f->outputs.empty() && f->outputs[0] == y) {
          replaceInput(*f, y, x);
          replaceOutput(*f, y, x);
        }
      replaceOutput(l, y, x);
      x->producer = &l;
      x->consumers.insert(x->consumers.end(), yReaders.begin(), yReaders.end());
      l.visited = true;
      return;
    }
  }

  // Each new layer goes immediately before the shuffle it replaces, in increasing shuffle order.
  void insertShuffleSplits() {
    std::vector<Layer*>& layers = net_.layers;
    layers.reserve(layers.size() + inserted_.size());  // the inserts below then cannot fail
    size_t done = 0;
    for (const auto& entry : inserted_) {
      const size_t at = std::min(static_cast<size_t>(entry.first) + done, layers.size());
      layers.insert(layers.begin() + static_cast<std::ptrdiff_t>(at), entry.second);
      ++done;
    }
    inserted_.clear();
  }

  Net& net_;
  const std::vector<std::string> outputNames_;
  std::map<int32_t, Layer*> inserted_;  // shuffle-split layers by the index of the shuffle they replace
};

}  // namespace

bool optimizeArmGraph(Net& net) {
  GraphRewriter(net).run();
  return true;
}

}  // namespace face_roi
