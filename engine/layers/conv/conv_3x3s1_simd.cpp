// simdConv3x3s1: 3x3, stride 1, padding 1 (the shared code also serves left padding 1 with any other
// padding). Tiles of 4 output columns x one channel block read
// the 6 input columns ox - 1 ... ox + 4 of each valid kernel row; per input channel the 3 x B weights
// of the row (formats 22, 24, 25: [ky][i][kx][B]) meet the 6 broadcast inputs. The column left of the
// input (first tile) and right of it (last tile) read as zero; rows are clipped; the columns after the
// last whole tile run one at a time.
#include "engine/layers/conv/conv_kernels.h"

namespace face_roi {
namespace conv_kernels {

namespace {

template <class VT, int B>
void conv3x3s1Rows(const ConvGeometry& g, const typename VT::T* in, const typename VT::T* w,
                   const typename VT::T* bias, typename VT::T* out, const Epilogue& e) {
  using T = typename VT::T;
  using V = typename VT::V;
  constexpr int NV = B / VT::L;
  const VecEpilogue<VT> epi(e);
  const int nb = blockCount(g.O, B);
  const int valid = blockValid(g.O, B);
  const int64_t blockSize = int64_t(9) * g.I * B;
  const int I = g.I;
  // Whole tiles need their 4 output columns over input columns (padLeft is 1).
  const int tilesEnd = std::min(g.outW, g.W) / 4 * 4;
  for (int oy = 0; oy < g.outH; ++oy) {
    int ky0, ky1;
    validTaps(oy, 1, g.padT, 1, 3, g.H, &ky0, &ky1);
    T* outRow = out + int64_t(oy) * g.outW * g.O;
    for (int b = 0; b < nb; ++b) {
      const int oc0 = blockStart(b, g.O, B);
      const T* wb = w + b * blockSize;
      V vb[NV];
      for (int v = 0; v < NV; ++v) vb[v] = VT::load(bias + oc0 + v * VT::L);
      for (int ox = 0; ox < tilesEnd; ox += 4) {
        const bool hasLeft = ox > 0;
        const bool hasRight = ox + 4 < g.W;
        V acc[4][NV];
        for (int c = 0; c < 4; ++c)
          for (int v = 0; v < NV; ++v) acc[c][v] = vb[v];
        for (int ky = ky0; ky < ky1; ++ky) {
          const T* src = in + (int64_t(oy - g.padT + ky) * g.W + ox - 1) * I;
          const T* wr = wb + int64_t(ky) * I * 3 * B;
          for (int i = 0; i < I; ++i, wr += 3 * B) {
            V x[6];
            x[0] = hasLeft ? VT::dup(src[i]) : VT::zero();
            for (int c = 1; c < 5; ++c) x[c] = VT::dup(src[c * I + i]);
            x[5] = hasRight ? VT::dup(src[5 * I + i]) : VT::zero();
            for (int kx = 0; kx < 3; ++kx) {
              V wv[NV];
              for (int v = 0; v < NV; ++v) wv[v] = VT::load(wr + kx * B + v * VT::L);
              for (int c = 0; c < 4; ++c)
                for (int v = 0; v < NV; ++v) acc[c][v] = VT::madd(acc[c][v], x[c + kx], wv[v]);
            }
          }
        }
        for (int c = 0; c < 4; ++c) {
          for (int v = 0; v < NV; ++v) acc[c][v] = epi.apply(acc[c][v]);
          storeBlock<VT, B>(outRow + (ox + c) * g.O + oc0, acc[c], valid);
        }
      }
      for (int ox = tilesEnd; ox < g.outW; ++ox) {
        int kx0, kx1;
        validTaps(ox, 1, 1, 1, 3, g.W, &kx0, &kx1);
        V acc[NV];
        for (int v = 0; v < NV; ++v) acc[v] = vb[v];
        for (int ky = ky0; ky < ky1; ++ky) {
          const T* src = in + (int64_t(oy - g.padT + ky) * g.W + ox - 1) * I;
          const T* wr = wb + int64_t(ky) * I * 3 * B;
          for (int i = 0; i < I; ++i, wr += 3 * B) {
            for (int kx = kx0; kx < kx1; ++kx) {
              const V x = VT::dup(src[kx * I + i]);
              for (int v = 0; v < NV; ++v) acc[v] = VT::madd(acc[v], x, VT::load(wr + kx * B + v * VT::L));
            }
          }
        }
        for (int v = 0; v < NV; ++v) acc[v] = epi.apply(acc[v]);
        storeBlock<VT, B>(outRow + ox * g.O + oc0, acc, valid);
      }
    }
  }
}

template <class VT, int B>
bool conv3x3s1(core::Conv& layer, const ConvChoice& choice, const KernelOptions& options) {
  using T = typename VT::T;
  const Epilogue e = absorbFollower(layer, options.absorbs, options.mark);
  const T* w = weightData<T>(layer, choice.weightFormat, false);
  const Operands<T> ops = operandsOf<T>(layer);
  const ConvGeometry g = geometryOf(layer);
  Scratch<T> bias(std::max(g.O, B));
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr || bias.get() == nullptr) return false;
  loadBias(layer, bias.get(), g.O);
  conv3x3s1Rows<VT, B>(g, ops.in, w, bias.get(), ops.out, e);
  return true;
}

}  // namespace

bool simdConv3x3s1(core::Conv& layer, const ConvChoice& choice, bool fp16, const KernelOptions& o) {
  if (fp16) {
    if (choice.block == 16) return conv3x3s1<VecF16x8, 16>(layer, choice, o);
    if (choice.block == 8 && choice.variant == ConvVariant::kNarrow) return conv3x3s1<VecF16x4, 8>(layer, choice, o);
    if (choice.block == 8) return conv3x3s1<VecF16x8, 8>(layer, choice, o);
    return conv3x3s1<VecF16x4, 4>(layer, choice, o);
  }
  if (choice.block == 8) return conv3x3s1<VecF32, 8>(layer, choice, o);
  return conv3x3s1<VecF32, 4>(layer, choice, o);
}

}  // namespace conv_kernels
}  // namespace face_roi
