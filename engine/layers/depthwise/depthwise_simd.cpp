// Depthwise convolution, generic level: the generic tables, their dispatch and the kernels
// simdDepthwise3x3s1, simdDepthwise, simdGroupConv, simdDepthwiseReference, simdGroupConvReference.
#include "engine/core/cpu_features.h"
#include "engine/layers/depthwise/depthwise_kernels.h"

namespace face_roi {
namespace simd {

namespace {

ConvChoice row(ConvKernel k, int block, uint32_t w, ConvVariant v = ConvVariant::kPlain) { return genericRow(k, block, w, v); }

// What the generic tables test: O, the output and input channels per group (m, n), whether the layer
// is purely depthwise and whether it is 3x3 with stride 1.
struct GroupFacts {
  int O, m, n;
  bool dw, c3x3s1;
};
// The divisions truncate, so m and n are exact only when G divides the channel counts. With O =
// 32, I = 16 and G = 8, m is 4 and n is 2. The constructor turns a group count of 0 into 1, which
// keeps the divisor nonzero for such nodes.
GroupFacts groupFacts(const core::DepthwiseConv& layer) {
  const int O = layer.outChannels();
  const int G = layer.groupCount;
  return {O, O / G, layer.inChannels() / G, layer.pureDepthwise(),
          layer.kernelW == 3 && layer.kernelH == 3 && layer.strideW == 1 && layer.strideH == 1};
}

}  // namespace

// Generic fp16 table; m and n are the output and input channels per group. "G = O" rows are the
// purely depthwise case (also I = O); other layouts take the grouped rows.
ConvChoice DepthwiseConv::selectGenericF16() const {
  using K = ConvKernel;
  using Var = ConvVariant;
  // The first matching row wins, so the order is part of the selection. For a 3x3 stride 1
  // depthwise layer, O = 48 takes row 2 although 12 divides it too, O = 24 takes row 3, O = 12
  // takes row 4 and O = 20 takes row 5, because O >= 8 is tested before O % 4.
  const auto [O, m, n, dw, c3x3s1] = groupFacts(*this);

  //  #   condition                                  kernel                        block  weights
  /* 1 */ if (dilated()) return row(K::kSimdDepthwiseReference, 0, kFormatHWCN, Var::kDilated);
  /* 2 */ if (dw && c3x3s1 && O % 16 == 0) return row(K::kSimdDepthwise3x3s1, 16, 9);
  /* 3 */ if (dw && c3x3s1 && O % 8 == 0) return row(K::kSimdDepthwise3x3s1, 8, 11);
  /* 4 */ if (dw && c3x3s1 && O % 12 == 0) return row(K::kSimdDepthwise3x3s1, 12, 10);
  /* 5 */ if (dw && c3x3s1 && O >= 8) return row(K::kSimdDepthwise3x3s1, 8, 11, Var::kWithRemainder);
  /* 6 */ if (dw && c3x3s1 && O % 4 == 0) return row(K::kSimdDepthwise3x3s1, 4, 12);
  /* 7 */ if (dw && O % 16 == 0) return row(K::kSimdDepthwise, 16, 9);
  /* 8 */ if (dw && O % 8 == 0) return row(K::kSimdDepthwise, 8, 11);
  /* 9 */ if (dw && O % 12 == 0) return row(K::kSimdDepthwise, 12, 10);
  /* 10 */ if (dw && O % 4 == 0) return row(K::kSimdDepthwise, 4, 12);
  /* 11 */ if (dw) return row(K::kSimdDepthwiseReference, 0, kFormatHWCN);
  /* 12 */ if (m % 16 == 0) return row(K::kSimdGroupConv, 16, 9);
  /* 13 */ if (m % 8 == 0) return row(K::kSimdGroupConv, 8, 11);
  /* 14 */ if (m % 4 == 0) return row(K::kSimdGroupConv, 4, 12);
  /* 15 */ if (m % 2 == 0 && n % 8 == 0) return row(K::kSimdGroupConv, 0, 0, Var::kEvenMDiv8);
  /* 16 */ if (m % 2 == 0 && n % 4 == 0) return row(K::kSimdGroupConv, 0, 0, Var::kEvenMDiv4);
  /* 17 */ return row(K::kSimdGroupConvReference, 0, 0);
}

ConvChoice DepthwiseConv::selectGenericF32() const {
  using K = ConvKernel;
  using Var = ConvVariant;
  // Blocks of 12 are tested first here, so O = 24 runs in blocks of 12, while the fp16 table gives
  // it blocks of 8. O = 16 with a 3x3 stride 1 kernel lands in row 3, and a depthwise O = 10 with
  // a 5x5 kernel falls through to the reference loop of row 8.
  const auto [O, m, n, dw, c3x3s1] = groupFacts(*this);

  //  #   condition                                  kernel                        block  weights
  /* 1 */ if (dilated()) return row(K::kSimdDepthwiseReference, 0, kFormatHWCN, Var::kDilated);
  /* 2 */ if (dw && c3x3s1 && O % 12 == 0) return row(K::kSimdDepthwise3x3s1, 12, 10);
  /* 3 */ if (dw && c3x3s1 && O >= 8) return row(K::kSimdDepthwise3x3s1, 8, 11, Var::kWithRemainder);
  /* 4 */ if (dw && c3x3s1 && O % 4 == 0) return row(K::kSimdDepthwise3x3s1, 4, 12);
  /* 5 */ if (dw && O % 12 == 0) return row(K::kSimdDepthwise, 12, 10);
  /* 6 */ if (dw && O % 8 == 0) return row(K::kSimdDepthwise, 8, 11);
  /* 7 */ if (dw && O % 4 == 0) return row(K::kSimdDepthwise, 4, 12);
  /* 8 */ if (dw) return row(K::kSimdDepthwiseReference, 0, kFormatHWCN);
  /* 9 */ if (m % 8 == 0) return row(K::kSimdGroupConv, 8, 11);
  /* 10 */ if (m % 4 == 0) return row(K::kSimdGroupConv, 4, 12);
  /* 11 */ if (m % 2 == 0 && n % 8 == 0) return row(K::kSimdGroupConv, 0, 0, Var::kEvenMDiv8);
  /* 12 */ if (m % 2 == 0 && n % 4 == 0) return row(K::kSimdGroupConv, 0, 0, Var::kEvenMDiv4);
  /* 13 */ return row(K::kSimdGroupConvReference, 0, 0);
}

bool DepthwiseConv::forward(core::RunEnv& env) {
  // These checks must pass before runGeneric, which does not repeat them: the grouped kernels step
  // through the outputs by O / G and rely on an even split.
  if (weight == nullptr || !stridesValid() || !groupsSplitOutputs()) return false;
  return runGeneric(selectGeneric(env.fp16), env.fp16);
}

}  // namespace simd

namespace depthwise_kernels {

namespace {

// One channel block of a purely depthwise convolution: channels in the vector lanes, clipped-tap
// border columns one at a time, interior columns in tiles of 4. Weights in formats 9 - 12
// ([ky][kx][B] per block). KH, KW, S fix the kernel and stride at compile time (0: from g).
// With channelLast the weights are in format 35 ([ky][kx][c]): a block starts at its first channel
// and the taps lie C apart.
template <class VT, int B, int KH, int KW, int S>
void depthwiseRows(const ConvGeometry& g, const typename VT::T* in, const typename VT::T* w, bool channelLast,
                   const typename VT::T* bias, typename VT::T* out, const Epilogue& e) {
  using T = typename VT::T;
  using V = typename VT::V;
  // Vectors per channel block. B has to be a multiple of the lane count: a block of 12 on four
  // lanes is 3 vectors.
  constexpr int NV = B / VT::L;
  const VecEpilogue<VT> epi(e);
  // A nonzero template argument replaces the value in g without comparing the two, so the caller
  // must have matched the layer first. S stands for both strides; dilation and padding are still
  // taken from g.
  const int kH = KH ? KH : g.kH;
  const int kW = KW ? KW : g.kW;
  const int sH = S ? S : g.sH;
  const int sW = S ? S : g.sW;
  const int C = g.O;
  const int nb = blockCount(C, B);
  const int valid = blockValid(C, B);
  int left, right;
  // Columns in [left, right) must have all their horizontal taps inside the input, because the
  // tile loop below runs kx over the whole kernel without clipping. With left = 1 and right = 12,
  // tilesEnd is 1 + 11 / 4 * 4 = 9, and columns 9 to 11 go one at a time.
  interiorColumns(g, &left, &right);
  const int tilesEnd = left + (right - left) / 4 * 4;
  for (int oy = 0; oy < g.outH; ++oy) {
    int ky0, ky1;
    // Taps above or below the input are skipped, which equals reading zeros there. For oy = 0,
    // padT = 1 and an undilated kernel of height 3, y0 is -1 and ky starts at 1, so the first row
    // read is row 0.
    validTaps(oy, sH, g.padT, g.dH, kH, g.H, &ky0, &ky1);
    const int y0 = oy * sH - g.padT;
    T* outRow = out + int64_t(oy) * g.outW * C;
    for (int b = 0; b < nb; ++b) {
      // When B does not divide C, the last block is moved back to end at C: 20 channels in blocks
      // of 8 start at 0, 8 and 12. Channels 12 to 15 are then computed twice with the same result.
      const int oc0 = blockStart(b, C, B);
      // Blocked weights are found by the block index b, while input, bias and output use oc0. For
      // a moved-back last block the packed weights must therefore hold the channels from oc0 on,
      // not from b * B. Channel-last weights need no such care, since they are addressed by oc0
      // itself.
      const T* wb = channelLast ? w + oc0 : w + int64_t(b) * kH * kW * B;
      const int tap = channelLast ? C : B;
      V vb[NV];
      for (int v = 0; v < NV; ++v) vb[v] = VT::load(bias + oc0 + v * VT::L);
      // Computes one output column with its horizontal taps clipped to the input. It is correct
      // for interior columns as well, so it also serves those left over after the last full tile.
      auto column = [&](int ox) {
        int kx0, kx1;
        validTaps(ox, sW, g.padL, g.dW, kW, g.W, &kx0, &kx1);
        const int x0 = ox * sW - g.padL;
        V acc[NV];
        for (int v = 0; v < NV; ++v) acc[v] = vb[v];
        for (int ky = ky0; ky < ky1; ++ky) {
          const T* src = in + (int64_t(y0 + ky * g.dH) * g.W) * C + oc0;
          for (int kx = kx0; kx < kx1; ++kx) {
            const T* s = src + int64_t(x0 + kx * g.dW) * C;
            // ky and kx keep their position in the full kernel even when clipping skips the first
            // taps, so each input pixel still meets its own weight.
            const T* wt = wb + (ky * kW + kx) * tap;
            for (int v = 0; v < NV; ++v) acc[v] = VT::madd(acc[v], VT::load(s + v * VT::L), VT::load(wt + v * VT::L));
          }
        }
        // The activation is not linear, so it may only be applied once the bias and every tap have
        // been summed.
        for (int v = 0; v < NV; ++v) acc[v] = epi.apply(acc[v]);
        storeBlock<VT, B>(outRow + int64_t(ox) * C + oc0, acc, valid);
      };
      for (int ox = 0; ox < left; ++ox) column(ox);
      for (int ox = left; ox < tilesEnd; ox += 4) {
        const int x0 = ox * sW - g.padL;
        // Four neighbouring columns are accumulated together so that each weight vector is loaded
        // once and used four times. This keeps 4 x NV accumulators alive, 12 for a block of 12 on
        // four lanes.
        V acc[4][NV];
        for (int c = 0; c < 4; ++c)
          for (int v = 0; v < NV; ++v) acc[c][v] = vb[v];
        for (int ky = ky0; ky < ky1; ++ky) {
          const T* src = in + (int64_t(y0 + ky * g.dH) * g.W) * C + oc0;
          for (int kx = 0; kx < kW; ++kx) {
            V wv[NV];
            for (int v = 0; v < NV; ++v) wv[v] = VT::load(wb + (ky * kW + kx) * tap + v * VT::L);
            const T* s = src + int64_t(x0 + kx * g.dW) * C;
            // Output column c starts c * sW input pixels further on, each C elements long: with a
            // stride of 2, column 3 reads 6 pixels to the right of column 0.
            for (int c = 0; c < 4; ++c)
              for (int v = 0; v < NV; ++v)
                acc[c][v] = VT::madd(acc[c][v], VT::load(s + int64_t(c) * sW * C + v * VT::L), wv[v]);
          }
        }
        for (int c = 0; c < 4; ++c) {
          for (int v = 0; v < NV; ++v) acc[c][v] = epi.apply(acc[c][v]);
          storeBlock<VT, B>(outRow + int64_t(ox + c) * C + oc0, acc[c], valid);
        }
      }
      // Covers both the interior columns that did not fill a tile and the clipped columns at the
      // right border.
      for (int ox = tilesEnd; ox < g.outW; ++ox) column(ox);
    }
  }
}

template <class VT, int B, bool Fixed3x3s1>
bool depthwise(core::Conv& layer, const ConvChoice& choice, const KernelOptions& options) {
  using T = typename VT::T;
  // The follower's activation travels in e and is applied by depthwiseRows just before storing,
  // rather than in a separate pass over the output.
  const Epilogue e = absorbFollower(layer, options.absorbs, options.mark);
  const bool channelLast = choice.weightFormat == kFormatHWCN;
  const T* w = weightData<T>(layer, choice.weightFormat, false);
  const Operands<T> ops = operandsOf<T>(layer);
  const ConvGeometry g = geometryOf(layer);
  // Holds at least B elements, so that loading a whole block of bias stays inside the buffer even
  // when the layer has fewer channels than B.
  Scratch<T> bias(std::max(g.O, B));
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr || bias.get() == nullptr) return false;
  loadBias(layer, bias.get(), g.O);
  // Both calls compute the same thing for a 3x3 stride 1 layer. The first one turns the tap loop
  // bounds and strides into compile-time constants.
  if (Fixed3x3s1) {
    depthwiseRows<VT, B, 3, 3, 1>(g, ops.in, w, channelLast, bias.get(), ops.out, e);
  } else {
    depthwiseRows<VT, B, 0, 0, 0>(g, ops.in, w, channelLast, bias.get(), ops.out, e);
  }
  return true;
}

template <bool Fixed3x3s1>
bool depthwiseFamily(core::Conv& layer, const ConvChoice& choice, bool fp16, const KernelOptions& o) {
  if (fp16) {
    // 12 is not a multiple of eight lanes, so that block uses the four-lane type, as does 4. Any
    // block value not listed also runs as 4, so the weight format in choice has to agree with the
    // block.
    switch (choice.block) {
      case 16: return depthwise<VecF16x8, 16, Fixed3x3s1>(layer, choice, o);
      case 12: return depthwise<VecF16x4, 12, Fixed3x3s1>(layer, choice, o);
      case 8: return depthwise<VecF16x8, 8, Fixed3x3s1>(layer, choice, o);
      default: return depthwise<VecF16x4, 4, Fixed3x3s1>(layer, choice, o);
    }
  }
  switch (choice.block) {
    case 16: return depthwise<VecF32, 16, Fixed3x3s1>(layer, choice, o);
    case 12: return depthwise<VecF32, 12, Fixed3x3s1>(layer, choice, o);
    case 8: return depthwise<VecF32, 8, Fixed3x3s1>(layer, choice, o);
    default: return depthwise<VecF32, 4, Fixed3x3s1>(layer, choice, o);
  }
}

// Grouped, B | m: the blocked broadcast kernel run once per group on that group's channels.
template <class VT, int B>
bool groupBlocked(core::DepthwiseConv& layer, const ConvChoice& choice) {
  using T = typename VT::T;
  const Epilogue e = absorbFollower(layer, Absorbs::kReluBoundedLeaky, AbsorbMark::kDisabled);
  const T* w = weightData<T>(layer, choice.weightFormat, false);
  const Operands<T> ops = operandsOf<T>(layer);
  const ConvGeometry full = geometryOf(layer);
  const int G = layer.groupCount;
  Scratch<T> bias(std::max(full.O, B));
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr || bias.get() == nullptr) return false;
  loadBias(layer, bias.get(), full.O);
  // Only the channel counts shrink to one group. inStride keeps the value of the full layer,
  // because a group's channels lie inside whole pixels: with I = 16 and G = 2, group 1 starts at
  // element 8 and its next pixel is still 16 elements away.
  ConvGeometry g = full;
  g.I = full.I / G;
  g.O = full.O / G;
  // Weights of one output block. With a 3x3 kernel, 4 input channels per group and B = 8 this is
  // 288 elements; at 16 outputs per group each group owns two blocks, so group 1 starts at 576.
  // This needs B to divide g.O, or the division below would drop channels.
  const int64_t blockSize = int64_t(g.kH) * g.kW * g.I * B;
  for (int group = 0; group < G; ++group) {
    const T* in = ops.in + group * g.I;
    auto rowOf = [&](int oy, int ky) {
      return in + int64_t(oy * g.sH - g.padT + ky * g.dH) * g.W * g.inStride;
    };
    blockedConv<VT, B>(g, rowOf, w + group * (g.O / B) * blockSize, bias.get() + group * g.O,
                       ops.out + group * g.O, e);
  }
  return true;
}

// Grouped, even m: pairs of output channels, each a vector dot product over the group's input
// channels (STEP per iteration); plain weights.
template <class VT, int STEP>
bool groupPairs(core::DepthwiseConv& layer) {
  using T = typename VT::T;
  using V = typename VT::V;
  constexpr int NV = STEP / VT::L;
  const Epilogue e = absorbFollower(layer, Absorbs::kReluBoundedLeaky, AbsorbMark::kDisabled);
  const T* w = weightData<T>(layer, kFormatNHWC, false);
  const Operands<T> ops = operandsOf<T>(layer);
  const ConvGeometry g = geometryOf(layer);
  const int G = layer.groupCount;
  const int m = g.O / G;
  const int n = g.I / G;
  Scratch<T> biasT(g.O);
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr || biasT.get() == nullptr) return false;
  loadBias(layer, biasT.get(), g.O);
  // Weights of one output channel, stored contiguously as [ky][kx][n]. It is also the distance
  // from w0 to w1, the same tap of the next output channel.
  const int64_t perChannel = int64_t(g.kH) * g.kW * n;
  forEachWindow(g, [&](int oy, int ox, const Window& win) {
    T* dst = ops.out + (int64_t(oy) * g.outW + ox) * g.O;
    // m must be even, as the table rows leading here test. Then o and o + 1 belong to the same
    // group and can share the input vectors, and the last pair ends exactly at g.O.
    for (int o = 0; o < g.O; o += 2) {
      const int group = o / m;
      V acc0[NV], acc1[NV];
      // The lanes hold partial sums of one dot product, so they start at zero; a bias broadcast
      // into them would be counted once per lane.
      for (int v = 0; v < NV; ++v) acc0[v] = acc1[v] = VT::zero();
      forEachTap(g, oy, ox, win, [&](int ky, int kx, int64_t pixel) {
        const T* src = ops.in + pixel * g.I + group * n;
        const T* w0 = w + o * perChannel + (ky * g.kW + kx) * n;
        const T* w1 = w0 + perChannel;
        // There is no tail loop: n has to be a multiple of STEP, or the last loads would run into
        // the next group's channels.
        for (int j = 0; j < n; j += STEP) {
          for (int v = 0; v < NV; ++v) {
            const V xv = VT::load(src + j + v * VT::L);
            acc0[v] = VT::madd(acc0[v], xv, VT::load(w0 + j + v * VT::L));
            acc1[v] = VT::madd(acc1[v], xv, VT::load(w1 + j + v * VT::L));
          }
        }
      });
      // Folds the NV vectors into the first, whose lanes are then summed to one scalar. With a
      // single vector per step the loop does nothing.
      for (int v = 1; v < NV; ++v) {
        acc0[0] = VT::add(acc0[0], acc0[v]);
        acc1[0] = VT::add(acc1[0], acc1[v]);
      }
      // Bias and activation are applied in float, and the result is converted to T only when it is
      // stored.
      dst[o] = fromFloat<T>(e.apply(toFloat(biasT.get()[o]) + VT::sum(acc0[0])));
      dst[o + 1] = fromFloat<T>(e.apply(toFloat(biasT.get()[o + 1]) + VT::sum(acc1[0])));
    }
  });
  return true;
}

}  // namespace

// Passing true makes the kernel ignore the layer's own kernel size and strides, so this entry is
// valid only for 3x3 layers with stride 1.
bool simdDepthwise3x3s1(core::Conv& layer, const ConvChoice& choice, bool fp16) {
  return depthwiseFamily<true>(layer, choice, fp16, KernelOptions());
}

bool simdDepthwise(core::Conv& layer, const ConvChoice& choice, bool fp16) {
  return depthwiseFamily<false>(layer, choice, fp16, KernelOptions());
}

bool simdGroupConv(core::DepthwiseConv& layer, const ConvChoice& choice, bool fp16) {
  // The even-m variants are tested before the block size because their table rows carry block 0,
  // which the switches below would treat as a block of 4.
  if (choice.variant == ConvVariant::kEvenMDiv8)
    return fp16 ? groupPairs<VecF16x8, 8>(layer) : groupPairs<VecF32, 8>(layer);
  if (choice.variant == ConvVariant::kEvenMDiv4)
    return fp16 ? groupPairs<VecF16x4, 4>(layer) : groupPairs<VecF32, 4>(layer);
  if (fp16) {
    switch (choice.block) {
      case 16: return groupBlocked<VecF16x8, 16>(layer, choice);
      case 8: return groupBlocked<VecF16x8, 8>(layer, choice);
      default: return groupBlocked<VecF16x4, 4>(layer, choice);
    }
  }
  switch (choice.block) {
    case 8: return groupBlocked<VecF32, 8>(layer, choice);
    default: return groupBlocked<VecF32, 4>(layer, choice);
  }
}

// The reference loop over the channel-last weights (format 35), one channel at a time, for the
// purely depthwise layer and every dilated one; absorbs nothing.
bool simdDepthwiseReference(core::DepthwiseConv& layer, const ConvChoice&, bool fp16) {
  // The group count is passed on rather than assumed equal to O, since dilated layers with several
  // channels per group are sent here too.
  return plainReference(layer, kFormatHWCN, layer.groupCount, fp16);
}

// The grouped reference loop over plain weights; absorbs nothing.
bool simdGroupConvReference(core::DepthwiseConv& layer, const ConvChoice&, bool fp16) {
  return plainReference(layer, kFormatNHWC, layer.groupCount, fp16);
}

}  // namespace depthwise_kernels

namespace simd {

bool DepthwiseConv::runGeneric(const ConvChoice& choice, bool fp16) {
  using namespace depthwise_kernels;
  (void)cpuCapabilities();  // one-time capability detection on the first generic forward
  // The kernel must come from the table of the same precision, since block and weight format were
  // chosen for it. The default case takes kSimdGroupConvReference and any kernel not listed, so a
  // choice meant for the ARM rows would run the grouped reference loop here.
  switch (choice.kernel) {
    case ConvKernel::kSimdDepthwise3x3s1: return simdDepthwise3x3s1(*this, choice, fp16);
    case ConvKernel::kSimdDepthwise: return simdDepthwise(*this, choice, fp16);
    case ConvKernel::kSimdGroupConv: return simdGroupConv(*this, choice, fp16);
    case ConvKernel::kSimdDepthwiseReference: return simdDepthwiseReference(*this, choice, fp16);
    default: return simdGroupConvReference(*this, choice, fp16);
  }
}

}  // namespace simd
}  // namespace face_roi
