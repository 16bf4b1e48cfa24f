// The rewrites together: a small detector-shaped network (swish convolutions, two shuffle blocks, a box
// head) and the embedded network, each run with and without the rewrites.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/backend/graph_optimizer.h"
#include "engine/layers/conv/conv.h"
#include "engine/model/embedded_model.h"
#include "graph_harness.h"
#include "engine/model/embedded_network.h"
#include "engine/backend/network_builder.h"

namespace face_roi {
namespace graph_test {
namespace {

// Conv + swish stem, a swish branch and a plain branch into two shuffle blocks, then a head:
// slice -> sigmoid, * 2, - 0.5, + anchor grid, squared, * anchor sizes. With `modelGrid` the grid is
// given as the model stores it (3 x H x W x 2, re-laid out by the builder).
TestGraph detectorGraph(int side, int stride, bool modelGrid) {
  const int cells = (side - 1) / stride + 1;
  TestGraph g(side, side, 3);
  g.conv("Conv_0", "input", "c0", 3, 8, 3, stride);
  g.act("Sigmoid_1", "Sigmoid", ActivationKind::Sigmoid, "c0", "s1");
  g.node("Mul_2", "Mul", {"c0", "s1", "m2"});
  g.conv("Conv_3", "m2", "a0", 8, 4);
  g.act("Sigmoid_4", "Sigmoid", ActivationKind::Sigmoid, "a0", "s4");
  g.node("Mul_5", "Mul", {"s4", "a0", "a"});
  g.conv("Conv_6", "m2", "b", 8, 4);
  g.node("Concat_7", "Concat", {"a", "b", "cat"});
  g.node("Shuffle_8", "Shuffle", {"cat", "sh"}, {}, {{0, 2}});
  g.node("Split_9", "Split", {"sh", "y0", "y1"});
  g.conv("Conv_10", "y1", "d", 4, 4, 3);
  g.node("Concat_11", "Concat", {"y0", "d", "cat2"});
  g.node("Shuffle_12", "Shuffle", {"cat2", "sh2"}, {}, {{0, 2}});
  g.node("Split_13", "Split", {"sh2", "z0", "z1"});
  g.node("Concat_14", "Concat", {"z0", "z1", "h"});
  g.conv("Conv_15", "h", "hc", 8, 8);
  g.sliceChannels("Slice_16", "hc", "sl", 1, 7);
  g.act("Sigmoid_17", "Sigmoid", ActivationKind::Sigmoid, "sl", "sg");
  g.constant("two", 1, 1, 1, 1, {2.0f});
  g.constant("half", 1, 1, 1, 1, {0.5f});
  if (modelGrid) {
    std::vector<float> grid(size_t(3) * cells * cells * 2);  // (anchor, y, x, coordinate)
    for (size_t i = 0; i < grid.size(); ++i) grid[i] = float(i % 2 == 0 ? (i / 2) % cells : (i / 2 / cells) % cells);
    g.constant("grid", 3, cells, cells, 2, grid, kFormatNHWC);
    g.grid("grid");
  } else {
    std::vector<float> grid(size_t(cells) * cells * 6);
    for (size_t i = 0; i < grid.size(); ++i) grid[i] = float((i / 6) % cells);
    g.constant("grid", 1, cells, cells, 6, grid, kFormatNHWC);
  }
  g.constant("anchors", 1, 1, 1, 6, {0.5f, 1.0f, 1.5f, 2.0f, 0.25f, 0.75f});
  g.node("Mul_18", "Mul", {"sg", "two", "t1"});
  g.node("Sub_19", "Sub", {"t1", "half", "t2"});
  g.node("Add_20", "Add", {"t2", "grid", "t3"});
  g.node("Mul_21", "Mul", {"t3", "t3", "t4"});
  g.node("Mul_22", "Mul", {"t4", "anchors", "output"});
  return g;
}

int countType(const Net& net, const std::string& type) {
  return static_cast<int>(std::count_if(net.layers.begin(), net.layers.end(),
                                        [&](const Layer* l) { return l->type == type && !l->disabled; }));
}

// Sigmoid layers running in place, listed as in-place followers of another layer (the tensor's
// producer may since be a later operator writing over it).
int inplaceSigmoids(const Net& net) {
  int n = 0;
  for (Layer* layer : net.layers) {
    auto* act = dynamic_cast<core::Activation*>(layer);
    if (act == nullptr || act->disabled || act->kind != ActivationKind::Sigmoid) continue;
    if (act->inputs[0] != act->outputs[0]) continue;
    n += std::any_of(net.layers.begin(), net.layers.end(), [act](const Layer* p) {
      return std::find(p->inplaceFollowers.begin(), p->inplaceFollowers.end(), act) != p->inplaceFollowers.end();
    });
  }
  return n;
}

TEST(GraphNetwork, DetectorShapedNetworkKeepsItsOutput) {
  const TestGraph g = detectorGraph(8, 1, false);
  std::unique_ptr<Net> net = g.build(true);
  EXPECT_EQ(countType(*net, "Swish"), 2);
  EXPECT_EQ(countType(*net, "ShuffleSplit2"), 2);
  EXPECT_EQ(countType(*net, "Mul"), 3) << "both swish products removed";
  EXPECT_EQ(inplaceSigmoids(*net), 1);
  EXPECT_EQ(net->layers.size(), 23u + 2u);
  // The head's operators write over their operands, except the one producing the graph output.
  for (const char* name : {"Mul_18", "Add_20", "Mul_21"}) EXPECT_TRUE(layerNamed(*net, name)->visited) << name;
  EXPECT_FALSE(layerNamed(*net, "Mul_22")->visited);
  expectSameOutput(g, 11);
}

// ---- the embedded network --------------------------------------------------------------------------

// The rewritten and the unrewritten network of the model on the same picture.
void expectSameImageOutput(Net& net, Net& plain, double absF32, double relF32, double absF16, double relF16) {
  std::vector<uint8_t> pixels(128 * 128 * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i * 37 + (i / 384) * 11) & 0xff);
  float* got = nullptr;
  float* want = nullptr;
  net.runImage(pixels.data(), &got);
  plain.runImage(pixels.data(), &want);
  ASSERT_NE(got, nullptr);
  ASSERT_NE(want, nullptr);
  const Tensor& out = net.activations.at("output");
  const size_t count = size_t(out.n) * out.h * out.w * out.c;
  ASSERT_GT(count, 0u);
  const std::vector<float> a(got, got + count), b(want, want + count);
  EXPECT_TRUE(std::any_of(b.begin(), b.end(), [](float v) { return v != 0.0f; })) << "a trivial output";
  const bool fp16 = net.env->fp16;
  SCOPED_TRACE(testing_util::precisionName(fp16));
  EXPECT_TRUE(near(a, b, fp16 ? absF16 : absF32, fp16 ? relF16 : relF32, "output"));
}

bool embeddedModelPresent() { return embeddedModelTables().nodeCount == kModelNodeCount; }

// A network of the model without the rewrites, built the same way on an environment whose graph
// pass only shapes and numbers the layers.
std::unique_ptr<Net> withoutRewrites(const ModelTables& model) {
  ::testing::internal::CaptureStdout();  // the builder's precision line
  std::unique_ptr<Net> net(buildNetwork(model, new PlainEnv()));
  ::testing::internal::GetCapturedStdout();
  return net;
}

TEST(GraphNetwork, EmbeddedNetworkRewrites) {
  if (!embeddedModelPresent()) GTEST_SKIP() << "the embedded model tables are not generated yet";
  std::unique_ptr<Net> net(buildNetwork());
  EXPECT_EQ(countType(*net, "Swish"), 63);
  EXPECT_EQ(countType(*net, "ShuffleSplit2"), 13);
  EXPECT_EQ(inplaceSigmoids(*net), 6);
  EXPECT_EQ(net->layers.size(), 394u);
  // Of the 35 concatenations, 13 went into shuffle-split layers; the heads' 12 are read through by
  // their slices and shuffles; the boxes of the three heads are written where the last one puts them.
  EXPECT_EQ(countType(*net, "Concat"), 10);
  for (const char* name : {"860", "987", "1116"}) EXPECT_EQ(tensorNamed(*net, name)->placedIn, tensorNamed(*net, "1118"));
  // Every shuffle-split layer stands right before the disabled shuffle it is named after.
  const std::string suffix = kShuffleSplitSuffix;
  for (size_t i = 0; i < net->layers.size(); ++i) {
    const Layer* layer = net->layers[i];
    if (layer->type != "ShuffleSplit2") continue;
    ASSERT_LT(i + 1, net->layers.size());
    const Layer* shuffle = net->layers[i + 1];
    EXPECT_EQ(shuffle->type, "Shuffle");
    EXPECT_TRUE(shuffle->disabled);
    EXPECT_EQ(layer->name, shuffle->name + suffix);
  }

  // Same output without the rewrites.
  std::unique_ptr<Net> plain = withoutRewrites(embeddedModelTables());
  expectSameImageOutput(*net, *plain, 1e-3, 1e-3, 1e-1, 3e-2);

  // Prepared: every swish stays in the list as a no-op whose work the convolution before it does.
  int applied = 0;
  for (const Layer* layer : net->layers) {
    if (layer->type != "Swish") continue;
    const auto* act = dynamic_cast<const core::Activation*>(layer);
    ASSERT_NE(act, nullptr);
    const auto* conv = dynamic_cast<const core::Conv*>(act->inputs[0]->producer);
    ASSERT_NE(conv, nullptr) << layer->name;
    EXPECT_TRUE(act->appliedByProducer) << layer->name;
    EXPECT_EQ(conv->fusedActivation, ActivationKind::Swish) << conv->name;
    applied += act->appliedByProducer;
  }
  EXPECT_EQ(applied, 63);
  EXPECT_EQ(net->layers.size(), 394u);
}

// The path of the embedded-network check on model tables of the detector-shaped graph: buildNetwork
// (grid re-layout, precision from the CPU probe) against the same tables without the rewrites.
TEST(GraphNetwork, BuiltModelKeepsItsOutput) {
  const TestGraph g = detectorGraph(128, 8, true);
  testing_model::TestModel model;
  g.toModel(model);
  const ModelTables& tables = model.build();
  ::testing::internal::CaptureStdout();  // the builder's precision line
  std::unique_ptr<Net> net(buildNetwork(tables));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(countType(*net, "Swish"), 2);
  EXPECT_EQ(countType(*net, "ShuffleSplit2"), 2);
  EXPECT_EQ(inplaceSigmoids(*net), 1);
  std::unique_ptr<Net> plain = withoutRewrites(tables);
  expectSameImageOutput(*net, *plain, 1e-4, 1e-4, 3e-2, 1e-2);
}

}  // namespace
}  // namespace graph_test
}  // namespace face_roi
