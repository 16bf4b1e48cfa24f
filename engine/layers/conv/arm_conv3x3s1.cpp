// armConv3x3s1: 3x3, stride 1, dilation 1, padLeft 1. Zero-column borders: the input column left of
// column 0 and every column right of the last are read from a zeroed scratch pixel; kernel rows
// outside the input are skipped.
//
// For each output row, channel block and kernel row inside the input, a tile of P columns reads the
// P + 2 input columns it covers once per chunk of input channels and applies the 3 kernel columns of
// every channel (weights [ky][i][kx][B]) by element:
//   fp32 block 8: 8, then 4, then 1 columns x 8 channels; block 4: the same x 4 channels
//   fp16 block 16 and 8: 8, 4, 1 columns; block 4 (4-lane): 8, then 1 columns
// Scheduling before register allocation hoists the loads of a whole tile step above its
// multiply-adds and makes the allocator spill accumulators; the tiles are laid out by hand instead.
#pragma GCC optimize("no-schedule-insns")

#include "engine/layers/conv/arm_kernels.h"

namespace face_roi {
namespace conv_kernels {

namespace {

using namespace armk;

template <class A, int B, int P>
PR_INLINE inline void tile3x3s1(const ConvGeometry& g, const typename A::T* in, const typename A::T* zero, int oy, int ox,
                      int ky0, int ky1, const typename A::T* wb, const typename A::T* bias, typename A::T* dst,
                      int valid, StoreAct act) {
  using T = typename A::T;
  constexpr int NV = B / A::L;
  typename A::V acc[P][NV];
  loadTileBias<A, P, NV>(acc, bias);
  for (int ky = ky0; ky < ky1; ++ky) {
    const int y = oy - g.padT + ky;
    const T* row = in + int64_t(y) * g.W * g.I;
    const T* src[P + 2];
    for (int s = 0; s < P + 2; ++s) {
      const int x = ox - g.padL + s;
      src[s] = x < 0 || x >= g.W ? zero : row + int64_t(x) * g.I;
    }
    reduceChannels<A, P, NV, 3, 1>(acc, src, wb + int64_t(ky) * g.I * 3 * B, g.I);
  }
  storeTile<A, P, NV>(acc, dst, g.outStride, valid, act);
}

template <class A, int B, bool kFour>
bool conv3x3s1(core::Conv& layer, const ConvChoice& choice) {
  using T = typename A::T;
  const StoreAct act = storeActOf<A>(layer);
  const T* w = weightData<T>(layer, choice.weightFormat, false);
  const Operands<T> ops = operandsOf<T>(layer);
  const ConvGeometry g = geometryFor(layer, choice);
  Scratch<T> bias(std::max(g.O, B));
  Scratch<T> zero(g.I + A::QL);
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr || bias.get() == nullptr || zero.get() == nullptr)
    return false;
  loadBias(layer, bias.get(), g.O);
  const int nb = blockCount(g.O, B);
  const int valid = blockValid(g.O, B);
  const int64_t blockSize = int64_t(9) * g.I * B;
  for (int oy = 0; oy < g.outH; ++oy) {
    int ky0, ky1;
    validTaps(oy, 1, g.padT, 1, 3, g.H, &ky0, &ky1);
    T* outRow = ops.out + int64_t(oy) * g.outW * g.O;
    for (int b = 0; b < nb; ++b) {
      const int oc0 = blockStart(b, g.O, B);
      const T* wb = w + b * blockSize;
      const T* bb = bias.get() + oc0;
      T* dst = outRow + oc0;
      int ox = 0;
      for (; ox + 8 <= g.outW; ox += 8)
        tile3x3s1<A, B, 8>(g, ops.in, zero.get(), oy, ox, ky0, ky1, wb, bb, dst + ox * g.O, valid, act);
      if constexpr (kFour) {
        for (; ox + 4 <= g.outW; ox += 4)
          tile3x3s1<A, B, 4>(g, ops.in, zero.get(), oy, ox, ky0, ky1, wb, bb, dst + ox * g.O, valid, act);
      }
      for (; ox < g.outW; ++ox)
        tile3x3s1<A, B, 1>(g, ops.in, zero.get(), oy, ox, ky0, ky1, wb, bb, dst + ox * g.O, valid, act);
    }
  }
  finishFusedActivation<A>(layer, std::is_same<T, pr::f16>::value);
  return true;
}

}  // namespace

bool armConv3x3s1(core::Conv& layer, const ConvChoice& choice, bool fp16) {
  if (fp16) {
    if (choice.block == 16) return conv3x3s1<F16, 16, true>(layer, choice);
    if (choice.block == 8) return conv3x3s1<F16, 8, true>(layer, choice);
    return conv3x3s1<F16x4, 4, false>(layer, choice);
  }
  // F32Wide: 256-bit vectors of 8 channels where the build has them.
  if (choice.block == 8) return conv3x3s1<F32Wide, 8, true>(layer, choice);
  return conv3x3s1<F32, 4, true>(layer, choice);
}

}  // namespace conv_kernels
}  // namespace face_roi
