// The ARM registration table: every type string the embedded model and the graph rewrites use, the
// exact class its creator builds, and how the node's tensor names are split into inputs and outputs.
#include <memory>
#include <set>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "engine/backend/layer_registry.h"
#include "engine/layers/activation/activation.h"
#include "engine/layers/binary/binary_op.h"
#include "engine/layers/concat/concat.h"
#include "engine/layers/conv/conv.h"
#include "engine/layers/depthwise/depthwise.h"
#include "engine/layers/pooling/pooling.h"
#include "engine/layers/reshape/reshape.h"
#include "engine/layers/resize/resize.h"
#include "engine/layers/shuffle/shuffle.h"
#include "tests/layers/layer_test_util.h"
#include "engine/backend/arm_run_env.h"

namespace face_roi {
namespace {

using namespace testing_util;

TEST(Registry, ArmRowsBuildTheirClasses) {
  registerArmLayers();
  struct Row {
    const char* type;
    std::type_index creates;
    size_t inputs, outputs;  // of a node naming four tensors
  };
  const Row rows[] = {
      {"Activation", typeid(arm::Activation), 3, 1},    {"Relu", typeid(simd::Activation), 3, 1},
      {"Sigmoid", typeid(arm::Activation), 3, 1},       {"Swish", typeid(simd::Activation), 3, 1},
      {"Concat", typeid(arm::Concat), 3, 1},            {"Conv", typeid(arm::Conv), 3, 1},
      {"DepthwiseConv", typeid(arm::DepthwiseConv), 3, 1}, {"MaxPool", typeid(arm::Pooling), 3, 1},
      {"Resize", typeid(simd::Resize), 3, 1},           {"Shuffle", typeid(simd::Shuffle), 3, 1},
      {"Split", typeid(simd::Split), 1, 3},             {"ShuffleSplit2", typeid(simd::ShuffleSplit2), 2, 2},
      {"Slice", typeid(simd::Slice), 3, 1},             {"Reshape", typeid(ref::Reshape), 3, 1},
      {"BinaryOp", typeid(simd::BinaryOp), 3, 1},       {"Mul", typeid(simd::BinaryOp), 3, 1},
      {"Add", typeid(simd::BinaryOp), 3, 1},            {"Sub", typeid(simd::BinaryOp), 3, 1},
  };
  std::set<std::string> types;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    types.insert(row.type);
    TensorMap acts, consts;
    std::unique_ptr<Layer> layer(
        createLayer(arm::RunEnv::kKind, Node(row.type, {"a", "b", "c", "d"}, {5, 2}), acts, consts));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(std::type_index(typeid(*layer)), row.creates);
    EXPECT_EQ(layer->type, row.type);
    EXPECT_EQ(layer->inputs.size(), row.inputs);
    EXPECT_EQ(layer->outputs.size(), row.outputs);
  }
  // No other type string is registered for the ARM environment.
  std::set<std::string> registered;
  for (const auto& entry : LayerRegistry::get(arm::RunEnv::kKind)) registered.insert(entry.first);
  for (const char* testOnly : {"HardSigmoid"}) registered.erase(testOnly);  // added by the graph tests
  EXPECT_EQ(registered, types);
}

}  // namespace
}  // namespace face_roi
