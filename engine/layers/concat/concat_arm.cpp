// Concatenation, ARM level: NEON interleaves for two inputs of 3 + 3 and 1 + 1 channels; every other
// case runs the simd forward.
#include "engine/layers/concat/concat.h"
#include "platform/neon.h"

namespace face_roi {
namespace arm {
namespace {

// 3 + 3 channels: 4 pixels per step de-interleaved with vld3 and written as pixel = (a0 a1 a2 b0 b1 b2).
void interleave3x3F32(uint32_t* out, const uint32_t* a, const uint32_t* b, int64_t pixels) {
  int64_t p = 0;
  for (; p + 4 <= pixels; p += 4) {
    // After the two loads x.val[k] holds channel k of a for pixels p to p + 3, and y.val[k] the
    // same for b. Integer lanes suffice because values are only moved, so each bit pattern arrives
    // unchanged.
    const uint32x4x3_t x = vld3q_u32(a + 3 * p);
    const uint32x4x3_t y = vld3q_u32(b + 3 * p);
    // Pairs (a0 a1), (a2 b0), (b1 b2) of every pixel stored as three interleaved 64-bit lanes.
    const uint32x4x2_t p0 = vzipq_u32(x.val[0], x.val[1]);
    const uint32x4x2_t p1 = vzipq_u32(x.val[2], y.val[0]);
    const uint32x4x2_t p2 = vzipq_u32(y.val[1], y.val[2]);
    uint64x2x3_t lo, hi;
    // val[0] of each zip covers pixels p and p + 1, val[1] covers p + 2 and p + 3. For instance,
    // p1.val[0] is a2 b0 of pixel p followed by a2 b0 of pixel p + 1.
    lo.val[0] = vreinterpretq_u64_u32(p0.val[0]);
    lo.val[1] = vreinterpretq_u64_u32(p1.val[0]);
    lo.val[2] = vreinterpretq_u64_u32(p2.val[0]);
    hi.val[0] = vreinterpretq_u64_u32(p0.val[1]);
    hi.val[1] = vreinterpretq_u64_u32(p1.val[1]);
    hi.val[2] = vreinterpretq_u64_u32(p2.val[1]);
    // vst3q_u64 takes one 64-bit lane from each register in turn, which sets the pairs a0 a1, a2
    // b0 and b1 b2 of a pixel side by side. Two pixels fill 12 values, hence the offset of hi.
    vst3q_u64(reinterpret_cast<uint64_t*>(out + 6 * p), lo);
    vst3q_u64(reinterpret_cast<uint64_t*>(out + 6 * p + 12), hi);
  }
  for (; p < pixels; ++p)
    for (int k = 0; k < 3; ++k) {
      out[6 * p + k] = a[3 * p + k];
      out[6 * p + 3 + k] = b[3 * p + k];
    }
}

// Half precision 3 + 3: 8 pixels per step with vld3 / vst... of 16-bit lanes, as pairs of 32 bits.
void interleave3x3F16(uint16_t* out, const uint16_t* a, const uint16_t* b, int64_t pixels) {
  int64_t p = 0;
  for (; p + 8 <= pixels; p += 8) {
    const uint16x8x3_t x = vld3q_u16(a + 3 * p);
    const uint16x8x3_t y = vld3q_u16(b + 3 * p);
    const uint16x8x2_t p0 = vzipq_u16(x.val[0], x.val[1]);
    const uint16x8x2_t p1 = vzipq_u16(x.val[2], y.val[0]);
    const uint16x8x2_t p2 = vzipq_u16(y.val[1], y.val[2]);
    uint32x4x3_t lo, hi;
    lo.val[0] = vreinterpretq_u32_u16(p0.val[0]);
    lo.val[1] = vreinterpretq_u32_u16(p1.val[0]);
    lo.val[2] = vreinterpretq_u32_u16(p2.val[0]);
    hi.val[0] = vreinterpretq_u32_u16(p0.val[1]);
    hi.val[1] = vreinterpretq_u32_u16(p1.val[1]);
    hi.val[2] = vreinterpretq_u32_u16(p2.val[1]);
    // Each half now covers four pixels of 6 values, so hi, with pixels p + 4 to p + 7, starts 24
    // values further on.
    vst3q_u32(reinterpret_cast<uint32_t*>(out + 6 * p), lo);
    vst3q_u32(reinterpret_cast<uint32_t*>(out + 6 * p + 24), hi);
  }
  for (; p < pixels; ++p)
    for (int k = 0; k < 3; ++k) {
      out[6 * p + k] = a[3 * p + k];
      out[6 * p + 3 + k] = b[3 * p + k];
    }
}

// 1 + 1 channels: pixel = (a, b), zipped with vst2.
void interleave1x1F32(uint32_t* out, const uint32_t* a, const uint32_t* b, int64_t pixels) {
  int64_t p = 0;
  for (; p + 4 <= pixels; p += 4) {
    uint32x4x2_t v;
    v.val[0] = vld1q_u32(a + p);
    v.val[1] = vld1q_u32(b + p);
    // With a = 1 2 3 4 and b = 5 6 7 8 this writes 1 5 2 6 3 7 4 8.
    vst2q_u32(out + 2 * p, v);
  }
  for (; p < pixels; ++p) {
    out[2 * p] = a[p];
    out[2 * p + 1] = b[p];
  }
}

// Twice the lanes of the 32-bit version, so up to seven pixels remain for the scalar loop.
void interleave1x1F16(uint16_t* out, const uint16_t* a, const uint16_t* b, int64_t pixels) {
  int64_t p = 0;
  for (; p + 8 <= pixels; p += 8) {
    uint16x8x2_t v;
    v.val[0] = vld1q_u16(a + p);
    v.val[1] = vld1q_u16(b + p);
    vst2q_u16(out + 2 * p, v);
  }
  for (; p < pixels; ++p) {
    out[2 * p] = a[p];
    out[2 * p + 1] = b[p];
  }
}

}  // namespace

bool Concat::forward(core::RunEnv& env) {
  if (axis != 3 || inputs.size() != 2) return simd::Concat::forward(env);
  const int c0 = inputs[0]->c, c1 = inputs[1]->c;
  const bool pair3 = c0 == 3 && c1 == 3;
  const bool pair1 = c0 == 1 && c1 == 1;
  if (!pair3 && !pair1) return simd::Concat::forward(env);

  void* dst = nullptr;
  // Has to come before sources_ is read, since it fills that list for this forward and sets dst.
  if (!gather(env.fp16, dst)) return false;
  const std::vector<const void*>& src = sources_;
  const int64_t pixels = int64_t(outputs[0]->h) * outputs[0]->w;
  // The flag given to gather fixed the element size of the buffers, so the same flag must choose
  // the pointer type: 2-byte or 4-byte elements.
  if (env.fp16) {
    const uint16_t* a = static_cast<const uint16_t*>(src[0]);
    const uint16_t* b = static_cast<const uint16_t*>(src[1]);
    uint16_t* o = static_cast<uint16_t*>(dst);
    if (pair3)
      interleave3x3F16(o, a, b, pixels);
    else
      interleave1x1F16(o, a, b, pixels);
  } else {
    const uint32_t* a = static_cast<const uint32_t*>(src[0]);
    const uint32_t* b = static_cast<const uint32_t*>(src[1]);
    uint32_t* o = static_cast<uint32_t*>(dst);
    if (pair3)
      interleave3x3F32(o, a, b, pixels);
    else
      interleave1x1F32(o, a, b, pixels);
  }
  return true;
}

}  // namespace arm
}  // namespace face_roi
