// Hand-scheduled ARM kernels of the convolution and depthwise layers.
//
// fp32 kernels multiply a 4-lane weight vector by one broadcast input element per instruction (fused
// multiply-add by element); fp16 kernels do the same on 8-lane vectors (4-lane in the block-4
// members) and keep activations, weights and accumulators in half precision. Register tiles stay
// within the 32 vector registers: accumulators, one chunk of input per tile column and one weight
// vector at a time.
//
// Every kernel takes the selection row that chose it (block, weight format, padding of the input
// channels) and relies on that row's preconditions; all absorb a following in-place Relu only,
// except armTinyConv, which absorbs nothing. On ARM the convolution kernels but armTinyConv also
// apply the layer's fused Swish or Sigmoid on the accumulators before the store.
#pragma once

#include <type_traits>
#include <utility>

#include "engine/layers/conv/conv_kernels.h"
#include "engine/layers/conv/kernel_switches.h"
#include "engine/layers/depthwise/depthwise.h"
#include "engine/layers/shared/vector_math.h"

// The tile helpers are forced inline and their loops unrolled, so that a tile's accumulators live
// in registers.
#define PR_UNROLL _Pragma("GCC unroll 32")
#define PR_INLINE __attribute__((always_inline))

namespace face_roi {
namespace conv_kernels {

bool armPointwise(core::Conv& layer, const ConvChoice& choice, bool fp16);
bool armStemConv(core::Conv& layer, const ConvChoice& choice, bool fp16);
bool armConv3x3(core::Conv& layer, const ConvChoice& choice, bool fp16);
bool armConv3x3s1(core::Conv& layer, const ConvChoice& choice, bool fp16);
bool armDirectConv(core::Conv& layer, const ConvChoice& choice, bool fp16);
bool armTinyConv(core::Conv& layer, const ConvChoice& choice, bool fp16);
bool armDepthwise(core::DepthwiseConv& layer, const ConvChoice& choice, bool fp16);

namespace armk {

// ---- vector traits -------------------------------------------------------------------------------
// V: accumulator and weight vector (L lanes). Q: an input chunk of QL channels read by one load and
// used lane by lane; D: a narrower chunk of DL channels (0: none).

struct F32 {
  using T = float;
  using V = float32x4_t;
#if PR_NATIVE_NEON
  using Q = float32x4_t;
#else
  // Emulated: an input chunk is its address and each lane is broadcast from memory when used, so the
  // chunks take no registers (x86 has 16) and wider pixel tiles fit. Same operands, same results.
  using Q = const float*;
#endif
  using D = float32x4_t;
  static constexpr int L = 4, QL = 4, DL = 0;
  static V load(const T* p) { return vld1q_f32(p); }
  static void store(T* p, V v) { vst1q_f32(p, v); }
  static V dup(T x) { return vdupq_n_f32(x); }
  static V relu(V v) { return vmaxq_f32(v, vdupq_n_f32(0.0f)); }
  // The activation layer's vector swish and sigmoid (same exponential, same reciprocal).
  static V swish(V v) { return vmath::swish4<false>(v); }
  static V sigmoid(V v) { return vmath::sigmoid4<true>(v); }
  static V fma(V a, V w, V x) { return vfmaq_f32(a, w, x); }
#if PR_NATIVE_NEON
  static Q loadQ(const T* p) { return vld1q_f32(p); }
  template <int n>
  static V fmaQ(V a, V w, Q x) { return vfmaq_laneq_f32(a, w, x, n); }
#else
  static Q loadQ(const T* p) { return p; }
  template <int n>
  static V fmaQ(V a, V w, Q x) { return vfmaq_f32(a, w, vld1q_dup_f32(x + n)); }
#endif
  static D loadD(const T* p) { return vld1q_f32(p); }
  template <int n>
  static V fmaD(V a, V w, D x) { return vfmaq_laneq_f32(a, w, x, n); }
  static V fmaS(V a, V w, T x) { return vfmaq_f32(a, w, vdupq_n_f32(x)); }
};

#if PR_SWISH_AVX2
// Emulated build on an x86 processor with 256-bit vectors: 8 output channels per vector, each lane's
// products and sums the same fused multiply-adds in the same order as F32's, so the same bits. Swish
// is the activation's eight-lane form (the same bits as its four-lane one); the other epilogues go
// through F32's four-lane forms half by half.
struct F32x8 {
  using T = float;
  using V = __m256;
  using Q = const float*;
  using D = float32x4_t;
  static constexpr int L = 8, QL = 4, DL = 0;
  static V load(const T* p) { return _mm256_loadu_ps(p); }
  static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
  static V dup(T x) { return _mm256_set1_ps(x); }
  template <class F>
  static V halves(V v, F f) {
    alignas(32) float e[8];
    _mm256_store_ps(e, v);
    vst1q_f32(e, f(vld1q_f32(e)));
    vst1q_f32(e + 4, f(vld1q_f32(e + 4)));
    return _mm256_load_ps(e);
  }
  static V relu(V v) { return halves(v, [](float32x4_t x) { return F32::relu(x); }); }
  static V swish(V v) { return vmath::swish8(v); }
  static V sigmoid(V v) { return halves(v, [](float32x4_t x) { return F32::sigmoid(x); }); }
  static V fma(V a, V w, V x) { return _mm256_fmadd_ps(w, x, a); }
  static Q loadQ(const T* p) { return p; }
  template <int n>
  static V fmaQ(V a, V w, Q x) { return _mm256_fmadd_ps(w, _mm256_broadcast_ss(x + n), a); }
  static D loadD(const T* p) { return vld1q_f32(p); }
  template <int n>
  static V fmaD(V a, V w, D x) { return _mm256_fmadd_ps(w, _mm256_set1_ps(vgetq_lane_f32(x, n)), a); }
  static V fmaS(V a, V w, T x) { return _mm256_fmadd_ps(w, _mm256_set1_ps(x), a); }
  // Lane n of an input chunk broadcast to a vector.
  template <int n>
  static V bcastQ(Q x) { return _mm256_broadcast_ss(x + n); }
};
// The widest single-precision vectors of the build.
using F32Wide = F32x8;
#else
using F32Wide = F32;
#endif

// Whether a tile's input values are broadcast into registers (the emulated single-precision build,
// which has no multiply-add by element): tiles then order their multiply-adds so that one broadcast
// serves every weight vector of the tile's column.
template <class A>
constexpr bool kBroadcastInputs = !PR_NATIVE_NEON && std::is_same<typename A::T, float>::value &&
                                  std::is_same<typename A::Q, const float*>::value;

// Lane n of an input chunk broadcast to an accumulator vector (kBroadcastInputs).
template <class A, int n>
PR_INLINE inline typename A::V broadcastLane(typename A::Q x) {
  if constexpr (A::L == 8) {
    return A::template bcastQ<n>(x);
  } else {
    return vld1q_dup_f32(x + n);
  }
}

#if !PR_NATIVE_NEON
// Emulated half-precision multiply-adds, out of line: inlined into the unrolled tiles they would
// multiply the code size. a + w * x, and a + w * lane of x.
float16x8_t emulatedFma(float16x8_t a, float16x8_t w, float16x8_t x);
float16x4_t emulatedFma(float16x4_t a, float16x4_t w, float16x4_t x);
float16x8_t emulatedFmaLane(float16x8_t a, float16x8_t w, float16x8_t x, int lane);
float16x8_t emulatedFmaLane(float16x8_t a, float16x8_t w, float16x4_t x, int lane);
float16x4_t emulatedFmaLane(float16x4_t a, float16x4_t w, float16x8_t x, int lane);
float16x4_t emulatedFmaLane(float16x4_t a, float16x4_t w, float16x4_t x, int lane);
#endif

// a + w * lane n of x in half precision, N lanes. GCC does not fuse its own half-precision lane
// intrinsics into one by-element instruction (it duplicates the lane first), so on ARM the
// instruction is written out; its element operand must lie in v0 - v15.
template <int n, int N, class V, class X>
PR_INLINE inline V halfFmaLane(V a, V w, X x) {
#if PR_NATIVE_NEON
  if constexpr (N == 8) {
    __asm__("fmla %0.8h, %1.8h, %2.h[%3]" : "+w"(a) : "w"(w), "x"(x), "i"(n));
  } else {
    __asm__("fmla %0.4h, %1.4h, %2.h[%3]" : "+w"(a) : "w"(w), "x"(x), "i"(n));
  }
  return a;
#else
  return emulatedFmaLane(a, w, x, n);
#endif
}

// a + w * x in half precision.
PR_INLINE inline float16x8_t halfFma(float16x8_t a, float16x8_t w, float16x8_t x) {
#if PR_NATIVE_NEON
  return vfmaq_f16(a, w, x);
#else
  return emulatedFma(a, w, x);
#endif
}
PR_INLINE inline float16x4_t halfFma(float16x4_t a, float16x4_t w, float16x4_t x) {
#if PR_NATIVE_NEON
  return vfma_f16(a, w, x);
#else
  return emulatedFma(a, w, x);
#endif
}

struct F16 {
  using T = pr::f16;
  using V = float16x8_t;
  using Q = float16x8_t;
  using D = float16x4_t;
  static constexpr int L = 8, QL = 8, DL = 4;
  static V load(const T* p) { return vld1q_f16(p); }
  static void store(T* p, V v) { vst1q_f16(p, v); }
  static V dup(T x) { return vdupq_n_f16(x); }
  static V relu(V v) { return vmaxq_f16(v, vdupq_n_f16(pr::f16FromFloat(0.0f))); }
  // Widened to single precision as the activation layer does, narrowed back.
  static V swish(V v) { return throughFloat(v, [](float32x4_t x) { return vmath::swish4<false>(x); }); }
  static V sigmoid(V v) { return throughFloat(v, [](float32x4_t x) { return vmath::sigmoid4<true>(x); }); }
  template <class F>
  static V throughFloat(V v, F f) {
#if PR_NATIVE_NEON
    return vcvt_high_f16_f32(vcvt_f16_f32(f(vcvt_f32_f16(vget_low_f16(v)))), f(vcvt_high_f32_f16(v)));
#else
    T e[8];
    vst1_f16(e, vcvt_f16_f32(f(vcvt_f32_f16(vget_low_f16(v)))));
    vst1_f16(e + 4, vcvt_f16_f32(f(vcvt_f32_f16(vget_high_f16(v)))));
    return vld1q_f16(e);
#endif
  }
  static V fma(V a, V w, V x) { return halfFma(a, w, x); }
  static Q loadQ(const T* p) { return vld1q_f16(p); }
  static D loadD(const T* p) { return vld1_f16(p); }
  template <int n>
  static V fmaQ(V a, V w, Q x) { return halfFmaLane<n, 8>(a, w, x); }
  template <int n>
  static V fmaD(V a, V w, D x) { return halfFmaLane<n, 8>(a, w, x); }
  static V fmaS(V a, V w, T x) { return halfFma(a, w, vdupq_n_f16(x)); }
};

struct F16x4 {
  using T = pr::f16;
  using V = float16x4_t;
  using Q = float16x8_t;
  using D = float16x4_t;
  static constexpr int L = 4, QL = 8, DL = 4;
  static V load(const T* p) { return vld1_f16(p); }
  static void store(T* p, V v) { vst1_f16(p, v); }
  static V dup(T x) { return vdup_n_f16(x); }
  static V relu(V v) { return vmax_f16(v, vdup_n_f16(pr::f16FromFloat(0.0f))); }
  static V swish(V v) { return vcvt_f16_f32(vmath::swish4<false>(vcvt_f32_f16(v))); }
  static V sigmoid(V v) { return vcvt_f16_f32(vmath::sigmoid4<true>(vcvt_f32_f16(v))); }
  static V fma(V a, V w, V x) { return halfFma(a, w, x); }
  static Q loadQ(const T* p) { return vld1q_f16(p); }
  static D loadD(const T* p) { return vld1_f16(p); }
  template <int n>
  static V fmaQ(V a, V w, Q x) { return halfFmaLane<n, 4>(a, w, x); }
  template <int n>
  static V fmaD(V a, V w, D x) { return halfFmaLane<n, 4>(a, w, x); }
  static V fmaS(V a, V w, T x) { return halfFma(a, w, vdup_n_f16(x)); }
};

// Calls f(std::integral_constant<int, i>) for i = 0 ... N - 1, unrolled at compile time.
template <class F, int... I>
PR_INLINE inline void unrollImpl(F& f, std::integer_sequence<int, I...>) {
  (f(std::integral_constant<int, I>()), ...);
}
template <int N, class F>
PR_INLINE inline void unroll(F&& f) {
  unrollImpl(f, std::make_integer_sequence<int, N>());
}

// ---- the reduction over input channels -----------------------------------------------------------
// acc[p][v] += sum over channels i < n and kernel columns kx < KX of
//   src[p * S + kx][i] * w[(i * KX + kx) * B + v * L],   B = NV * L unless given (a block whose
// weight rows are B wide but of which only NV vectors are computed).
// With VB < NV the vectors span consecutive channel blocks of VB vectors each (the last may be
// partial), whose weights lie blockStride elements apart: vector v reads weight vector v % VB of
// block v / VB.
// KX = 1 covers the pointwise and general tiles (one tap at a time), KX = 3 the stride-1 tiles that
// slide a row of 3 kernel columns over neighbouring input columns. Channels go QL at a time, then DL
// at a time, then one at a time.
template <class A, int P, int NV, int KX, int S, int B = NV * A::L, int VB = NV>
PR_INLINE inline void reduceChannels(typename A::V (&acc)[P][NV], const typename A::T* const* src, const typename A::T* w,
                           int n, int64_t blockStride = 0) {
  using T = typename A::T;
  using V = typename A::V;
  static_assert(B >= VB * A::L, "weight rows narrower than the computed vectors");
  // Offset of vector v's weights within a weight row.
  auto at = [blockStride](int v) PR_INLINE { return (v / VB) * blockStride + (v % VB) * A::L; };
  constexpr int NS = (P - 1) * S + KX;
  // Broadcast inputs: where the tile's accumulators, one weight vector per accumulator column and a
  // broadcast value fit in 16 registers, the weights of a step stay loaded and each input value is
  // broadcast once for all of them; otherwise one weight vector at a time.
  constexpr bool kByColumn = kBroadcastInputs<A> && P * NV + NV + 1 <= 16;
  int i = 0;
  for (; i + A::QL <= n; i += A::QL) {
    typename A::Q x[NS];
    PR_UNROLL
    for (int s = 0; s < NS; ++s) x[s] = A::loadQ(src[s] + i);
    const T* wi = w + i * KX * B;
    unroll<A::QL>([&](auto lane) PR_INLINE {
      constexpr int k = decltype(lane)::value;
      PR_UNROLL
      for (int kx = 0; kx < KX; ++kx) {
        if constexpr (kByColumn) {
          V wv[NV];
          PR_UNROLL
          for (int v = 0; v < NV; ++v) wv[v] = A::load(wi + (k * KX + kx) * B + at(v));
          PR_UNROLL
          for (int p = 0; p < P; ++p) {
            const V xv = broadcastLane<A, k>(x[p * S + kx]);
            PR_UNROLL
            for (int v = 0; v < NV; ++v) acc[p][v] = A::fma(acc[p][v], wv[v], xv);
          }
        } else {
          PR_UNROLL
          for (int v = 0; v < NV; ++v) {
            const V wv = A::load(wi + (k * KX + kx) * B + at(v));
            PR_UNROLL
            for (int p = 0; p < P; ++p) acc[p][v] = A::template fmaQ<k>(acc[p][v], wv, x[p * S + kx]);
          }
        }
      }
    });
  }
  if constexpr (A::DL > 0) {
    for (; i + A::DL <= n; i += A::DL) {
      typename A::D x[NS];
      PR_UNROLL
      for (int s = 0; s < NS; ++s) x[s] = A::loadD(src[s] + i);
      const T* wi = w + i * KX * B;
      unroll<A::DL>([&](auto lane) PR_INLINE {
        constexpr int k = decltype(lane)::value;
        PR_UNROLL
        for (int kx = 0; kx < KX; ++kx) {
          PR_UNROLL
          for (int v = 0; v < NV; ++v) {
            const V wv = A::load(wi + (k * KX + kx) * B + at(v));
            PR_UNROLL
            for (int p = 0; p < P; ++p) acc[p][v] = A::template fmaD<k>(acc[p][v], wv, x[p * S + kx]);
          }
        }
      });
    }
  }
  for (; i < n; ++i) {
    const T* wi = w + i * KX * B;
    PR_UNROLL
    for (int kx = 0; kx < KX; ++kx) {
      if constexpr (kByColumn) {
        V wv[NV];
        PR_UNROLL
        for (int v = 0; v < NV; ++v) wv[v] = A::load(wi + kx * B + at(v));
        PR_UNROLL
        for (int p = 0; p < P; ++p) {
          const V xv = A::dup(src[p * S + kx][i]);
          PR_UNROLL
          for (int v = 0; v < NV; ++v) acc[p][v] = A::fma(acc[p][v], wv[v], xv);
        }
        continue;
      }
      PR_UNROLL
      for (int v = 0; v < NV; ++v) {
        const V wv = A::load(wi + kx * B + at(v));
        PR_UNROLL
        for (int p = 0; p < P; ++p) acc[p][v] = A::fmaS(acc[p][v], wv, src[p * S + kx][i]);
      }
    }
  }
}

// Accumulators of a P x B tile set to the bias block.
template <class A, int P, int NV>
PR_INLINE inline void loadTileBias(typename A::V (&acc)[P][NV], const typename A::T* bias) {
  PR_UNROLL
  for (int v = 0; v < NV; ++v) {
    const typename A::V b = A::load(bias + v * A::L);
    PR_UNROLL
    for (int p = 0; p < P; ++p) acc[p][v] = b;
  }
}

// Activation applied to a tile's accumulators before the store.
enum class StoreAct { kNone, kRelu, kSwish, kSigmoid };

template <class A>
PR_INLINE inline typename A::V applyStoreAct(typename A::V v, StoreAct act) {
  switch (act) {
    case StoreAct::kRelu: return A::relu(v);
    case StoreAct::kSwish: return A::swish(v);
    case StoreAct::kSigmoid: return A::sigmoid(v);
    default: return v;
  }
}

// One value through the vector form (lane 0), so that it matches the tiles bit for bit.
inline float applyStoreAct(float x, StoreAct act) {
  return vgetq_lane_f32(applyStoreAct<F32>(vdupq_n_f32(x), act), 0);
}

// The activation over a whole tile, one branch for all of it, so that the vectors' chains overlap.
template <class A, int P, int NV, class F>
PR_INLINE inline void eachAccumulator(typename A::V (&acc)[P][NV], F f) {
  PR_UNROLL
  for (int p = 0; p < P; ++p) {
    PR_UNROLL
    for (int v = 0; v < NV; ++v) acc[p][v] = f(acc[p][v]);
  }
}
template <class A, int P, int NV>
PR_INLINE inline void applyStoreAct(typename A::V (&acc)[P][NV], StoreAct act) {
  using V = typename A::V;
  switch (act) {
    case StoreAct::kRelu: return eachAccumulator<A>(acc, [](V v) PR_INLINE { return A::relu(v); });
    case StoreAct::kSwish: return eachAccumulator<A>(acc, [](V v) PR_INLINE { return A::swish(v); });
    case StoreAct::kSigmoid: return eachAccumulator<A>(acc, [](V v) PR_INLINE { return A::sigmoid(v); });
    default: return;
  }
}

// Stores a P x B tile after the activation: `valid` channels of each column, columns `stride`
// elements apart.
template <class A, int P, int NV>
PR_INLINE inline void storeTile(typename A::V (&acc)[P][NV], typename A::T* dst, int stride, int valid, StoreAct act) {
  constexpr int B = NV * A::L;
  if constexpr (!PR_NATIVE_NEON) {
    // 16 registers: each vector through the swish and stored before the next, so that the chain's
    // temporaries do not push the waiting accumulators out of registers.
    if (act == StoreAct::kSwish && valid == B) {
      PR_UNROLL
      for (int p = 0; p < P; ++p) {
        PR_UNROLL
        for (int v = 0; v < NV; ++v) A::store(dst + p * stride + v * A::L, A::swish(acc[p][v]));
      }
      return;
    }
  }
  applyStoreAct<A, P, NV>(acc, act);
  PR_UNROLL
  for (int p = 0; p < P; ++p) {
    typename A::T* d = dst + p * stride;
    if (valid == B) {
      PR_UNROLL
      for (int v = 0; v < NV; ++v) A::store(d + v * A::L, acc[p][v]);
    } else {
      typename A::T tmp[B];
      PR_UNROLL
      for (int v = 0; v < NV; ++v) A::store(tmp + v * A::L, acc[p][v]);
      std::memcpy(d, tmp, sizeof(typename A::T) * valid);
    }
  }
}

template <class A, int P, int NV>
PR_INLINE inline void storeTile(typename A::V (&acc)[P][NV], typename A::T* dst, int stride, int valid, bool relu) {
  storeTile<A, P, NV>(acc, dst, stride, valid, relu ? StoreAct::kRelu : StoreAct::kNone);
}

// Whether the layer's follower is an in-place Relu, which is then marked disabled.
inline bool absorbRelu(core::Conv& layer) {
  return absorbFollower(layer, Absorbs::kReluOnly, AbsorbMark::kDisabled).active();
}

// Whether kernels on vectors A apply a fused Swish or Sigmoid on their accumulators: natively, and
// on the 256-bit vectors of the emulated build. On the emulated 4-lane vectors (16 registers) the
// tiles' chains run slower than the activation's own loop over the output, which the kernel then
// runs after its tiles (finishFusedActivation; same values).
template <class A>
constexpr bool kAccumulatorEpilogue = PR_NATIVE_NEON || (std::is_same<typename A::T, float>::value && A::L == 8);

// What a convolution kernel on vectors A applies before the store: an absorbed in-place Relu
// (marked disabled), else the layer's fused Swish or Sigmoid (kAccumulatorEpilogue), else nothing.
template <class A>
inline StoreAct storeActOf(core::Conv& layer) {
  if (absorbRelu(layer)) return StoreAct::kRelu;
  if (!kAccumulatorEpilogue<A>) return StoreAct::kNone;
  switch (layer.fusedActivation) {
    case ActivationKind::Swish: return StoreAct::kSwish;
    case ActivationKind::Sigmoid: return StoreAct::kSigmoid;
    default: return StoreAct::kNone;
  }
}

// The layer's fused Swish or Sigmoid over its output, for a kernel that did not apply it on its
// accumulators (vectors A without the epilogue, or a generic kernel it handed the layer to).
template <class A>
inline void finishFusedActivation(core::Conv& layer, bool fp16) {
  if constexpr (!kAccumulatorEpilogue<A>) {
    if (layer.fusedActivation != ActivationKind::Identity) applyFusedActivation(layer.fusedActivation, layer.outputs[0], fp16);
  }
}
inline void finishFusedActivation(core::Conv& layer, bool fp16) {
  if (layer.fusedActivation != ActivationKind::Identity) applyFusedActivation(layer.fusedActivation, layer.outputs[0], fp16);
}

}  // namespace armk
}  // namespace conv_kernels
}  // namespace face_roi
