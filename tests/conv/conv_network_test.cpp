// Convolution layers inside a small hand-built network: created through the registry, prepared and
// memory-planned by the engine, run on 8-bit pixels through Net::runImage in both precisions and
// compared with a direct double-precision computation.
#include <deque>

#include "conv_harness.h"
#include "engine/backend/layer_registry.h"
#include "engine/backend/arm_run_env.h"

namespace conv_test {
namespace {

// A node record whose strings live as long as the builder.
class Node {
 public:
  Node(const std::string& name, const std::string& type, std::vector<std::string> tensors,
       std::vector<std::string> weightNames, std::vector<int32_t> params) {
    std::memset(&record_, 0, sizeof record_);
    record_.name = keep(name);
    record_.type = keep(type);
    for (size_t i = 0; i < params.size(); ++i) record_.params[i] = params[i];
    for (size_t i = 0; i < tensors.size(); ++i) record_.tensors[i] = keep(tensors[i]);
    for (size_t i = 0; i < weightNames.size(); ++i) record_.weightNames[i] = keep(weightNames[i]);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  const ModelNodeRecord& record() const { return record_; }

 private:
  const char* keep(const std::string& s) {
    strings_.push_back(s);
    return strings_.back().c_str();
  }
  ModelNodeRecord record_;
  std::deque<std::string> strings_;
};

// Plain (channels-last) convolution weights held by the test, stored channels-first in the network
// like the model's.
struct Weights {
  int O, kH, kW, I;
  std::vector<float> plain;  // (o, ky, kx, i)
  std::vector<float> bias;
};

Weights randomWeights(int O, int kH, int kW, int I, bool bias, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  Weights w{O, kH, kW, I, std::vector<float>(size_t(O) * kH * kW * I), {}};
  for (float& v : w.plain) v = dist(rng);
  if (bias) {
    w.bias.resize(size_t(O));
    for (float& v : w.bias) v = dist(rng);
  }
  return w;
}

void addConstant(Net& net, const std::string& name, const Weights& w) {
  Tensor& t = net.constants[name];
  t.name = name;
  t.n = w.O, t.h = w.kH, t.w = w.kW, t.c = w.I, t.count = w.O * w.kH * w.kW * w.I;
  t.format = kFormatNCHW;
  float* d = t.dataAs<float>(kFormatNCHW);
  for (int o = 0; o < w.O; ++o)
    for (int ky = 0; ky < w.kH; ++ky)
      for (int kx = 0; kx < w.kW; ++kx)
        for (int i = 0; i < w.I; ++i)
          d[((size_t(o) * w.I + i) * w.kH + ky) * w.kW + kx] = w.plain[((size_t(o) * w.kH + ky) * w.kW + kx) * w.I + i];
  if (w.bias.empty()) return;
  Tensor& b = net.constants[name + ".bias"];
  b.name = name + ".bias";
  b.n = b.h = b.w = 1, b.c = w.O, b.count = w.O;
  b.format = kFormatNCHW;
  std::memcpy(b.dataAs<float>(kFormatNCHW), w.bias.data(), w.bias.size() * sizeof(float));
}

// Direct grouped convolution of an H x W x I image (channels-last, double precision).
std::vector<double> convolve(const std::vector<double>& in, int H, int W, const Weights& w, int stride, int pad,
                             int groups, int* outH, int* outW) {
  const int OH = (H + 2 * pad - w.kH) / stride + 1, OW = (W + 2 * pad - w.kW) / stride + 1;
  const int I = w.I * groups, og = w.O / groups;
  std::vector<double> out(size_t(OH) * OW * w.O);
  for (int oy = 0; oy < OH; ++oy)
    for (int ox = 0; ox < OW; ++ox)
      for (int o = 0; o < w.O; ++o) {
        double acc = w.bias.empty() ? 0.0 : w.bias[o];
        for (int ky = 0; ky < w.kH; ++ky)
          for (int kx = 0; kx < w.kW; ++kx) {
            const int y = oy * stride - pad + ky, x = ox * stride - pad + kx;
            if (y < 0 || y >= H || x < 0 || x >= W) continue;
            for (int j = 0; j < w.I; ++j)
              acc += double(w.plain[((size_t(o) * w.kH + ky) * w.kW + kx) * w.I + j]) *
                     in[(size_t(y) * W + x) * I + (o / og) * w.I + j];
          }
        out[(size_t(oy) * OW + ox) * w.O + o] = acc;
      }
  *outH = OH;
  *outW = OW;
  return out;
}

// input (128 x 128 x 3 bytes)
//   c0 = Conv 3x3/2 pad 1, 3 -> 8 (stem); Relu in place           absorbed by the stem row
//   d  = DepthwiseConv 3x3/1 pad 1, 8 groups                        64 x 64 x 8
//   p  = Conv 1x1, 8 -> 16, no bias (the network's zero tensor)
//   LeakyRelu 0.125 in place                                        runs as its own layer
//   output = Conv 3x3/2 pad 1, 16 -> 12                             32 x 32 x 12
TEST(ConvNetwork, RunsThroughTheRegistryPreparedAndPlanned) {
  registerArmLayers();
  const Weights stem = randomWeights(8, 3, 3, 3, true, 1);
  const Weights dw = randomWeights(8, 3, 3, 1, true, 2);
  const Weights pw = randomWeights(16, 1, 1, 8, false, 3);
  const Weights head = randomWeights(12, 3, 3, 16, true, 4);
  std::vector<uint8_t> pixels(128 * 128 * 3);
  std::mt19937 rng(5);
  for (uint8_t& p : pixels) p = uint8_t(rng() & 0xFF);

  // Expected output.
  std::vector<double> x(pixels.size());
  for (size_t i = 0; i < x.size(); ++i) x[i] = double(float(pixels[i]) * (1.0f / 255.0f));
  int h = 128, w = 128;
  std::vector<double> a = convolve(x, h, w, stem, 2, 1, 1, &h, &w);
  for (double& v : a) v = v > 0 ? v : 0;
  a = convolve(a, h, w, dw, 1, 1, 8, &h, &w);
  a = convolve(a, h, w, pw, 1, 0, 1, &h, &w);
  for (double& v : a) v = v > 0 ? v : 0.125 * v;
  const std::vector<double> expected = convolve(a, h, w, head, 2, 1, 1, &h, &w);
  ASSERT_EQ(h, 32);

  for (bool fp16 : precisionsHere()) {
    Net net(new arm::RunEnv());
    net.env->fp16 = fp16;
    net.addInputName("input");
    net.addOutputName("output");
    addConstant(net, "stem", stem);
    addConstant(net, "dw", dw);
    addConstant(net, "pw", pw);
    addConstant(net, "head", head);
    const float leak = 0.125f;
    int32_t leakBits;
    std::memcpy(&leakBits, &leak, 4);
    std::vector<int32_t> leakyParams(18, 0);
    leakyParams[0] = 6;
    leakyParams[16] = leakBits;
    std::deque<Node> nodes;  // the records point into their own strings: build them in place
    auto add = [&nodes](const std::string& name, const std::string& type, std::vector<std::string> tensors,
                        std::vector<std::string> weightNames, std::vector<int32_t> params) {
      nodes.emplace_back(name, type, std::move(tensors), std::move(weightNames), std::move(params));
    };
    add("Conv_0", "Conv", {"input", "c0"}, {"stem", "stem.bias"}, {3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 1});
    add("Relu_1", "Relu", {"c0", "c0"}, {}, {1});
    add("Conv_2", "DepthwiseConv", {"c0", "d"}, {"dw", "dw.bias"}, {3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 8});
    add("Conv_3", "Conv", {"d", "p"}, {"pw"}, {1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0});
    add("LeakyRelu_4", "Relu", {"p", "p"}, {}, leakyParams);
    add("Conv_5", "Conv", {"p", "output"}, {"head", "head.bias"}, {3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 0});
    for (const Node& n : nodes) {
      Layer* layer = createLayer(arm::RunEnv::kKind, n.record(), net.activations, net.constants);
      ASSERT_NE(layer, nullptr) << n.record().name;
      layer->index = int32_t(net.layers.size());
      net.layers.push_back(layer);
    }
    EXPECT_EQ(static_cast<core::Conv*>(net.layers[3])->bias, &net.constants[kZeroTensorName]);

    for (int run = 0; run < 2; ++run) {
      float* out = nullptr;
      EXPECT_EQ(net.runImage(pixels.data(), &out), 0);
      ASSERT_TRUE(net.ready);
      ASSERT_NE(out, nullptr);
      const Tensor& y = net.activations["output"];
      ASSERT_EQ(y.h, 32);
      ASSERT_EQ(y.w, 32);
      ASSERT_EQ(y.c, 12);
      // Stem Relu absorbed by the ARM stem row; LeakyRelu is not absorbed by the ARM pointwise row.
      EXPECT_TRUE(net.layers[1]->disabled);
      EXPECT_FALSE(net.layers[4]->disabled || net.layers[4]->skipOnce);
      double worst = 0.0, scale = 0.0;
      for (size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, std::fabs(double(out[i]) - expected[i]));
        scale = std::max(scale, std::fabs(expected[i]));
      }
      // fp32: a few ulps of the sums; fp16: four layers of half-precision rounding and accumulation.
      EXPECT_LT(worst, (fp16 ? 2e-2 : 2e-5) * scale) << (fp16 ? "fp16" : "fp32") << " run " << run;
    }

    // Profiling label with every field: name, type and the convolution's tag.
    net.profiling = true;
    net.labelFields = 7;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(net.run(0));
    const std::string printed = testing::internal::GetCapturedStdout();
    net.profiling = false;
    const std::string label = "Conv_0:Conv_3x3_s2x2_8x64x64x3";
    EXPECT_EQ(printed.substr(0, 88), label + std::string(80 - label.size(), ' ') + " cost:  ") << printed;
  }
}

}  // namespace
}  // namespace conv_test
