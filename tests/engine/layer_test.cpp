// Layer wiring from node records and the layer registry.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/layer.h"
#include "engine/backend/layer_registry.h"
#include "engine/core/run_env.h"
#include "test_layers.h"
#include "test_model.h"
#include "engine/backend/arm_run_env.h"

namespace face_roi {
namespace {

using testing_model::TestModel;

// Exposes initFromNode with any split.
class Wired : public Layer {
 public:
  // Does no work: the tests below look at wiring, shapes and byte counts, not at computed values.
  bool forward(core::RunEnv&) override { return true; }
};

// Layers keep raw pointers into these maps, so each test declares its Maps before the layers and
// it outlives them.
struct Maps {
  TensorMap activations;
  TensorMap constants;
};

TEST(LayerWiring, InputOutputSplitAndLinks) {
  TestModel model;
  model.addNode("Concat_690_post", "Concat", {"a", "b", "c", "d", "e", "1171"});
  model.addNode("Split_31", "Split", {"ChannelShuffle_0", "y0", "y1"});
  model.build();
  struct Case {
    int node, numInputs, numOutputs;
    bool link;
    size_t inputs, outputs;
  };
  // A split count of -1 means "whatever the other count leaves". Node 0 carries six names, so (-1,
  // 1) gives 5 inputs and 1 output, while (2, -1) gives 2 and 4.
  const Case cases[] = {
      {0, -1, 1, true, 5, 1}, {0, 1, -1, true, 1, 5}, {0, 2, -1, false, 2, 4}, {1, 1, -1, true, 1, 2},
      {1, -1, 1, true, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "node " << c.node << " split (" << c.numInputs << ", " << c.numOutputs << ")");
    // Fresh maps for each case: consumers and entries left by an earlier case would upset the
    // counts below.
    Maps maps;
    Wired layer;
    EXPECT_EQ(layer.name, "Unknown");
    layer.initFromNode(model.node(c.node), maps.activations, maps.constants, c.numInputs, c.numOutputs, c.link);
    ASSERT_EQ(layer.inputs.size(), c.inputs);
    ASSERT_EQ(layer.outputs.size(), c.outputs);
    EXPECT_EQ(layer.type, c.node == 0 ? "Concat" : "Split");
    EXPECT_EQ(layer.name, c.node == 0 ? "Concat_690_post" : "Split_31");
    for (Tensor* t : layer.inputs) {
      // operator[] inserts a missing name, and the new tensor's address would differ from t, so
      // this fails for a tensor held outside the map.
      EXPECT_EQ(&maps.activations[t->name], t);
      EXPECT_EQ(t->consumers.size(), c.link ? 1u : 0u);
    }
    for (Tensor* t : layer.outputs) EXPECT_EQ(t->producer, c.link ? &layer : nullptr);
    // Rules out extra entries, including any that the lookups above might have inserted.
    EXPECT_EQ(maps.activations.size(), c.inputs + c.outputs);
  }
}

TEST(LayerWiring, ConstantsWeightsAndEmptyNames) {
  TestModel model;
  // Second weight slot names a tensor that is not a constant: exactly one weight.
  model.addNode("Conv_0", "Conv", {"input", "388"}, {"w", "missing", "b"});
  // An empty name ends the tensor list.
  model.addNode("Mul_7", "Mul", {"x", "841", "y", "", "z"}, {"", "w"});
  model.build();
  Maps maps;
  for (const char* name : {"w", "b", "841"}) {
    // Wiring goes by name, so an entry without data is enough to make the name a constant.
    maps.constants[name].c = 1;
  }

  Wired conv;
  conv.initFromNode(model.node(0), maps.activations, maps.constants, -1, 1, true);
  // "b" is a constant as well, yet it is not taken up once the slot before it has failed to
  // resolve.
  ASSERT_EQ(conv.weights.size(), 1u);
  EXPECT_EQ(conv.weights[0], &maps.constants["w"]);
  // The entry was made above without a name, so the wiring must have filled it in.
  EXPECT_EQ(conv.weights[0]->name, "w");

  Wired mul;
  mul.initFromNode(model.node(1), maps.activations, maps.constants, -1, 1, true);
  // The split is applied after the list has been cut at the empty name: three names less one
  // output leaves x and 841. Counting all five would have given four inputs.
  ASSERT_EQ(mul.inputs.size(), 2u);
  ASSERT_EQ(mul.outputs.size(), 1u);
  EXPECT_EQ(mul.outputs[0]->name, "y");
  // An input naming a constant is taken from the constants, and no activation is created for it.
  EXPECT_EQ(mul.inputs[1], &maps.constants["841"]);
  EXPECT_EQ(maps.activations.count("841"), 0u);
  EXPECT_EQ(maps.constants["841"].consumers.size(), 1u);
  EXPECT_EQ(maps.activations.count("z"), 0u);
  EXPECT_TRUE(mul.weights.empty());  // the first weight slot is empty
}

TEST(LayerBase, ReshapeOutputBytesPrepare) {
  Tensor in, out;
  in.n = 1;
  in.h = 4;
  in.w = 5;
  in.c = 3;
  in.format = 12;
  Wired layer;
  layer.inputs.push_back(&in);
  layer.outputs.push_back(&out);
  // The input doubles as a second output, so the byte totals below cover two tensors of 4 * 5 * 3
  // = 60 elements.
  layer.outputs.push_back(&in);
  EXPECT_TRUE(layer.reshape());
  EXPECT_EQ(out.h, 4);
  EXPECT_EQ(out.w, 5);
  EXPECT_EQ(out.c, 3);
  EXPECT_EQ(out.format, 12u);
  EXPECT_EQ(out.count, 60);
  EXPECT_TRUE(layer.computeOutputBytes(false));
  // Full precision takes 4 bytes an element: 480 in all. The half-precision call then adds 240 for
  // a total of 720.
  EXPECT_EQ(layer.outputBytes, 2u * 60 * 4);
  EXPECT_TRUE(layer.computeOutputBytes(true));  // adds
  EXPECT_EQ(layer.outputBytes, 2u * 60 * 4 + 2u * 60 * 2);
  arm::RunEnv env;
  env.fp16 = true;
  // The total accumulates, so it is cleared to see what prepare alone contributes with fp16 set.
  layer.outputBytes = 0;
  EXPECT_TRUE(layer.prepare(env));
  EXPECT_EQ(layer.outputBytes, 2u * 60 * 2);
}

// The two creators differ only in the layer they make; the registration test compares their
// addresses and never calls them.
Layer* creatorA(const ModelNodeRecord& node, TensorMap& a, TensorMap& c) { return new testing_layers::TestAdd(node, a, c); }
Layer* creatorB(const ModelNodeRecord& node, TensorMap& a, TensorMap& c) { return new testing_layers::TestFail(node, a, c); }

TEST(LayerRegistry, LaterRegistrationWins) {
  testing::internal::CaptureStdout();
  LayerRegistry::registerCreator(7, "Mul", creatorA);
  const std::string first = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  LayerRegistry::registerCreator(7, "Mul", creatorB);
  const std::string second = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second, "Layer type Mul already registered.\n");
  EXPECT_EQ(LayerRegistry::get(7).at("Mul"), &creatorB);
  EXPECT_TRUE(LayerRegistry::get(3).empty());
  // The registry is shared by the whole process and get returns the live map, so the entry is
  // removed before other tests run.
  LayerRegistry::get(7).clear();
}

TEST(LayerRegistry, CreateLayer) {
  testing_layers::registerTestLayers();
  TestModel model;
  model.addNode("Add_3", "TestAdd", {"p", "q", "r"});
  model.addNode("Conv_0", "Conv", {"input", "388"});
  model.build();
  Maps maps;
  Layer* layer = createLayer(2, model.node(0), maps.activations, maps.constants);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->name, "Add_3");
  EXPECT_EQ(layer->inputs.size(), 2u);
  EXPECT_EQ(maps.activations["r"].producer, layer);
  // The caller owns what createLayer returns. The tensors stay in the maps, so the producer link
  // of "r" dangles from here on and must not be followed.
  delete layer;

  // A kind without a creator for the type, even a negative one, has to end in null and one printed
  // line, such as "[-1,Conv]".
  for (int kind : {3, 0, 10, 11, -1}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(createLayer(kind, model.node(1), maps.activations, maps.constants), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Implementation not exists: [" + std::to_string(kind) + ",Conv]\n");
  }
}

}  // namespace
}  // namespace face_roi
