// Vector traits of the kernels, one per precision and width: T the element, V the vector, L its lanes,
// and the operations the kernel templates are written in. fp32: 4 lanes, separate multiply and add;
// fp16: fused multiply-add on 8 or 4 lanes in half arithmetic.
#pragma once

#include "platform/neon.h"

namespace face_roi {

// Lanes are 32-bit floats. Kernels take this type as a template parameter and step by L, so the
// three structs must keep the same member names and argument order.
struct VecF32 {
  using T = float;
  using V = float32x4_t;
  static constexpr int L = 4;
  static V load(const T* p) { return vld1q_f32(p); }
  static void store(T* p, V v) { vst1q_f32(p, v); }
  static V dup(T x) { return vdupq_n_f32(x); }
  static V zero() { return vdupq_n_f32(0.0f); }
  // The product is rounded before the addition, so the last bits can differ from a fused
  // multiply-add.
  static V madd(V acc, V a, V b) { return vaddq_f32(acc, vmulq_f32(a, b)); }
  static V add(V a, V b) { return vaddq_f32(a, b); }
  static V sub(V a, V b) { return vsubq_f32(a, b); }
  static V mul(V a, V b) { return vmulq_f32(a, b); }
  // A NaN in either operand gives NaN, so clamping with max and min does not remove one.
  static V max(V a, V b) { return vmaxq_f32(a, b); }
  static V min(V a, V b) { return vminq_f32(a, b); }
  // Good to roughly 8 bits only; a caller needing more refines it, for example with x * (2 - a *
  // x).
  static V reciprocalEstimate(V a) { return vrecpeq_f32(a); }
  // Adds neighbouring pairs first, (v0 + v1) + (v2 + v3), so rounding can differ from a
  // left-to-right loop: 1e8, 1, -1e8, 1 gives 0 here but 1 in sequence.
  static float sum(V v) { return vaddvq_f32(v); }
};

struct VecF16x8 {
  using T = pr::f16;
  using V = float16x8_t;
  static constexpr int L = 8;
  static V load(const T* p) { return vld1q_f16(p); }
  static void store(T* p, V v) { vst1q_f16(p, v); }
  static V dup(T x) { return vdupq_n_f16(x); }
  static V zero() { return vdupq_n_f16(pr::f16FromFloat(0.0f)); }
  // The accumulator comes first, and the result is rounded once.
  static V madd(V acc, V a, V b) { return vfmaq_f16(acc, a, b); }
  static V add(V a, V b) { return vaddq_f16(a, b); }
  static V sub(V a, V b) { return vsubq_f16(a, b); }
  static V mul(V a, V b) { return vmulq_f16(a, b); }
  static V max(V a, V b) { return vmaxq_f16(a, b); }
  static V min(V a, V b) { return vminq_f16(a, b); }
  static V reciprocalEstimate(V a) { return vrecpeq_f16(a); }
  // Widens before adding because half precision ends at 65504: eight lanes of 10000 give 80000
  // here but would overflow to infinity in half arithmetic.
  static float sum(V v) { return vaddvq_f32(vaddq_f32(vcvt_f32_f16(vget_low_f16(v)), vcvt_f32_f16(vget_high_f16(v)))); }
};

struct VecF16x4 {
  using T = pr::f16;
  using V = float16x4_t;
  static constexpr int L = 4;
  static V load(const T* p) { return vld1_f16(p); }
  static void store(T* p, V v) { vst1_f16(p, v); }
  static V dup(T x) { return vdup_n_f16(x); }
  static V zero() { return vdup_n_f16(pr::f16FromFloat(0.0f)); }
  static V madd(V acc, V a, V b) { return vfma_f16(acc, a, b); }
  static V add(V a, V b) { return vadd_f16(a, b); }
  static V sub(V a, V b) { return vsub_f16(a, b); }
  static V mul(V a, V b) { return vmul_f16(a, b); }
  static V max(V a, V b) { return vmax_f16(a, b); }
  static V min(V a, V b) { return vmin_f16(a, b); }
  static V reciprocalEstimate(V a) { return vrecpe_f16(a); }
  // Widened first for the same range reason as the 8-lane sum.
  static float sum(V v) { return vaddvq_f32(vcvt_f32_f16(v)); }
};

// Scalar conversions of the two element types.
inline float toFloat(float v) { return v; }
inline float toFloat(pr::f16 v) { return pr::floatFromF16(v); }
// T appears only in the return type, so callers must name it, as in fromFloat<T>(x).
template <typename T>
T fromFloat(float v);
template <>
inline float fromFloat<float>(float v) { return v; }
template <>
inline pr::f16 fromFloat<pr::f16>(float v) { return pr::f16FromFloat(v); }

}  // namespace face_roi
