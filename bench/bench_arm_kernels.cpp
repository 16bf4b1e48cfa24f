// Throughput of the hand-scheduled ARM kernels against the generic kernels and the reference loop,
// all measured side by side in one run:
//
//   1. this machine's 128-bit fused multiply-add peak (independent accumulator chains), fp32 and,
//      where the CPU has native half arithmetic, fp16;
//   2. for each convolution shape of the detector (taken from the embedded network when its tables
//      are present, else the detector's layout), GFLOP/s of the kernel the ARM layer selects, of the
//      generic kernel the same layer runs with the specialised rows switched off, and of the plain
//      reference loop, with the kernel's share of the peak;
//   3. the whole embedded network's forward with the ARM kernels against the same network forced
//      onto the generic path.
//
// Every time is the best of several rounds, and the candidates of one line alternate within each
// round, so machine load affects them alike. usage: bench_arm_kernels [--quick]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/cpu_features.h"
#include "engine/core/net.h"
#include "engine/core/run_env.h"
#include "engine/layers/conv/arm_kernels.h"
#include "engine/layers/conv/conv.h"
#include "engine/layers/conv/conv_kernels.h"
#include "engine/layers/depthwise/depthwise.h"
#include "engine/layers/depthwise/depthwise_kernels.h"
#include "engine/model/embedded_model.h"
#include "platform/neon.h"
#include "engine/backend/arm_run_env.h"
#include "engine/backend/network_builder.h"

namespace {

using namespace face_roi;
using Clock = std::chrono::steady_clock;

int gRounds = 7;
double gMinSeconds = 0.02;  // per candidate and round

// Seconds per call of f: calls repeated for at least gMinSeconds.
double timeOnce(const std::function<void()>& f) {
  int64_t calls = 0;
  const auto begin = Clock::now();
  double elapsed = 0.0;
  do {
    f();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  } while (elapsed < gMinSeconds);
  return elapsed / calls;
}

// Best time of each candidate over the rounds, candidates alternating within a round.
std::vector<double> timeSideBySide(const std::vector<std::function<void()>>& candidates) {
  std::vector<double> best(candidates.size(), 1e30);
  for (int r = 0; r < gRounds; ++r)
    for (size_t i = 0; i < candidates.size(); ++i) best[i] = std::min(best[i], timeOnce(candidates[i]));
  return best;
}

// ---- fused multiply-add peak ---------------------------------------------------------------------

// As many independent accumulators as the vector registers hold beside the two operands: 32 registers
// on AArch64 (and on x86-64 with AVX-512), 16 on other x86-64. More would spill to memory, fewer may
// leave the multiply-add latency uncovered.
#if PR_NATIVE_NEON || defined(__AVX512VL__)
constexpr int kChains = 30;
#else
constexpr int kChains = 14;
#endif
constexpr int kSteps = 4096;

// kChains independent accumulators, kSteps fused multiply-adds each: 8 flops per fp32 instruction.
float fmaLoopF32() {
  float32x4_t acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = vdupq_n_f32(float(i) * 1e-3f);
  const float32x4_t b = vdupq_n_f32(0.999f), c = vdupq_n_f32(1e-4f);
  for (int s = 0; s < kSteps; ++s) {
#pragma GCC unroll 32
    for (int i = 0; i < kChains; ++i) acc[i] = vfmaq_f32(acc[i], b, c);
  }
  float32x4_t sum = acc[0];
  for (int i = 1; i < kChains; ++i) sum = vaddq_f32(sum, acc[i]);
  return vgetq_lane_f32(sum, 0);
}

#if PR_NATIVE_NEON && defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
// 16 flops per fp16 instruction.
float fmaLoopF16() {
  float16x8_t acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = vdupq_n_f16(float16_t(i * 1e-3f));
  const float16x8_t b = vdupq_n_f16(0.999f), c = vdupq_n_f16(1e-4f);
  for (int s = 0; s < kSteps; ++s) {
#pragma GCC unroll 32
    for (int i = 0; i < kChains; ++i) acc[i] = vfmaq_f16(acc[i], b, c);
  }
  float16x8_t sum = acc[0];
  for (int i = 1; i < kChains; ++i) sum = vaddq_f16(sum, acc[i]);
  return float(vgetq_lane_f16(sum, 0));
}
#endif

volatile float gSink = 0.0f;

// GFLOP/s of the fp32 loop, best of its rounds.
double fmaPeak() {
  const double seconds = timeSideBySide({[] { gSink = gSink + fmaLoopF32(); }})[0];
  return double(kChains) * kSteps * 8 / seconds * 1e-9;
}

// ---- convolution shapes --------------------------------------------------------------------------

struct Shape {
  std::string where;
  int H, W, I, O;
  int kW, kH, sW, sH, padL, padR, padT, padB;
  int groups;  // > 1: a "DepthwiseConv" node
  bool operator<(const Shape& o) const {
    return std::tie(H, W, I, O, kW, kH, sW, sH, padL, padR, padT, padB, groups) <
           std::tie(o.H, o.W, o.I, o.O, o.kW, o.kH, o.sW, o.sH, o.padL, o.padR, o.padT, o.padB, o.groups);
  }
};

Shape conv(const char* where, int hw, int i, int o, int k, int s) {
  const int p = k / 2;
  return {where, hw, hw, i, o, k, k, s, s, p, p, p, p, 1};
}
Shape depthwise(const char* where, int hw, int c, int s) { return {where, hw, hw, c, c, 3, 3, s, s, 1, 1, 1, 1, c}; }

// The detector's layout: 128 x 128 x 3 input; stem; shuffle-block stages at 16 x 16 (16 channels),
// 8 x 8 and 4 x 4 (24 channels) with 1x1 convolutions on half the channels and 3x3 depthwise
// convolutions at stride 1 and 2; a neck of 1x1 and 3x3 convolutions on 12 and 24 channels; heads.
std::vector<Shape> layoutShapes() {
  return {
      conv("stem", 128, 3, 8, 3, 2),     conv("stem", 64, 8, 4, 1, 1),      conv("stem", 64, 4, 8, 3, 2),
      conv("stem", 16, 16, 8, 1, 1),     conv("stage16", 16, 8, 8, 1, 1),   depthwise("stage16", 16, 8, 1),
      depthwise("stage16", 16, 8, 2),    depthwise("stage16", 16, 16, 2),   conv("stage8", 8, 16, 12, 1, 1),
      conv("stage8", 8, 8, 12, 1, 1),    conv("stage8", 8, 12, 12, 1, 1),   depthwise("stage8", 8, 12, 1),
      depthwise("stage8", 8, 12, 2),     depthwise("stage8", 8, 24, 2),     conv("stage4", 4, 12, 12, 1, 1),
      depthwise("stage4", 4, 12, 1),     conv("neck", 16, 16, 12, 1, 1),    conv("neck", 16, 12, 12, 3, 1),
      conv("neck", 16, 24, 24, 3, 1),    conv("neck", 16, 24, 24, 3, 2),    conv("neck", 8, 24, 12, 1, 1),
      conv("neck", 8, 24, 24, 3, 1),     conv("neck", 8, 24, 24, 3, 2),     conv("neck", 4, 24, 12, 1, 1),
      conv("neck", 4, 24, 24, 3, 1),     conv("head", 16, 24, 48, 1, 1),    conv("head", 8, 24, 48, 1, 1),
      conv("head", 4, 24, 48, 1, 1),
  };
}

// The distinct convolution shapes of a prepared network, in network order.
std::vector<Shape> networkShapes(Net& net) {
  std::vector<Shape> shapes;
  std::set<Shape> seen;
  for (Layer* layer : net.layers) {
    auto* c = dynamic_cast<core::Conv*>(layer);
    if (c == nullptr || c->inputs.empty() || c->weight == nullptr) continue;
    auto* dw = dynamic_cast<core::DepthwiseConv*>(layer);
    const Tensor* x = c->inputs[0];
    Shape s{"net", x->h, x->w, x->c, c->weight->n, c->kernelW, c->kernelH, c->strideW, c->strideH,
            c->padLeft, c->padRight, c->padTop, c->padBottom, dw ? std::max(1, dw->groupCount) : 1};
    if (dw != nullptr && s.groups == 1) s.groups = 0;  // a one-group depthwise node stays depthwise
    if (seen.insert(s).second) shapes.push_back(s);
  }
  return shapes;
}

// One layer over its own tensor maps with seeded random values (weights channels-first, as the
// model stores them), prepared for fp32.
class ConvCase {
 public:
  explicit ConvCase(const Shape& s) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int groups = std::max(1, s.groups);
    const int ig = s.I / groups;
    Tensor& x = acts_["x"];
    setDims(x, 1, s.H, s.W, s.I);
    float* xd = x.dataAs<float>();
    for (int i = 0; i < x.count; ++i) xd[i] = dist(rng);
    Tensor& w = consts_["w"];
    setDims(w, s.O, s.kH, s.kW, ig, kFormatNCHW);
    float* wd = w.dataAs<float>(kFormatNCHW);
    for (int i = 0; i < w.count; ++i) wd[i] = dist(rng) * 0.2f;
    Tensor& b = consts_["b"];
    setDims(b, 1, 1, 1, s.O, kFormatNCHW);
    float* bd = b.dataAs<float>(kFormatNCHW);
    for (int i = 0; i < s.O; ++i) bd[i] = dist(rng);

    std::memset(&node_, 0, sizeof node_);
    node_.name = "Conv_bench";
    node_.type = s.groups == 1 ? "Conv" : "DepthwiseConv";
    const int32_t p[11] = {s.kW, s.kH, s.padL, s.padR, s.padT, s.padB, s.sW, s.sH, 1, 1, s.groups};
    for (int i = 0; i < 11; ++i) node_.params[i] = p[i];
    node_.tensors[0] = "x";
    node_.tensors[1] = "y";
    node_.weightNames[0] = "w";
    node_.weightNames[1] = "b";
    if (s.groups != 1) {
      depthwise_ = new arm::DepthwiseConv(node_, acts_, consts_);
      layer_.reset(depthwise_);
    } else {
      conv_ = new arm::Conv(node_, acts_, consts_);
      layer_.reset(conv_);
    }
    env_.fp16 = false;
    layer_->prepare(env_);
  }

  core::Conv& layer() { return *static_cast<core::Conv*>(layer_.get()); }
  std::string armKernel() const {
    return convChoiceName(conv_ ? conv_->select(false) : depthwise_->select(false));
  }
  std::string genericKernel() const {
    return convChoiceName(conv_ ? conv_->selectGeneric(false) : depthwise_->selectGeneric(false));
  }
  void forward() { layer_->forward(env_); }
  void reference() {
    using namespace conv_kernels;
    using namespace depthwise_kernels;
    if (conv_) {
      simdReferenceConv(*conv_, ConvChoice(), false);
    } else if (depthwise_->pureDepthwise()) {
      simdDepthwiseReference(*depthwise_, ConvChoice(), false);
    } else {
      simdGroupConvReference(*depthwise_, ConvChoice(), false);
    }
  }
  const float* output() { return acts_["y"].dataF32; }

 private:
  TensorMap acts_;
  TensorMap consts_;
  ModelNodeRecord node_;
  std::unique_ptr<Layer> layer_;
  arm::Conv* conv_ = nullptr;
  arm::DepthwiseConv* depthwise_ = nullptr;
  arm::RunEnv env_;
};

std::string shapeText(const Shape& s) {
  char text[96];
  const char* kind = s.groups == 1 ? "conv" : "dw";
  std::snprintf(text, sizeof text, "%s%dx%d_s%d %dx%dx%d->%d", kind, s.kW, s.kH, s.sW, s.H, s.W, s.I, s.O);
  return text;
}

// Runs forward under the given kernel switch.
struct Switch {
  explicit Switch(bool on) : previous(arm::specialisedKernels()) { arm::setSpecialisedKernels(on); }
  ~Switch() { arm::setSpecialisedKernels(previous); }
  bool previous;
};

// %peak: the kernel's GFLOP/s against the FMA peak measured in the same rounds as the shape.
void benchShapes(const std::vector<Shape>& shapes) {
  std::printf("\n%-8s %-28s %-24s %8s %-24s %8s %8s %7s %7s %6s %6s\n", "where", "shape", "ARM kernel", "GFLOP/s",
              "generic kernel", "GFLOP/s", "ref", "ARM/gen", "ARM/ref", "peak", "%peak");
  double armTotal = 0.0, genericTotal = 0.0, referenceTotal = 0.0, bestPeak = 0.0;
  for (const Shape& s : shapes) {
    ConvCase arm(s), generic(s), reference(s);
    const double flops = double(arm.layer().operationCount);
    {
      Switch off(false);
      generic.forward();  // packs the generic layout
    }
    arm.forward();  // packs the ARM layout
    reference.reference();
    double worst = 0.0;  // the ARM kernel agrees with the reference on the same data
    for (int i = 0; i < arm.layer().outputs[0]->count; ++i)
      worst = std::max(worst, double(std::fabs(arm.output()[i] - reference.output()[i])));
    const std::vector<double> t = timeSideBySide({
        [&] { arm.forward(); },
        [&] {
          Switch off(false);
          generic.forward();
        },
        [&] { reference.reference(); },
        [] { gSink = gSink + fmaLoopF32(); },  // the peak, under the same conditions
    });
    const double shapePeak = double(kChains) * kSteps * 8 / t[3] * 1e-9;
    bestPeak = std::max(bestPeak, shapePeak);
    armTotal += t[0];
    genericTotal += t[1];
    referenceTotal += t[2];
    const double ga = flops / t[0] * 1e-9, gg = flops / t[1] * 1e-9, gr = flops / t[2] * 1e-9;
    std::printf("%-8s %-28s %-24s %8.2f %-24s %8.2f %8.2f %7.2f %7.2f %6.2f %5.0f%%%s\n", s.where.c_str(),
                shapeText(s).c_str(), arm.armKernel().c_str(), ga, generic.genericKernel().c_str(), gg, gr, t[1] / t[0],
                t[2] / t[0], shapePeak, 100.0 * ga / shapePeak, worst > 1e-3 ? "  MISMATCH" : "");
  }
  std::printf("highest FMA peak seen: %.2f GFLOP/s\n", bestPeak);
  std::printf("all %zu shapes, one forward each: ARM %.1f us, generic %.1f us (%.2fx), reference %.1f us (%.2fx)\n",
              shapes.size(), armTotal * 1e6, genericTotal * 1e6, genericTotal / armTotal, referenceTotal * 1e6,
              referenceTotal / armTotal);
}

// Forward time of the whole embedded network with the ARM kernels and forced onto the generic path.
void benchNetwork(const ModelTables& tables) {
  std::printf("\nWhole network (embedded tables: %d nodes, %d tensors)\n", tables.nodeCount, tables.tensorCount);
  if (tables.nodeCount == 0) {
    std::printf("  NOTE: the embedded model tables are empty in this build (stand-in); no network to run.\n");
    return;
  }
  std::vector<uint8_t> pixels(128 * 128 * 3);
  std::mt19937 rng(3);
  for (auto& p : pixels) p = uint8_t(rng() & 0xFF);
  std::unique_ptr<Net> armNet, genericNet;
  {
    Switch on(true);
    armNet.reset(buildNetwork(tables));
  }
  {
    Switch off(false);
    genericNet.reset(buildNetwork(tables));
  }
  if (!armNet || !genericNet) {
    std::printf("  NOTE: buildNetwork failed\n");
    return;
  }
  std::printf("  precision: %s\n", armNet->env && armNet->env->fp16 ? "fp16" : "fp32");
  float* armOut = nullptr;
  float* genericOut = nullptr;
  {
    Switch on(true);
    armNet->runImage(pixels.data(), &armOut);
  }
  {
    Switch off(false);
    genericNet->runImage(pixels.data(), &genericOut);
  }
  if (!armNet->ready || !genericNet->ready || armOut == nullptr || genericOut == nullptr) {
    std::printf("  NOTE: the network did not become ready to run\n");
    return;
  }
  const std::vector<double> t = timeSideBySide({
      [&] {
        Switch on(true);
        armNet->runImage(pixels.data(), &armOut);
      },
      [&] {
        Switch off(false);
        genericNet->runImage(pixels.data(), &genericOut);
      },
  });
  const double ops = double(armNet->operationTotal);
  std::printf("  ARM kernels:   %8.1f us per forward (%.2f GFLOP/s over %.1f MFLOP)\n", t[0] * 1e6, ops / t[0] * 1e-9,
              ops * 1e-6);
  std::printf("  generic path:  %8.1f us per forward (%.2f GFLOP/s)\n", t[1] * 1e6, ops / t[1] * 1e-9);
  std::printf("  speedup ARM / generic: %.2fx\n", t[1] / t[0]);

  // Where the time goes: each layer's forward timed on its own (best of the rounds), by layer type.
  std::printf("\n  %-16s %6s %12s %12s %8s\n", "layer type", "layers", "ARM us", "generic us", "gen/ARM");
  std::map<std::string, std::tuple<int, double, double>> byType;
  for (int which = 0; which < 2; ++which) {
    Net& net = which == 0 ? *armNet : *genericNet;
    Switch mode(which == 0);
    std::vector<double> best(net.layers.size(), 1e30);
    for (int r = 0; r < gRounds; ++r) {
      net.runImage(pixels.data(), which == 0 ? &armOut : &genericOut);  // inputs of every layer in place
      for (size_t i = 0; i < net.layers.size(); ++i) {
        Layer* layer = net.layers[i];
        if (layer->disabled || layer->skipOnce) continue;
        const auto begin = Clock::now();
        layer->forward(*net.env);
        best[i] = std::min(best[i], std::chrono::duration<double>(Clock::now() - begin).count());
      }
    }
    for (size_t i = 0; i < net.layers.size(); ++i) {
      if (best[i] >= 1e30) continue;
      auto& entry = byType[net.layers[i]->type];
      if (which == 0) {
        ++std::get<0>(entry);
        std::get<1>(entry) += best[i];
      } else {
        std::get<2>(entry) += best[i];
      }
    }
  }
  double armSum = 0.0, genericSum = 0.0;
  for (const auto& kv : byType) {
    const auto& [count, a, g] = kv.second;
    armSum += a;
    genericSum += g;
    std::printf("  %-16s %6d %12.1f %12.1f %8.2f\n", kv.first.c_str(), count, a * 1e6, g * 1e6, a > 0 ? g / a : 0.0);
  }
  std::printf("  %-16s %6s %12.1f %12.1f %8.2f\n", "sum", "", armSum * 1e6, genericSum * 1e6, genericSum / armSum);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) {
      gRounds = 2;
      gMinSeconds = 0.002;
    }
  std::printf("ARM kernels vs generic vs reference, %s build, fp32 (single thread)\n",
              PR_NATIVE_NEON ? "native NEON" : "emulated NEON (SIMDe)");

  const double peak = fmaPeak();
  std::printf("128-bit fp32 FMA peak: %.2f GFLOP/s (%d independent chains)\n", peak, kChains);
#if PR_NATIVE_NEON && defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC)
  if (cpuCapabilities().fp16Arithmetic) {
    const double s16 = timeSideBySide({[] { gSink = gSink + fmaLoopF16(); }})[0];
    std::printf("128-bit fp16 FMA peak: %.2f GFLOP/s\n", double(kChains) * kSteps * 16 / s16 * 1e-9);
  }
#endif

  const ModelTables& tables = embeddedModelTables();
  std::vector<Shape> shapes;
  if (tables.nodeCount > 0) {
    std::unique_ptr<Net> net(buildNetwork(tables));
    if (net && net->prepare()) shapes = networkShapes(*net);
  }
  if (shapes.empty()) {
    std::printf("Convolution shapes: the detector's layout (the embedded tables are empty in this build)\n");
    shapes = layoutShapes();
  } else {
    std::printf("Convolution shapes: the %zu distinct ones of the embedded network\n", shapes.size());
  }
  benchShapes(shapes);
  benchNetwork(tables);
  std::printf("\n128-bit fp32 FMA peak measured again at the end: %.2f GFLOP/s\n", fmaPeak());
  return 0;
}
