// armPointwise: 1x1, stride 1: the product of the pixels x I input with the I x O weights.
//
//   fp32 block 16   6 pixels x 16 channels (24 accumulators), then single pixels   weights 9
//   fp32 block 8    8 pixels x 8 channels, then single pixels                       weights 11
//   fp32 block 4    8 pixels x 4 channels (8 | HW), input channels padded to 4      weights 12
//   fp16 block 16   8 pixels x 16 channels, input channels 8, then 4, then 1        weights 9
//   fp16 block 8    8 pixels x 8 channels                                           weights 11
//   fp16 block 4    8 pixels x 4 channels on 4-lane vectors                         weights 12
//
// Channel blocks that would pass O are moved back to end at O; such a block computes only the
// vectors the block before did not. Output pixels that see only padding get the bias alone.
// Scheduling before register allocation hoists the loads of a whole tile step above its
// multiply-adds and makes the allocator spill accumulators; the tiles are laid out by hand instead.
#pragma GCC optimize("no-schedule-insns")

#include <type_traits>

#include "engine/layers/conv/arm_kernels.h"

namespace face_roi {
namespace conv_kernels {

namespace {

using namespace armk;

// P pixels x the last NV vectors of a B-channel block (all of it when NV = B / L): w, bias and dst
// point at the block's first channel; `valid` channels are stored.
template <class A, int B, int P, int NV>
PR_INLINE inline void blockTile(const typename A::T* const* src, int I, const typename A::T* w,
                                const typename A::T* bias, typename A::T* dst, int O, int valid, StoreAct act) {
  constexpr int skip = B - NV * A::L;
  typename A::V acc[P][NV];
  loadTileBias<A, P, NV>(acc, bias + skip);
  reduceChannels<A, P, NV, 1, 1, B>(acc, src, w + skip, I);
  storeTile<A, P, NV>(acc, dst + skip, O, valid - skip, act);
}

// blockTile over the last `vectors` vectors of the block (1 ... NV, chosen at run time).
template <class A, int B, int P, int NV>
PR_INLINE inline void lastVectorsTile(int vectors, const typename A::T* const* src, int I, const typename A::T* w,
                                      const typename A::T* bias, typename A::T* dst, int O, StoreAct act) {
  if constexpr (NV > 1) {
    if (vectors < NV) return lastVectorsTile<A, B, P, NV - 1>(vectors, src, I, w, bias, dst, O, act);
  }
  blockTile<A, B, P, NV>(src, I, w, bias, dst, O, B, act);
}

// The channel blocks of a layer, worked out once per run: a last block moved back over whole vectors
// of the one before computes only its `lastVectors` other vectors (the rest would come out the same).
struct BlockPlan {
  int nb, valid, lastVectors;
  int64_t blockSize;
};

template <class A, int B>
BlockPlan planBlocks(int O, int64_t blockSize) {
  constexpr int NV = B / A::L;
  BlockPlan plan{blockCount(O, B), blockValid(O, B), NV, blockSize};
  const int overlap = (plan.nb - 1) * B - blockStart(plan.nb - 1, O, B);  // channels the block before computed
  if (plan.nb > 1 && overlap > 0 && overlap % A::L == 0) plan.lastVectors = NV - overlap / A::L;
  return plan;
}

// Emulated on 16 registers (the x86 build), two 8-channel blocks whose last computes one vector
// (O = 12: channels 0-7, then 8-11 of the block moved back to 4-11) run as one tile of three vectors,
// the third read blockSize + 4 after the first.
template <class A, int B>
constexpr bool kMergeTwelve = !PR_NATIVE_NEON && std::is_same<A, F32>::value && B == 8;

// P pixels x every channel block of the plan.
template <class A, int B, int P>
PR_INLINE inline void pixelTile(const typename A::T* const* src, int I, const BlockPlan& plan, const typename A::T* w,
                                const typename A::T* bias, typename A::T* dst, int O, StoreAct act) {
  constexpr int NV = B / A::L;
  if constexpr (kMergeTwelve<A, B>) {
    if (plan.nb == 2 && plan.lastVectors == 1) {
      typename A::V acc[P][3];
      loadTileBias<A, P, 3>(acc, bias);
      reduceChannels<A, P, 3, 1, 1, 8, 2>(acc, src, w, I, plan.blockSize + 4);
      storeTile<A, P, 3>(acc, dst, O, 12, act);
      return;
    }
  }
  for (int b = 0; b < plan.nb; ++b) {
    const int oc0 = blockStart(b, O, B);
    const typename A::T* wb = w + b * plan.blockSize;
    if (b == plan.nb - 1 && plan.lastVectors < NV)
      lastVectorsTile<A, B, P, NV>(plan.lastVectors, src, I, wb, bias + oc0, dst + oc0, O, act);
    else
      blockTile<A, B, P, NV>(src, I, wb, bias + oc0, dst + oc0, O, plan.valid, act);
  }
}

#if PR_SWISH_AVX2
// O = 4 on 256-bit vectors, two pixels a vector (channels 0-3 of pixel p, then of p + 1): an input
// chunk of both pixels is loaded once and each channel broadcast within its half, so a multiply-add
// covers two pixels; every output gets the same multiply-adds in the same order as in the 4-lane
// tiles. Tiles of 12 pixels; returns the pixels done (a multiple of 12).
int pointwiseFourPairs(const float* in, int I, const float* w, const float* bias, float* out, int count,
                       StoreAct act) {
  constexpr int NP = 6;  // pixel pairs per tile
  const __m256 b = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(bias));
  int p = 0;
  for (; p + 2 * NP <= count; p += 2 * NP) {
    const float* x = in + int64_t(p) * I;
    __m256 acc[NP];
    PR_UNROLL
    for (int j = 0; j < NP; ++j) acc[j] = b;
    int i = 0;
    for (; i + 4 <= I; i += 4) {
      __m256 z[NP];
      PR_UNROLL
      for (int j = 0; j < NP; ++j) z[j] = _mm256_loadu2_m128(x + int64_t(2 * j + 1) * I + i, x + int64_t(2 * j) * I + i);
      unroll<4>([&](auto lane) PR_INLINE {
        constexpr int k = decltype(lane)::value;
        const __m256 wk = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w + (i + k) * 4));
        PR_UNROLL
        for (int j = 0; j < NP; ++j) acc[j] = _mm256_fmadd_ps(wk, _mm256_permute_ps(z[j], k * 0x55), acc[j]);
      });
    }
    for (; i < I; ++i) {
      const __m256 wi = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(w + i * 4));
      PR_UNROLL
      for (int j = 0; j < NP; ++j) {
        const __m256 xi = _mm256_setr_m128(_mm_set1_ps(x[int64_t(2 * j) * I + i]), _mm_set1_ps(x[int64_t(2 * j + 1) * I + i]));
        acc[j] = _mm256_fmadd_ps(wi, xi, acc[j]);
      }
    }
    PR_UNROLL
    for (int j = 0; j < NP; ++j) _mm256_storeu_ps(out + int64_t(p + 2 * j) * 4, applyStoreAct<F32x8>(acc[j], act));
  }
  return p;
}
#endif

// `count` consecutive pixels of I channels into `count` output pixels of O channels; wI is the
// input channel count of one block row of the weights (I, or I padded to a multiple of 4).
template <class A, int B, int P>
void pointwiseRun(const typename A::T* in, int I, int wI, typename A::T* out, int O, int count,
                  const typename A::T* w, const typename A::T* bias, StoreAct act) {
  using T = typename A::T;
  const BlockPlan plan = planBlocks<A, B>(O, int64_t(wI) * B);
  if constexpr (kMergeTwelve<A, B> && P * 3 > 12) {
    // The merged tile has three vectors per pixel: 4 pixels keep its 12 accumulators in registers.
    if (plan.nb == 2 && plan.lastVectors == 1) return pointwiseRun<A, B, 4>(in, I, wI, out, O, count, w, bias, act);
  }
  int p = 0;
#if PR_SWISH_AVX2
  if constexpr (std::is_same<A, F32>::value && B == 4) {
    if (O == 4) p = pointwiseFourPairs(in, I, w, bias, out, count, act);
  }
#endif
  for (; p + P <= count; p += P) {
    const T* src[P];
    for (int c = 0; c < P; ++c) src[c] = in + int64_t(p + c) * I;
    pixelTile<A, B, P>(src, I, plan, w, bias, out + int64_t(p) * O, O, act);
  }
  for (; p < count; ++p) {
    const T* src[1] = {in + int64_t(p) * I};
    pixelTile<A, B, 1>(src, I, plan, w, bias, out + int64_t(p) * O, O, act);
  }
}

// Output pixels that see no input: the bias, with the store activation.
template <typename T>
void biasRun(T* out, int O, int count, const T* bias, StoreAct act) {
  for (int p = 0; p < count; ++p)
    for (int o = 0; o < O; ++o) {
      const float b = toFloat(bias[o]);
      const float r = act == StoreAct::kRelu ? (b > 0.0f ? b : 0.0f) : act == StoreAct::kNone ? b : applyStoreAct(b, act);
      out[int64_t(p) * O + o] = fromFloat<T>(r);
    }
}

template <class A, int B, int P>
bool pointwise(core::Conv& layer, const ConvChoice& choice) {
  using T = typename A::T;
  const StoreAct act = storeActOf<A>(layer);
  const T* w = weightData<T>(layer, choice.weightFormat, choice.padC4);
  const Operands<T> ops = operandsOf<T>(layer);
  const ConvGeometry g = geometryFor(layer, choice);
  const int wI = g.weightChannels();
  Scratch<T> bias(std::max(g.O, B));
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr || bias.get() == nullptr) return false;
  loadBias(layer, bias.get(), g.O);
  if (g.padT == 0 && g.padL == 0 && g.outH == g.H && g.outW == g.W) {
    pointwiseRun<A, B, P>(ops.in, g.I, wI, ops.out, g.O, g.H * g.W, w, bias.get(), act);
    finishFusedActivation<A>(layer, std::is_same<T, pr::f16>::value);
    return true;
  }
  // Output columns [x0, x1) of a row read input columns x0 - padLeft ...
  const int x0 = std::min(std::max(g.padL, 0), g.outW);
  const int x1 = std::max(x0, std::min(g.padL + g.W, g.outW));
  for (int oy = 0; oy < g.outH; ++oy) {
    T* dst = ops.out + int64_t(oy) * g.outW * g.O;
    const int y = oy - g.padT;
    if (y < 0 || y >= g.H) {
      biasRun<T>(dst, g.O, g.outW, bias.get(), act);
      continue;
    }
    biasRun<T>(dst, g.O, x0, bias.get(), act);
    pointwiseRun<A, B, P>(ops.in + (int64_t(y) * g.W + x0 - g.padL) * g.I, g.I, wI, dst + int64_t(x0) * g.O, g.O,
                          x1 - x0, w, bias.get(), act);
    biasRun<T>(dst + int64_t(x1) * g.O, g.O, g.outW - x1, bias.get(), act);
  }
  finishFusedActivation<A>(layer, std::is_same<T, pr::f16>::value);
  return true;
}

}  // namespace

bool armPointwise(core::Conv& layer, const ConvChoice& choice, bool fp16) {
  if (fp16) {
    if (choice.block == 16) return pointwise<F16, 16, 8>(layer, choice);
    if (choice.block == 8) return pointwise<F16, 8, 8>(layer, choice);
    return pointwise<F16x4, 4, 8>(layer, choice);
  }
  // Where the intrinsics are emulated on 16 vector registers (the x86 build) the 24- and 16-accumulator
  // tiles would live on the stack: narrower pixel tiles there (the input lanes are broadcast from
  // memory, armk::F32, so 3 x 16 channels fit). Each output sums its input channels in the same order
  // whatever the tile, so the results are the same.
#if PR_NATIVE_NEON
  if (choice.block == 16) return pointwise<F32, 16, 6>(layer, choice);
  if (choice.block == 8) return pointwise<F32, 8, 8>(layer, choice);
#elif PR_SWISH_AVX2
  // 256-bit vectors of 8 channels for blocks 16 and 8.
  if (choice.block == 16) return pointwise<F32Wide, 16, 6>(layer, choice);
  // O = 12 and other counts that are not a multiple of 8: 4-lane vectors, whose last block computes
  // only the vectors the block before did not.
  if (choice.block == 8 && layer.outChannels() % 8 == 0) return pointwise<F32Wide, 8, 12>(layer, choice);
  if (choice.block == 8) return pointwise<F32, 8, 6>(layer, choice);
  if (choice.block == 4) return pointwise<F32, 4, 12>(layer, choice);
#else
  if (choice.block == 16) return pointwise<F32, 16, 3>(layer, choice);
  if (choice.block == 8) return pointwise<F32, 8, 6>(layer, choice);
  if (choice.block == 4) return pointwise<F32, 4, 12>(layer, choice);
#endif
  return pointwise<F32, 4, 8>(layer, choice);
}

}  // namespace conv_kernels
}  // namespace face_roi
