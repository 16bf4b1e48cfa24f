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
#include "engine/layers/reshape/reshape.h"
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
bool contains(const std::vector<Tensor*>& list, const Tensor* t) {
  return std::find(list.begin(), list.end(), t) != list.end();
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

// ---- data movement ---------------------------------------------------------------------------------

void removeConsumer(Tensor* t, const Layer* layer) {
  if (t == nullptr) return;
  t->consumers.erase(std::remove(t->consumers.begin(), t->consumers.end(), layer), t->consumers.end());
}
void addConsumer(Tensor* t, Layer* layer) {
  if (t != nullptr && !contains(t->consumers, layer)) t->consumers.push_back(layer);
}

bool samePixels(const Tensor& a, const Tensor& b) { return a.n == b.n && a.h == b.h && a.w == b.w; }

// A slice of whole pixels: all rows and columns, channels [start, start + out.c) with step 1.
bool channelSlice(const core::Slice& s) {
  if (s.disabled || s.inputs.size() != 1 || s.outputs.size() != 1 || s.inputs[0] == nullptr || s.outputs[0] == nullptr)
    return false;
  const Tensor& in = *s.inputs[0];
  const Tensor& out = *s.outputs[0];
  const core::Slice::Range& h = s.resolved[1];
  const core::Slice::Range& w = s.resolved[2];
  const core::Slice::Range& c = s.resolved[3];
  return h.start == 0 && h.step == 1 && out.h == in.h && w.start == 0 && w.step == 1 && out.w == in.w &&
         c.step == 1 && c.start >= 0 && out.c > 0 && c.start + out.c <= in.c && out.n == in.n;
}

// The slice reads `from` instead, channels from `start`.
void rerouteSlice(core::Slice& s, Tensor* from, int32_t start) {
  Tensor* old = s.inputs[0];
  const int32_t c = s.outputs[0]->c;
  s.inputs[0] = from;
  s.ranges[3] = core::Slice::Range{start, start + c, 1};
  s.reshape();
  if (!contains(s.inputs, old)) removeConsumer(old, &s);
  addConsumer(from, &s);
}

// Rewrites that remove copies, on the list as the rewrites above leave it (positions are list
// positions, the order of the runs):
//
//   rewrite            pattern                                        result
//   concat -> slices   Concat(X0 .. Xn) -> O read only by channel     each slice reads the Xk holding its
//                      slices, each inside one Xk                     channels; the concat is disabled
//   slice of a slice   Slice(J) -> I -> Slice, I written only by      the outer slice reads J; the inner one
//                      the inner slice                                is disabled once nothing reads I
//   concat -> shuffle  Concat(X0 .. Xn) -> O read only by a Shuffle   the shuffle reads X0 .. Xn; a concat
//                                                                     making some Xk for this one alone is
//                                                                     flattened in; the concats are disabled
//   shuffle -> slices  Shuffle -> Y read only by channel slices       the shuffle writes the slices' outputs
//                                                                     (ChannelRun per output); the slices are
//                                                                     disabled
//   slice -> shuffle   Slice(J) -> X read only by a shuffle           the shuffle reads X's run of J
//                                                                     (ChannelRun per input); the slice is
//                                                                     disabled
//   concat in place    Concat whose inputs are contiguous runs of     each input's tensor (through reshapes),
//                      its output (one pixel along C, one row         read by the concat alone, is placed in
//                      along W)                                       the output (Tensor::placedIn); the
//                                                                     concat copies only the others
//
// A rerouted reader reads a tensor that no layer writes between its old source and the reader.
class DataMovementRewriter {
 public:
  explicit DataMovementRewriter(Net& net) : net_(net), outputNames_(net.outputNames) {}

  void run() {
    const std::vector<Layer*>& layers = net_.layers;
    for (size_t i = 0; i < layers.size(); ++i) position_[layers[i]] = i;
    for (Layer* layer : layers)
      if (auto* concat = dynamic_cast<core::Concat*>(layer)) concatIntoSlices(*concat);
    for (Layer* layer : layers)
      if (auto* slice = dynamic_cast<core::Slice*>(layer)) sliceOfSlice(*slice);
    for (Layer* layer : layers)
      if (auto* concat = dynamic_cast<core::Concat*>(layer)) concatIntoShuffle(*concat);
    for (Layer* layer : layers)
      if (auto* shuffle = dynamic_cast<core::Shuffle*>(layer)) shuffleIntoSlices(*shuffle);
    for (Layer* layer : layers)
      if (auto* shuffle = dynamic_cast<core::Shuffle*>(layer)) slicesIntoShuffle(*shuffle);
    for (Layer* layer : layers)
      if (auto* concat = dynamic_cast<core::Concat*>(layer)) concatInPlace(*concat);
  }

 private:
  bool isGraphOutput(const Tensor* t) const {
    return std::find(outputNames_.begin(), outputNames_.end(), t->name) != outputNames_.end();
  }
  size_t position(const Layer* layer) const { return position_.at(layer); }

  // A layer strictly between the two positions writes t.
  bool writtenBetween(const Tensor* t, size_t from, size_t to) const {
    for (size_t i = from + 1; i < to && i < net_.layers.size(); ++i) {
      const Layer* layer = net_.layers[i];
      if (!layer->disabled && contains(layer->outputs, t)) return true;
    }
    return false;
  }

  // Every layer reading t (through reshape views and in-place followers) is `reader`, and no view of t
  // is a graph output.
  bool readOnlyBy(const Tensor& t, const Layer* reader) const {
    std::vector<const Layer*> readers;
    std::vector<const Tensor*> views;
    collectReaders(t, readers, &views);
    for (const Layer* r : readers)
      if (r != reader) return false;
    for (const Tensor* view : views)
      if (isGraphOutput(view)) return false;
    return !readers.empty();
  }

  // The concat's single output, when the layer joins channels of inputs with its output's pixels.
  Tensor* channelConcatOutput(const core::Concat& c) const {
    if (c.disabled || c.axis != 3 || c.outputs.size() != 1 || c.outputs[0] == nullptr || c.inputs.empty()) return nullptr;
    Tensor* out = c.outputs[0];
    if (isGraphOutput(out)) return nullptr;
    for (const Tensor* x : c.inputs)
      if (x == nullptr || !samePixels(*x, *out)) return nullptr;
    return out;
  }

  void concatIntoSlices(core::Concat& c) {
    Tensor* out = channelConcatOutput(c);
    if (out == nullptr || out->consumers.empty()) return;
    std::vector<const Layer*> readers;
    std::vector<const Tensor*> views;
    collectReaders(*out, readers, &views);
    if (!views.empty()) return;
    for (const Layer* r : readers)
      if (!contains(out->consumers, r)) return;
    struct Reroute {
      core::Slice* slice;
      Tensor* from;
      int32_t start;
    };
    std::vector<Reroute> reroutes;
    for (Layer* reader : out->consumers) {
      auto* s = dynamic_cast<core::Slice*>(reader);
      if (s == nullptr || !channelSlice(*s) || s->inputs[0] != out || position(s) <= position(&c)) return;
      const int32_t start = s->resolved[3].start;
      const int32_t end = start + s->outputs[0]->c;
      int32_t offset = 0;
      Tensor* from = nullptr;
      for (Tensor* x : c.inputs) {
        if (start >= offset && end <= offset + x->c) {
          from = x;
          break;
        }
        offset += x->c;
      }
      if (from == nullptr || writtenBetween(from, position(&c), position(s))) return;
      reroutes.push_back(Reroute{s, from, start - offset});
    }
    for (const Reroute& r : reroutes) rerouteSlice(*r.slice, r.from, r.start);
    for (Tensor* x : c.inputs) removeConsumer(x, &c);
    out->consumers.clear();
    c.disabled = true;
  }

  void sliceOfSlice(core::Slice& s) {
    if (!channelSlice(s)) return;
    Tensor* mid = s.inputs[0];
    auto* inner = dynamic_cast<core::Slice*>(mid->producer);
    if (inner == nullptr || inner == &s || !channelSlice(*inner) || inner->outputs[0] != mid) return;
    if (isGraphOutput(mid) || position(inner) >= position(&s)) return;
    Tensor* from = inner->inputs[0];
    if (writtenBetween(mid, position(inner), position(&s)) || writtenBetween(from, position(inner), position(&s)))
      return;
    rerouteSlice(s, from, inner->resolved[3].start + s.resolved[3].start);
    std::vector<const Layer*> readers;
    collectReaders(*mid, readers);
    if (readers.empty()) {
      removeConsumer(from, inner);
      inner->disabled = true;
    }
  }

  // The tensors a shuffle reads in place of concat c's output: c's inputs, with those that a concat
  // made for c alone replaced by that concat's inputs (its position recorded in `flattened`).
  // False when a tensor read would be written before the shuffle reads it.
  bool gather(core::Concat& c, size_t shufflePos, std::vector<Tensor*>& sources,
              std::vector<core::Concat*>& flattened) const {
    for (Tensor* x : c.inputs) {
      auto* inner = dynamic_cast<core::Concat*>(x->producer);
      if (inner != nullptr && inner != &c && channelConcatOutput(*inner) == x && x->consumers.size() == 1 &&
          x->consumers[0] == &c && readOnlyBy(*x, &c) && position(inner) < position(&c) &&
          !writtenBetween(x, position(inner), position(&c))) {
        if (!gather(*inner, shufflePos, sources, flattened)) return false;
        flattened.push_back(inner);
        continue;
      }
      if (writtenBetween(x, position(&c), shufflePos)) return false;
      sources.push_back(x);
    }
    return true;
  }

  void concatIntoShuffle(core::Concat& c) {
    Tensor* out = channelConcatOutput(c);
    if (out == nullptr || out->consumers.size() != 1) return;
    auto* shuffle = dynamic_cast<core::Shuffle*>(out->consumers[0]);
    if (shuffle == nullptr || shuffle->disabled || shuffle->inputs.size() != 1 || shuffle->inputs[0] != out ||
        shuffle->outputs.size() != 1 || !readOnlyBy(*out, shuffle) || position(shuffle) <= position(&c))
      return;
    std::vector<Tensor*> sources;
    std::vector<core::Concat*> flattened;
    if (!gather(c, position(shuffle), sources, flattened)) return;
    flattened.push_back(&c);
    for (core::Concat* f : flattened) {
      for (Tensor* x : f->inputs) removeConsumer(x, f);
      f->outputs[0]->consumers.clear();
      f->disabled = true;
    }
    shuffle->inputs = sources;
    for (Tensor* x : sources) addConsumer(x, shuffle);
    shuffle->reshape();
  }

  // Shuffle -> Y read only by channel slices: the shuffle writes each slice's output (its run of the
  // shuffled channels) and the slices are disabled.
  void shuffleIntoSlices(core::Shuffle& sh) {
    if (sh.disabled || !sh.outputRuns.empty() || sh.outputs.size() != 1 || sh.outputs[0] == nullptr) return;
    Tensor* y = sh.outputs[0];
    if (isGraphOutput(y) || y->consumers.empty()) return;
    std::vector<const Layer*> readers;
    std::vector<const Tensor*> views;
    collectReaders(*y, readers, &views);
    if (!views.empty()) return;
    for (const Layer* r : readers)
      if (!contains(y->consumers, r)) return;
    std::vector<core::Slice*> slices;
    for (Layer* reader : y->consumers) {
      auto* s = dynamic_cast<core::Slice*>(reader);
      if (s == nullptr || !channelSlice(*s) || s->inputs[0] != y || position(s) <= position(&sh)) return;
      if (std::find(slices.begin(), slices.end(), s) != slices.end()) continue;
      Tensor* out = s->outputs[0];
      // Written earlier than before: nothing may read or write it in between.
      if (contains(sh.inputs, out) || writtenBetween(out, position(&sh), position(s))) return;
      std::vector<const Layer*> outReaders;
      collectReaders(*out, outReaders);
      for (const Layer* r : outReaders)
        if (position(r) <= position(s)) return;
      slices.push_back(s);
    }
    sh.outputs.clear();
    for (core::Slice* s : slices) {
      Tensor* out = s->outputs[0];
      sh.outputs.push_back(out);
      sh.outputRuns.push_back(core::Shuffle::ChannelRun{s->resolved[3].start, out->c});
      if (out->producer == s) out->producer = &sh;
      for (Layer* f : s->inplaceFollowers)
        if (!contains(sh.inplaceFollowers, f)) sh.inplaceFollowers.push_back(f);
      s->disabled = true;
    }
    y->consumers.clear();
    sh.reshape();
  }

  // A shuffle input made by a channel slice for the shuffle alone: the shuffle reads the slice's run of
  // the slice's input, and the slice is disabled.
  void slicesIntoShuffle(core::Shuffle& sh) {
    if (sh.disabled || sh.inputs.empty()) return;
    for (size_t i = 0; i < sh.inputs.size(); ++i) {
      Tensor* x = sh.inputs[i];
      auto* s = x != nullptr ? dynamic_cast<core::Slice*>(x->producer) : nullptr;
      if (s == nullptr || !channelSlice(*s) || s->outputs[0] != x || isGraphOutput(x)) continue;
      if (!readOnlyBy(*x, &sh) || position(s) >= position(&sh)) continue;
      Tensor* from = s->inputs[0];
      if (writtenBetween(x, position(s), position(&sh)) || writtenBetween(from, position(s), position(&sh))) continue;
      if (sh.inputRuns.empty())
        for (const Tensor* t : sh.inputs) sh.inputRuns.push_back(core::Shuffle::ChannelRun{0, t->c});
      sh.inputs[i] = from;
      sh.inputRuns[i] = core::Shuffle::ChannelRun{s->resolved[3].start, x->c};
      if (!contains(sh.inputs, x)) removeConsumer(x, &sh);
      addConsumer(from, &sh);
      removeConsumer(from, s);
      s->disabled = true;
    }
  }

  void concatInPlace(core::Concat& c) {
    if (c.disabled || c.outputs.size() != 1 || c.outputs[0] == nullptr || c.inputs.empty()) return;
    Tensor* out = c.outputs[0];
    const bool runs = (c.axis == 3 && int64_t(out->h) * out->w == 1) || (c.axis == 2 && out->h == 1);
    if (!runs || out->n != 1 || out->format != kFormatNHWC) return;
    std::vector<Tensor*> roots;
    int64_t offset = 0;
    for (Tensor* x : c.inputs) {
      if (x == nullptr) return;
      const int64_t run = c.axis == 3 ? int64_t(x->c) : int64_t(x->w) * x->c;
      Tensor* root = placeableRoot(x, c, out);
      if (root != nullptr && x->count == run && std::find(roots.begin(), roots.end(), root) == roots.end()) {
        root->placedIn = out;
        root->placedOffset = offset;
        roots.push_back(root);
      }
      offset += run;
    }
  }

  // The tensor whose buffer x is (x, or the input at the start of a chain of reshapes) when it can live
  // inside `out`: written by a layer before the concat and by none after it, read by the concat alone,
  // not a graph output, plain, not placed yet. Null otherwise.
  Tensor* placeableRoot(Tensor* x, const core::Concat& c, const Tensor* out) const {
    Tensor* root = x;
    for (size_t depth = 0; root->producer != nullptr && isReshape(root->producer); ++depth) {
      const Layer* reshape = root->producer;
      if (depth >= 64 || reshape->disabled || reshape->outputs.empty() || reshape->outputs[0] != root ||
          reshape->inputs.empty() || reshape->inputs[0] == nullptr)
        return nullptr;
      root = reshape->inputs[0];
    }
    const Layer* producer = root->producer;
    if (producer == nullptr || producer->disabled || root == out || root->placedIn != nullptr) return nullptr;
    if (isGraphOutput(root) || root->count != x->count || root->format != kFormatNHWC || x->format != kFormatNHWC)
      return nullptr;
    if (position(producer) >= position(&c) || writtenBetween(root, position(&c), net_.layers.size())) return nullptr;
    if (!readOnlyBy(*root, &c)) return nullptr;
    return root;
  }

  Net& net_;
  const std::vector<std::string> outputNames_;
  std::map<const Layer*, size_t> position_;
};

}  // namespace

bool optimizeArmGraph(Net& net) {
  GraphRewriter(net).run();
  DataMovementRewriter(net).run();
  return true;
}

}  // namespace face_roi
