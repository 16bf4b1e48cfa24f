// NEON intrinsics for every target. On ARM this is <arm_neon.h>; elsewhere the same intrinsics come
// from SIMDe's NEON emulation, plus the ones SIMDe lacks (defined below, x86 only). Kernels include
// this header and never <arm_neon.h> or SIMDe directly.
//
// Scalar half precision: `pr::f16` is the storage/arithmetic type of one IEEE binary16 value
// (__fp16 on ARM, SIMDe's struct elsewhere); convert with f16FromFloat / floatFromF16.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__aarch64__) || defined(__ARM_NEON)
#include <arm_neon.h>
#define PR_NATIVE_NEON 1
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#include <simde/x86/sse4.1.h>
#include <simde/x86/fma.h>
#define PR_NATIVE_NEON 0
#endif

namespace pr {

#if PR_NATIVE_NEON
using f16 = float16_t;
inline f16 f16FromFloat(float v) { return static_cast<f16>(v); }
inline float floatFromF16(f16 v) { return static_cast<float>(v); }
#else
using f16 = simde_float16;
inline f16 f16FromFloat(float v) { return simde_float16_from_float32(v); }
inline float floatFromF16(f16 v) { return simde_float16_to_float32(v); }
#endif

// Raw bit pattern of a half value and back.
inline uint16_t f16Bits(f16 v) {
  uint16_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
inline f16 f16FromBits(uint16_t b) {
  f16 v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

}  // namespace pr

#if !PR_NATIVE_NEON
// ---- Multiply-add by element, fused as on ARM ----------------------------------------------------
// SIMDe spells these as a multiply and an add (two roundings, and twice the instructions); ARM's
// by-element form rounds once like vfmaq_f32, which is a true fused multiply-add here.
#undef vfmaq_laneq_f32
#define vfmaq_laneq_f32(a, b, v, lane) simde_vfmaq_f32((a), (b), simde_vdupq_laneq_f32((v), (lane)))
#undef vfmaq_lane_f32
#define vfmaq_lane_f32(a, b, v, lane) simde_vfmaq_f32((a), (b), simde_vdupq_lane_f32((v), (lane)))

// ---- Intrinsics missing from SIMDe (x86 only) ----------------------------------------------------
// Half-precision arithmetic goes lane by lane through wider types. Add, sub, mul, max and min through
// float are exact (a float holds the exact result's 24 bits, so rounding it to half is the single
// correct rounding); the fused multiply-add is computed in double and rounded once to half, which
// matches hardware bit for bit (float fma then conversion would round twice).
#include <cmath>

namespace pr {
namespace detail {

template <int N>
struct HalfVector;
template <>
struct HalfVector<8> {
  using type = simde_float16x8_t;
  static void store(simde_float16* p, type v) { simde_vst1q_f16(p, v); }
  static type load(const simde_float16* p) { return simde_vld1q_f16(p); }
};
template <>
struct HalfVector<4> {
  using type = simde_float16x4_t;
  static void store(simde_float16* p, type v) { simde_vst1_f16(p, v); }
  static type load(const simde_float16* p) { return simde_vld1_f16(p); }
};
template <int N>
using HalfVec = typename HalfVector<N>::type;

// Lane-wise binary op on half vectors through float.
template <int N, typename Op>
inline HalfVec<N> halfLanes(HalfVec<N> a, HalfVec<N> b, Op op) {
  simde_float16 ea[N], eb[N], er[N];
  HalfVector<N>::store(ea, a);
  HalfVector<N>::store(eb, b);
  for (int i = 0; i < N; ++i)
    er[i] = simde_float16_from_float32(op(simde_float16_to_float32(ea[i]), simde_float16_to_float32(eb[i])));
  return HalfVector<N>::load(er);
}

// A double rounded once to the nearest half (ties to even).
inline simde_float16 halfFromDouble(double d) {
  if (d != d) return simde_float16_from_float32(float(d));
  const double a = std::fabs(d);
  double r;
  if (a < 6.103515625e-05) {  // below 2^-14: subnormal quantum 2^-24
    r = std::nearbyint(a * 16777216.0) / 16777216.0;
  } else {
    int e;
    std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    const double q = std::ldexp(1.0, e - 11);
    r = std::nearbyint(a / q) * q;
    if (r >= 65520.0) r = HUGE_VAL;
  }
  return simde_float16_from_float32(float(std::copysign(r, d)));
}

// a + b * c with one rounding: the product of two halves is exact in double, the sum rounds once.
template <int N>
inline HalfVec<N> halfFma(HalfVec<N> a, HalfVec<N> b, HalfVec<N> c) {
  simde_float16 ea[N], eb[N], ec[N], er[N];
  HalfVector<N>::store(ea, a);
  HalfVector<N>::store(eb, b);
  HalfVector<N>::store(ec, c);
  for (int i = 0; i < N; ++i)
    er[i] = halfFromDouble(double(simde_float16_to_float32(ea[i])) +
                           double(simde_float16_to_float32(eb[i])) * double(simde_float16_to_float32(ec[i])));
  return HalfVector<N>::load(er);
}

// FMAX / FMIN semantics: NaN propagates, +0 is above -0.
inline float laneMax(float x, float y) {
  if (x != x) return x;
  if (y != y) return y;
  if (x == y) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}
inline float laneMin(float x, float y) {
  if (x != x) return x;
  if (y != y) return y;
  if (x == y) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}
inline float laneSub(float x, float y) { return x - y; }
inline float laneMul(float x, float y) { return x * y; }
// Reciprocal "estimate": here the correctly rounded reciprocal (the hardware gives about 8 bits).
inline float laneRecip(float x, float) { return 1.0f / x; }

}  // namespace detail
}  // namespace pr

inline simde_float16x8_t vsubq_f16(simde_float16x8_t a, simde_float16x8_t b) { return pr::detail::halfLanes<8>(a, b, pr::detail::laneSub); }
inline simde_float16x4_t vsub_f16(simde_float16x4_t a, simde_float16x4_t b) { return pr::detail::halfLanes<4>(a, b, pr::detail::laneSub); }
inline simde_float16x8_t vmulq_f16(simde_float16x8_t a, simde_float16x8_t b) { return pr::detail::halfLanes<8>(a, b, pr::detail::laneMul); }
inline simde_float16x4_t vmul_f16(simde_float16x4_t a, simde_float16x4_t b) { return pr::detail::halfLanes<4>(a, b, pr::detail::laneMul); }
inline simde_float16x8_t vmaxq_f16(simde_float16x8_t a, simde_float16x8_t b) { return pr::detail::halfLanes<8>(a, b, pr::detail::laneMax); }
inline simde_float16x4_t vmax_f16(simde_float16x4_t a, simde_float16x4_t b) { return pr::detail::halfLanes<4>(a, b, pr::detail::laneMax); }
inline simde_float16x8_t vminq_f16(simde_float16x8_t a, simde_float16x8_t b) { return pr::detail::halfLanes<8>(a, b, pr::detail::laneMin); }
inline simde_float16x4_t vmin_f16(simde_float16x4_t a, simde_float16x4_t b) { return pr::detail::halfLanes<4>(a, b, pr::detail::laneMin); }
inline simde_float16x8_t vrecpeq_f16(simde_float16x8_t a) { return pr::detail::halfLanes<8>(a, a, pr::detail::laneRecip); }
inline simde_float16x4_t vrecpe_f16(simde_float16x4_t a) { return pr::detail::halfLanes<4>(a, a, pr::detail::laneRecip); }
inline simde_float16x8_t vfmaq_f16(simde_float16x8_t a, simde_float16x8_t b, simde_float16x8_t c) { return pr::detail::halfFma<8>(a, b, c); }
inline simde_float16x4_t vfma_f16(simde_float16x4_t a, simde_float16x4_t b, simde_float16x4_t c) { return pr::detail::halfFma<4>(a, b, c); }

inline simde_float16x4_t vget_low_f16(simde_float16x8_t a) {
  simde_float16 e[8];
  simde_vst1q_f16(e, a);
  return simde_vld1_f16(e);
}
inline simde_float16x4_t vget_high_f16(simde_float16x8_t a) {
  simde_float16 e[8];
  simde_vst1q_f16(e, a);
  return simde_vld1_f16(e + 4);
}

// Fused multiply-add by element: a + b * lane of v, rounded once.
inline simde_float16 halfLane8(simde_float16x8_t v, int lane) {
  simde_float16 e[8];
  simde_vst1q_f16(e, v);
  return e[lane];
}
inline simde_float16 halfLane4(simde_float16x4_t v, int lane) {
  simde_float16 e[4];
  simde_vst1_f16(e, v);
  return e[lane];
}
inline simde_float16x8_t vfmaq_laneq_f16(simde_float16x8_t a, simde_float16x8_t b, simde_float16x8_t v, const int lane) {
  return vfmaq_f16(a, b, simde_vdupq_n_f16(halfLane8(v, lane)));
}
inline simde_float16x8_t vfmaq_lane_f16(simde_float16x8_t a, simde_float16x8_t b, simde_float16x4_t v, const int lane) {
  return vfmaq_f16(a, b, simde_vdupq_n_f16(halfLane4(v, lane)));
}
inline simde_float16x4_t vfma_laneq_f16(simde_float16x4_t a, simde_float16x4_t b, simde_float16x8_t v, const int lane) {
  return vfma_f16(a, b, simde_vdup_n_f16(halfLane8(v, lane)));
}
inline simde_float16x4_t vfma_lane_f16(simde_float16x4_t a, simde_float16x4_t b, simde_float16x4_t v, const int lane) {
  return vfma_f16(a, b, simde_vdup_n_f16(halfLane4(v, lane)));
}

inline simde_float32x4_t vdivq_f32(simde_float32x4_t a, simde_float32x4_t b) {
  float ea[4], eb[4];
  simde_vst1q_f32(ea, a);
  simde_vst1q_f32(eb, b);
  for (int i = 0; i < 4; ++i) ea[i] /= eb[i];
  return simde_vld1q_f32(ea);
}
#if defined(__wasm_simd128__)
// WebAssembly (SIMD128): SIMDe's NEON vectors are v128 values here, and so are its SSE ones, so the
// x86 forms written for the emulated targets compile here too through SIMDe's SSE over SIMD128: the
// conversions SIMDe defines only where SSE is native.
#define PR_SSE_CONVERSIONS(neon, sse)                                                                  \
  inline simde__##sse simde_##neon##_to_##sse(simde_##neon##_t a) {                                  \
    simde__##sse##_private r;                                                                      \
    r.wasm_v128 = simde_##neon##_to_v128(a);                                                       \
    return simde__##sse##_from_private(r);                                                         \
  }                                                                                                \
  inline simde_##neon##_t simde_##neon##_from_##sse(simde__##sse a) {                                \
    return simde_##neon##_from_v128(simde__##sse##_to_private(a).wasm_v128);                       \
  }
PR_SSE_CONVERSIONS(float32x4, m128)
PR_SSE_CONVERSIONS(int8x16, m128i)
PR_SSE_CONVERSIONS(int16x8, m128i)
PR_SSE_CONVERSIONS(int32x4, m128i)
PR_SSE_CONVERSIONS(int64x2, m128i)
PR_SSE_CONVERSIONS(uint8x16, m128i)
PR_SSE_CONVERSIONS(uint16x8, m128i)
PR_SSE_CONVERSIONS(uint32x4, m128i)
PR_SSE_CONVERSIONS(uint64x2, m128i)
#undef PR_SSE_CONVERSIONS
// The forms below use SIMD128 directly. There is no fused multiply-add
// in SIMD128, so vfmsq_f32 multiplies and subtracts as SIMDe's vfmaq_f32 does on this target.
inline simde_float32x4_t vsqrtq_f32(simde_float32x4_t a) {
  return simde_float32x4_from_v128(wasm_f32x4_sqrt(simde_float32x4_to_v128(a)));
}
inline simde_float32x4_t vfmsq_f32(simde_float32x4_t a, simde_float32x4_t b, simde_float32x4_t c) {
  return simde_float32x4_from_v128(wasm_f32x4_sub(
      simde_float32x4_to_v128(a), wasm_f32x4_mul(simde_float32x4_to_v128(b), simde_float32x4_to_v128(c))));
}
// pmax(a, lo) is a < lo ? lo : a and pmin(m, hi) is hi < m ? hi : m: a NaN lane passes through.
inline simde_float32x4_t clampq_f32(simde_float32x4_t a, float lo, float hi) {
  const v128_t m = wasm_f32x4_pmax(simde_float32x4_to_v128(a), wasm_f32x4_splat(lo));
  return simde_float32x4_from_v128(wasm_f32x4_pmin(m, wasm_f32x4_splat(hi)));
}
// Round towards minus infinity in one instruction (SIMDe rounds lane by lane here).
#undef vrndmq_f32
inline simde_float32x4_t vrndmq_f32(simde_float32x4_t a) {
  return simde_float32x4_from_v128(wasm_f32x4_floor(simde_float32x4_to_v128(a)));
}
// The swizzle gives 0 for every index of 16 or more.
inline simde_uint8x16_t tableLookup16(simde_uint8x16_t table, simde_uint8x16_t idx) {
  return simde_uint8x16_from_v128(wasm_i8x16_swizzle(simde_uint8x16_to_v128(table), simde_uint8x16_to_v128(idx)));
}
#undef vld3q_f32
#undef vld3q_u32
inline simde_uint32x4x3_t vld3q_u32(const uint32_t* p) {
  const v128_t a = wasm_v128_load(p), b = wasm_v128_load(p + 4), c = wasm_v128_load(p + 8);
  const v128_t x = wasm_i32x4_shuffle(wasm_i32x4_shuffle(a, b, 0, 3, 6, 0), c, 0, 1, 2, 5);
  const v128_t y = wasm_i32x4_shuffle(wasm_i32x4_shuffle(a, b, 1, 4, 7, 0), c, 0, 1, 2, 6);
  const v128_t z = wasm_i32x4_shuffle(wasm_i32x4_shuffle(a, b, 2, 5, 0, 0), c, 0, 1, 4, 7);
  simde_uint32x4x3_t r;
  r.val[0] = simde_uint32x4_from_v128(x);
  r.val[1] = simde_uint32x4_from_v128(y);
  r.val[2] = simde_uint32x4_from_v128(z);
  return r;
}
inline simde_float32x4x3_t vld3q_f32(const float* p) {
  const simde_uint32x4x3_t u = vld3q_u32(reinterpret_cast<const uint32_t*>(p));
  simde_float32x4x3_t r;
  for (int k = 0; k < 3; ++k) r.val[k] = simde_vreinterpretq_f32_u32(u.val[k]);
  return r;
}
#else
// The x86 forms below work on SSE registers, which SIMDe's NEON vectors are on this target.
// Square root per lane, correctly rounded as the A64 instruction is (SSE's is too).
inline simde_float32x4_t vsqrtq_f32(simde_float32x4_t a) {
  return simde_float32x4_from_m128(simde_mm_sqrt_ps(simde_float32x4_to_m128(a)));
}
// a - b * c per lane, rounded once (A64's fused multiply-subtract; missing from SIMDe).
inline simde_float32x4_t vfmsq_f32(simde_float32x4_t a, simde_float32x4_t b, simde_float32x4_t c) {
  return simde_float32x4_from_m128(
      simde_mm_fnmadd_ps(simde_float32x4_to_m128(b), simde_float32x4_to_m128(c), simde_float32x4_to_m128(a)));
}
// Lanes of a clamped to [lo, hi] (constants, lo <= hi), NaN passed through as vmaxq/vminq do on
// ARM. SSE's max and min return their second operand when either is NaN, so a goes second: one
// instruction each instead of SIMDe's compare-and-blend emulation of the NaN rule.
inline simde_float32x4_t clampq_f32(simde_float32x4_t a, float lo, float hi) {
  const simde__m128 m = simde_mm_max_ps(simde_mm_set1_ps(lo), simde_float32x4_to_m128(a));
  return simde_float32x4_from_m128(simde_mm_min_ps(simde_mm_set1_ps(hi), m));
}
// vqtbl1q_u8 for index bytes below 16 or with the top bit set (see the ARM form below): one byte
// shuffle, which already gives 0 for a set top bit, without SIMDe's fix-up for indices 16 to 127.
inline simde_uint8x16_t tableLookup16(simde_uint8x16_t table, simde_uint8x16_t idx) {
  return simde_uint8x16_from_m128i(simde_mm_shuffle_epi8(simde_uint8x16_to_m128i(table), simde_uint8x16_to_m128i(idx)));
}

// Three-way de-interleaving loads: SIMDe gathers them element by element. Here three loads, and per
// result two blends and one shuffle. Input a b c = (x0 y0 z0 x1) (y1 z1 x2 y2) (z2 x3 y3 z3).
#undef vld3q_f32
#undef vld3q_u32
inline simde_float32x4x3_t vld3q_f32(const float* p) {
  const simde__m128 a = simde_mm_loadu_ps(p), b = simde_mm_loadu_ps(p + 4), c = simde_mm_loadu_ps(p + 8);
  const simde__m128 x = simde_mm_blend_ps(simde_mm_blend_ps(a, b, 0x4), c, 0x2);  // x0 x3 x2 x1
  const simde__m128 y = simde_mm_blend_ps(simde_mm_blend_ps(a, b, 0x9), c, 0x4);  // y1 y0 y3 y2
  const simde__m128 z = simde_mm_blend_ps(simde_mm_blend_ps(a, b, 0x2), c, 0x9);  // z2 z1 z0 z3
  simde_float32x4x3_t r;
  r.val[0] = simde_float32x4_from_m128(simde_mm_shuffle_ps(x, x, SIMDE_MM_SHUFFLE(1, 2, 3, 0)));
  r.val[1] = simde_float32x4_from_m128(simde_mm_shuffle_ps(y, y, SIMDE_MM_SHUFFLE(2, 3, 0, 1)));
  r.val[2] = simde_float32x4_from_m128(simde_mm_shuffle_ps(z, z, SIMDE_MM_SHUFFLE(3, 0, 1, 2)));
  return r;
}
// The same lane moves on 32-bit words (the blends and shuffles only move bits; SSE's unaligned loads
// may read any type).
inline simde_uint32x4x3_t vld3q_u32(const uint32_t* p) {
  const simde_float32x4x3_t f = vld3q_f32(reinterpret_cast<const float*>(p));
  simde_uint32x4x3_t r;
  for (int k = 0; k < 3; ++k) r.val[k] = simde_vreinterpretq_u32_f32(f.val[k]);
  return r;
}

#endif  // __wasm_simd128__

// Round to nearest, ties away from zero (values outside int32 are not expected).
inline simde_int32x4_t vcvtaq_s32_f32(simde_float32x4_t a) {
  float ea[4];
  int32_t er[4];
  simde_vst1q_f32(ea, a);
  for (int i = 0; i < 4; ++i) er[i] = static_cast<int32_t>(std::round(ea[i]));
  return simde_vld1q_s32(er);
}
#endif  // !PR_NATIVE_NEON
#if PR_NATIVE_NEON
// Byte table lookup for index vectors whose bytes are all below 16 or have the top bit set (those
// give 0), the only kinds the callers build: exactly vqtbl1q_u8 for them.
inline uint8x16_t tableLookup16(uint8x16_t table, uint8x16_t idx) { return vqtbl1q_u8(table, idx); }
inline float32x4_t clampq_f32(float32x4_t a, float lo, float hi) {
  return vminq_f32(vmaxq_f32(a, vdupq_n_f32(lo)), vdupq_n_f32(hi));
}
#endif
