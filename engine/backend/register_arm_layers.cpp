// The ARM implementation level (kind 2): type string -> most derived class of each family, registered
// in this order at load time. Add a family's line when its classes exist.
#include "engine/backend/arm_run_env.h"
#include "engine/backend/layer_registry.h"
#include "engine/core/run_env.h"
#include "engine/layers/activation/activation.h"
#include "engine/layers/binary/binary_op.h"
#include "engine/layers/concat/concat.h"
#include "engine/layers/conv/conv.h"
#include "engine/layers/depthwise/depthwise.h"
#include "engine/layers/pooling/pooling.h"
#include "engine/layers/reshape/reshape.h"
#include "engine/layers/resize/resize.h"
#include "engine/layers/shuffle/shuffle.h"

namespace face_roi {

namespace {

// One row of the table: a node type string and the function that builds its layer.
struct Registration {
  const char* type;
  LayerCreator creator;
};

// Writes the rows into the ARM map in order. Several strings may share a class, as "Mul", "Add"
// and "Sub" do; the constructor still receives the node record, so the type string stays available
// to it.
void registerTable() {
  static const Registration kTable[] = {
      {"Activation", createLayerOf<arm::Activation>},
      {"Relu", createLayerOf<simd::Activation>},
      {"Sigmoid", createLayerOf<arm::Activation>},
      {"Swish", createLayerOf<simd::Activation>},
      {"Concat", createLayerOf<arm::Concat>},
      {"Conv", createLayerOf<arm::Conv>},
      {"DepthwiseConv", createLayerOf<arm::DepthwiseConv>},  // group count from the node, 0 read as 1
      {"MaxPool", createLayerOf<arm::Pooling>},
      {"Resize", createLayerOf<simd::Resize>},
      {"Shuffle", createLayerOf<simd::Shuffle>},
      {"Split", createLayerOf<simd::Split>},
      {"ShuffleSplit2", createLayerOf<simd::ShuffleSplit2>},
      {"Slice", createLayerOf<simd::Slice>},
      {"Reshape", createLayerOf<ref::Reshape>},
      {"BinaryOp", createLayerOf<simd::BinaryOp>},
      {"Mul", createLayerOf<simd::BinaryOp>},
      {"Add", createLayerOf<simd::BinaryOp>},
      {"Sub", createLayerOf<simd::BinaryOp>},
      {nullptr, nullptr},
  };
  // The loop covers the whole array, so the closing null row has to be skipped here: building a
  // std::string from a null pointer is undefined.
  for (const Registration& r : kTable)
    if (r.type != nullptr) LayerRegistry::registerCreator(arm::RunEnv::kKind, r.type, r.creator);
}

// The comma expression makes the call and then yields true, which turns registration into a side
// effect of initialising this constant.
const bool kArmLayersRegistered = (registerArmLayers(), true);

}  // namespace

void registerArmLayers() {
  // A function-local static is initialised once, even with concurrent callers, so later calls do
  // not reach the registry and print its duplicate message for every row.
  static const bool done = (registerTable(), true);
  (void)done;
  (void)kArmLayersRegistered;
}

}  // namespace face_roi
