// simdPointwise: 1x1, stride 1: the product of the pixels x I input with the I x O weights, in tiles
// of 4 pixels x one channel block, input channels one at a time; leftover pixels one at a time.
// Weights in formats 9 - 12 ([i][B]). Marks an absorbed activation skipOnce.
//
// Padding of a 1x1 convolution only adds output pixels that see no input: those get the bias (and
// the epilogue) alone, and every other output row is a run of input pixels.
#include "engine/layers/conv/conv_kernels.h"

namespace face_roi {
namespace conv_kernels {

namespace {

// `count` consecutive pixels of I channels into `count` output pixels of O channels.
// wI: input channels per block row of the weights (I, or I padded to a multiple of 4).
template <class VT, int B>
void pointwiseRun(const typename VT::T* in, int I, int wI, typename VT::T* out, int O, int count,
                  const typename VT::T* w, const typename VT::T* bias, const VecEpilogue<VT>& epi) {
  using T = typename VT::T;
  using V = typename VT::V;
  constexpr int NV = B / VT::L;
  const int nb = blockCount(O, B);
  const int valid = blockValid(O, B);
  const int64_t blockSize = int64_t(wI) * B;
  int p = 0;
  for (; p + 4 <= count; p += 4) {
    const T* src = in + int64_t(p) * I;
    T* dst = out + int64_t(p) * O;
    for (int b = 0; b < nb; ++b) {
      const int oc0 = blockStart(b, O, B);
      const T* wb = w + b * blockSize;
      V acc[4][NV];
      for (int v = 0; v < NV; ++v) {
        const V bv = VT::load(bias + oc0 + v * VT::L);
        for (int c = 0; c < 4; ++c) acc[c][v] = bv;
      }
      for (int i = 0; i < I; ++i, wb += B) {
        V wv[NV];
        for (int v = 0; v < NV; ++v) wv[v] = VT::load(wb + v * VT::L);
        for (int c = 0; c < 4; ++c) {
          const V x = VT::dup(src[c * I + i]);
          for (int v = 0; v < NV; ++v) acc[c][v] = VT::madd(acc[c][v], x, wv[v]);
        }
      }
      for (int c = 0; c < 4; ++c) {
        for (int v = 0; v < NV; ++v) acc[c][v] = epi.apply(acc[c][v]);
        storeBlock<VT, B>(dst + c * O + oc0, acc[c], valid);
      }
    }
  }
  for (; p < count; ++p) {
    const T* src = in + int64_t(p) * I;
    T* dst = out + int64_t(p) * O;
    for (int b = 0; b < nb; ++b) {
      const int oc0 = blockStart(b, O, B);
      const T* wb = w + b * blockSize;
      V acc[NV];
      for (int v = 0; v < NV; ++v) acc[v] = VT::load(bias + oc0 + v * VT::L);
      for (int i = 0; i < I; ++i, wb += B) {
        const V x = VT::dup(src[i]);
        for (int v = 0; v < NV; ++v) acc[v] = VT::madd(acc[v], x, VT::load(wb + v * VT::L));
      }
      for (int v = 0; v < NV; ++v) acc[v] = epi.apply(acc[v]);
      storeBlock<VT, B>(dst + oc0, acc, valid);
    }
  }
}

// Output pixels that see only padding.
template <class VT, int B>
void biasRun(typename VT::T* out, int O, int count, const typename VT::T* bias, const VecEpilogue<VT>& epi) {
  using V = typename VT::V;
  constexpr int NV = B / VT::L;
  const int nb = blockCount(O, B);
  const int valid = blockValid(O, B);
  for (int p = 0; p < count; ++p) {
    for (int b = 0; b < nb; ++b) {
      const int oc0 = blockStart(b, O, B);
      V acc[NV];
      for (int v = 0; v < NV; ++v) acc[v] = epi.apply(VT::load(bias + oc0 + v * VT::L));
      storeBlock<VT, B>(out + int64_t(p) * O + oc0, acc, valid);
    }
  }
}

template <class VT, int B>
bool pointwise(core::Conv& layer, const ConvChoice& choice, const KernelOptions& options) {
  using T = typename VT::T;
  const Epilogue e = absorbFollower(layer, options.absorbs, options.mark);
  const VecEpilogue<VT> epi(e);
  const T* w = weightData<T>(layer, choice.weightFormat, choice.padC4);
  const Operands<T> ops = operandsOf<T>(layer);
  const ConvGeometry g = geometryFor(layer, choice);
  const int wI = g.weightChannels();
  Scratch<T> bias(std::max(g.O, B));
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr || bias.get() == nullptr) return false;
  loadBias(layer, bias.get(), g.O);
  if (g.padT == 0 && g.padL == 0 && g.outH == g.H && g.outW == g.W) {
    pointwiseRun<VT, B>(ops.in, g.I, wI, ops.out, g.O, g.H * g.W, w, bias.get(), epi);
    return true;
  }
  // Columns [x0, x1) of an output row read input columns x0 - padLeft ...
  const int x0 = std::min(std::max(g.padL, 0), g.outW);
  const int x1 = std::max(x0, std::min(g.padL + g.W, g.outW));
  for (int oy = 0; oy < g.outH; ++oy) {
    T* dst = ops.out + int64_t(oy) * g.outW * g.O;
    const int y = oy - g.padT;
    if (y < 0 || y >= g.H) {
      biasRun<VT, B>(dst, g.O, g.outW, bias.get(), epi);
      continue;
    }
    biasRun<VT, B>(dst, g.O, x0, bias.get(), epi);
    pointwiseRun<VT, B>(ops.in + (int64_t(y) * g.W + x0 - g.padL) * g.I, g.I, wI, dst + int64_t(x0) * g.O, g.O, x1 - x0,
                        w, bias.get(), epi);
    biasRun<VT, B>(dst + int64_t(x1) * g.O, g.O, g.outW - x1, bias.get(), epi);
  }
  return true;
}

}  // namespace

bool simdPointwise(core::Conv& layer, const ConvChoice& choice, bool fp16, const KernelOptions& options) {
  KernelOptions o = options;
  if (choice.kernel == ConvKernel::kSimdPointwise) o.mark = AbsorbMark::kSkipOnce;
  if (fp16) {
    if (choice.block == 16) return pointwise<VecF16x8, 16>(layer, choice, o);
    if (choice.block == 8) return pointwise<VecF16x8, 8>(layer, choice, o);
    return pointwise<VecF16x4, 4>(layer, choice, o);
  }
  if (choice.block == 16) return pointwise<VecF32, 16>(layer, choice, o);
  if (choice.block == 12) return pointwise<VecF32, 12>(layer, choice, o);
  if (choice.block == 8) return pointwise<VecF32, 8>(layer, choice, o);
  return pointwise<VecF32, 4>(layer, choice, o);
}

}  // namespace conv_kernels
}  // namespace face_roi
