// Small hand-built graphs for the graph rewrites: node records with owned strings, random convolution
// weights, networks built with or without the rewrites, and a run on random input in either precision.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/backend/layer_registry.h"
#include "engine/core/net.h"
#include "engine/layers/activation/activation.h"
#include "engine/test_model.h"
#include "layers/layer_test_util.h"
#include "engine/backend/arm_run_env.h"

namespace face_roi {
namespace graph_test {

using testing_util::halfExact;
using testing_util::near;
using testing_util::randomValues;

// Numbers the layers like the optimiser's driver and rewrites nothing: the reference network.
class PlainEnv : public arm::RunEnv {
 public:
  bool optimizeGraph(Net& net) override {
    for (size_t i = 0; i < net.layers.size(); ++i) {
      net.layers[i]->reshape();
      net.layers[i]->index = static_cast<int32_t>(i);
    }
    return true;
  }
};

// The system registers no "HardSigmoid" creator; the tests add one for the ARM kind.
inline void registerHardSigmoid() {
  LayerRegistry::CreatorMap& map = LayerRegistry::get(arm::RunEnv::kKind);
  if (map.find("HardSigmoid") == map.end()) map["HardSigmoid"] = createLayerOf<arm::Activation>;
}

inline int32_t floatBits(float v) {
  int32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// A graph on the input "input" (dims given) whose result is the tensor "output".
class TestGraph {
 public:
  TestGraph(int h, int w, int c) : h_(h), w_(w), c_(c) {}

  TestGraph& constant(const std::string& name, int n, int h, int w, int c, std::vector<float> values,
                      uint32_t format = kFormatNCHW) {
    constants_.push_back(Constant{name, n, h, w, c, format, halfExact(std::move(values))});
    return *this;
  }

  TestGraph& node(const std::string& name, const std::string& type, const std::vector<std::string>& tensors,
                  const std::vector<std::string>& weights = {},
                  const std::vector<std::pair<int, int32_t>>& params = {}) {
    nodes_.push_back(Node{name, type, tensors, weights, params});
    return *this;
  }

  // k x k convolution, padding k / 2, random weights and bias.
  TestGraph& conv(const std::string& name, const std::string& in, const std::string& out, int inC, int outC,
                  int k = 1, int stride = 1) {
    const uint32_t seed = static_cast<uint32_t>(nodes_.size() * 7919 + 17);
    constant(name + ".w", outC, k, k, inC, randomValues(size_t(outC) * k * k * inC, seed, -0.5f, 0.5f));
    constant(name + ".b", 1, 1, 1, outC, randomValues(size_t(outC), seed + 1, -0.5f, 0.5f));
    const int pad = k / 2;
    return node(name, "Conv", {in, out}, {name + ".w", name + ".b"},
                {{0, k}, {1, k}, {2, pad}, {3, pad}, {4, pad}, {5, pad}, {6, stride}, {7, stride}});
  }

  // Activation of a kind, with optional float parameters 16 and 17.
  TestGraph& act(const std::string& name, const std::string& type, ActivationKind kind, const std::string& in,
                 const std::string& out, float p16 = 0.0f, float p17 = 0.0f) {
    return node(name, type, {in, out}, {},
                {{0, static_cast<int32_t>(kind)}, {16, floatBits(p16)}, {17, floatBits(p17)}});
  }

  // Channels [begin, end) of the input.
  TestGraph& sliceChannels(const std::string& name, const std::string& in, const std::string& out, int begin,
                           int end) {
    return node(name, "Slice", {in, out}, {}, {{0, begin}, {1, end}, {2, 3}, {3, 1}});
  }

  // An anchor grid constant (3 x H x W x 2, channels-last) that the builder re-lays out.
  TestGraph& grid(const std::string& name) {
    grids_.push_back(name);
    return *this;
  }

  // The same graph as model tables for buildNetwork (whose input is 128 x 128 x 3).
  void toModel(testing_model::TestModel& model) const {
    for (const Constant& k : constants_) model.addFloats(k.name, k.n, k.h, k.w, k.c, int(k.format), k.values);
    for (const Node& n : nodes_) model.addNode(n.name, n.type, n.tensors, n.weights);
    for (const std::string& g : grids_) model.addGrid(g);
    model.build();
    for (size_t j = 0; j < nodes_.size(); ++j)
      for (const auto& p : nodes_[j].params) model.node(j).params[p.first] = p.second;
  }

  int h() const { return h_; }
  int w() const { return w_; }
  int c() const { return c_; }

  // A network of this graph on the ARM kind; `optimise` runs the rewrites, otherwise only the numbering.
  std::unique_ptr<Net> build(bool optimise, bool fp16 = false) const {
    core::RunEnv* env = optimise ? static_cast<core::RunEnv*>(new arm::RunEnv()) : new PlainEnv();
    env->fp16 = fp16;
    std::unique_ptr<Net> net(new Net(env));
    for (const Constant& k : constants_) {
      Tensor& t = net->constants[k.name];
      t.name = k.name;
      face_roi::setDims(t, k.n, k.h, k.w, k.c);
      t.format = k.format;
      std::memcpy(t.dataAs<float>(k.format), k.values.data(), k.values.size() * sizeof(float));
    }
    net->addInputName("input");
    net->addOutputName("output");
    Tensor& in = net->activations["input"];
    in.name = "input";
    face_roi::setDims(in, 1, h_, w_, c_);
    for (size_t j = 0; j < nodes_.size(); ++j) {
      Layer* layer = createLayer(env->kind(), nodes_[j].record(), net->activations, net->constants);
      if (layer == nullptr) continue;
      layer->index = static_cast<int32_t>(j);
      net->layers.push_back(layer);
    }
    env->optimizeGraph(*net);
    return net;
  }

 private:
  // A node; its record points into the node's own strings and is valid while the node is unchanged.
  struct Node {
    std::string name, type;
    std::vector<std::string> tensors, weights;
    std::vector<std::pair<int, int32_t>> params;
    ModelNodeRecord record() const {
      ModelNodeRecord r;
      std::memset(&r, 0, sizeof r);
      r.name = name.c_str();
      r.type = type.c_str();
      for (const auto& p : params) r.params[p.first] = p.second;
      for (size_t i = 0; i < tensors.size() && i < 8; ++i) r.tensors[i] = tensors[i].c_str();
      for (size_t i = 0; i < weights.size() && i < 8; ++i) r.weightNames[i] = weights[i].c_str();
      return r;
    }
  };
  struct Constant {
    std::string name;
    int n, h, w, c;
    uint32_t format;
    std::vector<float> values;
  };
  int h_, w_, c_;
  std::vector<Constant> constants_;
  std::vector<Node> nodes_;
  std::vector<std::string> grids_;
};

// Prepares and runs the network on the values (plain layout) and returns "output" in single precision.
inline std::vector<float> runNet(Net& net, const std::vector<float>& input) {
  const bool fp16 = net.env->fp16;
  testing_util::fill(net.activations.at("input"), input, fp16);
  EXPECT_TRUE(net.prepare());
  EXPECT_TRUE(net.run(0));
  Tensor& out = net.activations.at("output");
  const int64_t count = int64_t(out.n) * out.h * out.w * out.c;
  std::vector<float> values(static_cast<size_t>(count));
  if (fp16) {
    const uint16_t* p = out.dataAs<uint16_t>(kFormatNHWC);
    for (int64_t i = 0; i < count; ++i) values[size_t(i)] = vmath::halfToFloat(p[i]);
  } else {
    const float* p = out.dataAs<float>(kFormatNHWC);
    std::memcpy(values.data(), p, values.size() * sizeof(float));
  }
  return values;
}

// The graph's output with the rewrites equals the output without them, in both precisions. The fused
// swish rounds once where sigmoid and product round twice, hence the tolerances.
inline void expectSameOutput(const TestGraph& graph, uint32_t seed = 5) {
  const std::vector<float> input = randomValues(size_t(graph.h()) * graph.w() * graph.c(), seed, -2.0f, 2.0f);
  for (bool fp16 : testing_util::precisions()) {
    SCOPED_TRACE(testing_util::precisionName(fp16));
    std::unique_ptr<Net> plain = graph.build(false, fp16);
    std::unique_ptr<Net> optimised = graph.build(true, fp16);
    const std::vector<float> want = runNet(*plain, input);
    const std::vector<float> got = runNet(*optimised, input);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](float v) { return v != 0.0f; })) << "a trivial output";
    EXPECT_TRUE(near(got, want, fp16 ? 3e-2 : 1e-4, fp16 ? 1e-2 : 1e-4, "output"));
  }
}

inline Layer* layerNamed(Net& net, const std::string& name) {
  for (Layer* layer : net.layers)
    if (layer->name == name) return layer;
  ADD_FAILURE() << "no layer " << name;
  return nullptr;
}

inline Tensor* tensorNamed(Net& net, const std::string& name) {
  auto it = net.activations.find(name);
  if (it == net.activations.end()) {
    ADD_FAILURE() << "no tensor " << name;
    return nullptr;
  }
  return &it->second;
}

inline int countOf(const std::vector<Layer*>& list, const Layer* layer) {
  int n = 0;
  for (const Layer* l : list) n += l == layer;
  return n;
}

}  // namespace graph_test
}  // namespace face_roi
