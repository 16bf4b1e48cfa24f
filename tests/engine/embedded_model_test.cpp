// The model compiled into the library: its tables as the builder relies on them, the records the
// network is known by, and building and running it with its constant storage mapped read-only.
// Skipped only while the library carries no tables at all; tables that are present but wrong fail.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/backend/layer_registry.h"
#include "engine/core/net.h"
#include "engine/model/embedded_model.h"
#include "half_support.h"
#include "test_model.h"
#include "engine/backend/arm_run_env.h"
#include "engine/model/embedded_network.h"
#include "engine/backend/network_builder.h"

namespace face_roi {
namespace {

#define SKIP_WITHOUT_TABLES()                   \
  do {                                          \
    if (embeddedModelTables().nodeCount == 0) { \
      GTEST_SKIP() << "no model tables in this build"; \
    }                                           \
  } while (false)

const char* const kGridNames[9] = {"843", "856", "865", "972", "985", "994", "1101", "1114", "1123"};

// Leading non-empty names of a record's eight slots.
int namedSlots(const char* const slots[8]) {
  int k = 0;
  while (k < 8 && slots[k] != nullptr && slots[k][0] != '\0') ++k;
  return k;
}

const ModelNodeRecord* nodeNamed(const ModelTables& t, const std::string& name) {
  for (int j = 0; j < t.nodeCount; ++j)
    if (t.nodes[j].name != nullptr && name == t.nodes[j].name) return &t.nodes[j];
  ADD_FAILURE() << "no node " << name;
  return nullptr;
}

size_t elementBytes(int32_t type) { return type == 1 ? 2 : type == 2 ? 1 : 4; }

TEST(EmbeddedModel, TablesAreWhatTheBuilderExpects) {
  SKIP_WITHOUT_TABLES();
  const ModelTables& t = embeddedModelTables();
  ASSERT_EQ(t.tensorCount, kModelTensorCount);
  ASSERT_EQ(t.nodeCount, kModelNodeCount);
  ASSERT_EQ(t.gridCount, kModelGridCount);

  // Tensor records: unique names, the content's element types and byte totals, two zero slots after.
  std::map<std::string, const ModelTensorRecord*> byName;
  int floats1 = 0, floats0 = 0, ints = 0;
  size_t floatBytes1 = 0, floatBytes0 = 0, intBytes = 0;
  for (int i = 0; i < t.tensorCount; ++i) {
    const ModelTensorRecord& r = t.tensors[i];
    ASSERT_NE(r.name, nullptr) << "record " << i;
    EXPECT_TRUE(byName.emplace(r.name, &r).second) << "duplicate constant " << r.name;
    EXPECT_GT(int64_t(r.n) * r.h * r.w * r.c, 0) << r.name;
    const size_t bytes = size_t(r.n) * r.h * r.w * r.c * elementBytes(r.type);
    EXPECT_EQ(r.blobOffset, 0u) << r.name;
    if (r.type == 0 && r.format == 1) {
      ++floats1, floatBytes1 += bytes;
    } else if (r.type == 0 && r.format == 0) {
      ++floats0, floatBytes0 += bytes;
    } else if (r.type == 5 && r.format == 1) {
      ++ints, intBytes += bytes;
    } else {
      ADD_FAILURE() << r.name << ": type " << r.type << " format " << r.format;
    }
    if (r.data == nullptr) {
      EXPECT_STREQ(r.name, "815") << "a constant without data";
    }
  }
  EXPECT_EQ(byName.size(), 206u);
  EXPECT_EQ(floats1, 176);
  // The weights' size follows the backbone widths chosen in training (16, 24, 24 channels): 36,004
  // weights and biases and six scalars.
  EXPECT_EQ(floatBytes1, 144040u);
  EXPECT_EQ(floats0, 9);
  EXPECT_EQ(floatBytes0, 24192u);
  EXPECT_EQ(ints, 21);
  EXPECT_EQ(intBytes, 224u);
  const ModelTensorRecord zero{};
  for (int i = t.tensorCount; i < kModelTensorSlots; ++i)
    EXPECT_EQ(std::memcmp(&t.tensors[i], &zero, sizeof zero), 0) << "slot " << i;
  // The data blocks follow the table in table order, each at a multiple of 128 bytes from its start;
  // the zero index "815" lies in zero-initialised storage of its own.
  const char* base = reinterpret_cast<const char*>(t.tensors);
  const char* previous = reinterpret_cast<const char*>(t.tensors + kModelTensorSlots);
  for (int i = 0; i < t.tensorCount; ++i) {
    const ModelTensorRecord& r = t.tensors[i];
    const char* data = static_cast<const char*>(r.data);
    if (std::strcmp(r.name, "815") == 0) {
      EXPECT_TRUE(data == nullptr || *reinterpret_cast<const int32_t*>(data) == 0) << r.name;
      continue;
    }
    if (data == nullptr) continue;
    EXPECT_EQ(size_t(data - base) % kModelDataAlignment, 0u) << r.name;
    EXPECT_GE(data, previous) << r.name;
    previous = data + size_t(r.n) * r.h * r.w * r.c * elementBytes(r.type);
  }

  // The nine grids, in list order, are 3 x H x W x 2 float constants, channels-last, with data.
  const int sides[9] = {16, 16, 16, 8, 8, 8, 4, 4, 4};
  for (int g = 0; g < t.gridCount; ++g) {
    ASSERT_NE(t.gridNames[g], nullptr);
    EXPECT_STREQ(t.gridNames[g], kGridNames[g]);
    auto it = byName.find(t.gridNames[g]);
    ASSERT_NE(it, byName.end()) << "grid " << t.gridNames[g] << " is not a constant";
    const ModelTensorRecord& r = *it->second;
    EXPECT_EQ(r.n, 3) << r.name;
    EXPECT_EQ(r.h, sides[g]) << r.name;
    EXPECT_EQ(r.w, sides[g]) << r.name;
    EXPECT_EQ(r.c, 2) << r.name;
    EXPECT_EQ(r.format, 0) << r.name;
    EXPECT_EQ(r.type, 0) << r.name;
    EXPECT_NE(r.data, nullptr) << r.name;
  }

  // Nodes: registered types, names within the eight slots (nothing after the end of a list), at least
  // one input and one output, weight names that are constants; the type counts of the content.
  registerArmLayers();
  const LayerRegistry::CreatorMap& creators = LayerRegistry::get(arm::RunEnv::kKind);
  std::map<std::string, int> types;
  std::set<std::string> nodeNames;
  for (int j = 0; j < t.nodeCount; ++j) {
    const ModelNodeRecord& node = t.nodes[j];
    ASSERT_NE(node.name, nullptr) << "node " << j;
    ASSERT_NE(node.type, nullptr) << node.name;
    EXPECT_TRUE(nodeNames.insert(node.name).second) << "duplicate node " << node.name;
    EXPECT_EQ(creators.count(node.type), 1u) << node.name << ": type " << node.type << " is not registered";
    ++types[node.type];
    const int k = namedSlots(node.tensors);
    EXPECT_GE(k, 2) << node.name;
    for (int i = k; i < 8; ++i) EXPECT_EQ(node.tensors[i], nullptr) << node.name << " tensor slot " << i;
    const int weights = namedSlots(node.weightNames);
    for (int i = 0; i < weights; ++i)
      EXPECT_EQ(byName.count(node.weightNames[i]), 1u) << node.name << " weight " << node.weightNames[i];
    for (int i = weights; i < 8; ++i) EXPECT_EQ(node.weightNames[i], nullptr) << node.name << " weight slot " << i;
  }
  const std::map<std::string, int> content = {
      {"Mul", 93},    {"Sigmoid", 69}, {"Conv", 66}, {"Slice", 36},  {"Concat", 35},  {"Shuffle", 22}, {"DepthwiseConv", 19},
      {"Add", 18},    {"Split", 13},   {"Reshape", 4}, {"Sub", 3}, {"Resize", 2}, {"MaxPool", 1}};
  EXPECT_EQ(types, content);
}

TEST(EmbeddedModel, RecordsTheNetworkIsKnownBy) {
  SKIP_WITHOUT_TABLES();
  const ModelTables& t = embeddedModelTables();
  // The first tensor record.
  Tensor first;
  first.loadFromRecord(t.tensors[0], nullptr, true);
  EXPECT_STREQ(t.tensors[0].name, "1181");
  EXPECT_EQ(first.n, 8);
  EXPECT_EQ(first.h, 3);
  EXPECT_EQ(first.w, 3);
  EXPECT_EQ(first.c, 1);
  EXPECT_EQ(first.count, 72);
  EXPECT_EQ(first.format, 1u);
  EXPECT_NE(first.dataF32, nullptr);
  EXPECT_TRUE(first.borrowed[kFloat32]);

  if (const ModelNodeRecord* conv = nodeNamed(t, "Conv_0")) {
    const int32_t params[11] = {3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 1};
    for (int i = 0; i < 24; ++i) EXPECT_EQ(conv->params[i], i < 11 ? params[i] : 0) << "parameter " << i;
    EXPECT_EQ(namedSlots(conv->tensors), 2);
    EXPECT_STREQ(conv->tensors[0], "input");
    EXPECT_STREQ(conv->tensors[1], "388");
    EXPECT_EQ(namedSlots(conv->weightNames), 2);
    EXPECT_STREQ(conv->weightNames[0], "model.0.stem_1.conv.weight");
    EXPECT_STREQ(conv->weightNames[1], "model.0.stem_1.conv.bias");
  }
  if (const ModelNodeRecord* split = nodeNamed(t, "Split_31")) {
    EXPECT_EQ(namedSlots(split->tensors), 3);
    EXPECT_STREQ(split->tensors[0], "ChannelShuffle_0");
  }
  if (const ModelNodeRecord* concat = nodeNamed(t, "Concat_690_post")) {
    EXPECT_EQ(namedSlots(concat->tensors), 6);
    EXPECT_STREQ(concat->tensors[5], "1171");
  }
  if (const ModelNodeRecord* resize = nodeNamed(t, "Resize_251")) {
    EXPECT_EQ(uint32_t(resize->params[16]), 0x40000000u);
    EXPECT_EQ(uint32_t(resize->params[17]), 0x40000000u);
  }

  // The built network.
  ::testing::internal::CaptureStdout();
  std::unique_ptr<Net> net(buildNetwork());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(net->layers.size(), 394u);
  EXPECT_EQ(net->constants.size(), 207u);
  EXPECT_EQ(net->inputNames, std::vector<std::string>{"input"});
  EXPECT_EQ(net->outputNames, std::vector<std::string>{"output"});
  const Tensor& grid = net->constants.at("843");
  EXPECT_EQ(grid.n, 1);
  EXPECT_EQ(grid.h, 16);
  EXPECT_EQ(grid.w, 16);
  EXPECT_EQ(grid.c, 6);
  const float cells[12] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0};
  ASSERT_NE(grid.dataF32, nullptr);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(grid.dataF32[i], cells[i]) << i;
}

// A copy of the model whose records and constant data lie in pages mapped read-only: a write into
// the constants, while the network is built or run, faults.
class ReadOnlyModel {
 public:
  explicit ReadOnlyModel(const ModelTables& source) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t bytes = roundUp(sizeof(ModelTensorRecord) * source.tensorCount, 128);
    std::vector<size_t> offsets;
    for (int i = 0; i < source.tensorCount; ++i) {
      offsets.push_back(bytes);
      bytes = roundUp(bytes + dataBytes(source.tensors[i]), 128);
    }
    size_ = roundUp(bytes, page);
    void* area = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return;
    base_ = static_cast<char*>(area);
    auto* records = reinterpret_cast<ModelTensorRecord*>(base_);
    for (int i = 0; i < source.tensorCount; ++i) {
      records[i] = source.tensors[i];
      if (source.tensors[i].data == nullptr) continue;
      std::memcpy(base_ + offsets[size_t(i)], source.tensors[i].data, dataBytes(source.tensors[i]));
      records[i].data = base_ + offsets[size_t(i)];
    }
    tables_ = source;
    tables_.tensors = records;
    readOnly_ = mprotect(base_, size_, PROT_READ) == 0;
  }
  ~ReadOnlyModel() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  bool ready() const { return readOnly_; }
  const ModelTables& tables() const { return tables_; }

 private:
  static size_t roundUp(size_t v, size_t m) { return (v + m - 1) / m * m; }
  static size_t dataBytes(const ModelTensorRecord& r) {
    return r.data == nullptr ? 0 : size_t(r.n) * r.h * r.w * r.c * elementBytes(r.type);
  }
  char* base_ = nullptr;
  size_t size_ = 0;
  bool readOnly_ = false;
  ModelTables tables_;
};

std::vector<uint8_t> facePixels() {
  std::vector<uint8_t> px(128 * 128 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 29 + (i / 384) * 13) & 0xff);
  return px;
}

std::vector<float> runOnce(Net& net, const std::vector<uint8_t>& px) {
  float* rows = nullptr;
  net.runImage(px.data(), &rows);
  const Tensor& out = net.activations.at("output");
  const size_t count = size_t(out.n) * out.h * out.w * out.c;
  return rows == nullptr ? std::vector<float>() : std::vector<float>(rows, rows + count);
}

// Builds model tables twice, as they are and read-only, and runs both on the same pixels in every
// precision the processor can run: equal, non-trivial outputs (a stray write would fault).
void expectSameOnReadOnlyConstants(const ModelTables& tables, size_t outputCount) {
  ReadOnlyModel model(tables);
  ASSERT_TRUE(model.ready());
  const std::vector<uint8_t> px = facePixels();
  for (bool fp16 : runnableHalfModes()) {
    SCOPED_TRACE(fp16 ? "fp16" : "fp32");
    Fp16Override force(fp16);
    ::testing::internal::CaptureStdout();
    std::unique_ptr<Net> reference(buildNetwork(tables));
    std::unique_ptr<Net> net(buildNetwork(model.tables()));
    ::testing::internal::GetCapturedStdout();
    const std::vector<float> want = runOnce(*reference, px);
    const std::vector<float> got = runOnce(*net, px);
    ASSERT_EQ(got.size(), outputCount);
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](float v) { return v != 0.0f; })) << "a trivial output";
    EXPECT_EQ(got, want);
    EXPECT_EQ(runOnce(*net, px), want) << "a second run on the same constants";
  }
}

// The same on small tables with weights, a bias, an operand constant and a grid the builder re-lays out.
TEST(ReadOnlyConstants, SmallModelBuildsAndRuns) {
  registerArmLayers();
  testing_model::TestModel m;
  std::vector<float> w(4 * 3 * 3 * 3), grid(3 * 2 * 2 * 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = float(int(i % 7) - 3) / 8.0f;
  for (size_t i = 0; i < grid.size(); ++i) grid[i] = float(i);
  m.addFloats("w", 4, 3, 3, 3, 1, w);
  m.addFloats("b", 1, 1, 1, 4, 1, {0.5f, -0.25f, 0.0f, 1.0f});
  m.addFloats("k", 1, 1, 1, 4, 1, {1.0f, 2.0f, -1.0f, 0.5f});
  m.addFloats("843", 3, 2, 2, 2, 0, grid);
  m.addGrid("843");
  m.addNode("Conv_0", "Conv", {"input", "c0"}, {"w", "b"},
            {{0, 3}, {1, 3}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {7, 2}});
  m.addNode("Mul_1", "Mul", {"c0", "k", "output"});
  expectSameOnReadOnlyConstants(m.build(), 64 * 64 * 4);
}

TEST(EmbeddedModel, BuildsAndRunsOnReadOnlyConstants) {
  SKIP_WITHOUT_TABLES();
  expectSameOnReadOnlyConstants(embeddedModelTables(), 1008u * 16);
}

}  // namespace
}  // namespace face_roi
