// Rewrites that remove copies: slices reading a concatenation's inputs, slices of slices, concatenations
// folded into the shuffle that reads them, and concatenation inputs written in place in the output.
// Each against the same graph without rewrites, in both precisions.
#include <memory>
#include <string>
#include <vector>

#include "engine/layers/reshape/reshape.h"
#include "engine/layers/shuffle/shuffle.h"
#include "graph_harness.h"

namespace face_roi {
namespace graph_test {
namespace {

constexpr int kH = 6, kW = 5, kC = 4;

core::Slice* sliceNamed(Net& net, const std::string& name) { return dynamic_cast<core::Slice*>(layerNamed(net, name)); }

// The tensor a slice reads and the first channel it takes.
struct SliceSource {
  std::string tensor;
  int32_t start;
};
SliceSource sourceOf(Net& net, const std::string& slice) {
  core::Slice* s = sliceNamed(net, slice);
  return {s->inputs[0]->name, s->resolved[3].start};
}
bool operator==(const SliceSource& a, const SliceSource& b) { return a.tensor == b.tensor && a.start == b.start; }
std::ostream& operator<<(std::ostream& os, const SliceSource& s) { return os << s.tensor << "@" << s.start; }

// Two convolutions joined (5 + 7 channels) and cut by slices into an output of 15 channels.
TestGraph slicedConcat(const std::vector<std::pair<int, int>>& ranges) {
  TestGraph g(kH, kW, kC);
  g.conv("Conv_0", "input", "a", kC, 5);
  g.conv("Conv_1", "input", "b", kC, 7);
  g.node("Concat_2", "Concat", {"a", "b", "cat"});
  std::vector<std::string> parts;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::string out = "s" + std::to_string(i);
    g.sliceChannels("Slice_" + std::to_string(3 + i), "cat", out, ranges[i].first, ranges[i].second);
    parts.push_back(out);
  }
  parts.push_back("output");
  g.node("Concat_9", "Concat", parts);
  return g;
}

TEST(ConcatIntoSlices, SlicesReadTheInputsHoldingTheirChannels) {
  const TestGraph g = slicedConcat({{0, 3}, {3, 5}, {5, 12}, {6, 9}});
  std::unique_ptr<Net> net = g.build(true);
  EXPECT_TRUE(layerNamed(*net, "Concat_2")->disabled);
  EXPECT_EQ(sourceOf(*net, "Slice_3"), (SliceSource{"a", 0}));
  EXPECT_EQ(sourceOf(*net, "Slice_4"), (SliceSource{"a", 3}));
  EXPECT_EQ(sourceOf(*net, "Slice_5"), (SliceSource{"b", 0}));
  EXPECT_EQ(sourceOf(*net, "Slice_6"), (SliceSource{"b", 1}));
  EXPECT_EQ(tensorNamed(*net, "a")->consumers, (std::vector<Layer*>{layerNamed(*net, "Slice_3"), layerNamed(*net, "Slice_4")}));
  EXPECT_TRUE(tensorNamed(*net, "cat")->consumers.empty());
  expectSameOutput(g);
}

TEST(ConcatIntoSlices, LeavesOtherPatternsAlone) {
  struct Case {
    const char* what;
    TestGraph graph;
  };
  std::vector<Case> cases;
  cases.push_back({"a slice across two inputs", slicedConcat({{0, 3}, {3, 7}})});
  {
    TestGraph g = slicedConcat({{0, 3}, {5, 12}});
    g.conv("Conv_10", "cat", "unused", 12, 4);
    cases.push_back({"concat output read by a convolution too", g});
  }
  {
    // Add_3 writes over a (nothing after it reads a but the concat): a slice reading a there would
    // read the sum.
    TestGraph g(kH, kW, kC);
    g.constant("k", 1, 1, 1, 5, randomValues(5, 3));
    g.conv("Conv_0", "input", "a", kC, 5);
    g.conv("Conv_1", "input", "b", kC, 7);
    g.node("Concat_2", "Concat", {"a", "b", "cat"});
    g.node("Add_3", "Add", {"a", "k", "z"});
    g.sliceChannels("Slice_4", "cat", "s0", 0, 3);
    g.sliceChannels("Slice_5", "cat", "s1", 5, 12);
    g.node("Concat_6", "Concat", {"s0", "s1", "z", "output"});
    cases.push_back({"input overwritten after the concat", g});
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<Net> net = k.graph.build(true);
    EXPECT_FALSE(layerNamed(*net, "Concat_2")->disabled);
    for (Layer* layer : net->layers)
      if (layer->type == "Slice") {
        EXPECT_EQ(layer->inputs[0]->name, "cat") << layer->name;
      }
    expectSameOutput(k.graph);
  }
}

// x (12 channels) -> Slice_1 [2, 10) -> m -> Slice_2 [1, 4), Slice_3 [4, 8) -> output.
TestGraph slicedSlice() {
  TestGraph g(kH, kW, kC);
  g.conv("Conv_0", "input", "x", kC, 12);
  g.sliceChannels("Slice_1", "x", "m", 2, 10);
  g.sliceChannels("Slice_2", "m", "p", 1, 4);
  g.sliceChannels("Slice_3", "m", "q", 4, 8);
  g.node("Concat_4", "Concat", {"p", "q", "output"});
  return g;
}

TEST(SliceOfSlice, ReadsTheInnerSlicesInput) {
  {
    const TestGraph g = slicedSlice();
    std::unique_ptr<Net> net = g.build(true);
    EXPECT_EQ(sourceOf(*net, "Slice_2"), (SliceSource{"x", 3}));
    EXPECT_EQ(sourceOf(*net, "Slice_3"), (SliceSource{"x", 6}));
    EXPECT_TRUE(layerNamed(*net, "Slice_1")->disabled) << "nothing reads its output";
    expectSameOutput(g);
  }
  {
    TestGraph g = slicedSlice();
    g.conv("Conv_5", "m", "unused", 8, 4);
    std::unique_ptr<Net> net = g.build(true);
    EXPECT_EQ(sourceOf(*net, "Slice_2"), (SliceSource{"x", 3}));
    EXPECT_FALSE(layerNamed(*net, "Slice_1")->disabled) << "its output is still read";
    expectSameOutput(g);
  }
  {
    // The sigmoid runs in place on the inner slice's output: the outer slices must read its result.
    TestGraph g(kH, kW, kC);
    g.conv("Conv_0", "input", "x", kC, 12);
    g.sliceChannels("Slice_1", "x", "m", 2, 10);
    g.act("Sigmoid_2", "Sigmoid", ActivationKind::Sigmoid, "m", "sg");
    g.sliceChannels("Slice_3", "sg", "p", 1, 4);
    g.sliceChannels("Slice_4", "sg", "q", 4, 8);
    g.node("Concat_5", "Concat", {"p", "q", "output"});
    std::unique_ptr<Net> net = g.build(true);
    EXPECT_EQ(sourceOf(*net, "Slice_3"), (SliceSource{"sg", 1}));
    EXPECT_FALSE(layerNamed(*net, "Slice_1")->disabled);
    expectSameOutput(g);
  }
}

// a, b, c, d (3 + 5 + 4 + 4 channels) -> Concat_4 (a, b, c) -> m -> Concat_5 (m, d) -> Shuffle_6 -> Conv_7.
TestGraph shuffledConcats(int groups) {
  TestGraph g(kH, kW, kC);
  g.conv("Conv_0", "input", "a", kC, 3);
  g.conv("Conv_1", "input", "b", kC, 5);
  g.conv("Conv_2", "input", "c", kC, 4);
  g.conv("Conv_3", "input", "d", kC, 4);
  g.node("Concat_4", "Concat", {"a", "b", "c", "m"});
  g.node("Concat_5", "Concat", {"m", "d", "cat"});
  g.node("Shuffle_6", "Shuffle", {"cat", "sh"}, {}, {{0, groups}});
  g.conv("Conv_7", "sh", "output", 16, 4);
  return g;
}

TEST(ConcatIntoShuffle, ShuffleReadsTheConcatenatedTensors) {
  for (int groups : {4, 2, 16}) {
    SCOPED_TRACE("groups " + std::to_string(groups));
    const TestGraph g = shuffledConcats(groups);
    std::unique_ptr<Net> net = g.build(true);
    EXPECT_TRUE(layerNamed(*net, "Concat_4")->disabled);
    EXPECT_TRUE(layerNamed(*net, "Concat_5")->disabled);
    Layer* shuffle = layerNamed(*net, "Shuffle_6");
    EXPECT_EQ(shuffle->inputs, (std::vector<Tensor*>{tensorNamed(*net, "a"), tensorNamed(*net, "b"),
                                                     tensorNamed(*net, "c"), tensorNamed(*net, "d")}));
    EXPECT_EQ(tensorNamed(*net, "d")->consumers, std::vector<Layer*>{shuffle});
    EXPECT_EQ(tensorNamed(*net, "sh")->c, 16);
    expectSameOutput(g);
  }
  {
    // Two halves with two groups: the interleave straight from the inputs.
    TestGraph g(kH, kW, kC);
    g.conv("Conv_0", "input", "a", kC, 8);
    g.conv("Conv_1", "input", "b", kC, 8);
    g.node("Concat_2", "Concat", {"a", "b", "cat"});
    g.node("Shuffle_3", "Shuffle", {"cat", "sh"}, {}, {{0, 2}});
    g.conv("Conv_4", "sh", "output", 16, 4);
    std::unique_ptr<Net> net = g.build(true);
    EXPECT_EQ(layerNamed(*net, "Shuffle_3")->inputs.size(), 2u);
    expectSameOutput(g);
  }
}

TEST(ConcatIntoShuffle, KeepsConcatsReadElsewhere) {
  {
    TestGraph g = shuffledConcats(4);
    g.conv("Conv_8", "m", "unused", 12, 4);
    std::unique_ptr<Net> net = g.build(true);
    EXPECT_FALSE(layerNamed(*net, "Concat_4")->disabled) << "m is read by Conv_8";
    EXPECT_TRUE(layerNamed(*net, "Concat_5")->disabled);
    EXPECT_EQ(layerNamed(*net, "Shuffle_6")->inputs,
              (std::vector<Tensor*>{tensorNamed(*net, "m"), tensorNamed(*net, "d")}));
    expectSameOutput(g);
  }
  {
    TestGraph g = shuffledConcats(4);
    g.conv("Conv_8", "cat", "unused", 16, 4);
    std::unique_ptr<Net> net = g.build(true);
    EXPECT_FALSE(layerNamed(*net, "Concat_5")->disabled) << "cat is read by Conv_8";
    EXPECT_EQ(layerNamed(*net, "Shuffle_6")->inputs, std::vector<Tensor*>{tensorNamed(*net, "cat")});
    expectSameOutput(g);
  }
}

// A head: x (12 channels) -> Shuffle_1 (3 groups) -> y cut by three slices, the first through an
// in-place sigmoid and a slice of its result, joined and shuffled again into the output.
TestGraph slicedShuffle() {
  TestGraph g(kH, kW, kC);
  g.conv("Conv_0", "input", "x", kC, 12);
  g.node("Shuffle_1", "Shuffle", {"x", "y"}, {}, {{0, 3}});
  g.sliceChannels("Slice_2", "y", "s0", 0, 5);
  g.act("Sigmoid_3", "Sigmoid", ActivationKind::Sigmoid, "s0", "sg");
  g.sliceChannels("Slice_4", "y", "s1", 5, 9);
  g.sliceChannels("Slice_5", "y", "s2", 9, 12);
  g.sliceChannels("Slice_6", "sg", "t0", 1, 4);
  g.node("Concat_7", "Concat", {"t0", "s1", "s2", "cat"});
  g.node("Shuffle_8", "Shuffle", {"cat", "output"}, {}, {{0, 2}});
  return g;
}

TEST(ShuffleAndSlices, ShuffleWritesAndReadsThroughSlices) {
  const TestGraph g = slicedShuffle();
  std::unique_ptr<Net> net = g.build(true);
  for (const char* name : {"Slice_2", "Slice_4", "Slice_5", "Slice_6", "Concat_7"})
    EXPECT_TRUE(layerNamed(*net, name)->disabled) << name;
  auto* head = dynamic_cast<core::Shuffle*>(layerNamed(*net, "Shuffle_1"));
  auto* tail = dynamic_cast<core::Shuffle*>(layerNamed(*net, "Shuffle_8"));
  Tensor* sg = tensorNamed(*net, "sg");
  Tensor* s1 = tensorNamed(*net, "s1");
  Tensor* s2 = tensorNamed(*net, "s2");
  EXPECT_EQ(head->outputs, (std::vector<Tensor*>{sg, s1, s2}));
  ASSERT_EQ(head->outputRuns.size(), 3u);
  EXPECT_EQ(head->outputRuns[1].start, 5);
  EXPECT_EQ(head->outputRuns[1].count, 4);
  EXPECT_EQ(sg->producer, head);
  EXPECT_EQ(head->inplaceFollowers, std::vector<Layer*>{layerNamed(*net, "Sigmoid_3")}) << "the sigmoid moves along";
  EXPECT_EQ(tail->inputs, (std::vector<Tensor*>{sg, s1, s2}));
  ASSERT_EQ(tail->inputRuns.size(), 3u);
  EXPECT_EQ(tail->inputRuns[0].start, 1);
  EXPECT_EQ(tail->inputRuns[0].count, 3);
  EXPECT_EQ(tensorNamed(*net, "output")->c, 10);
  expectSameOutput(g);
}

TEST(ShuffleAndSlices, LeavesOtherPatternsAlone) {
  {
    TestGraph g = slicedShuffle();
    g.conv("Conv_9", "y", "unused", 12, 4);
    std::unique_ptr<Net> net = g.build(true);
    // y stays; the slices that only fed the tail's concat are read through by the tail instead.
    EXPECT_TRUE(dynamic_cast<core::Shuffle*>(layerNamed(*net, "Shuffle_1"))->outputRuns.empty()) << "y is read by Conv_9";
    EXPECT_FALSE(layerNamed(*net, "Slice_2")->disabled);
    EXPECT_EQ(layerNamed(*net, "Shuffle_8")->inputs[1], tensorNamed(*net, "y"));
    expectSameOutput(g);
  }
  {
    TestGraph g = slicedShuffle();
    g.conv("Conv_9", "t0", "unused", 3, 4);
    std::unique_ptr<Net> net = g.build(true);
    EXPECT_FALSE(layerNamed(*net, "Slice_6")->disabled) << "t0 is read by Conv_9";
    EXPECT_EQ(layerNamed(*net, "Shuffle_8")->inputs[0], tensorNamed(*net, "t0"));
    expectSameOutput(g);
  }
}

// Two convolutions flattened by reshapes (90 and 60 values) and joined into one pixel of 150 channels.
// Between them t, as large as the joined tensor, lives while a is already written: a plan that let t
// share the joined tensor's memory would overwrite a.
TestGraph flatConcat() {
  TestGraph g(kH, kW, kC);
  g.conv("Conv_0", "input", "a", kC, 3);
  g.conv("Conv_1", "input", "t", kC, 5);
  g.conv("Conv_2", "t", "b", 5, 2);
  g.node("Reshape_3", "Reshape", {"a", "ra"}, {}, {{0, 1}, {1, 1}, {2, 1}, {3, -1}});
  g.node("Reshape_4", "Reshape", {"b", "rb"}, {}, {{0, 1}, {1, 1}, {2, 1}, {3, -1}});
  g.node("Concat_5", "Concat", {"ra", "rb", "cat"});
  g.node("Reshape_6", "Reshape", {"cat", "output"}, {}, {{0, 1}, {1, 1}, {2, 50}, {3, 3}});
  return g;
}

TEST(ConcatInPlace, InputsAreWrittenWhereTheConcatPutsThem) {
  const TestGraph g = flatConcat();
  for (bool fp16 : testing_util::precisions()) {
    SCOPED_TRACE(testing_util::precisionName(fp16));
    std::unique_ptr<Net> net = g.build(true, fp16);
    Tensor* cat = tensorNamed(*net, "cat");
    Tensor* a = tensorNamed(*net, "a");
    Tensor* b = tensorNamed(*net, "b");
    EXPECT_EQ(a->placedIn, cat);
    EXPECT_EQ(a->placedOffset, 0);
    EXPECT_EQ(b->placedIn, cat);
    EXPECT_EQ(b->placedOffset, 90);
    runNet(*net, randomValues(size_t(kH) * kW * kC, 1));
    const int type = fp16 ? kFloat16 : kFloat32;
    const size_t element = fp16 ? 2 : 4;
    EXPECT_EQ(a->slot(type), cat->slot(type));
    EXPECT_EQ(static_cast<char*>(b->slot(type)), static_cast<char*>(cat->slot(type)) + 90 * element);
  }
  expectSameOutput(g);
}

TEST(ConcatInPlace, OnlyContiguousRunsReadByTheConcatAlone) {
  {
    TestGraph g = flatConcat();
    g.conv("Conv_7", "a", "unused", 3, 4);
    std::unique_ptr<Net> net = g.build(true);
    EXPECT_EQ(tensorNamed(*net, "a")->placedIn, nullptr) << "a is read by Conv_7";
    EXPECT_EQ(tensorNamed(*net, "b")->placedIn, tensorNamed(*net, "cat"));
    expectSameOutput(g);
  }
  {
    // Joined along the channels of 30 pixels: each input is a strided part of the output.
    TestGraph g(kH, kW, kC);
    g.conv("Conv_0", "input", "a", kC, 3);
    g.conv("Conv_1", "input", "b", kC, 2);
    g.node("Concat_2", "Concat", {"a", "b", "output"});
    std::unique_ptr<Net> net = g.build(true);
    EXPECT_EQ(tensorNamed(*net, "a")->placedIn, nullptr);
    EXPECT_EQ(tensorNamed(*net, "b")->placedIn, nullptr);
    expectSameOutput(g);
  }
}

}  // namespace
}  // namespace graph_test
}  // namespace face_roi
