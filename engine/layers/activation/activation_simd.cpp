// Activation layer, simd level: forward for every kind in single and half precision.
//
// Main loops are vectorised; blocked tails take their vector path only when input and output do not
// overlap (in place they fall to single elements, with the same results). In half precision the
// simple kinds compute in half arithmetic in their main loops and in single precision (rounded to
// half) in their tails; sigmoid and swish widen to single precision.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/layers/activation/activation.h"
#include "engine/layers/shared/rectifier.h"
#include "engine/layers/shared/vector_math.h"

namespace face_roi {
namespace simd {
namespace {

using vmath::floatToHalf;
using vmath::halfToFloat;
using vmath::loadHalf4;
using vmath::loadHalf8;
using vmath::storeHalf4;
using vmath::storeHalf8;

// Each kind as a functor: s() one float, v() four floats, h() eight halves in half arithmetic.
// Relu, BoundedRelu and LeakyRelu: the rectifier the absorbing kernels apply too (rectifier.h).
struct RectifierOp {
  explicit RectifierOp(const Rectifier& r) : r(r), r4(r), r8(r) {}
  float s(float x) const { return r.apply(x); }
  float32x4_t v(float32x4_t x) const { return r4.apply(x); }
  float16x8_t h(float16x8_t x) const { return r8.apply(x); }
  Rectifier r;
  VecRectifier<VecF32> r4;
  VecRectifier<VecF16x8> r8;
};

struct ClipOp {
  ClipOp(float low, float high) : low(low), high(high), lowH(vmath::dupHalf8(low)), highH(vmath::dupHalf8(high)) {}
  float s(float x) const { return std::min(std::max(x, low), high); }
  float32x4_t v(float32x4_t x) const { return vminq_f32(vmaxq_f32(x, vdupq_n_f32(low)), vdupq_n_f32(high)); }
  float16x8_t h(float16x8_t x) const { return vminq_f16(vmaxq_f16(x, lowH), highH); }
  float low, high;
  float16x8_t lowH, highH;
};

struct HardSigmoidOp {
  HardSigmoidOp(float alpha, float beta)
      : alpha(alpha), beta(beta), alphaH(vmath::dupHalf8(alpha)), betaH(vmath::dupHalf8(beta)) {}
  float s(float x) const { return std::min(std::max(alpha * x + beta, 0.0f), 1.0f); }
  float32x4_t v(float32x4_t x) const {
    const float32x4_t y = vaddq_f32(vmulq_f32(x, vdupq_n_f32(alpha)), vdupq_n_f32(beta));
    return vminq_f32(vmaxq_f32(y, vdupq_n_f32(0.0f)), vdupq_n_f32(1.0f));
  }
  float16x8_t h(float16x8_t x) const {
    const float16x8_t y = vaddq_f16(vmulq_f16(x, alphaH), betaH);
    return vminq_f16(vmaxq_f16(y, vmath::dupHalf8(uint16_t(0))), vmath::dupHalf8(uint16_t(0x3c00)));
  }
  float alpha, beta;
  float16x8_t alphaH, betaH;
};

struct HardSwishOp {
  float s(float x) const { return x * std::min(std::max(x * kHardSwishScale + kHardSwishOffset, 0.0f), 1.0f); }
  float32x4_t v(float32x4_t x) const {
    const float32x4_t y = vaddq_f32(vmulq_f32(x, vdupq_n_f32(kHardSwishScale)), vdupq_n_f32(kHardSwishOffset));
    return vmulq_f32(x, vminq_f32(vmaxq_f32(y, vdupq_n_f32(0.0f)), vdupq_n_f32(1.0f)));
  }
  float16x8_t h(float16x8_t x) const {
    const float16x8_t y =
        vaddq_f16(vmulq_f16(x, vmath::dupHalf8(kHardSwishScaleF16)), vmath::dupHalf8(kHardSwishOffsetF16));
    const float16x8_t g = vminq_f16(vmaxq_f16(y, vmath::dupHalf8(uint16_t(0))), vmath::dupHalf8(uint16_t(0x3c00)));
    return vmulq_f16(x, g);
  }
};

struct SigmoidOp {
  float s(float x) const { return 1.0f / (1.0f + std::exp(-x)); }
  float32x4_t v(float32x4_t x) const { return vmath::sigmoid4<false>(x); }
};

struct SwishOp {
  float s(float x) const { return x / (1.0f + std::exp(-x)); }
  float32x4_t v(float32x4_t x) const { return vmath::swish4<false>(x); }
};

// Single precision: main loop of Main elements (a multiple of 4); when in and out do not overlap,
// tail blocks of Block elements (4 or 8; 0 for none), at most Main / Block - 1 of them; then single
// elements.
template <int Main, int Block, typename Op>
void runF32(const Op& op, const float* in, float* out, int64_t len) {
  int64_t i = 0;
  for (; i + Main <= len; i += Main) {
    float32x4_t x[Main / 4];
    for (int k = 0; k < Main / 4; ++k) x[k] = vld1q_f32(in + i + 4 * k);
    for (int k = 0; k < Main / 4; ++k) vst1q_f32(out + i + 4 * k, op.v(x[k]));
  }
  if (Block > 0 && vmath::disjoint(in, out, len))
    for (; i + Block <= len; i += Block)
      for (int k = 0; k < Block / 4; ++k) vst1q_f32(out + i + 4 * k, op.v(vld1q_f32(in + i + 4 * k)));
  for (; i < len; ++i) out[i] = op.s(in[i]);
}

// Sigmoid and swish in single precision (half storage widened): four independent vectors per
// iteration (the exponential is one long dependency chain), then blocks of Tail elements (4 for
// float, 8 for half), then single elements; each element takes the same path as it would one vector
// at a time. T is float or uint16_t (half bits).
template <int Tail, typename T, typename Op>
void runTranscendental(const Op& op, const T* in, T* out, int64_t len) {
  using vmath::load4AsFloat;
  using vmath::store4FromFloat;
  int64_t i = 0;
  for (; i + 16 <= len; i += 16) {
    // Written out (not a loop over an array) so that the four chains stay in registers.
    const float32x4_t x0 = load4AsFloat(in + i), x1 = load4AsFloat(in + i + 4);
    const float32x4_t x2 = load4AsFloat(in + i + 8), x3 = load4AsFloat(in + i + 12);
    const float32x4_t y0 = op.v(x0), y1 = op.v(x1), y2 = op.v(x2), y3 = op.v(x3);
    store4FromFloat(out + i, y0);
    store4FromFloat(out + i + 4, y1);
    store4FromFloat(out + i + 8, y2);
    store4FromFloat(out + i + 12, y3);
  }
  for (; i + Tail <= len; i += Tail) {
    float32x4_t x[Tail / 4];
    for (int k = 0; k < Tail / 4; ++k) x[k] = load4AsFloat(in + i + 4 * k);  // all read before any write
    for (int k = 0; k < Tail / 4; ++k) store4FromFloat(out + i + 4 * k, op.v(x[k]));
  }
  for (; i < len; ++i) vmath::storeFloat(out + i, op.s(vmath::asFloat(in[i])));
}

// Half precision, simple kinds: main loop of Main lanes (a multiple of 8) in half arithmetic, tail
// blocks of Block elements through single precision when not overlapping, then single elements.
template <int Main, int Block, typename Op>
void runF16(const Op& op, const uint16_t* in, uint16_t* out, int64_t len) {
  int64_t i = 0;
  for (; i + Main <= len; i += Main) {
    float16x8_t x[Main / 8];
    for (int k = 0; k < Main / 8; ++k) x[k] = loadHalf8(in + i + 8 * k);
    for (int k = 0; k < Main / 8; ++k) storeHalf8(out + i + 8 * k, op.h(x[k]));
  }
  if (vmath::disjoint(in, out, len)) {
    for (; i + Block <= len; i += Block)
      for (int k = 0; k < Block / 4; ++k) storeHalf4(out + i + 4 * k, op.v(loadHalf4(in + i + 4 * k)));
  }
  for (; i < len; ++i) out[i] = floatToHalf(op.s(halfToFloat(in[i])));
}

// Elements of the slope tensor usable as per-channel values (at least one, or 0 for none).
int64_t slopeValues(const Tensor& slope) { return slope.elementCount(); }

template <typename T, typename Mul>
void preluRows(const T* in, T* out, const T* slope, int64_t slopeCount, int64_t rows, int c, Mul negative) {
  for (int64_t r = 0; r < rows; ++r) {
    const T* src = in + r * c;
    T* dst = out + r * c;
    for (int ch = 0; ch < c; ++ch) {
      // A slope shorter than C (a single shared slope) repeats its last value.
      const T s = slope[ch < slopeCount ? ch : slopeCount - 1];
      dst[ch] = negative(src[ch], s);
    }
  }
}

}  // namespace

bool Activation::consumeSkip() {
  if (appliedByProducer) return true;
  if (inputs[0] == outputs[0] && skipOnce) {
    skipOnce = false;
    return true;
  }
  return false;
}

void Activation::forwardF32(const float* in, float* out, int64_t len) {
  switch (kind) {
    case ActivationKind::Relu:
      runF32<16, 8>(RectifierOp(Rectifier::of(*this)), in, out, len);
      break;
    case ActivationKind::BoundedRelu:
      runF32<4, 0>(RectifierOp(Rectifier::of(*this)), in, out, len);
      break;
    case ActivationKind::LeakyRelu:
      runF32<4, 0>(RectifierOp(Rectifier::of(*this)), in, out, len);
      break;
    case ActivationKind::Clip:
      runF32<4, 0>(ClipOp(low, high), in, out, len);
      break;
    case ActivationKind::HardSigmoid:
      runF32<16, 4>(HardSigmoidOp(alpha, beta), in, out, len);
      break;
    case ActivationKind::HardSwish:
      runF32<16, 4>(HardSwishOp(), in, out, len);
      break;
    case ActivationKind::Sigmoid:
      runTranscendental<4>(SigmoidOp(), in, out, len);
      break;
    case ActivationKind::Swish:
      runTranscendental<4>(SwishOp(), in, out, len);
      break;
    case ActivationKind::Tanh:
      for (int64_t i = 0; i < len; ++i) out[i] = std::tanh(in[i]);
      break;
    case ActivationKind::PRelu:
      break;  // handled by forward (needs the dims)
    default:
      if (in != out) std::memmove(out, in, size_t(len) * sizeof(float));
      break;
  }
}

void Activation::forwardF16(const uint16_t* in, uint16_t* out, int64_t len) {
  switch (kind) {
    case ActivationKind::Relu:
      runF16<32, 8>(RectifierOp(Rectifier::of(*this)), in, out, len);
      break;
    case ActivationKind::BoundedRelu:
      runF16<8, 8>(RectifierOp(Rectifier::of(*this)), in, out, len);
      break;
    case ActivationKind::LeakyRelu:
      runF16<8, 8>(RectifierOp(Rectifier::of(*this)), in, out, len);
      break;
    case ActivationKind::Clip:
      runF16<8, 4>(ClipOp(low, high), in, out, len);
      break;
    case ActivationKind::HardSigmoid:
      runF16<32, 8>(HardSigmoidOp(alpha, beta), in, out, len);
      break;
    case ActivationKind::HardSwish:
      runF16<32, 8>(HardSwishOp(), in, out, len);
      break;
    case ActivationKind::Sigmoid:
      runTranscendental<8>(SigmoidOp(), in, out, len);
      break;
    case ActivationKind::Swish:
      runTranscendental<8>(SwishOp(), in, out, len);
      break;
    case ActivationKind::Tanh:
      for (int64_t i = 0; i < len; ++i) out[i] = floatToHalf(std::tanh(halfToFloat(in[i])));
      break;
    case ActivationKind::PRelu:
      break;
    default:
      if (in != out) std::memmove(out, in, size_t(len) * sizeof(uint16_t));
      break;
  }
}

int64_t Activation::elements() const {
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  // Never write past a separate output that holds fewer elements than the input.
  return out != in ? std::min(in->elementCount(), out->elementCount()) : in->elementCount();
}

bool Activation::forward(core::RunEnv& env) {
  if (consumeSkip()) return true;
  Tensor* in = inputs[0];
  Tensor* out = outputs[0];
  const int64_t len = elements();

  if (kind == ActivationKind::PRelu) {
    if (slope == nullptr) return true;
    const int64_t slopeCount = slopeValues(*slope);
    if (slopeCount <= 0) return true;
    const int c = in->c;
    int64_t rows = int64_t(in->n) * in->h * in->w;
    if (c <= 0 || rows <= 0) return true;
    if (rows * c > len) rows = len / c;
    if (env.fp16) {
      const uint16_t* src = static_cast<const uint16_t*>(in->ensureSlot(kFloat16));
      uint16_t* dst = static_cast<uint16_t*>(out->ensureSlot(kFloat16));
      const uint16_t* s = static_cast<const uint16_t*>(slope->ensureSlot(kFloat16));
      preluRows(src, dst, s, slopeCount, rows, c, [](uint16_t x, uint16_t k) {
        const float v = halfToFloat(x);
        return v < 0.0f ? floatToHalf(v * halfToFloat(k)) : x;
      });
    } else {
      const float* src = static_cast<const float*>(in->ensureSlot(kFloat32));
      float* dst = static_cast<float*>(out->ensureSlot(kFloat32));
      const float* s = static_cast<const float*>(slope->ensureSlot(kFloat32));
      preluRows(src, dst, s, slopeCount, rows, c, [](float x, float k) { return x < 0.0f ? x * k : x; });
    }
    return true;
  }

  runElementwise(env, [this](const float* src, float* dst, int64_t n) { forwardF32(src, dst, n); },
                 [this](const uint16_t* src, uint16_t* dst, int64_t n) { forwardF16(src, dst, n); });
  return true;
}

}  // namespace simd
}  // namespace face_roi
