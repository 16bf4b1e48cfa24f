// Vector helpers shared by the layers: half-precision loads and stores through float, element copies
// of 4- and 2-byte values, the single-precision vector exponential and the refined reciprocal used by
// sigmoid and swish.
#pragma once

#include <cstdint>

#include "platform/neon.h"

#if !PR_NATIVE_NEON && !defined(__wasm_simd128__) && defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define PR_SWISH_AVX2 1
#else
#define PR_SWISH_AVX2 0
#endif

namespace face_roi {
namespace vmath {

// ---- half precision ------------------------------------------------------------------------------
inline const pr::f16* asHalf(const uint16_t* p) { return reinterpret_cast<const pr::f16*>(p); }
inline pr::f16* asHalf(uint16_t* p) { return reinterpret_cast<pr::f16*>(p); }

inline float halfToFloat(uint16_t bits) { return pr::floatFromF16(pr::f16FromBits(bits)); }
// Rounds to nearest even.
inline uint16_t floatToHalf(float v) { return pr::f16Bits(pr::f16FromFloat(v)); }
// v rounded to the nearest half-precision value (ties to even), back in single precision.
inline float roundHalf(float v) { return halfToFloat(floatToHalf(v)); }

inline float32x4_t loadHalf4(const uint16_t* p) { return vcvt_f32_f16(vld1_f16(asHalf(p))); }
inline void storeHalf4(uint16_t* p, float32x4_t v) { vst1_f16(asHalf(p), vcvt_f16_f32(v)); }
inline float16x8_t loadHalf8(const uint16_t* p) { return vld1q_f16(asHalf(p)); }
inline void storeHalf8(uint16_t* p, float16x8_t v) { vst1q_f16(asHalf(p), v); }
inline float16x8_t dupHalf8(uint16_t bits) { return vdupq_n_f16(pr::f16FromBits(bits)); }
inline float16x8_t dupHalf8(float v) { return vdupq_n_f16(pr::f16FromFloat(v)); }

// Four elements of float or half storage as floats, and back (rounded to nearest even); scalars alike.
inline float32x4_t load4AsFloat(const float* p) { return vld1q_f32(p); }
inline float32x4_t load4AsFloat(const uint16_t* p) { return loadHalf4(p); }
inline void store4FromFloat(float* p, float32x4_t v) { vst1q_f32(p, v); }
inline void store4FromFloat(uint16_t* p, float32x4_t v) { storeHalf4(p, v); }
inline float asFloat(float v) { return v; }
inline float asFloat(uint16_t bits) { return halfToFloat(bits); }
inline void storeFloat(float* p, float v) { *p = v; }
inline void storeFloat(uint16_t* p, float v) { *p = floatToHalf(v); }

// True when [a, a + n) and [b, b + n) do not overlap (element pointers of one type).
template <typename T>
inline bool disjoint(const T* a, const T* b, int64_t n) {
  return a + n <= b || b + n <= a;
}

// ---- copies of 4-byte (single) and 2-byte (half) elements --------------------------------------
inline void copy4(uint32_t* d, const uint32_t* s) { vst1q_u32(d, vld1q_u32(s)); }
inline void copy4(uint16_t* d, const uint16_t* s) { vst1_u16(d, vld1_u16(s)); }
inline void copy8(uint32_t* d, const uint32_t* s) {
  const uint32x4_t a = vld1q_u32(s);
  const uint32x4_t b = vld1q_u32(s + 4);
  vst1q_u32(d, a);
  vst1q_u32(d + 4, b);
}
inline void copy8(uint16_t* d, const uint16_t* s) { vst1q_u16(d, vld1q_u16(s)); }

// n elements: 8-element blocks when the ranges do not overlap, 4-element vectors, then singles.
template <typename T>
inline void copyRun(T* d, const T* s, int64_t n) {
  int64_t i = 0;
  if (disjoint(d, s, n))
    for (; i + 8 <= n; i += 8) copy8(d + i, s + i);
  for (; i + 4 <= n; i += 4) copy4(d + i, s + i);
  for (; i < n; ++i) d[i] = s[i];
}

// n elements between ranges that do not overlap: whole 4-element vectors, the last moved back to end
// at n (it writes up to 3 elements again, with the same values); below 4 elements one at a time.
template <typename T>
inline void copyDisjoint(T* d, const T* s, int n) {
  if (n < 4) {
    for (int i = 0; i < n; ++i) d[i] = s[i];
    return;
  }
  int i = 0;
  for (; i + 4 <= n; i += 4) copy4(d + i, s + i);
  if (i < n) copy4(d + n - 4, s + n - 4);
}

// ---- exponential ---------------------------------------------------------------------------------
// exp(-x) per lane, single precision. With t = -x clamped to +-88.37626: k = floor(t * log2(e) + 1/2);
// r = t - k * ln 2 (ArmReduction: in two parts, 0.693359375 and -2.12194440e-4, for a more exact r);
// exp(r) from the degree-5 polynomial in fused multiply-adds, scaled by 2^k built in the exponent bits
// (k = 128 gives infinity, k = -127 zero). t is never formed: the code carries s = -r and runs the
// polynomial in s with fused multiply-subtracts, which gives the same roundings (negation is exact and
// rounding to nearest is symmetric).
template <bool ArmReduction>
inline float32x4_t expNegated(float32x4_t x) {
  const float32x4_t one = vdupq_n_f32(1.0f);
  const float32x4_t xc = clampq_f32(x, -88.37626f, 88.37626f);  // -xc is t
  const float32x4_t k = vrndmq_f32(vaddq_f32(vmulq_f32(xc, vdupq_n_f32(-1.442695f)), vdupq_n_f32(0.5f)));
  float32x4_t s;  // -r
  if (ArmReduction) {
    s = vfmaq_f32(xc, k, vdupq_n_f32(0.693359375f));
    s = vfmaq_f32(s, k, vdupq_n_f32(-2.12194440e-4f));
  } else {
    s = vfmaq_f32(xc, k, vdupq_n_f32(0.69314718f));
  }
  float32x4_t p = vfmsq_f32(vdupq_n_f32(1.3981999e-3f), vdupq_n_f32(1.9875691e-4f), s);
  p = vfmsq_f32(vdupq_n_f32(8.3334519e-3f), p, s);
  p = vfmsq_f32(vdupq_n_f32(4.1665796e-2f), p, s);
  p = vfmsq_f32(vdupq_n_f32(1.6666666e-1f), p, s);
  p = vfmsq_f32(vdupq_n_f32(0.5f), p, s);
  const float32x4_t e = vfmaq_f32(vsubq_f32(one, s), p, vmulq_f32(s, s));
  // 2^k: k + 127 (0 ... 255 after the clamp) lands in the low mantissa bits of k + 127 + 2^23; the
  // shift moves it into the exponent field and drops the rest.
  const float32x4_t biased = vaddq_f32(k, vdupq_n_f32(8388608.0f + 127.0f));
  const int32x4_t bits = vshlq_n_s32(vreinterpretq_s32_f32(biased), 23);
  return vmulq_f32(e, vreinterpretq_f32_s32(bits));
}

// 1 / d: the hardware estimate refined by one Newton-Raphson step.
inline float32x4_t reciprocalRefined(float32x4_t d) {
  float32x4_t r = vrecpeq_f32(d);
  return vmulq_f32(vrecpsq_f32(d, r), r);
}

template <bool ArmReduction>
inline float32x4_t sigmoid4(float32x4_t x) {
  return reciprocalRefined(vaddq_f32(vdupq_n_f32(1.0f), expNegated<ArmReduction>(x)));
}

template <bool ArmReduction>
inline float32x4_t swish4(float32x4_t x) {
  return vmulq_f32(x, sigmoid4<ArmReduction>(x));
}

#if PR_SWISH_AVX2
// swish4<false> on eight lanes, the same instructions lane for lane as its emulated form (SSE's
// reciprocal estimate, fused multiply-adds), so the values are the same bits.
inline __m256 swish8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 xc = _mm256_min_ps(_mm256_set1_ps(88.37626f), _mm256_max_ps(_mm256_set1_ps(-88.37626f), x));
  const __m256 k =
      _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(xc, _mm256_set1_ps(-1.442695f)), _mm256_set1_ps(0.5f)));
  const __m256 s = _mm256_fmadd_ps(k, _mm256_set1_ps(0.69314718f), xc);
  __m256 p = _mm256_fnmadd_ps(_mm256_set1_ps(1.9875691e-4f), s, _mm256_set1_ps(1.3981999e-3f));
  p = _mm256_fnmadd_ps(p, s, _mm256_set1_ps(8.3334519e-3f));
  p = _mm256_fnmadd_ps(p, s, _mm256_set1_ps(4.1665796e-2f));
  p = _mm256_fnmadd_ps(p, s, _mm256_set1_ps(1.6666666e-1f));
  p = _mm256_fnmadd_ps(p, s, _mm256_set1_ps(0.5f));
  const __m256 e = _mm256_fmadd_ps(p, _mm256_mul_ps(s, s), _mm256_sub_ps(one, s));
  const __m256 biased = _mm256_add_ps(k, _mm256_set1_ps(8388608.0f + 127.0f));
  const __m256 scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_castps_si256(biased), 23));
  const __m256 d = _mm256_add_ps(one, _mm256_mul_ps(e, scale));
  const __m256 r = _mm256_rcp_ps(d);
  const __m256 sig = _mm256_mul_ps(_mm256_fnmadd_ps(d, r, _mm256_set1_ps(2.0f)), r);
  return _mm256_mul_ps(x, sig);
}

// swish8 over whole eights of a run; returns how many values it did.
inline int64_t swishRunAvx2(float* data, int64_t len) {
  int64_t i = 0;
  for (; i + 8 <= len; i += 8) _mm256_storeu_ps(data + i, swish8(_mm256_loadu_ps(data + i)));
  return i;
}
#endif

}  // namespace vmath
}  // namespace face_roi
