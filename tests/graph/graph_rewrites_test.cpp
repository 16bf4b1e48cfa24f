// The graph rewrites on small hand-built graphs: each rewrite's pattern, the cases it must leave alone,
// and the network output with the rewrites against the output without them (both precisions).
#include <algorithm>
#include <string>
#include <vector>

#include "engine/backend/graph_optimizer.h"
#include "engine/layers/shuffle/shuffle.h"
#include "graph_harness.h"
#include "engine/backend/arm_run_env.h"

namespace face_roi {
namespace graph_test {
namespace {

constexpr int kH = 6, kW = 5, kC = 4;

// input -> Conv_0 (3x3, 4 -> 8) -> c0, the start of most graphs below.
TestGraph startGraph() {
  TestGraph g(kH, kW, kC);
  g.conv("Conv_0", "input", "c0", kC, 8, 3);
  return g;
}

// ---- swish -----------------------------------------------------------------------------------------

// Conv_0 -> c0 -> Sigmoid_1 -> s1; Mul_2(c0, s1) -> m2; Conv_3(m2) -> output.
TestGraph swishGraph(const std::string& type, bool mulSigmoidFirst, float alpha = 0.0f, float beta = 0.0f) {
  TestGraph g = startGraph();
  const ActivationKind kind = type == "HardSigmoid" ? ActivationKind::HardSigmoid : ActivationKind::Sigmoid;
  g.act("Sigmoid_1", type, kind, "c0", "s1", alpha, beta);
  if (mulSigmoidFirst)
    g.node("Mul_2", "Mul", {"s1", "c0", "m2"});
  else
    g.node("Mul_2", "Mul", {"c0", "s1", "m2"});
  g.conv("Conv_3", "m2", "output", 8, 8);
  return g;
}

TEST(SwishRewrite, SigmoidTimesInputBecomesInPlaceSwish) {
  registerHardSigmoid();
  struct Case {
    const char* type;
    bool mulSigmoidFirst;
    ActivationKind kind;
    const char* fusedType;
  } cases[] = {
      {"Sigmoid", false, ActivationKind::Swish, "Swish"},
      {"Sigmoid", true, ActivationKind::Swish, "Swish"},
      {"HardSigmoid", false, ActivationKind::HardSwish, "HardSwish"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.type) + (k.mulSigmoidFirst ? " Mul(s1, c0)" : " Mul(c0, s1)"));
    // Hard-sigmoid parameters of the hard-swish form, so that the unrewritten graph computes the same.
    const TestGraph g = swishGraph(k.type, k.mulSigmoidFirst, 1.0f / 6.0f, 0.5f);
    std::unique_ptr<Net> net = g.build(true);
    auto* act = dynamic_cast<core::Activation*>(layerNamed(*net, "Sigmoid_1"));
    ASSERT_NE(act, nullptr);
    Tensor* c0 = tensorNamed(*net, "c0");
    EXPECT_EQ(act->kind, k.kind);
    EXPECT_EQ(act->type, k.fusedType);
    EXPECT_EQ(act->inputs[0], c0);
    EXPECT_EQ(act->outputs[0], c0);
    EXPECT_TRUE(act->visited);
    EXPECT_TRUE(layerNamed(*net, "Mul_2")->disabled);
    Layer* next = layerNamed(*net, "Conv_3");
    EXPECT_EQ(next->inputs[0], c0);
    EXPECT_EQ(countOf(c0->consumers, next), 1) << "the redirected reader is listed";
    EXPECT_EQ(net->layers.size(), 4u);
    expectSameOutput(g);
  }
}

TEST(SwishRewrite, HardSwishIgnoresHardSigmoidParameters) {
  registerHardSigmoid();
  // With alpha 0.2 the unrewritten product differs; the rewritten layer computes x * hard-swish gate.
  const TestGraph fused = swishGraph("HardSigmoid", false, 0.2f, 0.5f);
  const TestGraph reference = swishGraph("HardSigmoid", false, 1.0f / 6.0f, 0.5f);
  const std::vector<float> input = randomValues(size_t(kH) * kW * kC, 9, -2.0f, 2.0f);
  std::unique_ptr<Net> got = fused.build(true);
  std::unique_ptr<Net> want = reference.build(false);
  EXPECT_EQ(dynamic_cast<core::Activation*>(layerNamed(*got, "Sigmoid_1"))->kind, ActivationKind::HardSwish);
  EXPECT_TRUE(near(runNet(*got, input), runNet(*want, input), 1e-4, 1e-4, "output"));
}

// Graphs the swish rewrite must leave alone; the sigmoid keeps kind, type and output and the Mul runs.
TEST(SwishRewrite, LeavesOtherPatternsAlone) {
  struct Case {
    const char* what;
    TestGraph graph;
  };
  std::vector<Case> cases;
  {
    // The Mul is not the first reader of s1.
    TestGraph g = startGraph();
    g.act("Sigmoid_1", "Sigmoid", ActivationKind::Sigmoid, "c0", "s1");
    g.conv("Conv_2", "s1", "t2", 8, 8);
    g.node("Mul_3", "Mul", {"c0", "s1", "m3"});
    g.node("Add_4", "Add", {"t2", "m3", "output"});
    cases.push_back({"Mul not the first reader of the sigmoid output", g});
  }
  {
    // The Mul is the first reader of s1 but not the only one: the later reader needs the sigmoid.
    TestGraph g = startGraph();
    g.act("Sigmoid_1", "Sigmoid", ActivationKind::Sigmoid, "c0", "s1");
    g.node("Mul_2", "Mul", {"c0", "s1", "m2"});
    g.node("Add_3", "Add", {"m2", "s1", "output"});
    cases.push_back({"sigmoid output also read after the Mul", g});
  }
  {
    // c0 has three readers.
    TestGraph g = startGraph();
    g.act("Sigmoid_1", "Sigmoid", ActivationKind::Sigmoid, "c0", "s1");
    g.node("Mul_2", "Mul", {"c0", "s1", "m2"});
    g.conv("Conv_3", "c0", "t3", 8, 8);
    g.node("Add_4", "Add", {"m2", "t3", "output"});
    cases.push_back({"three readers of the sigmoid input", g});
  }
  {
    // An addition in place of the product.
    TestGraph g = startGraph();
    g.act("Sigmoid_1", "Sigmoid", ActivationKind::Sigmoid, "c0", "s1");
    g.node("Mul_2", "Add", {"c0", "s1", "m2"});
    g.conv("Conv_3", "m2", "output", 8, 8);
    cases.push_back({"Add instead of Mul", g});
  }
  {
    // The product is the graph output.
    TestGraph g = startGraph();
    g.act("Sigmoid_1", "Sigmoid", ActivationKind::Sigmoid, "c0", "s1");
    g.node("Mul_2", "Mul", {"c0", "s1", "output"});
    cases.push_back({"product is the graph output", g});
  }
  {
    // c0 is a reshape's view of p, which is read after the product: a swish in place would change it.
    TestGraph g(kH, kW, kC);
    g.conv("Conv_0", "input", "p", kC, 8, 3);
    g.node("Reshape_0", "Reshape", {"p", "c0"}, {}, {{0, 1}, {1, kH}, {2, kW}, {3, 8}});
    g.act("Sigmoid_1", "Sigmoid", ActivationKind::Sigmoid, "c0", "s1");
    g.node("Mul_2", "Mul", {"c0", "s1", "m2"});
    g.node("Add_3", "Add", {"m2", "p", "output"});
    cases.push_back({"sigmoid of a reshape output", g});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<Net> net = k.graph.build(true);
    auto* act = dynamic_cast<core::Activation*>(layerNamed(*net, "Sigmoid_1"));
    ASSERT_NE(act, nullptr);
    EXPECT_EQ(act->kind, ActivationKind::Sigmoid);
    EXPECT_EQ(act->type, "Sigmoid");
    EXPECT_EQ(act->inputs[0], tensorNamed(*net, "c0"));
    EXPECT_NE(act->outputs[0], tensorNamed(*net, "c0"));
    for (Layer* layer : net->layers) EXPECT_FALSE(layer->disabled) << layer->name;
    expectSameOutput(k.graph);
  }
}

// The readers of the removed product read the swish tensor, and a later addition sees all of them: it
// must not overwrite the tensor that a convolution after it still reads.
TEST(SwishRewrite, RedirectedReadersProtectTheSwishTensor) {
  TestGraph g = startGraph();
  g.constant("k", 1, 1, 1, 8, randomValues(8, 3));
  g.act("Sigmoid_1", "Sigmoid", ActivationKind::Sigmoid, "c0", "s1");
  g.node("Mul_2", "Mul", {"c0", "s1", "m2"});
  g.node("Add_3", "Add", {"m2", "k", "a3"});
  g.conv("Conv_4", "m2", "c4", 8, 8);
  g.node("Add_5", "Add", {"a3", "c4", "output"});
  std::unique_ptr<Net> net = g.build(true);
  Tensor* c0 = tensorNamed(*net, "c0");
  Layer* add = layerNamed(*net, "Add_3");
  EXPECT_EQ(add->inputs[0], c0);
  EXPECT_EQ(layerNamed(*net, "Conv_4")->inputs[0], c0);
  EXPECT_EQ(add->outputs[0], tensorNamed(*net, "a3")) << "c0 is still read by Conv_4";
  EXPECT_FALSE(add->visited);
  expectSameOutput(g);
}

// ---- in-place activation ---------------------------------------------------------------------------

TEST(InplaceActivationRewrite, SliceWritesIntoTheSigmoidOutput) {
  TestGraph g = startGraph();
  g.sliceChannels("Slice_1", "c0", "s1", 2, 6);
  g.act("Sigmoid_2", "Sigmoid", ActivationKind::Sigmoid, "s1", "a2");
  g.conv("Conv_3", "a2", "output", 4, 4);
  std::unique_ptr<Net> net = g.build(true);
  Layer* slice = layerNamed(*net, "Slice_1");
  Layer* act = layerNamed(*net, "Sigmoid_2");
  Tensor* a2 = tensorNamed(*net, "a2");
  EXPECT_EQ(slice->outputs[0], a2);
  EXPECT_EQ(a2->producer, slice);
  EXPECT_EQ(act->inputs[0], a2);
  EXPECT_EQ(act->outputs[0], a2);
  EXPECT_EQ(countOf(slice->inplaceFollowers, act), 1);
  EXPECT_EQ(dynamic_cast<core::Activation*>(act)->kind, ActivationKind::Sigmoid);
  EXPECT_TRUE(act->visited);
  expectSameOutput(g);
}

TEST(InplaceActivationRewrite, ConvolutionTakesItsRelu) {
  TestGraph g = startGraph();
  g.act("Relu_1", "Relu", ActivationKind::Relu, "c0", "r1");
  g.conv("Conv_2", "r1", "output", 8, 4);
  std::unique_ptr<Net> net = g.build(true);
  Layer* conv = layerNamed(*net, "Conv_0");
  Layer* relu = layerNamed(*net, "Relu_1");
  EXPECT_EQ(conv->outputs[0], tensorNamed(*net, "r1"));
  EXPECT_EQ(relu->inputs[0], relu->outputs[0]);
  ASSERT_FALSE(conv->inplaceFollowers.empty());
  EXPECT_EQ(conv->inplaceFollowers[0], relu);
  expectSameOutput(g);
}

// Activations in a row: the earlier ones already run in place on the tensor their producer writes,
// and move with it when the producer takes the last activation's output.
TEST(InplaceActivationRewrite, ChainedActivationsMoveTogether) {
  struct Case {
    const char* what;
    TestGraph graph;
    std::vector<std::string> chain;  // the activations in order; the last one writes y
  };
  std::vector<Case> cases;
  {
    TestGraph g = startGraph();
    g.sliceChannels("P_1", "c0", "x", 1, 7);
    g.act("Relu_2", "Relu", ActivationKind::Relu, "x", "r2");
    g.act("Sigmoid_3", "Sigmoid", ActivationKind::Sigmoid, "r2", "y");
    g.conv("Conv_4", "y", "output", 6, 4);
    cases.push_back({"slice, relu, sigmoid", g, {"Relu_2", "Sigmoid_3"}});
  }
  {
    TestGraph g(kH, kW, kC);
    g.conv("P_1", "input", "x", kC, 8, 3);
    g.act("Sigmoid_2", "Sigmoid", ActivationKind::Sigmoid, "x", "r2");
    g.act("Sigmoid_3", "Sigmoid", ActivationKind::Sigmoid, "r2", "y");
    g.conv("Conv_4", "y", "output", 8, 4);
    cases.push_back({"convolution, sigmoid, sigmoid", g, {"Sigmoid_2", "Sigmoid_3"}});
  }
  {
    // The relu is in place in the model itself, a follower of the slice.
    TestGraph g = startGraph();
    g.sliceChannels("P_1", "c0", "x", 1, 7);
    g.act("Relu_2", "Relu", ActivationKind::Relu, "x", "x");
    g.act("Sigmoid_3", "Sigmoid", ActivationKind::Sigmoid, "x", "y");
    g.conv("Conv_4", "y", "output", 6, 4);
    cases.push_back({"slice, in-place relu, sigmoid", g, {"Relu_2", "Sigmoid_3"}});
  }
  {
    // The relu is in place in the model on the first sigmoid's output, a follower of that sigmoid.
    TestGraph g = startGraph();
    g.sliceChannels("P_1", "c0", "x", 1, 7);
    g.act("Sigmoid_2", "Sigmoid", ActivationKind::Sigmoid, "x", "r2");
    g.act("Relu_3", "Relu", ActivationKind::Relu, "r2", "r2");
    g.act("Sigmoid_4", "Sigmoid", ActivationKind::Sigmoid, "r2", "y");
    g.conv("Conv_5", "y", "output", 6, 4);
    cases.push_back({"slice, sigmoid, in-place relu, sigmoid", g, {"Sigmoid_2", "Relu_3", "Sigmoid_4"}});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<Net> net = k.graph.build(true);
    Layer* p = layerNamed(*net, "P_1");
    Tensor* y = tensorNamed(*net, "y");
    EXPECT_EQ(p->outputs[0], y);
    std::vector<Layer*> chain;
    for (const std::string& name : k.chain) {
      Layer* act = layerNamed(*net, name);
      EXPECT_EQ(act->inputs[0], y) << name;
      EXPECT_EQ(act->outputs[0], y) << name;
      chain.push_back(act);
    }
    EXPECT_EQ(p->inplaceFollowers, chain);
    expectSameOutput(k.graph);
  }
}

TEST(InplaceActivationRewrite, LeavesOtherPatternsAlone) {
  struct Case {
    const char* what;
    TestGraph graph;
  };
  std::vector<Case> cases;
  {
    TestGraph g = startGraph();
    g.act("Relu_1", "Relu", ActivationKind::Relu, "c0", "r1");
    g.node("Add_2", "Add", {"r1", "c0", "output"});
    cases.push_back({"activation input read by another layer", g});
  }
  {
    TestGraph g(kH, kW, kC);
    g.act("Relu_1", "Relu", ActivationKind::Relu, "input", "r1");
    g.conv("Conv_2", "r1", "output", kC, 4);
    cases.push_back({"activation of the graph input (no producer)", g});
  }
  {
    // The convolution's output is the graph output: it must stay written.
    TestGraph g(kH, kW, kC);
    g.conv("Conv_0", "input", "output", kC, 8, 3);
    g.act("Relu_1", "Relu", ActivationKind::Relu, "output", "r1");
    cases.push_back({"activation of the graph output", g});
  }
  {
    // A reshape's output is a view of c0, which is read after the activation.
    TestGraph g = startGraph();
    g.node("Reshape_1", "Reshape", {"c0", "r"}, {}, {{0, 1}, {1, kH}, {2, kW}, {3, 8}});
    g.act("Relu_1", "Relu", ActivationKind::Relu, "r", "r1");
    g.node("Add_3", "Add", {"r1", "c0", "output"});
    cases.push_back({"activation of a reshape output", g});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<Net> net = k.graph.build(true);
    Layer* relu = layerNamed(*net, "Relu_1");
    EXPECT_NE(relu->inputs[0], relu->outputs[0]);
    EXPECT_FALSE(relu->visited);
    for (Layer* layer : net->layers) EXPECT_TRUE(layer->inplaceFollowers.empty()) << layer->name;
    expectSameOutput(k.graph);
  }
}

// ---- shuffle-split ---------------------------------------------------------------------------------

// Conv_0 -> a, Conv_1 -> b (8 channels each); Concat_2 -> cat; Shuffle_3 -> sh; Split_4 -> y0, y1;
// Add_5(y0, y1) -> output.
TestGraph shuffleBlock(int groups) {
  TestGraph g(kH, kW, kC);
  g.conv("Conv_0", "input", "a", kC, 8, 3);
  g.conv("Conv_1", "input", "b", kC, 8);
  g.node("Concat_2", "Concat", {"a", "b", "cat"});
  g.node("Shuffle_3", "Shuffle", {"cat", "sh"}, {}, {{0, groups}});
  g.node("Split_4", "Split", {"sh", "y0", "y1"});
  g.node("Add_5", "Add", {"y0", "y1", "output"});
  return g;
}

// The layer reading a concat's inputs: the concat, or once it is folded into the layer reading its
// output, that layer (which then reads the same inputs).
Layer* readerInPlaceOf(Net& net, Layer& concat) {
  if (!concat.disabled) return &concat;
  for (Layer* layer : net.layers)
    if (!layer->disabled && layer->inputs == concat.inputs) return layer;
  ADD_FAILURE() << concat.name << " is disabled and nothing reads its inputs";
  return &concat;
}

TEST(ShuffleSplitRewrite, ConcatShuffleSplitBecomesOneLayer) {
  for (int groups : {2, 8, 4}) {
    SCOPED_TRACE("groups " + std::to_string(groups));
    const TestGraph g = shuffleBlock(groups);
    std::unique_ptr<Net> net = g.build(true);
    ASSERT_EQ(net->layers.size(), 7u);
    Layer* fused = net->layers[3];
    Layer* shuffle = net->layers[4];
    EXPECT_EQ(shuffle->name, "Shuffle_3");
    EXPECT_EQ(fused->name, std::string("Shuffle_3") + kShuffleSplitSuffix);
    EXPECT_EQ(fused->type, "ShuffleSplit2");
    EXPECT_EQ(dynamic_cast<core::ShuffleSplit2*>(fused)->groups, groups);
    EXPECT_EQ(fused->index, shuffle->index) << "it runs where the shuffle stood";
    Tensor *a = tensorNamed(*net, "a"), *b = tensorNamed(*net, "b");
    Tensor *y0 = tensorNamed(*net, "y0"), *y1 = tensorNamed(*net, "y1");
    EXPECT_EQ(fused->inputs, (std::vector<Tensor*>{a, b}));
    EXPECT_EQ(fused->outputs, (std::vector<Tensor*>{y0, y1}));
    EXPECT_EQ(y0->producer, fused);
    EXPECT_EQ(y1->producer, fused);
    EXPECT_EQ(a->consumers, std::vector<Layer*>{fused});
    EXPECT_EQ(b->consumers, std::vector<Layer*>{fused});
    EXPECT_TRUE(layerNamed(*net, "Concat_2")->disabled);
    EXPECT_TRUE(shuffle->disabled);
    EXPECT_TRUE(layerNamed(*net, "Split_4")->disabled);
    EXPECT_FALSE(fused->disabled);
    expectSameOutput(g);
  }
}

// Two blocks: each new layer stands immediately before the shuffle it replaces.
TEST(ShuffleSplitRewrite, InsertsEachLayerBeforeItsShuffle) {
  TestGraph g(kH, kW, kC);
  g.conv("Conv_0", "input", "a", kC, 4);
  g.conv("Conv_1", "input", "b", kC, 4);
  g.node("Concat_2", "Concat", {"a", "b", "cat"});
  g.node("Shuffle_3", "Shuffle", {"cat", "sh"}, {}, {{0, 2}});
  g.node("Split_4", "Split", {"sh", "y0", "y1"});
  g.conv("Conv_5", "y1", "d", 4, 4);
  g.node("Concat_6", "Concat", {"y0", "d", "cat2"});
  g.node("Shuffle_7", "Shuffle", {"cat2", "sh2"}, {}, {{0, 2}});
  g.node("Split_8", "Split", {"sh2", "z0", "z1"});
  g.node("Mul_9", "Mul", {"z0", "z1", "output"});
  std::unique_ptr<Net> net = g.build(true);
  std::vector<std::string> names;
  for (Layer* layer : net->layers) names.push_back(layer->name);
  const std::vector<std::string> want = {"Conv_0", "Conv_1", "Concat_2", "Shuffle_3_ShuffleSplit2", "Shuffle_3",
                                         "Split_4", "Conv_5", "Concat_6", "Shuffle_7_ShuffleSplit2", "Shuffle_7",
                                         "Split_8", "Mul_9"};
  EXPECT_EQ(names, want);
  expectSameOutput(g);
}

TEST(ShuffleSplitRewrite, LeavesOtherPatternsAlone) {
  struct Case {
    const char* what;
    TestGraph graph;
  };
  std::vector<Case> cases;
  {
    TestGraph g = shuffleBlock(2);
    g.node("Add_6", "Add", {"cat", "cat", "unused"});
    cases.push_back({"concat output read by a second layer", g});
  }
  {
    TestGraph g(kH, kW, kC);
    g.conv("Conv_0", "input", "a", kC, 6);
    g.conv("Conv_1", "input", "b", kC, 6);
    g.node("Concat_2", "Concat", {"a", "b", "cat"});
    g.node("Shuffle_3", "Shuffle", {"cat", "sh"}, {}, {{0, 2}});
    g.node("Split_4", "Split", {"sh", "y0", "y1", "y2"});
    g.node("Add_5", "Add", {"y0", "y1", "t5"});
    g.node("Add_6", "Add", {"t5", "y2", "output"});
    cases.push_back({"split into three", g});
  }
  {
    TestGraph g(kH, kW, kC);
    g.conv("Conv_0", "input", "a", kC, 4);
    g.conv("Conv_1", "input", "b", kC, 4);
    g.node("Concat_2", "Concat", {"a", "b", "input", "cat"});
    g.node("Shuffle_3", "Shuffle", {"cat", "sh"}, {}, {{0, 2}});
    g.node("Split_4", "Split", {"sh", "y0", "y1"});
    g.node("Concat_5", "Concat", {"y0", "y1", "output"});
    cases.push_back({"concat of three", g});
  }
  {
    // Along the width: a fused channel interleave would compute something else.
    TestGraph g(kH, kW, kC);
    g.conv("Conv_0", "input", "a", kC, 8);
    g.conv("Conv_1", "input", "b", kC, 8);
    g.node("Concat_2", "Concat", {"a", "b", "cat"}, {}, {{0, 2}});
    g.node("Shuffle_3", "Shuffle", {"cat", "sh"}, {}, {{0, 2}});
    g.node("Split_4", "Split", {"sh", "y0", "y1"});
    g.node("Add_5", "Add", {"y0", "y1", "output"});
    cases.push_back({"concat along the width", g});
  }
  {
    TestGraph g(kH, kW, kC);
    g.conv("Conv_0", "input", "a", kC, 4);
    g.conv("Conv_1", "input", "b", kC, 4);
    g.node("Concat_2", "Concat", {"a", "b", "cat"});
    g.node("Shuffle_3", "Shuffle", {"cat", "sh"}, {}, {{0, 2}});
    g.conv("Conv_4", "sh", "output", 8, 4);
    cases.push_back({"shuffle not followed by a split", g});
  }
  {
    // Add_3 writes over a (no later layer but the concat reads it) before the shuffle's position:
    // a fused layer standing there would read the sum.
    TestGraph g(kH, kW, kC);
    g.constant("k", 1, 1, 1, 8, randomValues(8, 4));
    g.conv("Conv_0", "input", "a", kC, 8);
    g.conv("Conv_1", "input", "b", kC, 8);
    g.node("Concat_2", "Concat", {"a", "b", "cat"});
    g.node("Add_3", "Add", {"a", "k", "z"});
    g.node("Shuffle_4", "Shuffle", {"cat", "sh"}, {}, {{0, 2}});
    g.node("Split_5", "Split", {"sh", "y0", "y1"});
    g.node("Add_6", "Add", {"y0", "y1", "s6"});
    g.node("Add_7", "Add", {"s6", "z", "output"});
    cases.push_back({"concat input overwritten before the shuffle", g});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<Net> net = k.graph.build(true);
    for (Layer* layer : net->layers) {
      EXPECT_NE(layer->type, "ShuffleSplit2");
      if (layer->type == "Shuffle" || layer->type == "Split") {
        EXPECT_FALSE(layer->disabled) << layer->name;
      }
      // A concat read by the shuffle alone may be folded into it (the shuffle reads its inputs).
      if (layer->type == "Concat" && layer->disabled) {
        EXPECT_EQ(readerInPlaceOf(*net, *layer)->type, "Shuffle");
      }
    }
    expectSameOutput(k.graph);
  }
}

TEST(ShuffleSplitRewrite, MissingCreatorLeavesTheBlock) {
  LayerRegistry::CreatorMap& map = LayerRegistry::get(arm::RunEnv::kKind);
  const LayerCreator saved = map.at("ShuffleSplit2");
  map.erase("ShuffleSplit2");
  const TestGraph g = shuffleBlock(2);
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Net> net = g.build(true);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  map["ShuffleSplit2"] = saved;
  EXPECT_EQ(printed, "Implementation not exists: [2,ShuffleSplit2]\n");
  ASSERT_EQ(net->layers.size(), 6u);
  for (Layer* layer : net->layers) {
    if (layer->name != "Concat_2") {
      EXPECT_FALSE(layer->disabled) << layer->name;
    }
  }
  // The concat stays, or the shuffle reads its inputs in its place.
  Layer* concat = layerNamed(*net, "Concat_2");
  EXPECT_EQ(tensorNamed(*net, "a")->consumers, std::vector<Layer*>{readerInPlaceOf(*net, *concat)});
  EXPECT_EQ(tensorNamed(*net, "y0")->producer, layerNamed(*net, "Split_4"));
  const std::vector<float> input = randomValues(size_t(kH) * kW * kC, 2);
  EXPECT_TRUE(near(runNet(*net, input), runNet(*g.build(false), input), 1e-5, 1e-5, "output"));
}

// ---- in-place operator -----------------------------------------------------------------------------

TEST(InplaceOperatorRewrite, WritesOverAnOperandNoLaterLayerNeeds) {
  struct Case {
    const char* what;
    const char* type;
    std::vector<std::string> operands;  // of the operator under test, Op_1 or Op_2
    const char* overwritten;
  } cases[] = {
      {"Add(x, constant)", "Add", {"c0", "k"}, "c0"},
      {"Mul(x, constant)", "Mul", {"c0", "k"}, "c0"},
      {"Add(constant, x)", "Add", {"k", "c0"}, "c0"},
      {"Mul(vector, x): shapes differ, x taken", "Mul", {"v", "c0"}, "c0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestGraph g = startGraph();
    g.constant("k", 1, 1, 1, 8, randomValues(8, 6));
    g.node("Slice_1", "Slice", {"c0", "v"}, {}, {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 1}, {6, 2}, {7, 1}});
    g.node("Op_2", k.type, {k.operands[0], k.operands[1], "y"});
    g.conv("Conv_3", "y", "output", 8, 4);
    std::unique_ptr<Net> net = g.build(true);
    Layer* op = layerNamed(*net, "Op_2");
    Tensor* x = tensorNamed(*net, k.overwritten);
    EXPECT_EQ(op->outputs[0], x);
    EXPECT_EQ(x->producer, op);
    EXPECT_TRUE(op->visited);
    Layer* next = layerNamed(*net, "Conv_3");
    EXPECT_EQ(next->inputs[0], x);
    EXPECT_EQ(countOf(x->consumers, next), 1);
    EXPECT_EQ(net->constants.at("k").producer, nullptr) << "constants are never written";
    expectSameOutput(g);
  }
}

TEST(InplaceOperatorRewrite, SkipsAnOperandReadLater) {
  TestGraph g(kH, kW, kC);
  g.conv("Conv_0", "input", "x1", kC, 8);
  g.conv("Conv_1", "input", "x2", kC, 8);
  g.node("Add_2", "Add", {"x1", "x2", "y"});
  g.node("Add_3", "Add", {"y", "x1", "output"});
  std::unique_ptr<Net> net = g.build(true);
  Tensor* x2 = tensorNamed(*net, "x2");
  EXPECT_EQ(layerNamed(*net, "Add_2")->outputs[0], x2);
  EXPECT_EQ(layerNamed(*net, "Add_3")->inputs[0], x2);
  EXPECT_EQ(layerNamed(*net, "Add_3")->outputs[0], tensorNamed(*net, "output"));
  expectSameOutput(g);
}

TEST(InplaceOperatorRewrite, LeavesOtherPatternsAlone) {
  struct Case {
    const char* what;
    TestGraph graph;
  };
  std::vector<Case> cases;
  {
    TestGraph g = startGraph();
    g.constant("k", 1, 1, 1, 8, randomValues(8, 7));
    g.node("Op_1", "Add", {"c0", "k", "output"});
    cases.push_back({"output is the graph output", g});
  }
  {
    TestGraph g = startGraph();
    g.conv("Conv_1", "input", "c1", kC, 8);
    g.node("Op_2", "Mul", {"c0", "c1", "y"});
    g.node("Add_3", "Add", {"c0", "c1", "z"});
    g.node("Add_4", "Add", {"y", "z", "output"});
    cases.push_back({"both operands read later", g});
  }
  {
    // The operand is the graph output, which must keep its value.
    TestGraph g(kH, kW, kC);
    g.constant("k", 1, 1, 1, 8, randomValues(8, 8));
    g.conv("Conv_0", "input", "output", kC, 8, 3);
    g.node("Op_1", "Add", {"output", "k", "y"});
    g.conv("Conv_2", "y", "unused", 8, 4);
    cases.push_back({"operand is the graph output", g});
  }
  {
    // A reshape of c0 shares its buffer and is read after the operator.
    TestGraph g = startGraph();
    g.constant("k", 1, 1, 1, 8, randomValues(8, 9));
    g.node("Reshape_1", "Reshape", {"c0", "r"}, {}, {{0, 1}, {1, kH}, {2, kW}, {3, 8}});
    g.node("Op_2", "Add", {"c0", "k", "y"});
    g.node("Add_3", "Add", {"r", "y", "output"});
    cases.push_back({"operand read later through a reshape", g});
  }
  {
    // The operand is a reshape's view of c0, which is read after the operator.
    TestGraph g = startGraph();
    g.constant("k", 1, 1, 1, 8, randomValues(8, 10));
    g.node("Reshape_1", "Reshape", {"c0", "r"}, {}, {{0, 1}, {1, kH}, {2, kW}, {3, 8}});
    g.node("Op_2", "Add", {"r", "k", "y"});
    g.node("Add_3", "Add", {"y", "c0", "output"});
    cases.push_back({"operand is a reshape output", g});
  }
  {
    // c0 is read after the operator through a chain of two reshapes.
    TestGraph g = startGraph();
    g.constant("k", 1, 1, 1, 8, randomValues(8, 11));
    g.node("Reshape_1", "Reshape", {"c0", "r1"}, {}, {{0, 1}, {1, kH}, {2, kW}, {3, 8}});
    g.node("Reshape_2", "Reshape", {"r1", "r2"}, {}, {{0, 1}, {1, kH}, {2, kW}, {3, 8}});
    g.node("Op_3", "Add", {"c0", "k", "y"});
    g.node("Add_4", "Add", {"r2", "y", "output"});
    cases.push_back({"operand read later through a chain of reshapes", g});
  }
  {
    // An in-place activation on c0 after the operator reads c0 (it is listed among Conv_0's
    // in-place followers, not among c0's consumers).
    TestGraph g = startGraph();
    g.constant("k", 1, 1, 1, 8, randomValues(8, 12));
    g.node("Op_1", "Add", {"c0", "k", "y"});
    g.act("Sigmoid_2", "Sigmoid", ActivationKind::Sigmoid, "c0", "c0");
    g.conv("Conv_3", "y", "output", 8, 4);
    cases.push_back({"operand changed later by an in-place activation", g});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<Net> net = k.graph.build(true);
    Layer* target = nullptr;
    for (Layer* layer : net->layers)
      if (layer->name.rfind("Op_", 0) == 0) target = layer;
    ASSERT_NE(target, nullptr);
    EXPECT_FALSE(target->visited);
    for (Tensor* in : target->inputs) EXPECT_NE(target->outputs[0], in);
    expectSameOutput(k.graph);
  }
}

// ---- absorbed activations --------------------------------------------------------------------------

// A producer folds its in-place rectifier into its own kernel only when no layer between the two reads
// the producer's output: such a reader must see the value before the rectifier. The expectation is
// the same graph with the rectifier writing a tensor of its own.
TEST(AbsorbedActivation, WaitsForReadersInBetween) {
  struct Case {
    const char* what;
    TestGraph inPlace, separate;
  };
  std::vector<Case> cases;
  for (bool inPlace : {true, false}) {
    const std::string r = inPlace ? "c0" : "c0r";
    TestGraph g = startGraph();
    g.conv("Conv_1", "c0", "y", 8, 8);
    g.act("Relu_2", "Relu", ActivationKind::Relu, "c0", r);
    g.node("Add_3", "Add", {r, "y", "output"});
    if (inPlace) cases.push_back({"convolution, read by a convolution in between", g, g});
    else cases.back().separate = g;
  }
  for (bool inPlace : {true, false}) {
    const std::string r = inPlace ? "s" : "sr";
    TestGraph g = startGraph();
    g.constant("k", 1, 1, 1, 8, randomValues(8, 13));
    g.node("Add_1", "Add", {"c0", "k", "s"});
    g.conv("Conv_2", "s", "y", 8, 8);
    g.act("Relu_3", "Relu", ActivationKind::Relu, "s", r);
    g.node("Add_4", "Add", {r, "y", "output"});
    if (inPlace) cases.push_back({"addition, read by a convolution in between", g, g});
    else cases.back().separate = g;
  }
  const std::vector<float> input = randomValues(size_t(kH) * kW * kC, 21, -2.0f, 2.0f);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (bool fp16 : testing_util::precisions()) {
      SCOPED_TRACE(testing_util::precisionName(fp16));
      std::unique_ptr<Net> expected = k.separate.build(false, fp16);
      const std::vector<float> want = runNet(*expected, input);
      for (bool optimise : {false, true}) {
        SCOPED_TRACE(optimise ? "rewritten" : "as built");
        std::unique_ptr<Net> net = k.inPlace.build(optimise, fp16);
        EXPECT_TRUE(near(runNet(*net, input), want, fp16 ? 3e-2 : 1e-4, fp16 ? 1e-2 : 1e-4, "output"));
      }
    }
  }
}

// ---- driver ----------------------------------------------------------------------------------------

TEST(GraphDriver, ShapesAndNumbersEveryLayer) {
  const TestGraph g = swishGraph("Sigmoid", false);
  std::unique_ptr<Net> net = g.build(true);
  for (size_t i = 0; i < net->layers.size(); ++i) EXPECT_EQ(net->layers[i]->index, static_cast<int32_t>(i));
  const Tensor* out = tensorNamed(*net, "output");
  EXPECT_EQ(out->h, kH);
  EXPECT_EQ(out->w, kW);
  EXPECT_EQ(out->c, 8);
  EXPECT_EQ(out->count, kH * kW * 8);
  // Preparation forgets the marks of the pass.
  EXPECT_TRUE(layerNamed(*net, "Sigmoid_1")->visited);
  net->prepare();
  for (Layer* layer : net->layers) EXPECT_FALSE(layer->visited) << layer->name;
}

}  // namespace
}  // namespace graph_test
}  // namespace face_roi
