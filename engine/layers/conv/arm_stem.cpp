// armStemConv: 3x3, stride 2, 1 or 3 input channels (the network's first layer).
//
// Per output row the kernel keeps three row buffers, one per kernel row, holding the input row in
// planar form: for every input channel a run of padLeft zeros, the W values and zeros after them,
// the channel planes one after another. An input row is converted (3-channel pixels de-interleaved,
// 8-bit pixels normalised with the tensor's channel-0 mean and scale) once: at stride 2 the last row
// of one output row is the first of the next and is kept. Rows outside the input read a zero row.
//
// A tile is P output columns x B channels (24 accumulators); for every kernel row and channel plane
// it loads the 2P + 1 consecutive plane values it covers as vectors and applies the 3 x B weights of
// that row and channel (weights [ky][i][kx][B]) by element, G columns per group of loads:
//   fp32 block 16: 6 columns, block 12: 8, block 8: 12    fp16 block 24: 8, block 16: 12, block 8: 24
// Column tiles advance by P, the last moved back to end at outW.
//
// Dilated or more than 1 column of left padding: the generic stem, which clips every tap.
// Scheduling before register allocation hoists the loads of a whole tile step above its
// multiply-adds and makes the allocator spill accumulators; the tiles are laid out by hand instead.
#pragma GCC optimize("no-schedule-insns")

#include "engine/layers/conv/arm_kernels.h"

namespace face_roi {
namespace conv_kernels {

namespace {

using namespace armk;

template <typename T>
const T* workingBuffer(Tensor* t);
template <>
const float* workingBuffer<float>(Tensor* t) { return t->dataF32; }
template <>
const pr::f16* workingBuffer<pr::f16>(Tensor* t) { return reinterpret_cast<const pr::f16*>(t->dataF16); }

// Input row -> planes (plane c at dst + c * planeLen), values of working precision.
void splitRow(const float* src, float* dst, int W, int I, int planeLen) {
  if (I == 1) {
    std::memcpy(dst, src, sizeof(float) * W);
    return;
  }
  int x = 0;
#if PR_SWISH_AVX2
  // 8 pixels a step: each channel's 8 values lie at distinct positions of the 3 loaded vectors
  // (r at 0 3 6 | 1 4 7 | 2 5), so two blends gather them and one permutation orders them.
  const __m256i orderR = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
  const __m256i orderG = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
  const __m256i orderB = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
  for (; x + 8 <= W; x += 8) {
    const __m256 a0 = _mm256_loadu_ps(src + x * 3);
    const __m256 a1 = _mm256_loadu_ps(src + x * 3 + 8);
    const __m256 a2 = _mm256_loadu_ps(src + x * 3 + 16);
    const __m256 r = _mm256_blend_ps(_mm256_blend_ps(a0, a1, 0x92), a2, 0x24);
    const __m256 g = _mm256_blend_ps(_mm256_blend_ps(a0, a1, 0x24), a2, 0x49);
    const __m256 b = _mm256_blend_ps(_mm256_blend_ps(a0, a1, 0x49), a2, 0x92);
    _mm256_storeu_ps(dst + x, _mm256_permutevar8x32_ps(r, orderR));
    _mm256_storeu_ps(dst + planeLen + x, _mm256_permutevar8x32_ps(g, orderG));
    _mm256_storeu_ps(dst + 2 * planeLen + x, _mm256_permutevar8x32_ps(b, orderB));
  }
#endif
  for (; x + 4 <= W; x += 4) {
    const float32x4x3_t v = vld3q_f32(src + x * 3);
    vst1q_f32(dst + x, v.val[0]);
    vst1q_f32(dst + planeLen + x, v.val[1]);
    vst1q_f32(dst + 2 * planeLen + x, v.val[2]);
  }
  for (; x < W; ++x)
    for (int c = 0; c < 3; ++c) dst[c * planeLen + x] = src[x * 3 + c];
}

void splitRow(const pr::f16* src, pr::f16* dst, int W, int I, int planeLen) {
  if (I == 1) {
    std::memcpy(dst, src, sizeof(pr::f16) * W);
    return;
  }
  const uint16_t* s = reinterpret_cast<const uint16_t*>(src);
  uint16_t* d = reinterpret_cast<uint16_t*>(dst);
  int x = 0;
  for (; x + 8 <= W; x += 8) {
    const uint16x8x3_t v = vld3q_u16(s + x * 3);
    vst1q_u16(d + x, v.val[0]);
    vst1q_u16(d + planeLen + x, v.val[1]);
    vst1q_u16(d + 2 * planeLen + x, v.val[2]);
  }
  for (; x < W; ++x)
    for (int c = 0; c < 3; ++c) d[c * planeLen + x] = s[x * 3 + c];
}

// 8-bit pixels -> planes: (pixel - mean) * scale, 8 pixels per step.
void normalizeRow(const uint8_t* src, float* dst, int W, int I, int planeLen, float mean, float scale,
                  float* /*rowScratch*/) {
  const float32x4_t vm = vdupq_n_f32(mean);
  const float32x4_t vs = vdupq_n_f32(scale);
  auto put = [&](float* d, uint8x8_t b) {
    const uint16x8_t h = vmovl_u8(b);
    vst1q_f32(d, vmulq_f32(vsubq_f32(vcvtq_f32_u32(vmovl_u16(vget_low_u16(h))), vm), vs));
    vst1q_f32(d + 4, vmulq_f32(vsubq_f32(vcvtq_f32_u32(vmovl_u16(vget_high_u16(h))), vm), vs));
  };
  int x = 0;
  if (I == 1) {
    for (; x + 8 <= W; x += 8) put(dst + x, vld1_u8(src + x));
  } else {
    for (; x + 8 <= W; x += 8) {
      const uint8x8x3_t v = vld3_u8(src + x * 3);
      put(dst + x, v.val[0]);
      put(dst + planeLen + x, v.val[1]);
      put(dst + 2 * planeLen + x, v.val[2]);
    }
  }
  for (; x < W; ++x)
    for (int c = 0; c < I; ++c) dst[c * planeLen + x] = (static_cast<float>(src[x * I + c]) - mean) * scale;
}

// Half precision: the engine's row normalisation (the same rounding as a converted input), then the
// de-interleave.
void normalizeRow(const uint8_t* src, pr::f16* dst, int W, int I, int planeLen, float mean, float scale,
                  pr::f16* rowScratch) {
  normalizeBytesToF16(src, reinterpret_cast<uint16_t*>(rowScratch), int64_t(W) * I, mean, scale);
  splitRow(rowScratch, dst, W, I, planeLen);
}

// The three row buffers, keyed by input row.
template <typename T>
class RowBuffers {
 public:
  RowBuffers(Tensor* input, const T* direct, const ConvGeometry& g, int planeLen)
      : input_(input), direct_(direct), g_(g), planeLen_(planeLen), size_(int64_t(planeLen) * g.I),
        buffers_(size_t(size_) * 4 + size_t(g.W) * g.I) {}

  bool allocated() const { return buffers_.get() != nullptr; }

  // Buffer of input row y for an output row whose window starts at row `first`.
  const T* row(int y, int first) {
    if (y < 0 || y >= g_.H) return slot(3);  // never written: zeros
    for (int s = 0; s < 3; ++s)
      if (key_[s] == y) return slot(s);
    int victim = 0;
    for (int s = 0; s < 3; ++s)
      if (key_[s] < first || key_[s] > first + 2) {
        victim = s;
        break;
      }
    key_[victim] = y;
    T* dst = slot(victim) + g_.padL;
    if (direct_ != nullptr) {
      splitRow(direct_ + int64_t(y) * g_.W * g_.I, dst, g_.W, g_.I, planeLen_);
    } else {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(input_->dataI8) + int64_t(y) * g_.W * g_.I;
      normalizeRow(bytes, dst, g_.W, g_.I, planeLen_, input_->mean[0], input_->scale[0], slot(4));
    }
    return slot(victim);
  }

 private:
  T* slot(int s) const { return buffers_.get() + s * size_; }
  Tensor* input_;
  const T* direct_;
  const ConvGeometry& g_;
  int planeLen_;
  int64_t size_;
  Scratch<T> buffers_;  // three rows, the zero row, one interleaved row for the half conversion
  int key_[3] = {-1000000, -1000000, -1000000};
};

// Columns [p0, p0 + G) of a tile whose plane values start at `plane` (value 2p + kx for column p).
template <class A, int P, int NV, int G, int p0>
PR_INLINE inline void stemGroup(typename A::V (&acc)[P][NV], const typename A::T* plane, const typename A::T* wr) {
  constexpr int NQ = (2 * G + 1 + A::QL - 1) / A::QL;
  // Every group reloads the weights: kept live across groups they would take the registers the
  // accumulators need.
  __asm__("" : "+r"(wr));
  typename A::Q x[NQ];
  PR_UNROLL
  for (int q = 0; q < NQ; ++q) x[q] = A::loadQ(plane + 2 * p0 + q * A::QL);
  unroll<3>([&](auto tap) PR_INLINE {
    constexpr int kx = decltype(tap)::value;
    if constexpr (kBroadcastInputs<A>) {
      // The NV weight vectors of the tap stay in registers and each column's input value is
      // broadcast once for all of them.
      typename A::V wv[NV];
      PR_UNROLL
      for (int v = 0; v < NV; ++v) wv[v] = A::load(wr + (kx * NV + v) * A::L);
      unroll<G>([&](auto column) PR_INLINE {
        constexpr int p = p0 + decltype(column)::value;
        constexpr int at = 2 * decltype(column)::value + kx;
        const typename A::V xv = broadcastLane<A, at % A::QL>(x[at / A::QL]);
        PR_UNROLL
        for (int v = 0; v < NV; ++v) acc[p][v] = A::fma(acc[p][v], wv[v], xv);
      });
    } else {
      PR_UNROLL
      for (int v = 0; v < NV; ++v) {
        const typename A::V wv = A::load(wr + (kx * NV + v) * A::L);
        unroll<G>([&](auto column) PR_INLINE {
          constexpr int at = 2 * decltype(column)::value + kx;
          acc[p0 + decltype(column)::value][v] =
              A::template fmaQ<at % A::QL>(acc[p0 + decltype(column)::value][v], wv, x[at / A::QL]);
        });
      }
    }
  });
}

template <class A, int P, int NV, int G, int... Groups>
PR_INLINE inline void stemGroups(typename A::V (&acc)[P][NV], const typename A::T* plane, const typename A::T* wr,
                       std::integer_sequence<int, Groups...>) {
  (stemGroup<A, P, NV, G, Groups * G>(acc, plane, wr), ...);
}

// One tile over the 3 kernel rows and the I channel planes, all unrolled, so that the accumulators
// stay in registers for the whole reduction (rows, then channels, then kernel columns).
template <class A, int B, int P, int G, int I>
PR_INLINE inline void stemTile(const typename A::T* const* rows, int planeLen, int ox, const typename A::T* wb,
                     const typename A::T* bias, typename A::T* dst, int outStride, int valid, StoreAct act) {
  constexpr int NV = B / A::L;
  static_assert(P % G == 0, "column groups split the tile");
  typename A::V acc[P][NV];
  loadTileBias<A, P, NV>(acc, bias);
  unroll<3>([&](auto row) PR_INLINE {
    constexpr int r = decltype(row)::value;
    unroll<I>([&](auto channel) PR_INLINE {
      constexpr int c = decltype(channel)::value;
      const typename A::T* plane = rows[r] + int64_t(c) * planeLen + 2 * ox;
      const typename A::T* wr = wb + (r * I + c) * 3 * B;
      stemGroups<A, P, NV, G>(acc, plane, wr, std::make_integer_sequence<int, P / G>());
    });
  });
  storeTile<A, P, NV>(acc, dst, outStride, valid, act);
}

// The output rows of a stem with I input channels.
template <class A, int B, int P, int G, int I>
void stemRows(RowBuffers<typename A::T>& rows, const ConvGeometry& g, int planeLen, const typename A::T* w,
              const typename A::T* bias, typename A::T* out, StoreAct act) {
  using T = typename A::T;
  const int nb = blockCount(g.O, B);
  const int valid = blockValid(g.O, B);
  const int64_t blockSize = int64_t(9) * I * B;
  for (int oy = 0; oy < g.outH; ++oy) {
    const int first = 2 * oy - g.padT;
    const T* r[3];
    for (int k = 0; k < 3; ++k) r[k] = rows.row(first + k, first);
    T* outRow = out + int64_t(oy) * g.outW * g.O;
    for (int b = 0; b < nb; ++b) {
      const int oc0 = blockStart(b, g.O, B);
      const T* wb = w + b * blockSize;
      if (g.outW < P) {  // narrower than one tile: column by column
        for (int ox = 0; ox < g.outW; ++ox)
          stemTile<A, B, 1, 1, I>(r, planeLen, ox, wb, bias + oc0, outRow + ox * g.O + oc0, g.O, valid, act);
        continue;
      }
      for (int ox = 0; ox < g.outW; ox += P) {
        const int at = std::min(ox, g.outW - P);
        stemTile<A, B, P, G, I>(r, planeLen, at, wb, bias + oc0, outRow + at * g.O + oc0, g.O, valid, act);
      }
    }
  }
}

template <class A, int B, int P, int G>
bool stem(core::Conv& layer, const ConvChoice& choice) {
  using T = typename A::T;
  if (layer.dilated() || layer.padLeft > 1 || layer.padLeft < 0) {
    const bool fp16 = std::is_same<T, pr::f16>::value;
    if (!simdStemConv(layer, choice, fp16, armRowOptions())) return false;
    finishFusedActivation(layer, fp16);
    return true;
  }
  const StoreAct act = storeActOf<A>(layer);
  const T* w = weightData<T>(layer, choice.weightFormat, false);
  Tensor* input = layer.inputs[0];
  T* out = tensorData<T>(layer.outputs[0]);
  const ConvGeometry g = geometryFor(layer, choice);
  Scratch<T> bias(std::max(g.O, B));
  if (w == nullptr || out == nullptr || bias.get() == nullptr) return false;
  loadBias(layer, bias.get(), g.O);
  const T* direct = workingBuffer<T>(input);
  if (direct == nullptr && input->dataI8 == nullptr) direct = tensorData<T>(input);  // nothing to read: zeros
  if (direct == nullptr && input->dataI8 == nullptr) return false;
  // A plane holds the padded row and the over-read of the last tile's vector loads.
  const int planeLen = (std::max(g.padL + g.W, 2 * g.outW + 1) + 2 * A::QL + 7) / 8 * 8;
  RowBuffers<T> rows(input, direct, g, planeLen);
  if (!rows.allocated()) return false;
  if (g.I == 1)
    stemRows<A, B, P, G, 1>(rows, g, planeLen, w, bias.get(), out, act);
  else
    stemRows<A, B, P, G, 3>(rows, g, planeLen, w, bias.get(), out, act);
  finishFusedActivation<A>(layer, std::is_same<T, pr::f16>::value);
  return true;
}

}  // namespace

bool armStemConv(core::Conv& layer, const ConvChoice& choice, bool fp16) {
  if (fp16) {
    if (choice.block == 24) return stem<F16, 24, 8, 8>(layer, choice);
    if (choice.block == 16) return stem<F16, 16, 12, 12>(layer, choice);
    return stem<F16, 8, 24, 12>(layer, choice);
  }
  // Emulated on 16 vector registers (the x86 build): narrower column tiles that stay in registers;
  // every output sums its taps in the same order whatever the tile.
#if PR_NATIVE_NEON
  if (choice.block == 16) return stem<F32, 16, 6, 6>(layer, choice);
  if (choice.block == 12) return stem<F32, 12, 8, 4>(layer, choice);
  return stem<F32, 8, 12, 4>(layer, choice);
#elif PR_SWISH_AVX2
  // 256-bit vectors of 8 channels where the block is a multiple of 8.
  if (choice.block == 16) return stem<F32Wide, 16, 6, 6>(layer, choice);
  if (choice.block == 12) return stem<F32, 12, 4, 4>(layer, choice);
  return stem<F32Wide, 8, 12, 12>(layer, choice);
#else
  if (choice.block == 16) return stem<F32, 16, 2, 2>(layer, choice);
  if (choice.block == 12) return stem<F32, 12, 4, 4>(layer, choice);
  return stem<F32, 8, 4, 4>(layer, choice);
#endif
}

}  // namespace conv_kernels
}  // namespace face_roi
