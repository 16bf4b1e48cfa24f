// Blocked broadcast-input convolution (included by conv_kernels.h).
#pragma once

namespace face_roi {
namespace conv_kernels {

namespace blocked_detail {

// Start of tap (ky, kx) inside a block, in units of B weights, and the distance between the weights
// of consecutive input channels of one tap.
inline int tapOffset(const ConvGeometry& g, int ky, int kx) {
  return g.inputChannelMajor ? ky * g.weightChannels() * g.kW + kx : (ky * g.kW + kx) * g.weightChannels();
}
inline int channelStep(const ConvGeometry& g) { return g.inputChannelMajor ? g.kW : 1; }

// One output column x B channels over the clipped window [kx0, kx1) of kernel rows [ky0, ky1).
template <class VT, int B, class RowOf>
inline void column(const ConvGeometry& g, RowOf& rowOf, int oy, int ox, int ky0, int ky1,
                   const typename VT::T* wb, const typename VT::T* bias, typename VT::T* dst, int valid,
                   const VecEpilogue<VT>& epi) {
  using V = typename VT::V;
  constexpr int NV = B / VT::L;
  V acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = VT::load(bias + v * VT::L);
  int kx0, kx1;
  validTaps(ox, g.sW, g.padL, g.dW, g.kW, g.W, &kx0, &kx1);
  const int x0 = ox * g.sW - g.padL;
  for (int ky = ky0; ky < ky1; ++ky) {
    const typename VT::T* row = rowOf(oy, ky);
    for (int kx = kx0; kx < kx1; ++kx) {
      const typename VT::T* src = row + (x0 + kx * g.dW) * g.inStride;
      const typename VT::T* w = wb + tapOffset(g, ky, kx) * B;
      const int step = channelStep(g) * B;
      for (int i = 0; i < g.I; ++i, w += step) {
        const V x = VT::dup(src[i]);
        for (int v = 0; v < NV; ++v) acc[v] = VT::madd(acc[v], x, VT::load(w + v * VT::L));
      }
    }
  }
  for (int v = 0; v < NV; ++v) acc[v] = epi.apply(acc[v]);
  storeBlock<VT, B>(dst, acc, valid);
}

// Four interior output columns x B channels (whole window inside the input horizontally).
template <class VT, int B, class RowOf>
inline void tile4(const ConvGeometry& g, RowOf& rowOf, int oy, int ox, int ky0, int ky1,
                  const typename VT::T* wb, const typename VT::T* bias, typename VT::T* dst, int valid,
                  const VecEpilogue<VT>& epi) {
  using V = typename VT::V;
  constexpr int NV = B / VT::L;
  V acc[4][NV];
  for (int v = 0; v < NV; ++v) {
    const V b = VT::load(bias + v * VT::L);
    for (int c = 0; c < 4; ++c) acc[c][v] = b;
  }
  const int x0 = ox * g.sW - g.padL;
  const int colStep = g.sW * g.inStride;
  for (int ky = ky0; ky < ky1; ++ky) {
    const typename VT::T* row = rowOf(oy, ky);
    for (int kx = 0; kx < g.kW; ++kx) {
      const typename VT::T* src = row + (x0 + kx * g.dW) * g.inStride;
      const typename VT::T* w = wb + tapOffset(g, ky, kx) * B;
      const int step = channelStep(g) * B;
      for (int i = 0; i < g.I; ++i, w += step) {
        V wv[NV];
        for (int v = 0; v < NV; ++v) wv[v] = VT::load(w + v * VT::L);
        for (int c = 0; c < 4; ++c) {
          const V x = VT::dup(src[c * colStep + i]);
          for (int v = 0; v < NV; ++v) acc[c][v] = VT::madd(acc[c][v], x, wv[v]);
        }
      }
    }
  }
  for (int c = 0; c < 4; ++c) {
    for (int v = 0; v < NV; ++v) acc[c][v] = epi.apply(acc[c][v]);
    storeBlock<VT, B>(dst + c * g.outStride, acc[c], valid);
  }
}

}  // namespace blocked_detail

template <class VT, int B, class RowOf>
void blockedConv(const ConvGeometry& g, RowOf rowOf, const typename VT::T* weights, const typename VT::T* bias,
                 typename VT::T* out, const Epilogue& epilogue) {
  const VecEpilogue<VT> epi(epilogue);
  const int nb = blockCount(g.O, B);
  const int valid = blockValid(g.O, B);
  const int64_t blockSize = int64_t(g.kH) * g.kW * g.weightChannels() * B;
  int left, right;
  interiorColumns(g, &left, &right);
  const int tilesEnd = left + (right - left) / 4 * 4;
  for (int oy = 0; oy < g.outH; ++oy) {
    int ky0, ky1;
    validTaps(oy, g.sH, g.padT, g.dH, g.kH, g.H, &ky0, &ky1);
    typename VT::T* outRow = out + int64_t(oy) * g.outW * g.outStride;
    for (int b = 0; b < nb; ++b) {
      const int oc0 = blockStart(b, g.O, B);
      const typename VT::T* wb = weights + b * blockSize;
      const typename VT::T* bb = bias + oc0;
      for (int ox = 0; ox < left; ++ox)
        blocked_detail::column<VT, B>(g, rowOf, oy, ox, ky0, ky1, wb, bb, outRow + ox * g.outStride + oc0, valid,
                                      epi);
      for (int ox = left; ox < tilesEnd; ox += 4)
        blocked_detail::tile4<VT, B>(g, rowOf, oy, ox, ky0, ky1, wb, bb, outRow + ox * g.outStride + oc0, valid,
                                     epi);
      for (int ox = tilesEnd; ox < g.outW; ++ox)
        blocked_detail::column<VT, B>(g, rowOf, oy, ox, ky0, ky1, wb, bb, outRow + ox * g.outStride + oc0, valid,
                                      epi);
    }
  }
}

}  // namespace conv_kernels
}  // namespace face_roi
