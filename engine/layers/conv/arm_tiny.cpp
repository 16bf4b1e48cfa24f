// armTinyConv: kernel width 3, stride 1, few channels: 3 -> 1 (fp32 and fp16) and 4 -> 3 (fp16).
// With so few output channels the vector lanes run over output pixels: a tile is 8 consecutive
// output columns (two 4-lane or one 8-lane accumulator per output channel). Structure loads split
// the interleaved input into one vector per channel; for every kernel row inside the input, the
// weights of that row (3 columns x I channels per output, plain layout) multiply the input vectors
// shifted by 0, 1 and 2 columns by element. Any kernel height; columns whose 8-column window would
// leave the input are computed one at a time over their clipped window. Absorbs nothing.
// Scheduling before register allocation hoists the loads of a whole tile step above its
// multiply-adds and makes the allocator spill accumulators; the tiles are laid out by hand instead.
#pragma GCC optimize("no-schedule-insns")

#include "engine/layers/conv/arm_kernels.h"

#include <vector>

namespace face_roi {
namespace conv_kernels {

namespace {

using namespace armk;

// Output (oy, ox), channel o, over the clipped window; accumulates in single precision.
template <typename T>
float tinyColumn(const ConvGeometry& g, const T* in, const float* wf, float bias, int oy, int ox, int o, int ky0,
                 int ky1) {
  int kx0, kx1;
  validTaps(ox, 1, g.padL, 1, 3, g.W, &kx0, &kx1);
  float acc = bias;
  for (int ky = ky0; ky < ky1; ++ky) {
    const T* row = in + int64_t(oy - g.padT + ky) * g.W * g.I;
    for (int kx = kx0; kx < kx1; ++kx) {
      const T* px = row + int64_t(ox - g.padL + kx) * g.I;
      const float* w = wf + ((o * g.kH + ky) * 3 + kx) * g.I;
      for (int i = 0; i < g.I; ++i) acc += w[i] * toFloat(px[i]);
    }
  }
  return acc;
}

// Eight interior columns from ox, fp32, 3 -> 1. wpad: per kernel row 9 weights padded to 12.
PR_INLINE inline void tileF32(const ConvGeometry& g, const float* in, const float* wpad, float bias, int oy, int ox, int ky0,
                    int ky1, float* dst) {
  float32x4_t acc0 = vdupq_n_f32(bias), acc1 = acc0;
  for (int ky = ky0; ky < ky1; ++ky) {
    const float* row = in + (int64_t(oy - g.padT + ky) * g.W + ox - g.padL) * 3;
    const float32x4_t w[3] = {vld1q_f32(wpad + ky * 12), vld1q_f32(wpad + ky * 12 + 4), vld1q_f32(wpad + ky * 12 + 8)};
    unroll<3>([&](auto tap) PR_INLINE {
      constexpr int kx = decltype(tap)::value;
      const float32x4x3_t a = vld3q_f32(row + kx * 3);
      const float32x4x3_t b = vld3q_f32(row + (kx + 4) * 3);
      unroll<3>([&](auto channel) PR_INLINE {
        constexpr int c = decltype(channel)::value;
        constexpr int at = kx * 3 + c;
        acc0 = vfmaq_laneq_f32(acc0, a.val[c], w[at / 4], at % 4);
        acc1 = vfmaq_laneq_f32(acc1, b.val[c], w[at / 4], at % 4);
      });
    });
  }
  vst1q_f32(dst, acc0);
  vst1q_f32(dst + 4, acc1);
}

// Eight interior columns from ox, fp16, I -> O (3 -> 1 or 4 -> 3). wpad: per kernel row the
// O x 3 x I weights padded to whole vectors.
template <int I, int O>
PR_INLINE inline void tileF16(const ConvGeometry& g, const pr::f16* in, const pr::f16* wpad, const pr::f16* bias, int oy,
                    int ox, int ky0, int ky1, pr::f16* dst) {
  constexpr int NW = (O * 3 * I + 7) / 8;
  float16x8_t acc[O];
  for (int o = 0; o < O; ++o) acc[o] = vdupq_n_f16(bias[o]);
  for (int ky = ky0; ky < ky1; ++ky) {
    const uint16_t* row =
        reinterpret_cast<const uint16_t*>(in) + (int64_t(oy - g.padT + ky) * g.W + ox - g.padL) * I;
    float16x8_t w[NW];
    PR_UNROLL
    for (int k = 0; k < NW; ++k) w[k] = vld1q_f16(wpad + (ky * NW + k) * 8);
    unroll<3>([&](auto tap) PR_INLINE {
      constexpr int kx = decltype(tap)::value;
      float16x8_t x[I];
      if constexpr (I == 3) {
        const uint16x8x3_t v = vld3q_u16(row + kx * 3);
        for (int c = 0; c < 3; ++c) x[c] = vreinterpretq_f16_u16(v.val[c]);
      } else {
        const uint16x8x4_t v = vld4q_u16(row + kx * 4);
        for (int c = 0; c < 4; ++c) x[c] = vreinterpretq_f16_u16(v.val[c]);
      }
      unroll<O>([&](auto output) PR_INLINE {
        constexpr int o = decltype(output)::value;
        unroll<I>([&](auto channel) PR_INLINE {
          constexpr int c = decltype(channel)::value;
          constexpr int at = (o * 3 + kx) * I + c;
          acc[o] = halfFmaLane<at % 8, 8>(acc[o], x[c], w[at / 8]);
        });
      });
    });
  }
  if constexpr (O == 1) {
    vst1q_f16(dst, acc[0]);
  } else {
    uint16x8x3_t v;
    for (int o = 0; o < 3; ++o) v.val[o] = vreinterpretq_u16_f16(acc[o]);
    vst3q_u16(reinterpret_cast<uint16_t*>(dst), v);
  }
}

template <typename T, int I, int O>
bool tiny(core::Conv& layer) {
  const T* w = weightData<T>(layer, kFormatNHWC, false);
  const Operands<T> ops = operandsOf<T>(layer);
  const ConvGeometry g = geometryOf(layer);
  Scratch<T> bias(8);
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr) return false;
  loadBias(layer, bias.get(), g.O);
  // Weights as floats for the border columns, and per kernel row padded to whole vectors.
  const int perRow = O * 3 * I;
  const int rowPad = std::is_same<T, float>::value ? 12 : (perRow + 7) / 8 * 8;
  const size_t weightCount = static_cast<size_t>(O * g.kH * 3 * I);
  Scratch<float> weightsF(weightCount);
  Scratch<T> wpad(size_t(g.kH) * rowPad);
  if (weightsF.get() == nullptr || wpad.get() == nullptr) return false;
  float* const wf = weightsF.get();
  for (size_t i = 0; i < weightCount; ++i) wf[i] = toFloat(w[i]);
  for (int ky = 0; ky < g.kH; ++ky)
    for (int o = 0; o < O; ++o)
      for (int j = 0; j < 3 * I; ++j) wpad.get()[ky * rowPad + o * 3 * I + j] = w[(o * g.kH + ky) * 3 * I + j];
  float biasF[O];
  for (int o = 0; o < O; ++o) biasF[o] = toFloat(bias.get()[o]);

  // Tiles at ox need input columns ox - padLeft ... ox - padLeft + 9 inside the input.
  const int lo = std::min(std::max(g.padL, 0), g.outW);
  const int tileLimit = std::min(g.outW, g.W + g.padL - 2);
  for (int oy = 0; oy < g.outH; ++oy) {
    int ky0, ky1;
    validTaps(oy, 1, g.padT, 1, g.kH, g.H, &ky0, &ky1);
    T* outRow = ops.out + int64_t(oy) * g.outW * O;
    auto column = [&](int ox) {
      for (int o = 0; o < O; ++o)
        outRow[ox * O + o] = fromFloat<T>(tinyColumn<T>(g, ops.in, wf, biasF[o], oy, ox, o, ky0, ky1));
    };
    int ox = 0;
    for (; ox < lo; ++ox) column(ox);
    for (; ox + 8 <= tileLimit; ox += 8) {
      if constexpr (std::is_same<T, float>::value) {
        tileF32(g, ops.in, wpad.get(), biasF[0], oy, ox, ky0, ky1, outRow + ox);
      } else {
        tileF16<I, O>(g, ops.in, wpad.get(), bias.get(), oy, ox, ky0, ky1, outRow + ox * O);
      }
    }
    for (; ox < g.outW; ++ox) column(ox);
  }
  return true;
}

}  // namespace

bool armTinyConv(core::Conv& layer, const ConvChoice& choice, bool fp16) {
  if (choice.variant == ConvVariant::kTiny4To3) return fp16 ? tiny<pr::f16, 4, 3>(layer) : false;
  return fp16 ? tiny<pr::f16, 3, 1>(layer) : tiny<float, 3, 1>(layer);
}

}  // namespace conv_kernels
}  // namespace face_roi
