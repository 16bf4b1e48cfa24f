// Convolution and depthwise throughput: the forward of the ARM-level layers (the kernel their
// selection picks) against the plain reference loop on the same data, over the detector's own
// convolution shapes (128 x 128 x 3 input, stem, backbone stages at 64 .. 4, neck, heads) and a few
// generic ones that reach the other kernel families.
//
// Every shape runs in fp32, and in fp16 where the CPU has half-precision arithmetic (elsewhere the
// half kernels only run through emulation, which says nothing about their speed). For each shape and
// precision the reference case runs first, then the selected kernel.
//
// Counters: "FLOP/s" the layer's operation count (two per multiply-add) per second; "speedup" (kernel
// cases) the reference's time per forward divided by the kernel's, from the same run (above 1: the
// kernel is faster). The label names the kernel that ran. A summary table is printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/cpu_features.h"
#include "engine/core/net.h"
#include "engine/core/run_env.h"
#include "engine/layers/conv/conv.h"
#include "engine/layers/conv/conv_kernels.h"
#include "engine/layers/depthwise/depthwise.h"
#include "engine/layers/depthwise/depthwise_kernels.h"
#include "engine/backend/arm_run_env.h"

namespace {

using namespace face_roi;

// One convolution: H x W x I input, O outputs, square kernel, stride, padding and dilation on all
// sides; groups > 1 builds a "DepthwiseConv" node (groups == I == O: purely depthwise).
struct Shape {
  const char* where;  // "stem", "64x64", ..., "neck", "head", "generic"
  int H, W, I, O;
  int k, stride, pad, dilation, groups;
};

// The detector's convolutions: 1x1 stride 1 and 3x3 pad 1 (dense stride 1 or 2, depthwise stride 1
// or 2), channels growing as the maps shrink; the heads turn 24 channels into 3 anchors x 16 values.
const Shape kShapes[] = {
    {"stem", 128, 128, 3, 8, 3, 2, 1, 1, 1},
    {"64x64", 64, 64, 8, 8, 1, 1, 0, 1, 1},
    {"64x64", 64, 64, 8, 8, 3, 1, 1, 1, 8},
    {"64x64", 64, 64, 8, 8, 3, 2, 1, 1, 8},
    {"32x32", 32, 32, 16, 16, 1, 1, 0, 1, 1},
    {"32x32", 32, 32, 16, 24, 1, 1, 0, 1, 1},
    {"32x32", 32, 32, 16, 16, 3, 1, 1, 1, 16},
    {"32x32", 32, 32, 24, 24, 3, 2, 1, 1, 24},
    {"16x16", 16, 16, 24, 24, 1, 1, 0, 1, 1},
    {"16x16", 16, 16, 48, 48, 1, 1, 0, 1, 1},
    {"16x16", 16, 16, 24, 24, 3, 1, 1, 1, 24},
    {"16x16", 16, 16, 48, 48, 3, 2, 1, 1, 48},
    {"8x8", 8, 8, 48, 48, 1, 1, 0, 1, 1},
    {"8x8", 8, 8, 96, 96, 1, 1, 0, 1, 1},
    {"8x8", 8, 8, 48, 48, 3, 1, 1, 1, 48},
    {"8x8", 8, 8, 96, 96, 3, 2, 1, 1, 96},
    {"4x4", 4, 4, 96, 96, 1, 1, 0, 1, 1},
    {"4x4", 4, 4, 96, 96, 3, 1, 1, 1, 96},
    {"neck", 16, 16, 24, 24, 3, 1, 1, 1, 1},
    {"neck", 16, 16, 24, 24, 3, 2, 1, 1, 1},
    {"neck", 8, 8, 48, 24, 1, 1, 0, 1, 1},
    {"head", 16, 16, 24, 48, 1, 1, 0, 1, 1},
    {"head", 8, 8, 24, 48, 1, 1, 0, 1, 1},
    {"head", 4, 4, 24, 48, 1, 1, 0, 1, 1},
    // the costliest dense layers of the embedded model's profile
    {"model", 64, 64, 8, 4, 1, 1, 0, 1, 1},
    {"model", 64, 64, 4, 8, 3, 2, 1, 1, 1},
    {"model", 16, 16, 12, 12, 3, 1, 1, 1, 1},
    {"model", 32, 32, 16, 8, 1, 1, 0, 1, 1},
    {"model", 32, 32, 8, 8, 1, 1, 0, 1, 1},
    {"model", 16, 16, 8, 8, 1, 1, 0, 1, 1},
    {"model", 16, 16, 40, 12, 1, 1, 0, 1, 1},
    {"model", 16, 16, 24, 24, 1, 1, 0, 1, 1},
    {"model", 8, 8, 48, 12, 1, 1, 0, 1, 1},
    {"model", 8, 8, 12, 12, 1, 1, 0, 1, 1},
    {"generic", 64, 64, 16, 16, 3, 1, 1, 1, 1},
    {"generic", 32, 32, 64, 64, 1, 1, 0, 1, 1},
    {"generic", 32, 32, 13, 21, 1, 1, 0, 1, 1},
    {"generic", 32, 32, 16, 16, 5, 1, 2, 1, 1},
    {"generic", 32, 32, 16, 16, 3, 1, 2, 2, 1},
    {"generic", 32, 32, 64, 64, 3, 1, 1, 1, 64},
    {"generic", 32, 32, 20, 20, 3, 2, 1, 1, 20},
    {"generic", 16, 16, 32, 32, 3, 1, 1, 1, 4},
};

// One layer over its own tensor maps, filled with seeded random values (weights channels-first, as
// the model stores them), prepared for a precision.
class ConvCase {
 public:
  ConvCase(const Shape& s, bool fp16) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int ig = s.I / s.groups;

    Tensor& x = acts_["x"];
    x.name = "x";
    x.n = 1, x.h = s.H, x.w = s.W, x.c = s.I, x.count = s.H * s.W * s.I;
    float* xd = x.dataAs<float>();
    for (int i = 0; i < x.count; ++i) xd[i] = dist(rng);

    Tensor& w = consts_["w"];
    w.name = "w";
    w.n = s.O, w.h = s.k, w.w = s.k, w.c = ig, w.count = s.O * s.k * s.k * ig;
    w.format = kFormatNCHW;
    float* wd = w.dataAs<float>(kFormatNCHW);
    for (int i = 0; i < w.count; ++i) wd[i] = dist(rng);

    Tensor& b = consts_["b"];
    b.name = "b";
    b.n = b.h = b.w = 1, b.c = s.O, b.count = s.O;
    b.format = kFormatNCHW;
    float* bd = b.dataAs<float>(kFormatNCHW);
    for (int i = 0; i < s.O; ++i) bd[i] = dist(rng);

    std::memset(&node_, 0, sizeof node_);
    node_.name = "Conv_bench";
    node_.type = s.groups > 1 ? "DepthwiseConv" : "Conv";
    const int32_t p[11] = {s.k, s.k, s.pad, s.pad, s.pad, s.pad, s.stride, s.stride, s.dilation, s.dilation, s.groups};
    for (int i = 0; i < 11; ++i) node_.params[i] = p[i];
    node_.tensors[0] = "x";
    node_.tensors[1] = "y";
    node_.weightNames[0] = "w";
    node_.weightNames[1] = "b";

    if (s.groups > 1) {
      depthwise_ = new arm::DepthwiseConv(node_, acts_, consts_);
      layer_.reset(depthwise_);
    } else {
      conv_ = new arm::Conv(node_, acts_, consts_);
      layer_.reset(conv_);
    }

    env_.fp16 = fp16;
    if (fp16) {  // what the network's prepare does in half precision
      for (auto& kv : consts_) kv.second.toF16();
      x.toF16();
    }
    layer_->prepare(env_);
  }

  core::Conv& conv() { return *static_cast<core::Conv*>(layer_.get()); }

  // The kernel the layer's forward runs.
  ConvChoice selected() const { return conv_ ? conv_->select(env_.fp16) : depthwise_->select(env_.fp16); }

  bool forward() { return layer_->forward(env_); }

  // The plain loop of the layer's family: the dense reference, the depthwise reference for purely
  // depthwise layers, the grouped reference otherwise.
  bool reference() {
    using namespace depthwise_kernels;  // with the convolution kernels
    if (conv_) return simdReferenceConv(*conv_, ConvChoice(), env_.fp16);
    if (depthwise_->pureDepthwise()) return simdDepthwiseReference(*depthwise_, ConvChoice(), env_.fp16);
    return simdGroupConvReference(*depthwise_, ConvChoice(), env_.fp16);
  }

  const char* referenceName() const {
    if (conv_) return "simdReferenceConv";
    return depthwise_->pureDepthwise() ? "simdDepthwiseReference" : "simdGroupConvReference";
  }

 private:
  TensorMap acts_;
  TensorMap consts_;
  ModelNodeRecord node_;
  std::unique_ptr<Layer> layer_;
  arm::Conv* conv_ = nullptr;
  arm::DepthwiseConv* depthwise_ = nullptr;
  arm::RunEnv env_;
};

enum Path { kReference = 0, kKernel = 1 };

struct Result {
  double seconds = 0.0;  // per forward
  std::string kernel;
  std::string tag;
  uint64_t operations = 0;
};
std::map<std::tuple<int, bool, int>, Result> gResults;  // shape index, fp16, path

void convBench(benchmark::State& state, int shapeIndex, bool fp16, Path path) {
  ConvCase c(kShapes[shapeIndex], fp16);
  const std::string kernel = path == kKernel ? convChoiceName(c.selected()) : std::string(c.referenceName());
  // The first forward packs the weights into the kernel's format: keep it out of the timing.
  if (!(path == kKernel ? c.forward() : c.reference())) {
    state.SkipWithError("forward returned false");
    return;
  }

  const auto begin = std::chrono::steady_clock::now();
  bool ok = true;
  for (auto _ : state) {
    ok &= path == kKernel ? c.forward() : c.reference();
    benchmark::ClobberMemory();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / state.iterations();
  if (!ok) {
    state.SkipWithError("forward returned false");
    return;
  }

  const uint64_t operations = c.conv().operationCount;
  state.SetLabel(kernel);
  state.counters["FLOP/s"] = benchmark::Counter(static_cast<double>(operations) * state.iterations(),
                                                benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
  Result& r = gResults[std::make_tuple(shapeIndex, fp16, int(path))];
  r.seconds = seconds;
  r.kernel = kernel;
  r.tag = c.conv().tag;
  r.operations = operations;
  if (path == kKernel) {
    auto ref = gResults.find(std::make_tuple(shapeIndex, fp16, int(kReference)));
    if (ref != gResults.end() && seconds > 0.0) state.counters["speedup"] = ref->second.seconds / seconds;
  }
}

std::string caseName(const Shape& s) {
  char text[128];
  if (s.groups > 1) {
    std::snprintf(text, sizeof text, "%s/dw%dx%d_s%d_g%d/%dx%dx%d->%d", s.where, s.k, s.k, s.stride, s.groups, s.H,
                  s.W, s.I, s.O);
  } else if (s.dilation > 1) {
    std::snprintf(text, sizeof text, "%s/conv%dx%d_s%d_d%d/%dx%dx%d->%d", s.where, s.k, s.k, s.stride, s.dilation,
                  s.H, s.W, s.I, s.O);
  } else {
    std::snprintf(text, sizeof text, "%s/conv%dx%d_s%d/%dx%dx%d->%d", s.where, s.k, s.k, s.stride, s.H, s.W, s.I,
                  s.O);
  }
  return text;
}

std::vector<bool> precisions() {
  if (cpuCapabilities().fp16Arithmetic) return {false, true};
  return {false};
}

void registerAll() {
  const int count = static_cast<int>(sizeof kShapes / sizeof kShapes[0]);
  for (bool fp16 : precisions())
    for (int i = 0; i < count; ++i)
      for (Path path : {kReference, kKernel}) {  // reference first: the speedup needs its time
        const std::string name =
            caseName(kShapes[i]) + (fp16 ? "/fp16" : "/fp32") + (path == kKernel ? "/kernel" : "/reference");
        benchmark::RegisterBenchmark(name.c_str(), convBench, i, fp16, path)->Unit(benchmark::kMicrosecond);
      }
}

void printSummary() {
  if (gResults.empty()) return;
  std::printf("\n%-40s %-5s %-28s %10s %10s %10s %9s %8s\n", "shape", "prec", "kernel", "kernel us", "ref us",
              "GFLOP/s", "ref GF/s", "speedup");
  const int count = static_cast<int>(sizeof kShapes / sizeof kShapes[0]);
  double kernelTotal[2] = {0.0, 0.0}, referenceTotal[2] = {0.0, 0.0};
  uint64_t modelOperations[2] = {0, 0};
  int modelShapes[2] = {0, 0};
  for (bool fp16 : {false, true})
    for (int i = 0; i < count; ++i) {
      auto k = gResults.find(std::make_tuple(i, fp16, int(kKernel)));
      auto r = gResults.find(std::make_tuple(i, fp16, int(kReference)));
      if (k == gResults.end() && r == gResults.end()) continue;
      const Result& any = k != gResults.end() ? k->second : r->second;
      const double ks = k != gResults.end() ? k->second.seconds : 0.0;
      const double rs = r != gResults.end() ? r->second.seconds : 0.0;
      const std::string shape = caseName(kShapes[i]);
      std::printf("%-40s %-5s %-28s %10.1f %10.1f %10.2f %9.2f %8.2f\n", shape.c_str(), fp16 ? "fp16" : "fp32",
                  k != gResults.end() ? k->second.kernel.c_str() : "-", ks * 1e6, rs * 1e6,
                  ks > 0 ? any.operations / ks * 1e-9 : 0.0, rs > 0 ? any.operations / rs * 1e-9 : 0.0,
                  ks > 0 && rs > 0 ? rs / ks : 0.0);
      if (std::strcmp(kShapes[i].where, "generic") != 0 && ks > 0 && rs > 0) {
        kernelTotal[fp16] += ks;
        referenceTotal[fp16] += rs;
        modelOperations[fp16] += any.operations;
        ++modelShapes[fp16];
      }
    }
  for (int p = 0; p < 2; ++p) {
    if (kernelTotal[p] <= 0) continue;
    std::printf("%d model shapes %s, one forward each: kernels %.1f us, reference %.1f us, %.2f GFLOP/s, speedup %.2f\n",
                modelShapes[p], p ? "fp16" : "fp32", kernelTotal[p] * 1e6, referenceTotal[p] * 1e6,
                modelOperations[p] / kernelTotal[p] * 1e-9, referenceTotal[p] / kernelTotal[p]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
