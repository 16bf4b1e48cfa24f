// Float/half element conversions, byte normalisation and RGB row deinterleave.
#include <cstring>

#include "engine/core/cpu_features.h"
#include "engine/core/tensor.h"
#include "platform/neon.h"

namespace face_roi {

namespace {

// Copying the bytes reads the bit pattern without breaking the aliasing rules, which a pointer
// cast between float and integer would do.
uint32_t floatBits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

float bitsFloat(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Round-to-nearest-even conversion of one value (the processor's conversion).
uint16_t halfOf(float v) { return pr::f16Bits(pr::f16FromFloat(v)); }

}  // namespace

// Works on the magnitude bits m, with the sign already moved to bit 15 in s, so the integer
// comparisons order values by size. The ranges are tested from the top down and each later step
// relies on the earlier returns. For 1.0, m is 0x3F800000; adding 0x08000000 gives 0x47800000, the
// shift by 13 gives 0x23C00, and the 16-bit mask leaves 0x3C00.
uint16_t f32ToF16Tail(float value) {
  const uint32_t x = floatBits(value);
  const uint32_t s = (x & 0x80000000u) >> 16;
  const uint32_t m = x & 0x7FFFFFFFu;
  // A NaN of either sign becomes this one pattern; its sign and payload are dropped.
  if (m > 0x7F800000u) return 0x7FFF;
  if (m == 0x7F800000u) return static_cast<uint16_t>(s | 0x7C00u);
  if (m > 0x477FE000u) return static_cast<uint16_t>(s | 0x7FFFu);
  // Normal half range: exponent rebased, mantissa truncated.
  if (m >= 0x38800000u) return static_cast<uint16_t>(s | (((m + 0x08000000u) >> 13) & 0xFFFFu));
  // Below 2^-14 the result is a half subnormal, counted in units of 2^-24. The implicit leading
  // one is made explicit and shifted down by e, which is at least 1 here. For 2^-15 the exponent
  // field is 112, so e is 1 and 0x800000 ends as 0x200, that is 512 units.
  const uint32_t e = 113u - (m >> 23);
  // Zero and very small inputs give e up to 113, so this test keeps the shift below the 32-bit
  // width. They become a zero that keeps its sign.
  if (e > 23u) return static_cast<uint16_t>(s);
  return static_cast<uint16_t>(s | ((((m & 0x7FFFFFu) | 0x800000u) >> e) >> 13));
}

float f16ToF32Tail(uint16_t bits) {
  const uint32_t sign = bits & 0x8000u;
  const uint32_t exponent = (bits >> 10) & 0x1Fu;
  const uint32_t mantissa = bits & 0x3FFu;
  if (exponent == 31) {
    if (mantissa == 0) return bitsFloat((sign << 16) | 0x7F800000u);
    // The quiet NaN returned is positive whatever the sign and payload of the input.
    return bitsFloat(0x7FC00000u);
  }
  // Zero and subnormals have no implicit leading one, so the mantissa is scaled directly. Negating
  // afterwards also turns 0x8000 into -0.0.
  if (exponent == 0) {
    const float v = static_cast<float>(mantissa) * 5.9604644775390625e-8f;  // 2^-24
    return sign ? -v : v;
  }
  // Adding 0x38000000 raises the exponent by 112, the difference between the two biases (127 and
  // 15). For 0x3C00 the exponent 15 becomes 127, which gives 1.0.
  return bitsFloat((sign << 16) | (mantissa << 13) | ((exponent << 23) + 0x38000000u));
}

void convertF32ToF16(const float* src, uint16_t* dst, int64_t count) {
  int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    float16x4_t hv = vcvt_f16_f32(vld1q_f32(src + i));
    vst1_u16(dst + i, vreinterpret_u16_f16(hv));
  }
  // At most three elements reach the scalar rule, which truncates the mantissa where the vector
  // conversion rounds it. The last bit of a result can therefore depend on its position in the
  // array.
  for (; i < count; ++i) dst[i] = f32ToF16Tail(src[i]);
}

void convertF16ToF32(const uint16_t* src, float* dst, int64_t count) {
  int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    float16x4_t hv = vreinterpret_f16_u16(vld1_u16(src + i));
    vst1q_f32(dst + i, vcvt_f32_f16(hv));
  }
  for (; i < count; ++i) dst[i] = f16ToF32Tail(src[i]);
}

void normalizeBytesToF32(const uint8_t* bytes, float* dst, int64_t count, float mean, float scale) {
  const float32x4_t vm = vdupq_n_f32(mean);
  const float32x4_t vs = vdupq_n_f32(scale);
  int64_t i = 0;
  // 16 bytes per step: each group of 4 widened to 32-bit lanes by one byte table lookup (index bytes
  // with the top bit set give the zero bytes), one instruction where the two-step widening is emulated.
  static const uint8_t kWiden[4][16] = {
      {0, 0x80, 0x80, 0x80, 1, 0x80, 0x80, 0x80, 2, 0x80, 0x80, 0x80, 3, 0x80, 0x80, 0x80},
      {4, 0x80, 0x80, 0x80, 5, 0x80, 0x80, 0x80, 6, 0x80, 0x80, 0x80, 7, 0x80, 0x80, 0x80},
      {8, 0x80, 0x80, 0x80, 9, 0x80, 0x80, 0x80, 10, 0x80, 0x80, 0x80, 11, 0x80, 0x80, 0x80},
      {12, 0x80, 0x80, 0x80, 13, 0x80, 0x80, 0x80, 14, 0x80, 0x80, 0x80, 15, 0x80, 0x80, 0x80}};
  const uint8x16_t widen[4] = {vld1q_u8(kWiden[0]), vld1q_u8(kWiden[1]), vld1q_u8(kWiden[2]), vld1q_u8(kWiden[3])};
  for (; i + 16 <= count; i += 16) {
    const uint8x16_t b = vld1q_u8(bytes + i);
    for (int g = 0; g < 4; ++g) {
      const int32x4_t v = vreinterpretq_s32_u8(tableLookup16(b, widen[g]));
      // Subtraction and multiplication stay separate steps, as in the scalar tail, so a byte gives
      // the same result in any of the loops. Byte 128 with mean 127.5 and scale 0.0078125 gives
      // 0.00390625.
      vst1q_f32(dst + i + 4 * g, vmulq_f32(vsubq_f32(vcvtq_f32_s32(v), vm), vs));
    }
  }
  // Runs at most once, since fewer than 16 bytes are left. A count of 29 is handled as 16, 8 and 5
  // single bytes.
  for (; i + 8 <= count; i += 8) {
    // Bytes widened to 32 bits convert exactly as signed values (one instruction where unsigned
    // conversion is emulated).
    const uint16x8_t b = vmovl_u8(vld1_u8(bytes + i));
    const float32x4_t lo = vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(b))));
    const float32x4_t hi = vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(b))));
    vst1q_f32(dst + i, vmulq_f32(vsubq_f32(lo, vm), vs));
    vst1q_f32(dst + i + 4, vmulq_f32(vsubq_f32(hi, vm), vs));
  }
  for (; i < count; ++i) dst[i] = (static_cast<float>(bytes[i]) - mean) * scale;
}

// Chooses the arithmetic at run time, because the half-precision vector operations need a
// processor extension. The two branches round differently, so the last bits may differ between
// processors.
void normalizeBytesToF16(const uint8_t* bytes, uint16_t* dst, int64_t count, float mean, float scale) {
  const bool halfArithmetic = cpuCapabilities().fp16Arithmetic;
  int64_t i = 0;
  if (halfArithmetic) {
    // Mean and scale are rounded to half before use, and the subtraction and the multiplication
    // each round again.
    const float16x8_t vm = vdupq_n_f16(pr::f16FromFloat(mean));
    const float16x8_t vs = vdupq_n_f16(pr::f16FromFloat(scale));
    for (; i + 16 <= count; i += 16) {
      const uint8x16_t b = vld1q_u8(bytes + i);
      // Halves hold every integer up to 2048 exactly, so converting a byte loses nothing.
      const float16x8_t lo = vcvtq_f16_u16(vmovl_u8(vget_low_u8(b)));
      const float16x8_t hi = vcvtq_f16_u16(vmovl_u8(vget_high_u8(b)));
      vst1q_u16(dst + i, vreinterpretq_u16_f16(vmulq_f16(vsubq_f16(lo, vm), vs)));
      vst1q_u16(dst + i + 8, vreinterpretq_u16_f16(vmulq_f16(vsubq_f16(hi, vm), vs)));
    }
  } else {
    // Without half arithmetic the formula runs in single precision and is rounded once, when the
    // result is narrowed.
    const float32x4_t vm = vdupq_n_f32(mean);
    const float32x4_t vs = vdupq_n_f32(scale);
    for (; i + 8 <= count; i += 8) {
      const uint16x8_t b = vmovl_u8(vld1_u8(bytes + i));
      const float32x4_t lo = vmulq_f32(vsubq_f32(vcvtq_f32_u32(vmovl_u16(vget_low_u16(b))), vm), vs);
      const float32x4_t hi = vmulq_f32(vsubq_f32(vcvtq_f32_u32(vmovl_u16(vget_high_u16(b))), vm), vs);
      vst1_u16(dst + i, vreinterpret_u16_f16(vcvt_f16_f32(lo)));
      vst1_u16(dst + i + 4, vreinterpret_u16_f16(vcvt_f16_f32(hi)));
    }
  }
  // Serves both branches, with up to 15 elements left after the first and 7 after the second. It
  // computes in single precision even when the vector loop used half arithmetic.
  for (; i < count; ++i) dst[i] = halfOf((static_cast<float>(bytes[i]) - mean) * scale);
}

void deinterleaveRgbRowF32(const uint8_t* bytes, float* dst, int width, int offset, float mean, float scale) {
  // The destination must hold 3 * (width + 2) elements. With width 4 the rows start at 0, 6 and
  // 12, and with offset 1 the values of the first row occupy elements 1 to 4.
  const int stride = width + 2;
  float* rows[3] = {dst, dst + stride, dst + 2 * stride};
  if (offset == 1)
    for (float* r : rows) r[0] = 0.0f;
  const float32x4_t vm = vdupq_n_f32(mean);
  const float32x4_t vs = vdupq_n_f32(scale);
  int x = 0;
  // The load takes 24 bytes, exactly 8 pixels, and splits them by channel; the loop bound keeps it
  // from reading past the row.
  for (; x + 8 <= width; x += 8) {
    const uint8x8x3_t px = vld3_u8(bytes + 3 * x);
    for (int ch = 0; ch < 3; ++ch) {
      const uint16x8_t b = vmovl_u8(px.val[ch]);
      const float32x4_t lo = vcvtq_f32_u32(vmovl_u16(vget_low_u16(b)));
      const float32x4_t hi = vcvtq_f32_u32(vmovl_u16(vget_high_u16(b)));
      vst1q_f32(rows[ch] + offset + x, vmulq_f32(vsubq_f32(lo, vm), vs));
      vst1q_f32(rows[ch] + offset + x + 4, vmulq_f32(vsubq_f32(hi, vm), vs));
    }
  }
  for (; x < width; ++x)
    for (int ch = 0; ch < 3; ++ch) rows[ch][offset + x] = (static_cast<float>(bytes[3 * x + ch]) - mean) * scale;
  // The right border is at index width + 1 whatever the offset is.
  for (float* r : rows) r[width + 1] = 0.0f;
}

void deinterleaveRgbRowF16(const uint8_t* bytes, uint16_t* dst, int width, int offset, float mean,
                           float scale) {
  const int stride = width + 2;
  uint16_t* rows[3] = {dst, dst + stride, dst + 2 * stride};
  if (offset == 1)
    for (uint16_t* r : rows) r[0] = 0;
  // Same choice as in normalizeBytesToF16, with the same difference in rounding between the
  // branches.
  const bool halfArithmetic = cpuCapabilities().fp16Arithmetic;
  int x = 0;
  if (halfArithmetic) {
    const float16x8_t vm = vdupq_n_f16(pr::f16FromFloat(mean));
    const float16x8_t vs = vdupq_n_f16(pr::f16FromFloat(scale));
    for (; x + 8 <= width; x += 8) {
      const uint8x8x3_t px = vld3_u8(bytes + 3 * x);
      for (int ch = 0; ch < 3; ++ch) {
        const float16x8_t v = vcvtq_f16_u16(vmovl_u8(px.val[ch]));
        vst1q_u16(rows[ch] + offset + x, vreinterpretq_u16_f16(vmulq_f16(vsubq_f16(v, vm), vs)));
      }
    }
  } else {
    const float32x4_t vm = vdupq_n_f32(mean);
    const float32x4_t vs = vdupq_n_f32(scale);
    for (; x + 8 <= width; x += 8) {
      const uint8x8x3_t px = vld3_u8(bytes + 3 * x);
      for (int ch = 0; ch < 3; ++ch) {
        const uint16x8_t b = vmovl_u8(px.val[ch]);
        const float32x4_t lo = vmulq_f32(vsubq_f32(vcvtq_f32_u32(vmovl_u16(vget_low_u16(b))), vm), vs);
        const float32x4_t hi = vmulq_f32(vsubq_f32(vcvtq_f32_u32(vmovl_u16(vget_high_u16(b))), vm), vs);
        vst1_u16(rows[ch] + offset + x, vreinterpret_u16_f16(vcvt_f16_f32(lo)));
        vst1_u16(rows[ch] + offset + x + 4, vreinterpret_u16_f16(vcvt_f16_f32(hi)));
      }
    }
  }
  // The last width % 8 pixels are computed in single precision and rounded once, after either
  // branch.
  for (; x < width; ++x)
    for (int ch = 0; ch < 3; ++ch)
      rows[ch][offset + x] = halfOf((static_cast<float>(bytes[3 * x + ch]) - mean) * scale);
  for (uint16_t* r : rows) r[width + 1] = 0;
}

}  // namespace face_roi
