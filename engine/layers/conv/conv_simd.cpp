// Convolution, generic level: the generic selection tables, their dispatch, and the small kernel
// families (reference loop, single output channel, 2 -> 1 channels).
#include <type_traits>

#include "engine/core/cpu_features.h"
#include "engine/layers/conv/conv.h"
#include "engine/layers/conv/conv_kernels.h"

namespace face_roi {
namespace simd {

namespace {
ConvChoice row(ConvKernel k, int block, uint32_t w, ConvVariant v = ConvVariant::kPlain) { return genericRow(k, block, w, v); }
}  // namespace

// Generic fp16 table (narrow variants: 4-lane instead of 8-lane half vectors).
ConvChoice Conv::selectGenericF16() const {
  using K = ConvKernel;
  using Var = ConvVariant;
  // The rows below are tried from top to bottom and the first match returns, so each row relies on
  // the ones above having failed: everything after row 4 is undilated. For a layer that meets
  // c3x3s1 with O = 24, row 5 fails (24 % 16 is 8) and row 6 picks block 8 with weight format 24.
  // HW and d11 are unpacked but not read; the names bind by position in what facts() returns.
  [[maybe_unused]] const auto [O, I, HW, dil, d11, k33, k11, s11, s22, pads1] = facts();
  const bool c3x3s1 = k33 && s11 && pads1;
  // Only the left padding is looked at here. A 3x3 stride-2 layer whose input has neither 1 nor 3
  // channels passes all stem rows and ends further down, for example in row 22 for I = 16, O = 32.
  const bool stem = k33 && s22 && padLeft == 1;

  //  #   condition                                          kernel                   block  weights
  /* 1 */ if (dil && O % 16 == 0) return row(K::kSimdDilatedConv, 16, 9);
  /* 2 */ if (dil && O % 8 == 0) return row(K::kSimdDilatedConv, 8, 11);
  /* 3 */ if (dil && O % 4 == 0) return row(K::kSimdDilatedConv, 4, 12);
  /* 4 */ if (dil) return row(K::kSimdReferenceConv, 0, 0);
  /* 5 */ if (c3x3s1 && O % 16 == 0) return row(K::kSimdConv3x3s1, 16, 22);
  /* 6 */ if (c3x3s1 && O >= 8) return row(K::kSimdConv3x3s1, 8, 24);
  /* 7 */ if (c3x3s1 && O >= 5 && O <= 7) return row(K::kSimdConv3x3s1, 8, 24, Var::kNarrow);
  /* 8 */ if (c3x3s1 && O >= 2 && O <= 4) return row(K::kSimdConv3x3s1, 4, 25);
  /* 9 */ if (stem && I == 1 && O % 8 == 0) return row(K::kSimdStemConv, 8, 11);
  /* 10 */ if (stem && I == 1) return row(K::kSimdStemConv, 4, 12);
  /* 11 */ if (stem && I == 3 && O % 8 == 0) return row(K::kSimdStemConv, 8, 11);
  /* 12 */ if (stem && I == 3 && O % 12 == 0) return row(K::kSimdStemConv, 12, 10);
  /* 13 */ if (stem && I == 3 && O >= 6) return row(K::kSimdStemConv, 8, 11, Var::kNarrow);
  /* 14 */ if (stem && I == 3) return row(K::kSimdStemConv, 4, 12);
  /* 15 */ if (O == 1 && I == 1 && kernelW == 3 && kernelH == 1 && strideW == 1)
    return row(K::kSimdSingleOutputConv, 0, 0, Var::kRow);
  /* 16 */ if (O == 1 && I == 1 && kernelW == 1 && kernelH == 3 && strideH == 1)
    return row(K::kSimdSingleOutputConv, 0, 0, Var::kColumn);
  /* 17 */ if (O == 1 && I >= 8) return row(K::kSimdSingleOutputConv, 0, 0, Var::kWideInput);
  /* 18 */ if (O == 1) return row(K::kSimdSingleOutputConv, 0, 0, Var::kGeneral);
  /* 19 */ if (k11 && s11 && O >= 16) return row(K::kSimdPointwise, 16, 9);
  /* 20 */ if (k11 && s11 && O >= 8) return row(K::kSimdPointwise, 8, 11);
  /* 21 */ if (k11 && s11 && O >= 4) return row(K::kSimdPointwise, 4, 12);
  /* 22 */ if (O % 16 == 0) return row(K::kSimdDirectConv, 16, 9);
  /* 23 */ if (O >= 8) return row(K::kSimdDirectConv, 8, 11);
  /* 24 */ return row(K::kSimdDirectConv, 4, 12);
}

// Generic fp32 table, preceded by the 2 -> 1 channel test. That kernel has no dilated form, so a
// dilated 2 -> 1 convolution goes through the table (its dilated rows).
ConvChoice Conv::selectGenericF32() const {
  using K = ConvKernel;
  using Var = ConvVariant;
  // First match wins here as well, and no fp32 row uses a block above 12. An undilated 1x1
  // stride-1 layer with O = 24 takes row 13 (block 12), with O = 32 row 14 (block 8). An undilated
  // 5x5 layer with O = 9 reaches row 17: blocks of 4 starting at channels 0, 4 and 5, the last
  // overlapping.
  [[maybe_unused]] const auto [O, I, HW, dil, d11, k33, k11, s11, s22, pads1] = facts();
  const bool c3x3s1 = k33 && s11 && pads1;
  const bool stem = k33 && s22 && padLeft == 1;

  //  #   condition                                          kernel                   block  weights
  /* - */ if (O == 1 && I == 2 && !dil) return row(K::kSimdTwoToOne, 0, 0);
  /* 1 */ if (dil && O % 8 == 0) return row(K::kSimdDilatedConv, 8, 11);
  /* 2 */ if (dil && O % 4 == 0) return row(K::kSimdDilatedConv, 4, 12);
  /* 3 */ if (dil) return row(K::kSimdReferenceConv, 0, 0);
  /* 4 */ if (c3x3s1 && O >= 5) return row(K::kSimdConv3x3s1, 8, 24);
  /* 5 */ if (c3x3s1 && O >= 2 && O <= 4) return row(K::kSimdConv3x3s1, 4, 25);
  /* 6 */ if (stem && I == 1) return row(K::kSimdStemConv, 4, 12);
  /* 7 */ if (stem && I == 3 && O % 12 == 0) return row(K::kSimdStemConv, 12, 10);
  /* 8 */ if (stem && I == 3 && O < 6) return row(K::kSimdStemConv, 4, 12);
  /* 9 */ if (stem && I == 3) return row(K::kSimdStemConv, 8, 11);
  /* 10 */ if (O == 1 && I == 1 && kernelW == 3 && kernelH == 1 && strideW == 1)
    return row(K::kSimdSingleOutputConv, 0, 0, Var::kRow);
  /* 11 */ if (O == 1 && I == 1 && kernelW == 1 && kernelH == 3 && strideH == 1)
    return row(K::kSimdSingleOutputConv, 0, 0, Var::kColumn);
  /* 12 */ if (O == 1) return row(K::kSimdSingleOutputConv, 0, 0, Var::kGeneral);
  /* 13 */ if (k11 && s11 && O % 12 == 0) return row(K::kSimdPointwise, 12, 10);
  /* 14 */ if (k11 && s11 && O >= 8) return row(K::kSimdPointwise, 8, 11);
  /* 15 */ if (k11 && s11 && O >= 4) return row(K::kSimdPointwise, 4, 12);
  /* 16 */ if (O % 8 == 0) return row(K::kSimdDirectConv, 8, 11);
  /* 17 */ return row(K::kSimdDirectConv, 4, 12);
}

bool Conv::forward(core::RunEnv& env) {
  // Strides are checked before anything is selected because the kernels divide by them, as
  // interiorColumns does by sW.
  if (weight == nullptr || !stridesValid()) return false;
  return runGeneric(selectGeneric(env.fp16), env.fp16);
}

// fp16 must be the value the choice was selected with, since block and weight format go with the
// precision. An fp32 pointwise choice of block 12 run as fp16 would enter the block-4 code with
// weights laid out in blocks of 12.
bool Conv::runGeneric(const ConvChoice& choice, bool fp16) {
  using namespace conv_kernels;
  (void)cpuCapabilities();  // one-time capability detection on the first generic forward
  // No options are passed, so the kernels that take KernelOptions get the defaults, which ask for
  // Relu, BoundedRelu and LeakyRelu to be absorbed. The default case also catches kernel values
  // with no case of their own.
  switch (choice.kernel) {
    case ConvKernel::kSimdDilatedConv: return simdDilatedConv(*this, choice, fp16);
    case ConvKernel::kSimdDirectConv: return simdDirectConv(*this, choice, fp16);
    case ConvKernel::kSimdConv3x3s1: return simdConv3x3s1(*this, choice, fp16);
    case ConvKernel::kSimdStemConv: return simdStemConv(*this, choice, fp16);
    case ConvKernel::kSimdPointwise: return simdPointwise(*this, choice, fp16);
    case ConvKernel::kSimdSingleOutputConv: return simdSingleOutputConv(*this, choice, fp16);
    case ConvKernel::kSimdTwoToOne: return simdTwoToOne(*this, choice, fp16);
    default: return simdReferenceConv(*this, choice, fp16);
  }
}

}  // namespace simd

namespace conv_kernels {

namespace {

// ---- simdSingleOutputConv ------------------------------------------------------------------------

// Row variant: kernel 3 wide, 1 high, one input channel, stride 1 along W; lanes run over columns.
template <class VT>
void singleOutputRow(const ConvGeometry& g, const typename VT::T* in, const typename VT::T* w, float bias,
                     typename VT::T* out, const Epilogue& e) {
  using T = typename VT::T;
  using V = typename VT::V;
  const VecEpilogue<VT> epi(e);
  const V vb = VT::dup(fromFloat<T>(bias));
  const V w0 = VT::dup(w[0]), w1 = VT::dup(w[1]), w2 = VT::dup(w[2]);
  const T fill = fromFloat<T>(e.apply(bias));
  int left, right;
  // With W = 8, padL = 1 and outW = 8 the interior is columns 1 to 6. Four lanes then take columns
  // 1 to 4, and the scalar path does 0, 5, 6 and 7.
  interiorColumns(g, &left, &right);
  for (int oy = 0; oy < g.outH; ++oy) {
    T* dst = out + int64_t(oy) * g.outW;
    const int y = oy * g.sH - g.padT;
    if (y < 0 || y >= g.H) {
      for (int ox = 0; ox < g.outW; ++ox) dst[ox] = fill;
      continue;
    }
    const T* src = in + int64_t(y) * g.W;
    auto scalarColumn = [&](int ox) {
      int kx0, kx1;
      // The stride of 1, dilation of 1 and width of 3 are written in, so this function must only
      // be chosen for such layers.
      validTaps(ox, 1, g.padL, 1, 3, g.W, &kx0, &kx1);
      float acc = bias;
      for (int kx = kx0; kx < kx1; ++kx) acc = acc + toFloat(w[kx]) * toFloat(src[ox - g.padL + kx]);
      dst[ox] = fromFloat<T>(e.apply(acc));
    };
    int ox = 0;
    for (; ox < left; ++ox) scalarColumn(ox);
    // The bound on right keeps the load at s + 2 inside the input row, because the last lane's
    // window also lies wholly inside.
    for (; ox + VT::L <= right; ox += VT::L) {
      const T* s = src + ox - g.padL;
      V acc = VT::madd(vb, VT::load(s), w0);
      acc = VT::madd(acc, VT::load(s + 1), w1);
      acc = VT::madd(acc, VT::load(s + 2), w2);
      VT::store(dst + ox, epi.apply(acc));
    }
    // Finishes both the interior columns too few for a vector and the right border.
    for (; ox < g.outW; ++ox) scalarColumn(ox);
  }
}

// Column variant: kernel 1 wide, 3 high, one input channel, stride 1 along H.
template <class VT>
void singleOutputColumn(const ConvGeometry& g, const typename VT::T* in, const typename VT::T* w, float bias,
                        typename VT::T* out, const Epilogue& e) {
  using T = typename VT::T;
  using V = typename VT::V;
  const VecEpilogue<VT> epi(e);
  const V vb = VT::dup(fromFloat<T>(bias));
  const T fill = fromFloat<T>(e.apply(bias));
  int left, right;
  interiorColumns(g, &left, &right);
  for (int oy = 0; oy < g.outH; ++oy) {
    T* dst = out + int64_t(oy) * g.outW;
    int ky0, ky1;
    validTaps(oy, 1, g.padT, 1, 3, g.H, &ky0, &ky1);
    // Only entries ky0 to ky1 - 1 are filled, so each read must stay in that range. If no kernel
    // row is inside the input the range is empty and the result is the bias through the epilogue.
    const T* rows[3];
    for (int ky = ky0; ky < ky1; ++ky) rows[ky] = in + int64_t(oy - g.padT + ky) * g.W;
    auto scalarColumn = [&](int ox) {
      const int x = ox * g.sW - g.padL;
      if (x < 0 || x >= g.W) {
        dst[ox] = fill;
        return;
      }
      float acc = bias;
      for (int ky = ky0; ky < ky1; ++ky) acc = acc + toFloat(w[ky]) * toFloat(rows[ky][x]);
      dst[ox] = fromFloat<T>(e.apply(acc));
    };
    int ox = 0;
    // Lanes load neighbouring input columns, which match neighbouring outputs only at a column
    // stride of 1. With any other stride ox stays 0 and the scalar loop below does the whole row.
    if (g.sW == 1) {
      for (; ox < left; ++ox) scalarColumn(ox);
      for (; ox + VT::L <= right; ox += VT::L) {
        V acc = vb;
        for (int ky = ky0; ky < ky1; ++ky) acc = VT::madd(acc, VT::load(rows[ky] + ox - g.padL), VT::dup(w[ky]));
        VT::store(dst + ox, epi.apply(acc));
      }
    }
    for (; ox < g.outW; ++ox) scalarColumn(ox);
  }
}

// Sum of the channel products of one tap in single precision, 4 channels per vector step.
inline float dotF32(const float* w, const float* x, int n) {
  // n = 10 takes two vector steps for 8 channels and two scalar ones; the four lane sums are
  // joined once, before the tail.
  float32x4_t acc = vdupq_n_f32(0.0f);
  int i = 0;
  for (; i + 4 <= n; i += 4) acc = vaddq_f32(acc, vmulq_f32(vld1q_f32(w + i), vld1q_f32(x + i)));
  float s = vaddvq_f32(acc);
  for (; i < n; ++i) s = s + w[i] * x[i];
  return s;
}
inline float dotF32(const pr::f16* w, const pr::f16* x, int n) {
  // Both factors are widened before the product, so products and sums are formed in single
  // precision.
  float32x4_t acc = vdupq_n_f32(0.0f);
  int i = 0;
  for (; i + 4 <= n; i += 4)
    acc = vaddq_f32(acc, vmulq_f32(vcvt_f32_f16(vld1_f16(w + i)), vcvt_f32_f16(vld1_f16(x + i))));
  float s = vaddvq_f32(acc);
  for (; i < n; ++i) s = s + toFloat(w[i]) * toFloat(x[i]);
  return s;
}

// Wide-input variant (fp16): the channel dot product of each tap in 8-lane half vectors.
inline float dotWide(const pr::f16* w, const pr::f16* x, int n, float16x8_t* acc) {
  // The result comes in two parts: whole groups of 8 channels go into *acc in half precision, the
  // remainder is returned as float. For n = 20, 16 channels land in *acc and 4 in the return
  // value; a caller that drops either part loses channels.
  int i = 0;
  for (; i + 8 <= n; i += 8) *acc = vfmaq_f16(*acc, vld1q_f16(w + i), vld1q_f16(x + i));
  float s = 0.0f;
  for (; i < n; ++i) s = s + toFloat(w[i]) * toFloat(x[i]);
  return s;
}

// General and wide-input variants: one dot product per output pixel over the clipped window.
template <typename T>
void singleOutputDot(const ConvGeometry& g, const T* in, const T* w, float bias, T* out, bool wide) {
  forEachWindow(g, [&](int oy, int ox, const Window& win) {
    float acc = bias;
    // Starts at zero for each output pixel and gathers the whole window, so it is reduced once
    // after the last tap rather than per tap.
    float16x8_t wideAcc = vdupq_n_f16(pr::f16FromFloat(0.0f));
    forEachTap(g, oy, ox, win, [&](int ky, int kx, int64_t pixel) {
      const T* src = in + pixel * g.I;
      const T* wt = w + (ky * g.kW + kx) * g.I;
      // dotWide takes half-precision pointers only, so the call must not be compiled for float.
      if constexpr (std::is_same<T, pr::f16>::value) {
        acc = acc + (wide ? dotWide(wt, src, g.I, &wideAcc) : dotF32(wt, src, g.I));
      } else {
        acc = acc + dotF32(wt, src, g.I);
      }
    });
    if (wide) {
      // Widened before the lanes are added, so the final reduction is not rounded to half
      // precision.
      const float32x4_t lo = vcvt_f32_f16(vget_low_f16(wideAcc));
      const float32x4_t hi = vcvt_f32_f16(vget_high_f16(wideAcc));
      acc = acc + vaddvq_f32(vaddq_f32(lo, hi));
    }
    out[int64_t(oy) * g.outW + ox] = fromFloat<T>(acc);
  });
}

template <class VT>
bool singleOutput(core::Conv& layer, const ConvChoice& choice) {
  using T = typename VT::T;
  // singleOutputDot applies no epilogue. Absorbing an activation for its variants would mark it as
  // done while nothing computes it, so only the row and column variants absorb.
  const bool absorbs = choice.variant == ConvVariant::kRow || choice.variant == ConvVariant::kColumn;
  const Epilogue e =
      absorbFollower(layer, absorbs ? Absorbs::kReluBoundedLeaky : Absorbs::kNothing, AbsorbMark::kDisabled);
  const T* w = weightData<T>(layer, kFormatNHWC, false);
  const Operands<T> ops = operandsOf<T>(layer);
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr) return false;
  const ConvGeometry g = geometryOf(layer);
  T biasValue[1] = {fromFloat<T>(0.0f)};
  loadBias(layer, biasValue, 1);
  const float bias = toFloat(biasValue[0]);
  switch (choice.variant) {
    case ConvVariant::kRow: singleOutputRow<VT>(g, ops.in, w, bias, ops.out, e); break;
    case ConvVariant::kColumn: singleOutputColumn<VT>(g, ops.in, w, bias, ops.out, e); break;
    case ConvVariant::kWideInput: singleOutputDot<T>(g, ops.in, w, bias, ops.out, true); break;
    default: singleOutputDot<T>(g, ops.in, w, bias, ops.out, false); break;
  }
  return true;
}

}  // namespace

// The reference loop, single-precision accumulation; absorbs nothing.
bool simdReferenceConv(core::Conv& layer, const ConvChoice&, bool fp16) {
  return plainReference(layer, kFormatNHWC, 1, fp16);
}

bool simdSingleOutputConv(core::Conv& layer, const ConvChoice& choice, bool fp16) {
  if (fp16) {
    // The wide-input variant is fp16 only; the fp32 table sends every such case to the general one.
    return singleOutput<VecF16x8>(layer, choice);
  }
  ConvChoice c = choice;
  if (c.variant == ConvVariant::kWideInput) c.variant = ConvVariant::kGeneral;
  return singleOutput<VecF32>(layer, c);
}

// 2 -> 1 channels, fp32: 4 output columns at a time; each kernel row is one run of kernelW x 2
// values multiplied with the matching weights in 2-lane steps. Undilated; absorbs nothing.
bool simdTwoToOne(core::Conv& layer, const ConvChoice&, bool) {
  // The fp16 argument is ignored and all data is read as float, so only an fp32 table may choose
  // this kernel; the generic fp16 table has no row for it.
  const float* w = weightData<float>(layer, kFormatNHWC, false);
  const Operands<float> ops = operandsOf<float>(layer);
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr) return false;
  const ConvGeometry g = geometryOf(layer);
  float bias = 0.0f;
  loadBias(layer, &bias, 1);
  int left, right;
  interiorColumns(g, &left, &right);
  for (int oy = 0; oy < g.outH; ++oy) {
    int ky0, ky1;
    validTaps(oy, g.sH, g.padT, 1, g.kH, g.H, &ky0, &ky1);
    float* dst = ops.out + int64_t(oy) * g.outW;
    auto column = [&](int ox) {
      int kx0, kx1;
      validTaps(ox, g.sW, g.padL, 1, g.kW, g.W, &kx0, &kx1);
      float32x2_t acc = vdup_n_f32(0.0f);
      for (int ky = ky0; ky < ky1; ++ky) {
        const int y = oy * g.sH - g.padT + ky;
        // src is the input position of kernel column 0, which for a left border column lies before
        // the row. With ox = 0 and padL = 1 it is one pixel early, and kx0 = 1 brings the first
        // load back to column 0.
        const float* src = ops.in + (int64_t(y) * g.W + ox * g.sW - g.padL) * 2;
        const float* wr = w + ky * g.kW * 2;
        for (int kx = kx0; kx < kx1; ++kx) acc = vadd_f32(acc, vmul_f32(vld1_f32(src + 2 * kx), vld1_f32(wr + 2 * kx)));
      }
      dst[ox] = bias + vaddv_f32(acc);
    };
    int ox = 0;
    for (; ox < left; ++ox) column(ox);
    // Interior columns need no horizontal clipping, so all kW taps run for four outputs, each with
    // its own accumulator. Kernel rows are still clipped by ky0 and ky1.
    for (; ox + 4 <= right; ox += 4) {
      float32x2_t acc[4] = {vdup_n_f32(0.0f), vdup_n_f32(0.0f), vdup_n_f32(0.0f), vdup_n_f32(0.0f)};
      for (int ky = ky0; ky < ky1; ++ky) {
        const int y = oy * g.sH - g.padT + ky;
        const float* run = ops.in + (int64_t(y) * g.W + ox * g.sW - g.padL) * 2;
        const float* wr = w + ky * g.kW * 2;
        for (int j = 0; j < g.kW; ++j) {
          const float32x2_t wv = vld1_f32(wr + 2 * j);
          // Output column c starts c * sW pixels further on, two floats each: with sW = 2, column
          // 3 reads from run + 12.
          for (int c = 0; c < 4; ++c) acc[c] = vadd_f32(acc[c], vmul_f32(vld1_f32(run + c * g.sW * 2 + 2 * j), wv));
        }
      }
      for (int c = 0; c < 4; ++c) dst[ox + c] = bias + vaddv_f32(acc[c]);
    }
    for (; ox < g.outW; ++ox) column(ox);
  }
  return true;
}

}  // namespace conv_kernels
}  // namespace face_roi
