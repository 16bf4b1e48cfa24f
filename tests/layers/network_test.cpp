// Every operator of this folder inside one hand-built network: created through the registry, prepared
// and memory-planned by the engine, run in both precisions and compared with a direct computation.
#include <algorithm>
#include <cmath>

#include "engine/backend/layer_registry.h"
#include "engine/core/net.h"
#include "engine/layers/activation/activation.h"
#include "tests/layers/layer_test_util.h"
#include "engine/backend/arm_run_env.h"

namespace face_roi {
namespace {

using namespace testing_util;

constexpr int kH = 8, kW = 8, kC = 4;

// input x (8 x 8 x 4)
//   t = Sub(x, 0.5)                                     general path with a constant scalar
//   s = Sigmoid(t); m = Mul(t, s)                       swish by hand
//   p = MaxPool 2x2/2 (m)                               4 x 4 x 4
//   r = Resize nearest x2 (p)                           8 x 8 x 4
//   cat = Concat(r, m)                                  8 x 8 x 8
//   sh = Shuffle g2 (cat); s0, s1 = Split(sh)
//   a = Add(s0, s1); Relu in place on a                 absorbed by the Add
//   sl = Slice channels 0..3 (a)                        8 x 8 x 3
//   q = ShuffleSplit2 g2 (sl, sl), one output           8 x 8 x 6
//   d = Sub(q, 0.5)
//   output = Reshape (1, 1, -1, 6) (d)                  1 x 1 x 64 x 6
std::vector<float> expected(const std::vector<float>& x) {
  std::vector<double> m(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(x[i]) - 0.5;
    m[i] = t / (1.0 + std::exp(-t));
  }
  std::vector<float> out;
  for (int y = 0; y < kH; ++y)
    for (int xx = 0; xx < kW; ++xx) {
      double cat[8];
      for (int c = 0; c < kC; ++c) {
        const int py = (y / 2) * 2, qx = (xx / 2) * 2;
        double v = -1e300;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) v = std::max(v, m[(size_t(py + dy) * kW + qx + dx) * kC + c]);
        cat[c] = v;
        cat[kC + c] = m[(size_t(y) * kW + xx) * kC + c];
      }
      double sh[8];
      for (int j = 0; j < 8; ++j) sh[j] = cat[4 * (j % 2) + j / 2];
      double a[4];
      for (int c = 0; c < 4; ++c) a[c] = std::max(sh[c] + sh[4 + c], 0.0);
      const double X[6] = {a[0], a[1], a[2], a[0], a[1], a[2]};
      for (int j = 0; j < 6; ++j) out.push_back(float(X[3 * (j % 2) + j / 2] - 0.5));
    }
  return out;
}

void addLayer(Net& net, const Node& node) {
  Layer* layer = createLayer(arm::RunEnv::kKind, node, net.activations, net.constants);
  ASSERT_NE(layer, nullptr) << node.record().type;
  layer->index = int32_t(net.layers.size());
  net.layers.push_back(layer);
}

std::unique_ptr<Net> buildNet(bool fp16, const std::vector<float>& x) {
  registerArmLayers();
  std::unique_ptr<Net> net(new Net(new arm::RunEnv()));
  net->env->fp16 = fp16;
  net->addInputName("input");
  net->addOutputName("output");
  Tensor& half = net->constants["half"];
  half.name = "half";
  setDims(half, 1, 1, 1, 1);
  fill(half, {0.5f}, false);  // constants are converted to the working precision by prepare

  addLayer(*net, Node("Sub", {"input", "half", "t"}, {}, {}, "Sub_0"));
  addLayer(*net, Node("Sigmoid", {"t", "s"}, {5}, {}, "Sigmoid_0"));
  addLayer(*net, Node("Mul", {"t", "s", "m"}, {}, {}, "Mul_1"));
  addLayer(*net, Node("MaxPool", {"m", "p"}, {2, 2, 0, 0, 0, 0, 2, 2}, {}, "MaxPool_2"));
  addLayer(*net, Node("Resize", {"p", "r"}, {0, 0, 0, 0}, {}, "Resize_3").floatParam(16, 2.0f).floatParam(17, 2.0f));
  addLayer(*net, Node("Concat", {"r", "m", "cat"}, {0}, {}, "Concat_4"));
  addLayer(*net, Node("Shuffle", {"cat", "sh"}, {2}, {}, "Shuffle_5"));
  addLayer(*net, Node("Split", {"sh", "s0", "s1"}, {}, {}, "Split_6"));
  addLayer(*net, Node("Add", {"s0", "s1", "a"}, {}, {}, "Add_7"));
  addLayer(*net, Node("Relu", {"a", "a"}, {1}, {}, "Relu_8"));
  addLayer(*net, Node("Slice", {"a", "sl"}, {0, 3, 3, 1}, {}, "Slice_9"));
  addLayer(*net, Node("ShuffleSplit2", {"sl", "sl", "q"}, {2}, {}, "Shuffle_10_ShuffleSplit2"));
  addLayer(*net, Node("Sub", {"q", "half", "d"}, {}, {}, "Sub_11"));
  addLayer(*net, Node("Reshape", {"d", "output"}, {1, 1, -1, 6}, {}, "Reshape_12"));

  Tensor& in = net->activations["input"];
  setDims(in, 1, kH, kW, kC);
  fill(in, x, fp16);
  return net;
}

void runAndCompare(Net& net, const std::vector<float>& x, bool fp16, const std::string& what) {
  ASSERT_TRUE(net.prepare()) << what;
  ASSERT_TRUE(net.run(0)) << what;
  const Tensor& out = net.activations["output"];
  ASSERT_EQ(out.n, 1);
  ASSERT_EQ(out.h, 1);
  ASSERT_EQ(out.w, 64);
  ASSERT_EQ(out.c, 6);
  EXPECT_TRUE(near(read(out, fp16), expected(x), fp16 ? 2e-2 : 2e-5, fp16 ? 1e-2 : 2e-5, what));
  // The Add applied the in-place Relu itself.
  const Layer* relu = nullptr;
  for (const Layer* layer : net.layers)
    if (layer->name == "Relu_8") relu = layer;
  ASSERT_NE(relu, nullptr);
  EXPECT_TRUE(relu->skipOnce || relu->disabled) << what;
}

TEST(LayerNetwork, RunsThroughTheRegistryPreparedAndPlanned) {
  const std::vector<float> x = randomValues(size_t(kH) * kW * kC, 2024);
  for (bool fp16 : precisions()) {
    std::unique_ptr<Net> net = buildNet(fp16, x);
    runAndCompare(*net, x, fp16, std::string(precisionName(fp16)) + " first run");
    // A second run over the same planned memory gives the same result.
    runAndCompare(*net, x, fp16, std::string(precisionName(fp16)) + " second run");
  }
}

TEST(LayerNetwork, GraphOptimisationKeepsTheResult) {
  const std::vector<float> x = randomValues(size_t(kH) * kW * kC, 7);
  for (bool fp16 : precisions()) {
    std::unique_ptr<Net> net = buildNet(fp16, x);
    ASSERT_TRUE(net->env->optimizeGraph(*net));
    // The rewritten forms run too: an in-place swish instead of Sigmoid + Mul, and one shuffle-split
    // with two outputs instead of Concat + Shuffle + Split.
    const core::Activation* swish = nullptr;
    const Layer* shuffleSplit = nullptr;
    for (const Layer* layer : net->layers) {
      if (layer->name == "Sigmoid_0") swish = dynamic_cast<const core::Activation*>(layer);
      if (layer->name == "Shuffle_5_ShuffleSplit2") shuffleSplit = layer;
    }
    ASSERT_NE(swish, nullptr);
    EXPECT_EQ(swish->kind, ActivationKind::Swish);
    EXPECT_EQ(swish->inputs[0], swish->outputs[0]);
    ASSERT_NE(shuffleSplit, nullptr);
    EXPECT_EQ(shuffleSplit->outputs.size(), 2u);
    runAndCompare(*net, x, fp16, std::string(precisionName(fp16)) + " optimised");
  }
}

}  // namespace
}  // namespace face_roi
