// armConv3x3 (3x3, any stride, padding and dilation) and armDirectConv (any kernel, fp32 block 16):
// clipped-tap borders. Per output row the kernel rows inside the input are found once; the left
// border columns (ceil(padLeft / strideW)) and the columns after the interior tiles run a
// one-column tile over the kernel columns inside the input; the interior runs the wide tile.
//
//   armConv3x3     fp32 block 16: 4 x 16, block 8: 8 x 8, block 4: 8 x 4 (weights 9 / 11 / 12)
//                  fp16 block 16: 8 x 16, block 8: 8 x 8, block 4: 8 x 4 on 4-lane vectors
//   armDirectConv  fp32 block 16: 5 x 16, then 2 x 16 (weights 9)
//
// Weights [ky][kx][i][B]; input channels go 4 (fp16: 8, then 4) at a time by element, the rest one
// at a time. With O = 12 a 16-channel block computes and stores its first three vectors only (the
// fourth holds zero weights).
// Scheduling before register allocation hoists the loads of a whole tile step above its
// multiply-adds and makes the allocator spill accumulators; the tiles are laid out by hand instead.
#pragma GCC optimize("no-schedule-insns")

#include "engine/layers/conv/arm_kernels.h"

namespace face_roi {
namespace conv_kernels {

namespace {

using namespace armk;

// P output columns from ox x one channel block of B weight lanes, of which the first NV vectors
// are computed; kernel columns [kx0, kx1). With G > 1, G consecutive blocks at once (NV / G vectors
// each, their weights blockStride apart).
template <class A, int B, int P, int NV, int G = 1>
PR_INLINE inline void directTile(const ConvGeometry& g, const typename A::T* in, int oy, int ox, int ky0, int ky1, int kx0,
                       int kx1, const typename A::T* wb, const typename A::T* bias, typename A::T* dst, int valid,
                       StoreAct act, int64_t blockStride = 0) {
  using T = typename A::T;
  const int icStride = g.weightChannels();
  typename A::V acc[P][NV];
  loadTileBias<A, P, NV>(acc, bias);
  // Undilated, every kernel column inside the input and weight rows of exactly I channels: a kernel
  // row's columns and their channels are one contiguous run of input and of weights, in the order the
  // taps are summed, so the row is one reduction over kW * I values (same order, same results).
  const bool rowRun = g.dW == 1 && kx0 == 0 && kx1 == g.kW && icStride == g.I;
  for (int ky = ky0; ky < ky1; ++ky) {
    const T* row = in + int64_t(oy * g.sH - g.padT + ky * g.dH) * g.W * g.I;
    if (rowRun) {
      const T* src[P];
      const int x0 = ox * g.sW - g.padL;
      for (int p = 0; p < P; ++p) src[p] = row + int64_t(x0 + p * g.sW) * g.I;
      reduceChannels<A, P, NV, 1, 1, B, NV / G>(acc, src, wb + ky * g.kW * icStride * B, g.kW * g.I, blockStride);
      continue;
    }
    for (int kx = kx0; kx < kx1; ++kx) {
      const T* src[P];
      const int x0 = ox * g.sW - g.padL + kx * g.dW;
      for (int p = 0; p < P; ++p) src[p] = row + int64_t(x0 + p * g.sW) * g.I;
      reduceChannels<A, P, NV, 1, 1, B, NV / G>(acc, src, wb + (ky * g.kW + kx) * icStride * B, g.I, blockStride);
    }
  }
  storeTile<A, P, NV>(acc, dst, g.outStride, valid, act);
}

// One output column over its clipped window.
template <class A, int B, int NV, int G>
PR_INLINE inline void borderColumn(const ConvGeometry& g, const typename A::T* in, int oy, int ox, int ky0, int ky1,
                         const typename A::T* wb, const typename A::T* bias, typename A::T* dst, int valid,
                         StoreAct act, int64_t blockStride) {
  int kx0, kx1;
  validTaps(ox, g.sW, g.padL, g.dW, g.kW, g.W, &kx0, &kx1);
  directTile<A, B, 1, NV, G>(g, in, oy, ox, ky0, ky1, kx0, kx1, wb, bias, dst, valid, act, blockStride);
}

// Tiles of P1 columns over the interior, then of P2 (P2 = 0: none), then single columns. NV: the
// vectors of a B-channel block that are computed (fewer when the layer has fewer channels, so no
// multiply-add goes to the zero weights of channels that are never stored). G > 1: the blocks go G
// at a time, NV = G * B / L vectors per tile (O a multiple of G * B; fewer passes over the input and
// more accumulators in the narrow tiles).
template <class A, int B, int P1, int P2, int NV = B / A::L, int G = 1>
bool direct(core::Conv& layer, const ConvChoice& choice) {
  using T = typename A::T;
  const StoreAct act = storeActOf<A>(layer);
  const T* w = weightData<T>(layer, choice.weightFormat, choice.padC4);
  const Operands<T> ops = operandsOf<T>(layer);
  const ConvGeometry g = geometryFor(layer, choice);
  Scratch<T> bias(std::max(g.O, B) + B);
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr || bias.get() == nullptr) return false;
  loadBias(layer, bias.get(), g.O);
  static_assert(G == 1 || NV == G * B / A::L, "grouped blocks are computed whole");
  const int nb = blockCount(g.O, B);
  const int valid = G > 1 ? G * B : blockValid(g.O, B);
  if (valid > NV * A::L || (G > 1 && g.O % (G * B) != 0)) return false;
  const int64_t blockSize = int64_t(g.kH) * g.kW * g.weightChannels() * B;
  int left, right;
  interiorColumns(g, &left, &right);
  for (int oy = 0; oy < g.outH; ++oy) {
    int ky0, ky1;
    validTaps(oy, g.sH, g.padT, g.dH, g.kH, g.H, &ky0, &ky1);
    T* outRow = ops.out + int64_t(oy) * g.outW * g.O;
    for (int b = 0; b < nb; b += G) {
      const int oc0 = blockStart(b, g.O, B);
      const T* wb = w + b * blockSize;
      const T* bb = bias.get() + oc0;
      T* dst = outRow + oc0;
      int ox = 0;
      for (; ox < left; ++ox)
        borderColumn<A, B, NV, G>(g, ops.in, oy, ox, ky0, ky1, wb, bb, dst + ox * g.O, valid, act, blockSize);
      for (; ox + P1 <= right; ox += P1)
        directTile<A, B, P1, NV, G>(g, ops.in, oy, ox, ky0, ky1, 0, g.kW, wb, bb, dst + ox * g.O, valid, act, blockSize);
      if constexpr (P2 > 0) {
        for (; ox + P2 <= right; ox += P2)
          directTile<A, B, P2, NV, G>(g, ops.in, oy, ox, ky0, ky1, 0, g.kW, wb, bb, dst + ox * g.O, valid, act,
                                      blockSize);
      }
      for (; ox < g.outW; ++ox)
        borderColumn<A, B, NV, G>(g, ops.in, oy, ox, ky0, ky1, wb, bb, dst + ox * g.O, valid, act, blockSize);
    }
  }
  finishFusedActivation<A>(layer, std::is_same<T, pr::f16>::value);
  return true;
}

}  // namespace

bool armConv3x3(core::Conv& layer, const ConvChoice& choice, bool fp16) {
  if (fp16) {
    if (choice.block == 16) return direct<F16, 16, 8, 0>(layer, choice);
    if (choice.block == 8) return direct<F16, 8, 8, 0>(layer, choice);
    return direct<F16x4, 4, 8, 0>(layer, choice);
  }
  // Emulated on 16 vector registers (the x86 build): tiles of half the columns, which stay in
  // registers; every output sums its taps in the same order whatever the tile.
  // O = 12 in a 16-channel block: three vectors computed, the zero-weight fourth left out.
  [[maybe_unused]] const bool o12 = layer.outChannels() == 12;
#if PR_NATIVE_NEON
  if (choice.block == 16 && o12) return direct<F32, 16, 4, 0, 3>(layer, choice);
  if (choice.block == 16) return direct<F32, 16, 4, 0>(layer, choice);
  if (choice.block == 8) return direct<F32, 8, 8, 4>(layer, choice);
#elif PR_SWISH_AVX2
  // 256-bit vectors of 8 channels (O = 12: two, the second half zero weights).
  if (choice.block == 16) return direct<F32Wide, 16, 6, 0>(layer, choice);
  // O a multiple of 24: three 8-channel blocks per tile (the neck's 24 -> 24 at stride 2).
  if (choice.block == 8 && layer.outChannels() % 24 == 0) return direct<F32Wide, 8, 4, 0, 3, 3>(layer, choice);
  if (choice.block == 8) return direct<F32Wide, 8, 12, 4>(layer, choice);
#else
  if (choice.block == 16 && o12) return direct<F32, 16, 4, 0, 3>(layer, choice);
  if (choice.block == 16) return direct<F32, 16, 2, 0>(layer, choice);
  // O a multiple of 24: three 8-channel blocks per tile (the neck's 24 -> 24 at stride 2).
  if (choice.block == 8 && layer.outChannels() % 24 == 0) return direct<F32, 8, 2, 0, 6, 3>(layer, choice);
  if (choice.block == 8) return direct<F32, 8, 6, 2>(layer, choice);
#endif
  return direct<F32, 4, 8, 0>(layer, choice);
}

bool armDirectConv(core::Conv& layer, const ConvChoice& choice, bool fp16) {
  if (fp16) return direct<F16, 16, 8, 0>(layer, choice);  // no half-precision row selects it
  const bool o12 = layer.outChannels() == 12;
#if PR_NATIVE_NEON
  if (o12) return direct<F32, 16, 5, 2, 3>(layer, choice);
  return direct<F32, 16, 5, 2>(layer, choice);
#else
  if (o12) return direct<F32, 16, 3, 0, 3>(layer, choice);
  return direct<F32, 16, 2, 0>(layer, choice);
#endif
}

}  // namespace conv_kernels
}  // namespace face_roi
