// armDepthwise: purely depthwise, kernel width 3, stride along W of 1 or 2, any kernel height and
// stride along H. Weights channel-last (format 35: one tap's weights contiguous across channels).
//
// A tile is P output columns of one row x one block of channels, held in 16 accumulators:
//   fp32: 8 columns x 8 channels or 4 columns x 16 channels; fp16: 8 columns x 16 channels.
// For each kernel row inside the input the tile loads the three weight vectors of each channel
// vector once and the (P - 1) x stride + 3 input pixels it covers, 3 multiply-adds per column and
// vector. Input columns outside the input (the padding) are read from a zeroed scratch pixel. The
// last column tile and the last channel block are moved back to end at outW and C, recomputing a
// few outputs; an output narrower than a tile goes column by column.
// Scheduling before register allocation hoists the loads of a whole tile step above its
// multiply-adds and makes the allocator spill accumulators; the tiles are laid out by hand instead.
#pragma GCC optimize("no-schedule-insns")

#include "engine/layers/conv/arm_kernels.h"
#include "engine/layers/depthwise/depthwise_kernels.h"

namespace face_roi {
namespace conv_kernels {

namespace {

using namespace armk;

template <class A, int P, int NV, int S>
PR_INLINE inline void depthwiseTile(const ConvGeometry& g, const typename A::T* in, const typename A::T* zero,
                          const typename A::T* w, int oy, int ox, int c0, int ky0, int ky1,
                          const typename A::T* bias, typename A::T* dst, bool relu) {
  using T = typename A::T;
  using V = typename A::V;
  constexpr int NS = (P - 1) * S + 3;
  const int C = g.O;
  V acc[P][NV];
  loadTileBias<A, P, NV>(acc, bias + c0);
  for (int ky = ky0; ky < ky1; ++ky) {
    const T* row = in + int64_t(oy * g.sH - g.padT + ky) * g.W * C + c0;
    const T* src[NS];
    for (int s = 0; s < NS; ++s) {
      const int x = ox * S - g.padL + s;
      src[s] = x < 0 || x >= g.W ? zero : row + int64_t(x) * C;
    }
    const T* wk = w + int64_t(ky) * 3 * C + c0;
    PR_UNROLL
    for (int v = 0; v < NV; ++v) {
      const V w0 = A::load(wk + v * A::L);
      const V w1 = A::load(wk + C + v * A::L);
      const V w2 = A::load(wk + 2 * C + v * A::L);
      PR_UNROLL
      for (int s = 0; s < NS; ++s) {
        const V x = A::load(src[s] + v * A::L);
        // Input column s is tap kx of output column (s - kx) / S.
        PR_UNROLL
        for (int kx = 0; kx < 3; ++kx) {
          const int d = s - kx;
          if (d < 0 || d % S != 0 || d / S >= P) continue;
          acc[d / S][v] = A::fma(acc[d / S][v], kx == 0 ? w0 : kx == 1 ? w1 : w2, x);
        }
      }
    }
  }
  storeTile<A, P, NV>(acc, dst + c0, C, NV * A::L, relu);
}

template <class A, int P, int NV, int S>
bool depthwise(core::DepthwiseConv& layer, const ConvChoice& choice) {
  using T = typename A::T;
  constexpr int B = NV * A::L;
  const bool relu = absorbRelu(layer);
  const T* w = weightData<T>(layer, kFormatHWCN, false);
  const Operands<T> ops = operandsOf<T>(layer);
  const ConvGeometry g = geometryOf(layer);
  const int C = g.O;
  Scratch<T> bias(std::max(C, B));
  Scratch<T> zero(C);
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr || bias.get() == nullptr || zero.get() == nullptr)
    return false;
  loadBias(layer, bias.get(), C);
  const int nb = blockCount(C, B);
  for (int oy = 0; oy < g.outH; ++oy) {
    int ky0, ky1;
    validTaps(oy, g.sH, g.padT, 1, g.kH, g.H, &ky0, &ky1);
    T* outRow = ops.out + int64_t(oy) * g.outW * C;
    for (int b = 0; b < nb; ++b) {
      const int c0 = blockStart(b, C, B);
      if (g.outW < P) {
        for (int ox = 0; ox < g.outW; ++ox)
          depthwiseTile<A, 1, NV, S>(g, ops.in, zero.get(), w, oy, ox, c0, ky0, ky1, bias.get(), outRow + ox * C,
                                     relu);
        continue;
      }
      for (int ox = 0; ox < g.outW; ox += P) {
        const int at = std::min(ox, g.outW - P);
        depthwiseTile<A, P, NV, S>(g, ops.in, zero.get(), w, oy, at, c0, ky0, ky1, bias.get(), outRow + at * C,
                                   relu);
      }
    }
  }
  return true;
}

}  // namespace

bool armDepthwise(core::DepthwiseConv& layer, const ConvChoice& choice, bool fp16) {
  const bool s2 = choice.variant == ConvVariant::kStride2;
  if (fp16) return s2 ? depthwise<F16, 8, 2, 2>(layer, choice) : depthwise<F16, 8, 2, 1>(layer, choice);
  if (choice.columns == 4) return s2 ? depthwise<F32, 4, 4, 2>(layer, choice) : depthwise<F32, 4, 4, 1>(layer, choice);
  return s2 ? depthwise<F32, 8, 2, 2>(layer, choice) : depthwise<F32, 8, 2, 1>(layer, choice);
}

}  // namespace conv_kernels
}  // namespace face_roi
