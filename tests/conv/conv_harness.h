// Test harness for the convolution layers: builds one layer from a node record over its own tensor
// maps, fills input, weights and bias with seeded random values, runs it at a precision and compares
// the output with a double-precision reference loop computed from the values the layer actually
// reads (half-rounded in fp16 mode).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/layers/shared/vector_math.h"
#include "engine/core/net.h"
#include "engine/core/run_env.h"
#include "engine/layers/activation/activation.h"
#include "engine/layers/conv/conv.h"
#include "engine/layers/depthwise/depthwise.h"
#include "platform/neon.h"
#include "engine/half_support.h"
#include "engine/backend/arm_run_env.h"

namespace conv_test {

// The precisions the kernels can run in here: fp16 only where the CPU has half arithmetic (always on
// x86, through the emulation); an arm64 CPU without it would trap on the half kernels.
inline std::vector<bool> precisionsHere() { return face_roi::runnableHalfModes(); }
inline bool halfRunsHere() { return face_roi::halfArithmeticRunnable(); }


using namespace face_roi;

// One convolution: input H x W x I, O outputs, kernel, stride, padding, dilation, groups.
struct Shape {
  int H = 1, W = 1, I = 1, O = 1;
  int kH = 1, kW = 1;
  int sH = 1, sW = 1;
  int padL = 0, padR = 0, padT = 0, padB = 0;
  int dH = 1, dW = 1;
  int groups = 1;              // node parameter 10
  bool bias = true;            // else the shared zero tensor
  bool zeroTensor = true;      // without a bias: the constants map holds the network's zero tensor
  uint32_t weightLayout = 1;   // layout the weights arrive in (the model's is channels-first)

  Shape() = default;
  Shape(int h, int w, int i, int o, int k) : H(h), W(w), I(i), O(o), kH(k), kW(k) {}
  Shape& kernel(int kw, int kh) { kW = kw; kH = kh; return *this; }
  Shape& stride(int s) { sH = sW = s; return *this; }
  Shape& stride(int sw, int sh) { sW = sw; sH = sh; return *this; }
  Shape& pad(int p) { padL = padR = padT = padB = p; return *this; }
  Shape& pad(int l, int r, int t, int b) { padL = l; padR = r; padT = t; padB = b; return *this; }
  Shape& dilation(int d) { dH = dW = d; return *this; }
  Shape& dilation(int dw, int dh) { dW = dw; dH = dh; return *this; }
  Shape& group(int g) { groups = g; return *this; }
  Shape& noBias() { bias = false; return *this; }
  Shape& noZeroTensor() { zeroTensor = false; return *this; }
  Shape& plainWeights() { weightLayout = 0; return *this; }

  int G() const { return groups == 0 ? 1 : groups; }
  int outH() const { return (padT + H + padB - (dH < 2 ? 1 : dH) * (kH - 1) - 1) / sH + 1; }
  int outW() const { return (padL + W + padR - (dW < 2 ? 1 : dW) * (kW - 1) - 1) / sW + 1; }

  std::string str() const {
    std::ostringstream s;
    s << H << "x" << W << "x" << I << "->" << O << " k" << kW << "x" << kH << " s" << sW << "," << sH << " pad(l"
      << padL << " r" << padR << " t" << padT << " b" << padB << ") d" << dW << "," << dH << " g" << groups
      << (bias ? "" : " nobias") << " wlayout" << weightLayout;
    return s.str();
  }
};

enum class Level { kArm, kSimd };

// Activation applied by the reference after the sum: 0 none, 1 Relu, 2 BoundedRelu, 6 LeakyRelu.
struct RefActivation {
  int kind = 0;
  float param = 0.0f;
  double apply(double acc) const {
    if (kind == 0) return acc;
    double r = acc > 0 ? acc : 0;
    if (kind == 2) r = r < param ? r : param;
    if (kind == 6) r = r + param * (acc < 0 ? acc : 0);
    return r;
  }
};

using face_roi::vmath::roundHalf;

// v rounded once to the nearest half-precision value (ties to even), subnormals included.
inline double halfOf(double v) {
  if (v == 0.0 || !std::isfinite(v)) return v;
  int e;
  std::frexp(v, &e);
  const int quantum = std::max(e - 11, -24);
  return std::ldexp(std::nearbyint(std::ldexp(v, -quantum)), quantum);
}

class ConvHarness {
 public:
  ConvHarness(const Shape& s, bool depthwise, Level level, uint32_t seed = 1) : shape_(s), depthwise_(depthwise) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int ig = s.I / s.G();

    Tensor& x = acts["x"];
    x.n = 1, x.h = s.H, x.w = s.W, x.c = s.I, x.count = s.H * s.W * s.I;
    float* xd = x.dataAs<float>();
    for (int i = 0; i < x.count; ++i) xd[i] = dist(rng);

    Tensor& w = consts["w"];
    w.n = s.O, w.h = s.kH, w.w = s.kW, w.c = ig, w.count = s.O * s.kH * s.kW * ig;
    w.format = s.weightLayout;
    float* wd = w.dataAs<float>(s.weightLayout);
    for (int i = 0; i < w.count; ++i) wd[i] = dist(rng);

    if (s.bias) {
      Tensor& b = consts["b"];
      b.n = b.h = b.w = 1, b.c = s.O, b.count = s.O;
      b.format = 1;
      float* bd = b.dataAs<float>(1);
      for (int i = 0; i < s.O; ++i) bd[i] = dist(rng);
    } else if (s.zeroTensor) {
      Tensor& z = consts[kZeroTensorName];
      z.n = z.h = z.w = 1, z.c = kZeroTensorChannels, z.count = kZeroTensorChannels;
      z.dataAs<float>();
    }

    std::memset(&node_, 0, sizeof node_);
    node_.name = "Conv_test";
    node_.type = depthwise ? "DepthwiseConv" : "Conv";
    const int p[11] = {s.kW, s.kH, s.padL, s.padR, s.padT, s.padB, s.sW, s.sH, s.dW, s.dH, s.groups};
    for (int i = 0; i < 11; ++i) node_.params[i] = p[i];
    node_.tensors[0] = "x";
    node_.tensors[1] = "y";
    node_.weightNames[0] = "w";
    node_.weightNames[1] = s.bias ? "b" : nullptr;

    if (depthwise) {
      if (level == Level::kArm) {
        arm_dw_ = new arm::DepthwiseConv(node_, acts, consts);
        layer_.reset(arm_dw_);
      } else {
        simd_dw_ = new simd::DepthwiseConv(node_, acts, consts);
        layer_.reset(simd_dw_);
      }
    } else if (level == Level::kArm) {
      arm_ = new arm::Conv(node_, acts, consts);
      layer_.reset(arm_);
    } else {
      simd_ = new simd::Conv(node_, acts, consts);
      layer_.reset(simd_);
    }
  }

  core::Conv& conv() { return *static_cast<core::Conv*>(layer_.get()); }
  Layer& layer() { return *layer_; }

  // An in-place activation after the convolution (kind, float parameter 16).
  Layer* addFollower(int kind, float param) {
    ModelNodeRecord n;
    std::memset(&n, 0, sizeof n);
    n.name = "Act_test";
    n.type = "Relu";
    n.params[0] = kind;
    std::memcpy(&n.params[16], &param, 4);
    n.tensors[0] = "y";
    n.tensors[1] = "y";
    follower_.reset(new simd::Activation(n, acts, consts));
    return follower_.get();
  }

  // The kernel forward would run at the precision (after prepare).
  std::string selected(bool fp16) {
    prepareOnly(fp16);
    if (arm_) return convChoiceName(arm_->select(fp16));
    if (simd_) return convChoiceName(simd_->selectGeneric(fp16));
    if (arm_dw_) return convChoiceName(arm_dw_->select(fp16));
    return convChoiceName(simd_dw_->selectGeneric(fp16));
  }

  void prepareOnly(bool fp16) {
    env_.fp16 = fp16;
    if (fp16 && !converted_) {
      for (auto& kv : consts) kv.second.toF16();
      if (acts["x"].dataF32) acts["x"].toF16();
      converted_ = true;
    }
    layer_->prepare(env_);
  }

  // Prepares, poisons the output and runs the layer (and the follower when it is still active).
  bool run(bool fp16) {
    prepareOnly(fp16);
    captureOperands(fp16);
    Tensor& y = acts["y"];
    if (fp16) {
      uint16_t* yd = y.dataAs<uint16_t>();
      for (int i = 0; i < y.count; ++i) yd[i] = 0x7E00;
    } else {
      float* yd = y.dataAs<float>();
      for (int i = 0; i < y.count; ++i) yd[i] = NAN;
    }
    bool ok = layer_->forward(env_);
    if (follower_ && !follower_->disabled && !follower_->skipOnce) ok &= follower_->forward(env_);
    return ok;
  }

  std::vector<float> output(bool fp16) {
    Tensor& y = acts["y"];
    std::vector<float> out(y.count);
    if (fp16) {
      for (int i = 0; i < y.count; ++i) out[i] = pr::floatFromF16(pr::f16FromBits(y.dataF16[i]));
    } else {
      std::memcpy(out.data(), y.dataF32, sizeof(float) * y.count);
    }
    return out;
  }

  // Reference from the captured operands; bound[i] is the error allowed for element i.
  void reference(bool fp16, const RefActivation& act, std::vector<double>* ref, std::vector<double>* bound) const {
    const Shape& s = shape_;
    const int outH = s.outH(), outW = s.outW();
    const int G = s.G(), ig = s.I / G, og = s.O / G;
    const int dH = s.dH < 2 ? 1 : s.dH, dW = s.dW < 2 ? 1 : s.dW;
    ref->assign(size_t(outH) * outW * s.O, 0.0);
    bound->assign(ref->size(), 0.0);
    const double u = fp16 ? std::ldexp(1.0, -11) : std::ldexp(1.0, -24);
    for (int oy = 0; oy < outH; ++oy)
      for (int ox = 0; ox < outW; ++ox)
        for (int o = 0; o < s.O; ++o) {
          const int g = o / og;
          double acc = bias_[o], mag = std::fabs(bias_[o]);
          int terms = 1;
          for (int ky = 0; ky < s.kH; ++ky)
            for (int kx = 0; kx < s.kW; ++kx) {
              const int y = oy * s.sH - s.padT + ky * dH, x = ox * s.sW - s.padL + kx * dW;
              if (y < 0 || y >= s.H || x < 0 || x >= s.W) continue;
              for (int j = 0; j < ig; ++j) {
                const double t = double(weightAt(o, ky, kx, j)) * in_[(size_t(y) * s.W + x) * s.I + g * ig + j];
                acc += t;
                mag += std::fabs(t);
                ++terms;
              }
            }
          const double r = act.apply(acc);
          const size_t idx = (size_t(oy) * outW + ox) * s.O + o;
          (*ref)[idx] = r;
          // Worst-case recursive summation error (gamma_n of the terms' magnitudes, the epilogue's
          // product included) and the output rounding.
          (*bound)[idx] = (terms + 1) * u * (1.0 + std::fabs(act.param)) * mag + u * std::fabs(r) + 1e-30;
        }
  }

  // The half-precision result of a kernel that accumulates in half arithmetic: bias, then the clipped
  // window by kernel rows, columns and input channels (with channelsFirst: rows, input channels,
  // columns), each fused multiply-add rounded once to half, then the activation in half arithmetic.
  std::vector<float> halfStepReference(const RefActivation& act, bool channelsFirst = false) const {
    const Shape& s = shape_;
    const int outH = s.outH(), outW = s.outW();
    const int G = s.G(), ig = s.I / G, og = s.O / G;
    const int dH = s.dH < 2 ? 1 : s.dH, dW = s.dW < 2 ? 1 : s.dW;
    const double param = roundHalf(act.param);
    std::vector<float> ref(size_t(outH) * outW * s.O, 0.0f);
    for (int oy = 0; oy < outH; ++oy)
      for (int ox = 0; ox < outW; ++ox)
        for (int o = 0; o < s.O; ++o) {
          const int g = o / og;
          double acc = bias_[o];
          auto tap = [&](int ky, int kx, int j) {
            const int y = oy * s.sH - s.padT + ky * dH, x = ox * s.sW - s.padL + kx * dW;
            if (y < 0 || y >= s.H || x < 0 || x >= s.W) return;
            acc = halfOf(acc + double(weightAt(o, ky, kx, j)) * in_[(size_t(y) * s.W + x) * s.I + g * ig + j]);
          };
          for (int ky = 0; ky < s.kH; ++ky)
            for (int a = 0; a < (channelsFirst ? ig : s.kW); ++a)
              for (int b = 0; b < (channelsFirst ? s.kW : ig); ++b) channelsFirst ? tap(ky, b, a) : tap(ky, a, b);
          double r = acc;
          if (act.kind != 0) {
            const double pos = acc > 0 ? acc : 0, neg = acc < 0 ? acc : 0;
            r = act.kind == 2 ? std::min(pos, param) : act.kind == 6 ? halfOf(pos + halfOf(neg * param)) : pos;
          }
          ref[(size_t(oy) * outW + ox) * s.O + o] = float(r);
        }
    return ref;
  }

  // Runs in half precision and compares with halfStepReference exactly.
  ::testing::AssertionResult checkHalfSteps(bool channelsFirst = false, const RefActivation& act = RefActivation()) {
    if (!run(true)) return ::testing::AssertionFailure() << shape_.str() << ": forward returned false";
    const std::vector<float> ref = halfStepReference(act, channelsFirst);
    const std::vector<float> got = output(true);
    if (got.size() != ref.size()) return ::testing::AssertionFailure() << shape_.str() << ": output size";
    for (size_t i = 0; i < ref.size(); ++i)
      if (got[i] != ref[i])
        return ::testing::AssertionFailure() << shape_.str() << " fp16: element " << i << " is " << got[i]
                                             << ", rounded step by step " << ref[i];
    return ::testing::AssertionSuccess();
  }

  // Runs and compares with the reference; the failure message names the case and the first bad index.
  ::testing::AssertionResult check(bool fp16, const RefActivation& act = RefActivation()) {
    if (!run(fp16)) return ::testing::AssertionFailure() << shape_.str() << ": forward returned false";
    return compare(fp16, act);
  }

  ::testing::AssertionResult compare(bool fp16, const RefActivation& act) {
    std::vector<double> ref, bound;
    reference(fp16, act, &ref, &bound);
    const std::vector<float> got = output(fp16);
    if (got.size() != ref.size())
      return ::testing::AssertionFailure() << shape_.str() << ": output has " << got.size() << " values, expected "
                                           << ref.size();
    for (size_t i = 0; i < ref.size(); ++i) {
      if (!(std::fabs(got[i] - ref[i]) <= bound[i])) {
        const int O = shape_.O, outW = shape_.outW();
        return ::testing::AssertionFailure()
               << shape_.str() << (fp16 ? " fp16" : " fp32") << ": first difference at (y " << i / O / outW << ", x "
               << i / O % outW << ", o " << i % O << "): got " << got[i] << ", expected " << ref[i] << " (tolerance "
               << bound[i] << ")";
      }
    }
    return ::testing::AssertionSuccess();
  }

  TensorMap acts;
  TensorMap consts;

 private:
  // Copies of what the layer reads, as floats, before the forward packs the weights.
  void captureOperands(bool fp16) {
    const Shape& s = shape_;
    Tensor& x = acts["x"];
    in_.assign(size_t(s.H) * s.W * s.I, 0.0f);
    if (fp16 && x.dataF16) {
      for (size_t i = 0; i < in_.size(); ++i) in_[i] = pr::floatFromF16(pr::f16FromBits(x.dataF16[i]));
    } else if (!fp16 && x.dataF32) {
      std::memcpy(in_.data(), x.dataF32, in_.size() * sizeof(float));
    } else if (x.dataI8) {  // 8-bit pixels: the values the first-layer kernels convert them to
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(x.dataI8);
      const int64_t row = int64_t(s.W) * s.I;  // converted one input row at a time
      std::vector<uint16_t> half(static_cast<size_t>(row));
      for (int y = 0; y < s.H; ++y) {
        if (fp16) {
          normalizeBytesToF16(bytes + y * row, half.data(), row, x.mean[0], x.scale[0]);
          for (int64_t i = 0; i < row; ++i) in_[y * row + i] = pr::floatFromF16(pr::f16FromBits(half[i]));
        } else {
          normalizeBytesToF32(bytes + y * row, in_.data() + y * row, row, x.mean[0], x.scale[0]);
        }
      }
    }
    if (weightsCaptured_) return;
    weightsCaptured_ = true;
    Tensor& w = consts["w"];
    w_.assign(size_t(w.count), 0.0f);
    for (int i = 0; i < w.count; ++i)
      w_[i] = fp16 ? pr::floatFromF16(pr::f16FromBits(w.dataF16[i])) : w.dataF32[i];
    bias_.assign(size_t(s.O), 0.0f);
    if (s.bias) {
      Tensor& b = consts["b"];
      for (int i = 0; i < s.O; ++i) bias_[i] = fp16 ? pr::floatFromF16(pr::f16FromBits(b.dataF16[i])) : b.dataF32[i];
    }
  }

  float weightAt(int o, int ky, int kx, int j) const {
    const Shape& s = shape_;
    const int ig = s.I / s.G();
    if (s.weightLayout == 1) return w_[((size_t(o) * ig + j) * s.kH + ky) * s.kW + kx];
    return w_[((size_t(o) * s.kH + ky) * s.kW + kx) * ig + j];
  }

  Shape shape_;
  bool depthwise_;
  ModelNodeRecord node_;
  std::unique_ptr<Layer> layer_;
  std::unique_ptr<Layer> follower_;
  arm::Conv* arm_ = nullptr;
  simd::Conv* simd_ = nullptr;
  arm::DepthwiseConv* arm_dw_ = nullptr;
  simd::DepthwiseConv* simd_dw_ = nullptr;
  arm::RunEnv env_;
  bool converted_ = false;
  bool weightsCaptured_ = false;
  std::vector<float> in_, w_, bias_;
};

}  // namespace conv_test
