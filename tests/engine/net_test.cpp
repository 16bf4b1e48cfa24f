// Network construction, preparation, memory planning and running, on hand-built model tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/cpu_features.h"
#include "half_support.h"
#include "engine/core/memory_planner.h"
#include "engine/core/net.h"
#include "test_layers.h"
#include "test_model.h"
#include "engine/backend/arm_run_env.h"
#include "engine/backend/network_builder.h"

namespace face_roi {
namespace {

using testing_layers::TestAffine;
using testing_model::TestModel;

constexpr int kPixels = 128 * 128;

const float kScale0[3] = {2.0f, 0.5f, -1.0f}, kBias0[3] = {0.25f, 0.0f, 1.0f};
const float kScale1[3] = {1.5f, 1.5f, 0.5f}, kBias1[3] = {-0.5f, 0.125f, 0.0f};
const float kScale3[3] = {1.0f, -2.0f, 0.75f}, kBias3[3] = {0.0f, 0.5f, 0.25f};
const float kScale6[3] = {0.5f, 1.0f, 2.0f}, kBias6[3] = {1.0f, -1.0f, 0.0f};
const float kOffset = 0.5f;

std::vector<float> vec3(const float* v) { return std::vector<float>(v, v + 3); }

// input -> Affine_0 -> a0 -> Affine_1 -> a1 -> Alias_2 (typed Reshape) -> r2 -> Affine_3 -> a3
// Add_4(a3, a0) -> a4; Bogus_5 (unregistered) -> x5; Add_6(a4, "841") -> a6; Affine_7 -> output.
// Plus two anchor grids and an int32 constant.
void describeModel(TestModel& m) {
  const char* w[4] = {"s0", "s1", "s3", "s6"};
  const char* b[4] = {"b0", "b1", "b3", "b6"};
  const float* ws[4] = {kScale0, kScale1, kScale3, kScale6};
  const float* bs[4] = {kBias0, kBias1, kBias3, kBias6};
  for (int i = 0; i < 4; ++i) {
    m.addFloats(w[i], 1, 1, 1, 3, 1, vec3(ws[i]));
    m.addFloats(b[i], 1, 1, 1, 3, 1, vec3(bs[i]));
  }
  m.addFloats("841", 1, 1, 1, 1, 1, {kOffset});
  m.addInts("815", 1, 1, 1, 1, {0});
  m.addEmpty("unset", 1, 1, 1, 4);
  // Grids: 3 x H x W x 2 channels-last holding (x, y) of each cell for each anchor; the second
  // has the largest size the embedded model uses.
  for (int g = 0; g < 2; ++g) {
    const int side = g == 0 ? 2 : 16;
    std::vector<float> grid;
    for (int a = 0; a < 3; ++a)
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
          grid.push_back(static_cast<float>(x) + 100.0f * a);
          grid.push_back(static_cast<float>(y) + 100.0f * a);
        }
    const std::string name = g == 0 ? "843" : "856";
    m.addFloats(name, 3, side, side, 2, 0, grid);
    m.addGrid(name);
  }
  m.addNode("Affine_0", "TestAffine", {"input", "a0"}, {"s0", "b0"});
  m.addNode("Affine_1", "TestAffine", {"a0", "a1"}, {"s1", "b1"});
  m.addNode("Alias_2", "TestAlias", {"a1", "r2"});
  m.addNode("Affine_3", "TestAffine", {"r2", "a3"}, {"s3", "b3"});
  m.addNode("Add_4", "TestAdd", {"a3", "a0", "a4"});
  m.addNode("Bogus_5", "NoSuchOp", {"a4", "x5"});
  m.addNode("Add_6", "TestAdd", {"a4", "841", "a6"});
  m.addNode("Affine_7", "TestAffine", {"a6", "output"}, {"s6", "b6"});
}

std::vector<uint8_t> testPixels() {
  std::vector<uint8_t> px(3 * kPixels);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7 + i / 384) & 0xFF);
  return px;
}

float reference(uint8_t byte, int k) {
  const float x = static_cast<float>(byte) / 255.0f;
  const float a0 = x * kScale0[k] + kBias0[k];
  const float a1 = a0 * kScale1[k] + kBias1[k];
  const float a3 = a1 * kScale3[k] + kBias3[k];
  const float a6 = a3 + a0 + kOffset;
  return a6 * kScale6[k] + kBias6[k];
}

struct Built {
  TestModel model;
  std::unique_ptr<Net> net;
  std::string printed;
};

std::unique_ptr<Built> build() {
  testing_layers::registerTestLayers();
  auto b = std::make_unique<Built>();
  describeModel(b->model);
  const ModelTables& tables = b->model.build();
  testing::internal::CaptureStdout();
  b->net.reset(buildNetwork(tables));
  b->printed = testing::internal::GetCapturedStdout();
  return b;
}

TEST(NetObject, ConstructionNamesAndClear) {
  Net net(new arm::RunEnv());
  ASSERT_EQ(net.constants.size(), 1u);
  Tensor& zero = net.constants.at(kZeroTensorName);
  EXPECT_STREQ(kZeroTensorName, "__dummy_zero_tensor__");
  EXPECT_EQ(zero.n * zero.h * zero.w, 1);
  EXPECT_EQ(zero.c, 1024);
  EXPECT_EQ(zero.count, 1024);
  EXPECT_EQ(zero.format, 0u);
  ASSERT_NE(zero.dataF32, nullptr);
  EXPECT_FALSE(zero.borrowed[kFloat32]);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(zero.dataF32[i], 0.0f);
  EXPECT_EQ(net.labelFields, 7);
  EXPECT_EQ(net.dumpRowBegin, 0);
  EXPECT_EQ(net.dumpRowEnd, 1);
  EXPECT_FALSE(net.ready || net.prepared || net.profiling || net.dumping);

  net.addInputName("input");
  net.addInputName("input");
  net.addOutputName("output");
  net.addOutputName("other");
  net.addOutputName("output");
  EXPECT_EQ(net.inputNames, std::vector<std::string>{"input"});
  EXPECT_EQ(net.outputNames, (std::vector<std::string>{"output", "other"}));

  net.activations["x"].dataAs<float>();
  EXPECT_TRUE(net.clear());
  EXPECT_TRUE(net.constants.empty());
  EXPECT_TRUE(net.activations.empty());
  EXPECT_TRUE(net.layers.empty());
  EXPECT_EQ(net.outputNames.size(), 2u);
  EXPECT_NE(net.env, nullptr);
}

// The grid re-layout leaves the embedded storage as it was, so a second build reads the same grids.
TEST(BuildNetwork, RebuildingKeepsGrids) {
  auto b = build();
  const ModelTables& tables = b->model.build();
  const Tensor& first = b->net->constants.at("843");
  const std::vector<float> packed(first.dataF32, first.dataF32 + first.count);
  EXPECT_FALSE(first.borrowed[kFloat32]);
  testing::internal::CaptureStdout();
  std::unique_ptr<Net> again(buildNetwork(tables));
  testing::internal::GetCapturedStdout();
  const Tensor& second = again->constants.at("843");
  EXPECT_EQ(std::vector<float>(second.dataF32, second.dataF32 + second.count), packed);
}

TEST(BuildNetwork, ConstantsGridsInputAndLayers) {
  auto b = build();
  Net& net = *b->net;
  const int fp16 = cpuCapabilities().fp16Arithmetic ? 1 : 0;
  EXPECT_EQ(b->printed, "fp 16 is " + std::to_string(fp16) + "\nImplementation not exists: [2,NoSuchOp]\n");
  EXPECT_EQ(net.env->kind(), 2);
  EXPECT_EQ(net.env->fp16, fp16 == 1);

  EXPECT_EQ(net.constants.size(), static_cast<size_t>(b->model.build().tensorCount) + 1);
  const Tensor& s0 = net.constants.at("s0");
  EXPECT_TRUE(s0.borrowed[kFloat32]);
  EXPECT_EQ(s0.format, 1u);
  EXPECT_EQ(net.constants.at("815").dataI32[0], 0);
  EXPECT_EQ(net.constants.at("unset").dataF32, nullptr);

  // Grid re-layout: channel k holds coordinate k / 3 of anchor k % 3.
  for (const char* name : {"843", "856"}) {
    SCOPED_TRACE(name);
    const Tensor& g = net.constants.at(name);
    const int side = std::string(name) == "843" ? 2 : 16;
    EXPECT_EQ(g.n, 1);
    EXPECT_EQ(g.h, side);
    EXPECT_EQ(g.w, side);
    EXPECT_EQ(g.c, 6);
    EXPECT_EQ(g.count, side * side * 6);
    EXPECT_EQ(g.format, 0u);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        for (int k = 0; k < 6; ++k) {
          const float expected = static_cast<float>(k / 3 == 0 ? x : y) + 100.0f * (k % 3);
          ASSERT_EQ(g.dataF32[(y * side + x) * 6 + k], expected) << y << " " << x << " " << k;
        }
  }
  const float* g = net.constants.at("843").dataF32;
  EXPECT_EQ(std::vector<float>(g + 6, g + 12), (std::vector<float>{1, 101, 201, 0, 100, 200}));

  EXPECT_EQ(net.inputNames, std::vector<std::string>{"input"});
  EXPECT_EQ(net.outputNames, std::vector<std::string>{"output"});
  const Tensor& input = net.activations.at("input");
  EXPECT_EQ(input.n, 1);
  EXPECT_EQ(input.h, 128);
  EXPECT_EQ(input.w, 128);
  EXPECT_EQ(input.c, 3);
  EXPECT_EQ(input.count, 49152);

  // The unregistered node is left out; the optimiser numbers the layers by position.
  ASSERT_EQ(net.layers.size(), 7u);
  const char* names[7] = {"Affine_0", "Affine_1", "Alias_2", "Affine_3", "Add_4", "Add_6", "Affine_7"};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(net.layers[i]->name, names[i]);
    EXPECT_EQ(net.layers[i]->index, static_cast<int>(i));
  }
  EXPECT_EQ(net.activations.count("x5"), 0u);  // the skipped node wires nothing
  EXPECT_EQ(net.activations.at("a4").consumers.size(), 1u);
}

TEST(Planner, LifetimesThroughReshape) {
  auto b = build();
  Net& net = *b->net;
  net.layers[2]->skipOnce = false;
  MemoryPlanner planner(&net, false);
  planner.renumber();
  planner.computeLifetimes();
  // Alias_2 is typed Reshape: a1 lives until the reader of its alias r2 (Affine_3, index 3).
  auto lt = [&](const char* n) { return planner.lifetimes.at(n); };
  EXPECT_EQ(planner.lifetimes.count("r2"), 0u);
  EXPECT_EQ(planner.lifetimes.count("output"), 0u);
  EXPECT_EQ(lt("a1").first, 1);
  EXPECT_EQ(lt("a1").last, 3);
  EXPECT_EQ(lt("a0").first, 0);
  EXPECT_EQ(lt("a0").last, 4);
  EXPECT_EQ(lt("a4").last, 5);
  EXPECT_EQ(lt("a6").first, 5);
  EXPECT_EQ(lt("a6").last, 6);
  EXPECT_EQ(lt("a0").bytes, 4 * 49152);

  // Disabled and skipped layers take no number and produce no lifetime.
  auto c = build();
  c->net->layers[1]->disabled = true;
  c->net->layers[4]->skipOnce = true;
  MemoryPlanner second(c->net.get(), true);
  second.renumber();
  second.computeLifetimes();
  EXPECT_EQ(c->net->layers[1]->index, 1);  // keeps its number
  EXPECT_EQ(c->net->layers[2]->index, 1);
  EXPECT_EQ(c->net->layers[5]->index, 3);
  EXPECT_EQ(second.lifetimes.count("a1"), 0u);
  EXPECT_EQ(second.lifetimes.count("a4"), 0u);
  EXPECT_EQ(second.lifetimes.at("a0").bytes, 2 * 49152);
}

MemoryPlanner plannerFor(std::initializer_list<std::pair<const char*, TensorLifetime>> lifetimes) {
  MemoryPlanner p(nullptr, false);
  for (const auto& l : lifetimes) p.lifetimes[l.first] = l.second;
  p.groupBlocks();
  p.packBlocks();
  return p;
}

// A tensor whose size cannot be held fails the plan (and so the preparation) instead of wrapping round.
TEST(Planner, SizeBeyondThePlanFailsIt) {
  auto b = build();
  Net& net = *b->net;
  setDims(net.activations.at("a3"), 65536, 65536, 65536, 3);  // written by Affine_3
  MemoryPlanner planner(&net, false);
  EXPECT_FALSE(planner.run());
}

TEST(Planner, SharingAndPacking) {
  {
    MemoryPlanner p = plannerFor({{"a", {400, 3, 5}}, {"b", {400, 6, 9}}});
    ASSERT_EQ(p.blocks.size(), 1u);
    EXPECT_EQ(p.blocks[0].name, "a");
    EXPECT_EQ(p.blocks[0].members, (std::map<std::string, int64_t>{{"a", 0}, {"b", 0}}));
    EXPECT_EQ(p.blocks[0].first, 3);
    EXPECT_EQ(p.blocks[0].last, 9);
  }
  {
    MemoryPlanner p = plannerFor({{"a", {400, 3, 6}}, {"b", {400, 6, 9}}});
    ASSERT_EQ(p.blocks.size(), 2u);
    EXPECT_EQ(p.blocks[0].members.size(), 1u);
    EXPECT_EQ(p.blocks[1].members.size(), 1u);
  }
  {
    MemoryPlanner p = plannerFor({{"big", {1000, 0, 2}}, {"m", {300, 4, 5}}, {"s", {200, 4, 6}}});
    ASSERT_EQ(p.blocks.size(), 3u);
    EXPECT_EQ(p.blocks[0].size, 1000);
    EXPECT_EQ(p.blocks[0].members, (std::map<std::string, int64_t>{{"big", 0}, {"m", 0}, {"s", 320}}));
    EXPECT_EQ(p.blocks[0].first, 0);
    EXPECT_EQ(p.blocks[0].last, 6);
    for (int i = 1; i < 3; ++i) {
      EXPECT_TRUE(p.blocks[i].members.empty());
      EXPECT_EQ(p.blocks[i].size, 0);
      EXPECT_EQ(p.blocks[i].first, -1);
      EXPECT_TRUE(p.blocks[i].name.empty());
    }
  }
  {
    // Too small a remainder, or an overlapping interval, keeps a block apart.
    MemoryPlanner p = plannerFor({{"big", {1000, 0, 2}}, {"m", {700, 4, 5}}, {"s", {400, 4, 6}}, {"o", {100, 1, 4}}});
    ASSERT_EQ(p.blocks.size(), 4u);
    EXPECT_EQ(p.blocks[0].members, (std::map<std::string, int64_t>{{"big", 0}, {"m", 0}}));
    EXPECT_TRUE(p.blocks[1].members.empty());
    EXPECT_EQ(p.blocks[2].members, (std::map<std::string, int64_t>{{"s", 0}}));
    EXPECT_EQ(p.blocks[3].members, (std::map<std::string, int64_t>{{"o", 0}}));
  }
  {
    // Grouping takes the names in descending order (x3, x2, x1); a block is named after its
    // smallest member name.
    MemoryPlanner p = plannerFor({{"x1", {64, 0, 1}}, {"x2", {64, 2, 3}}, {"x3", {64, 1, 2}}});
    ASSERT_EQ(p.blocks.size(), 2u);
    EXPECT_EQ(p.blocks[0].name, "x3");
    EXPECT_EQ(p.blocks[0].members, (std::map<std::string, int64_t>{{"x3", 0}}));
    EXPECT_EQ(p.blocks[1].name, "x1");
    EXPECT_EQ(p.blocks[1].members, (std::map<std::string, int64_t>{{"x1", 0}, {"x2", 0}}));
  }
  {
    MemoryPlanner p(nullptr, false);
    EXPECT_FALSE(p.run());
  }
}

TEST(Planner, UnreadTensorKeepsItsOwnMemoryWhileWritten) {
  // g is alive over [0, 2]; f is written at layer 1 and never read: it must not share g's buffer.
  testing_layers::registerTestLayers();
  TestModel m;
  m.addFloats("s", 1, 1, 1, 3, 1, {1, 1, 1});
  m.addFloats("b", 1, 1, 1, 3, 1, {1, 2, 3});
  m.addFloats("z", 1, 1, 1, 3, 1, {0, 0, 0});
  m.addNode("Affine_0", "TestAffine", {"input", "g"}, {"s", "b"});
  m.addNode("Affine_1", "TestAffine", {"input", "f"}, {"z", "z"});
  m.addNode("Affine_2", "TestAffine", {"g", "output"}, {"s", "b"});
  const ModelTables& t = m.build();
  testing::internal::CaptureStdout();
  std::unique_ptr<Net> net(buildNetwork(t));
  testing::internal::GetCapturedStdout();
  std::vector<uint8_t> px(3 * kPixels, 0);
  float* out = nullptr;
  net->runImage(px.data(), &out);
  Tensor& g = net->activations.at("g");
  Tensor& f = net->activations.at("f");
  if (net->env->fp16)
    EXPECT_NE(g.dataF16, f.dataF16);
  else
    EXPECT_NE(g.dataF32, f.dataF32);
  for (int i = 0; i < 3 * kPixels; ++i) ASSERT_EQ(out[i], 2.0f * static_cast<float>(i % 3 + 1)) << i;
}

// A buffer read through a chain of reshapes, or handed out as a graph output through a reshape, must
// not be shared with a tensor written before that read. In both models b, written after a, has the
// size of a; sharing a's buffer would turn the output into b's values.
TEST(Planner, ReadersThroughReshapeChainsAndGraphOutputs) {
  testing_layers::registerTestLayers();
  struct Case {
    const char* what;
    bool chain;  // output = r2 + b, r2 = reshape(reshape(a)); otherwise output = reshape(a)
  };
  for (const Case& c : {Case{"reshape chain", true}, Case{"graph output", false}}) {
    SCOPED_TRACE(c.what);
    TestModel m;
    m.addFloats("s0", 1, 1, 1, 3, 1, vec3(kScale0));
    m.addFloats("b0", 1, 1, 1, 3, 1, vec3(kBias0));
    m.addFloats("s1", 1, 1, 1, 3, 1, vec3(kScale1));
    m.addFloats("b1", 1, 1, 1, 3, 1, vec3(kBias1));
    m.addNode("Affine_0", "TestAffine", {"input", "a"}, {"s0", "b0"});
    if (c.chain) {
      m.addNode("Alias_1", "TestAlias", {"a", "r1"});
      m.addNode("Alias_2", "TestAlias", {"r1", "r2"});
      m.addNode("Affine_3", "TestAffine", {"input", "b"}, {"s1", "b1"});
      m.addNode("Add_4", "TestAdd", {"r2", "b", "output"});
    } else {
      m.addNode("Alias_1", "TestAlias", {"a", "output"});
      m.addNode("Affine_2", "TestAffine", {"input", "b"}, {"s1", "b1"});
      m.addNode("Affine_3", "TestAffine", {"b", "second"}, {"s1", "b1"});
    }
    const ModelTables& t = m.build();
    testing::internal::CaptureStdout();
    std::unique_ptr<Net> net(buildNetwork(t));
    testing::internal::GetCapturedStdout();
    net->addOutputName("second");
    const std::vector<uint8_t> px = testPixels();
    float* out = nullptr;
    net->runImage(px.data(), &out);
    for (int i = 0; i < 3 * kPixels; ++i) {
      const int k = i % 3;
      const float x = static_cast<float>(px[i]) / 255.0f;
      const float a = x * kScale0[k] + kBias0[k];
      const float b = x * kScale1[k] + kBias1[k];
      ASSERT_NEAR(out[i], c.chain ? a + b : a, net->env->fp16 ? 0.02f : 1e-5f) << i;
    }
  }
}

TEST(NetRun, RunBeforePrepareAndPrepareOnce) {
  auto b = build();
  Net& net = *b->net;
  // Refused runs print once per network and are counted.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(net.run(0));
  EXPECT_FALSE(net.run(0));
  EXPECT_FALSE(net.run(0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not ready to run!\n");
  EXPECT_EQ(net.refusedRuns, 3u);
  EXPECT_EQ(static_cast<TestAffine*>(net.layers[0])->forwards, 0);

  for (Layer* l : net.layers) l->visited = true;
  EXPECT_TRUE(net.prepare());
  EXPECT_TRUE(net.ready);
  EXPECT_TRUE(net.prepared);
  for (Layer* l : net.layers) EXPECT_FALSE(l->visited);
  // Four affine layers of 2 operations per element; every layer's outputs at the working precision.
  EXPECT_EQ(net.operationTotal, 4u * 2 * 49152);
  const uint64_t element = net.env->fp16 ? 2 : 4;
  EXPECT_EQ(net.outputBytesTotal, 7u * 49152 * element);
  // Constants got the working precision.
  for (auto& entry : net.constants) {
    if (entry.second.dataF32 == nullptr && entry.second.dataF16 == nullptr) continue;
    if (net.env->fp16)
      EXPECT_NE(entry.second.dataF16, nullptr) << entry.first;
    else
      EXPECT_NE(entry.second.dataF32, nullptr) << entry.first;
  }

  // The plan: a1 (dead after layer 3) and a4 (written at 4) share; a0, a3 and a6 do not.
  auto buffer = [&](const char* n) -> void* {
    Tensor& t = net.activations.at(n);
    return net.env->fp16 ? static_cast<void*>(t.dataF16) : static_cast<void*>(t.dataF32);
  };
  EXPECT_TRUE(net.activations.at("a4").planned);
  EXPECT_FALSE(net.activations.at("a1").planned);
  EXPECT_EQ(buffer("a4"), buffer("a1"));
  EXPECT_NE(buffer("a0"), buffer("a3"));
  EXPECT_NE(buffer("a0"), buffer("a1"));
  EXPECT_NE(buffer("a3"), buffer("a1"));
  EXPECT_EQ(buffer("output"), nullptr);  // graph outputs are not planned

  void* a4 = buffer("a4");
  const uint64_t ops = net.operationTotal;
  EXPECT_TRUE(net.prepare());  // second call: nothing changes
  EXPECT_EQ(buffer("a4"), a4);
  EXPECT_EQ(net.operationTotal, ops);

  // Releasing a planned view frees the copy it made in the other precision, never the block.
  Tensor& view = net.activations.at("a4");
  if (net.env->fp16)
    view.toF32();
  else
    view.toF16();
  void* const copy = net.env->fp16 ? static_cast<void*>(view.dataF32) : static_cast<void*>(view.dataF16);
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(view.borrowed[net.env->fp16 ? kFloat32 : kFloat16]);
  view.release();
  EXPECT_EQ(buffer("a4"), a4);
  EXPECT_EQ(net.env->fp16 ? static_cast<void*>(view.dataF32) : static_cast<void*>(view.dataF16), nullptr);
}

void checkOutput(const float* out, const std::vector<uint8_t>& px, bool fp16) {
  for (int i = 0; i < 3 * kPixels; ++i) {
    const float expected = reference(px[i], i % 3);
    // Half precision: six roundings of values below 8, each within 2^-11 relative.
    const float tolerance = fp16 ? 0.03f : 1e-5f;
    ASSERT_NEAR(out[i], expected, tolerance) << "element " << i << " byte " << int(px[i]);
  }
}

TEST(NetRun, RunImageBothPrecisions) {
  for (bool fp16 : runnableHalfModes()) {
    SCOPED_TRACE(fp16 ? "fp16" : "fp32");
    Fp16Override force(fp16);
    auto b = build();
    Net& net = *b->net;
    ASSERT_EQ(net.env->fp16, fp16);
    const std::vector<uint8_t> px = testPixels();
    float* out = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(net.runImage(px.data(), &out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(out, nullptr);
    checkOutput(out, px, fp16);
    const Tensor& input = net.activations.at("input");
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(input.dataI8), px.data());
    EXPECT_TRUE(input.borrowed[kInt8]);
    EXPECT_EQ(input.mean[1], 0.0f);
    uint32_t scaleBits;
    std::memcpy(&scaleBits, &input.scale[2], 4);
    EXPECT_EQ(scaleBits, 0x3B808081u);

    // Again with other pixels, then with none: the values of the last pixels are used again, without
    // reading their bytes (the caller may have reused or freed them).
    std::vector<uint8_t> other(px.rbegin(), px.rend());
    EXPECT_EQ(net.runImage(other.data(), &out), 0);
    checkOutput(out, other, fp16);
    const std::vector<uint8_t> last = other;
    std::fill(other.begin(), other.end(), uint8_t(0x5A));
    EXPECT_EQ(net.runImage(nullptr, &out), 0);
    checkOutput(out, last, fp16);
    EXPECT_EQ(static_cast<TestAffine*>(net.layers[0])->forwards, 3);
  }
}

// The run goes on past a failing layer and fails; runImage says so and hands out no rows.
TEST(NetRun, FailingLayerFailsTheRunWithoutStoppingIt) {
  testing_layers::registerTestLayers();
  TestModel m;
  m.addFloats("s", 1, 1, 1, 3, 1, {1, 1, 1});
  m.addFloats("b", 1, 1, 1, 3, 1, {1, 2, 3});
  m.addNode("Fail_0", "TestFail", {"input", "f"});
  m.addNode("Affine_1", "TestAffine", {"input", "output"}, {"s", "b"});
  const ModelTables& t = m.build();
  testing::internal::CaptureStdout();
  std::unique_ptr<Net> net(buildNetwork(t));
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(net->prepare());
  EXPECT_FALSE(net->run(0));
  EXPECT_EQ(static_cast<TestAffine*>(net->layers[1])->forwards, 1);
  const std::vector<uint8_t> px = testPixels();
  float* rows = reinterpret_cast<float*>(&m);
  EXPECT_EQ(net->runImage(px.data(), &rows), -1);
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(static_cast<TestAffine*>(net->layers[1])->forwards, 2);
}

TEST(NetRun, ProfilingLabels) {
  auto b = build();
  Net& net = *b->net;
  ASSERT_TRUE(net.prepare());
  net.profiling = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(net.run(0));
  std::string printed = testing::internal::GetCapturedStdout();
  const std::string label = "Affine_0:TestAffine_affine3";
  // Each line: the label padded to 80 characters, " cost:  ", the milliseconds with six decimals.
  std::vector<std::string> labels;
  size_t start = 0;
  for (size_t end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string l = printed.substr(start, end - start);
    ASSERT_GT(l.size(), 88u) << l;
    EXPECT_EQ(l.substr(80, 8), " cost:  ") << l;
    const size_t dot = l.find('.', 88);
    ASSERT_NE(dot, std::string::npos) << l;
    EXPECT_EQ(l.find_first_not_of("0123456789", 88), dot) << l;
    EXPECT_EQ(l.find_first_not_of("0123456789", dot + 1), dot + 7) << l;
    EXPECT_EQ(l.substr(l.size() - 2), "ms") << l;
    labels.push_back(l.substr(0, 80));
  }
  ASSERT_EQ(labels.size(), 7u);
  EXPECT_EQ(labels[0], label + std::string(80 - label.size(), ' '));
  EXPECT_EQ(labels[2].substr(0, 16), "Alias_2:Reshape_");

  net.labelFields = 1;
  net.layers[0]->name = std::string(100, 'n');
  testing::internal::CaptureStdout();
  net.run(0);
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.substr(0, 88), std::string(80, 'n') + " cost:  ");  // cut to 80 characters
  EXPECT_EQ(printed.find("Affine_1:"), std::string::npos);
  EXPECT_NE(printed.find("Affine_1 "), std::string::npos);
}

// Runs in a scratch directory so that the dump file lands there.
struct ScratchDir {
  ScratchDir() {
    char buf[4096];
    old = getcwd(buf, sizeof buf);
    char tmpl[] = "/tmp/engine_dump_XXXXXX";
    dir = mkdtemp(tmpl);
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~ScratchDir() {
    std::remove("dump_node.bin");
    EXPECT_EQ(chdir(old.c_str()), 0);
    rmdir(dir.c_str());
  }
  std::string old, dir;
};

std::vector<char> readFile(const char* path) {
  std::vector<char> bytes;
  if (FILE* f = std::fopen(path, "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  return bytes;
}

TEST(NetRun, DumpOnlyWhenSwitchedOn) {
  for (bool fp16 : runnableHalfModes()) {
    SCOPED_TRACE(fp16 ? "fp16" : "fp32");
    Fp16Override force(fp16);
    ScratchDir scratch;
    auto b = build();
    Net& net = *b->net;
    const std::vector<uint8_t> px = testPixels();
    float* out = nullptr;
    net.dumpNames = {"Affine_7"};
    testing::internal::CaptureStdout();
    net.runImage(px.data(), &out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(readFile("dump_node.bin").empty());

    net.dumping = true;
    net.dumpRowBegin = 1;
    net.dumpRowEnd = 3;
    testing::internal::CaptureStdout();
    net.run(0);
    const std::string printed = testing::internal::GetCapturedStdout();
    std::string expected = "Affine_7:TestAffine_affine3 output0(n:1, c:3, h:128, w:128):\n";
    expected += fp16 ? "fp16 tensor format: 0\n" : "fp32 tensor format: 0\n";
    // Rows 1 and 2 of the channels-first view: channel 0, image rows 1 and 2.
    Tensor& output = net.activations.at("output");
    if (fp16) output.toF32();
    for (int y = 1; y < 3; ++y) {
      for (int x = 0; x < 128; ++x) {
        char v[64];
        std::snprintf(v, sizeof v, "%f,", output.dataF32[(y * 128 + x) * 3]);
        expected += v;
      }
      expected += "\n";
    }
    expected += "\n";
    EXPECT_EQ(printed, expected);

    std::vector<char> file = readFile("dump_node.bin");
    if (fp16) {
      ASSERT_EQ(file.size(), 2u * 3 * kPixels);
      EXPECT_EQ(std::memcmp(file.data(), output.dataF16, file.size()), 0);
    } else {
      ASSERT_EQ(file.size(), 4u * 3 * kPixels);
      std::vector<float> values(3 * kPixels);
      std::memcpy(values.data(), file.data(), file.size());
      for (int k = 0; k < 3; ++k)
        for (int p = 0; p < kPixels; ++p) ASSERT_EQ(values[k * kPixels + p], output.dataF32[p * 3 + k]);
    }
    EXPECT_EQ(output.format, 0u);  // the output itself keeps its layout
    EXPECT_EQ(output.storageCount, 0);

    // A planned output is dumped from a copy; rows past the tensor are not printed.
    net.dumpNames = {"Add_4"};
    net.dumpRowBegin = 383;
    net.dumpRowEnd = 1000;
    Tensor& a4 = net.activations.at("a4");
    ASSERT_TRUE(a4.planned);
    testing::internal::CaptureStdout();
    net.run(0);
    const std::string planned = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(planned.begin(), planned.end(), '\n'), 4);  // header, format, one row, blank
    file = readFile("dump_node.bin");
    ASSERT_EQ(file.size(), (fp16 ? 2u : 4u) * 3 * kPixels);
    EXPECT_EQ(fp16 ? a4.dataF32 : nullptr, nullptr);

    // With profiling on as well, the dump prints the whole label, not the profiler's 80 characters.
    net.profiling = true;
    net.labelFields = 1;
    net.layers.back()->name = std::string(100, 'n');
    net.dumpNames = {net.layers.back()->name};
    net.dumpRowBegin = net.dumpRowEnd = 0;
    testing::internal::CaptureStdout();
    net.run(0);
    const std::string both = testing::internal::GetCapturedStdout();
    EXPECT_NE(both.find(std::string(100, 'n') + " output0(n:1, c:3, h:128, w:128):\n"), std::string::npos) << both;
  }
}

}  // namespace
}  // namespace face_roi
