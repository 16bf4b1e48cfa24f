// Resize, simd level: nearest-neighbour pixel copies with row reuse, and bilinear interpolation
// through a two-row cache of horizontally interpolated source rows.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/cpu_features.h"
#include "engine/core/workspace.h"
#include "engine/layers/shared/vector_math.h"
#include "engine/layers/resize/resize.h"

namespace face_roi {
namespace simd {
namespace {

// Resamples one H x W x C image into the extents that reshape left on the output. Forward checks
// the mode and extents, derives one sampling ratio per axis and picks the word type from the
// precision. Nearest then builds a table of source columns and copies whole pixels, while bilinear
// builds taps for both axes, interpolates source rows horizontally into a two-row cache and blends
// the cached rows vertically. Both walk the output from top to bottom, and their row reuse relies
// on source rows that do not go backwards.
struct Extents {
  int inH, inW, outH, outW, C;
};

// Align corners maps the last output onto the last input: 5 to 9 gives 4 / 8 = 0.5, and output 8
// reads source 4. A single output would divide by zero there, so it takes in / out.
float samplingRatio(int in, int out, int coordinateMode) {
  if (coordinateMode == 1 && out > 1) return static_cast<float>(in - 1) / static_cast<float>(out - 1);
  return static_cast<float>(in) / static_cast<float>(out);
}

// ---- nearest ---------------------------------------------------------------------------------------
inline int nearestIndex(int i, float ratio, bool alignCorners, int in) {
  const float f = static_cast<float>(i) * ratio;
  const int s = static_cast<int>(alignCorners ? std::round(f) : std::floor(f));
  // Only the upper end needs a clamp, since index and ratio are not negative. Rounding can pass
  // the end when align corners has a single output: 0 stays 0, but other ratios may land on in.
  return std::min(s, in - 1);
}

// sx[x] for every output column: 4 columns at a time, then singly.
void nearestColumns(int outW, int inW, float ratio, bool alignCorners, int32_t* sx) {
  const float32x4_t r = vdupq_n_f32(ratio);
  const int32x4_t last = vdupq_n_s32(inW - 1);
  const int32_t lane[4] = {0, 1, 2, 3};
  int32x4_t idx = vld1q_s32(lane);
  int x = 0;
  for (; x + 4 <= outW; x += 4) {
    const float32x4_t f = vmulq_f32(vcvtq_f32_s32(idx), r);
    // Must pick the same index as nearestIndex, which finishes the tail: vcvtaq rounds ties away
    // from zero like std::round, and vrndmq is floor.
    const int32x4_t s = alignCorners ? vcvtaq_s32_f32(f) : vcvtq_s32_f32(vrndmq_f32(f));
    vst1q_s32(sx + x, vminq_s32(s, last));
    idx = vaddq_s32(idx, vdupq_n_s32(4));
  }
  for (; x < outW; ++x) sx[x] = nearestIndex(x, ratio, alignCorners, inW);
}

template <typename T>
bool nearest(const Extents& e, float ratioH, float ratioW, bool alignCorners, const T* in, T* out) {
  ScratchBuffer<int32_t> columns(size_t(e.outW));
  int32_t* const sx = columns.get();
  if (sx == nullptr) return false;
  nearestColumns(e.outW, e.inW, ratioW, alignCorners, sx);
  const int64_t rowLen = int64_t(e.outW) * e.C;
  // No source row is -1, so the first output row is always copied from the input and never from
  // the memory before out.
  int prev = -1;
  for (int y = 0; y < e.outH; ++y) {
    const int sy = nearestIndex(y, ratioH, alignCorners, e.inH);
    T* orow = out + y * rowLen;
    // Source rows never decrease with y, so comparing with the previous one finds every repeat.
    // Doubling the height asymmetrically gives rows 0, 0, 1, 1, and every second row is one
    // memcpy.
    if (sy == prev) {
      std::memcpy(orow, orow - rowLen, size_t(rowLen) * sizeof(T));
      continue;
    }
    const T* irow = in + int64_t(sy) * e.inW * e.C;
    for (int x = 0; x < e.outW; ++x) vmath::copyRun(orow + int64_t(x) * e.C, irow + int64_t(sx[x]) * e.C, e.C);
    prev = sy;
  }
  return true;
}

// ---- bilinear --------------------------------------------------------------------------------------
struct Tap {
  int i0, i1;
  float w;  // weight of i1; i0 takes 1 - w
};

// Half pixel from 2 to 4 has ratio 0.5. Output 0 gives f = -0.25, so both taps clamp to 0; output
// 1 gives 0.25, taps 0 and 1 with w = 0.25; output 3 gives 1.25, both taps 1. The weight comes
// from the unclamped floor, which does no harm at the borders because both taps are the same
// there.
void bilinearTaps(int out, int in, float ratio, bool halfPixel, Tap* taps) {
  for (int i = 0; i < out; ++i) {
    const float f = halfPixel ? (static_cast<float>(i) + 0.5f) * ratio - 0.5f : static_cast<float>(i) * ratio;
    const float fl = std::floor(f);
    const int i0 = static_cast<int>(fl);
    Tap& t = taps[i];
    t.i0 = std::min(std::max(i0, 0), in - 1);
    t.i1 = std::max(std::min(i0 + 1, in - 1), 0);
    t.w = f - fl;
  }
}

// Horizontal interpolation of source row `src` into a cache row of outW x C values; half precision is
// widened to single precision, interpolated and rounded to half.
template <typename T>
void interpolateRow(const Tap* tx, int outW, int C, const T* src, T* cache) {
  for (int x = 0; x < outW; ++x) {
    const T* a = src + int64_t(tx[x].i0) * C;
    const T* b = src + int64_t(tx[x].i1) * C;
    const float w1 = tx[x].w, w0 = 1.0f - w1;
    T* o = cache + int64_t(x) * C;
    const float32x4_t v0 = vdupq_n_f32(w0), v1 = vdupq_n_f32(w1);
    int c = 0;
    for (; c + 4 <= C; c += 4)
      vmath::store4FromFloat(o + c, vaddq_f32(vmulq_f32(vmath::load4AsFloat(a + c), v0),
                                              vmulq_f32(vmath::load4AsFloat(b + c), v1)));
    for (; c < C; ++c) vmath::storeFloat(o + c, vmath::asFloat(a[c]) * w0 + vmath::asFloat(b[c]) * w1);
  }
}

// out = (1 - w) * upper + w * lower over n values.
void blendRows(const float* upper, const float* lower, float w1, float* out, int64_t n, bool /*halfLanes8*/) {
  const float w0 = 1.0f - w1;
  const float32x4_t v0 = vdupq_n_f32(w0), v1 = vdupq_n_f32(w1);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    vst1q_f32(out + i, vaddq_f32(vmulq_f32(vld1q_f32(upper + i), v0), vmulq_f32(vld1q_f32(lower + i), v1)));
  for (; i < n; ++i) out[i] = upper[i] * w0 + lower[i] * w1;
}

inline float32x4_t roundHalf4(float32x4_t v) { return vcvt_f32_f16(vcvt_f16_f32(v)); }

// Half precision: computed in half arithmetic (8 lanes), or through single precision rounded to half
// after every operation (4 lanes), which gives the same results.
void blendRows(const uint16_t* upper, const uint16_t* lower, float w1, uint16_t* out, int64_t n, bool halfLanes8) {
  // Both weights are rounded from single precision; w0h is not 1 - w1h. All three loops below
  // share them.
  const float w1h = vmath::roundHalf(w1), w0h = vmath::roundHalf(1.0f - w1);
  int64_t i = 0;
  if (halfLanes8) {
    const float16x8_t h0 = vmath::dupHalf8(w0h), h1 = vmath::dupHalf8(w1h);
    for (; i + 8 <= n; i += 8)
      vmath::storeHalf8(out + i, vaddq_f16(vmulq_f16(vmath::loadHalf8(upper + i), h0),
                                           vmulq_f16(vmath::loadHalf8(lower + i), h1)));
  } else {
    const float32x4_t v0 = vdupq_n_f32(w0h), v1 = vdupq_n_f32(w1h);
    for (; i + 4 <= n; i += 4) {
      const float32x4_t m0 = roundHalf4(vmulq_f32(vmath::loadHalf4(upper + i), v0));
      const float32x4_t m1 = roundHalf4(vmulq_f32(vmath::loadHalf4(lower + i), v1));
      // The sum needs no roundHalf4, because storing it to half is its rounding.
      vmath::storeHalf4(out + i, vaddq_f32(m0, m1));
    }
  }
  // Rounds after each product and after the sum, in the same order as the vector loops, so a value
  // does not depend on which loop computes it.
  for (; i < n; ++i) {
    const float m0 = vmath::roundHalf(vmath::halfToFloat(upper[i]) * w0h);
    const float m1 = vmath::roundHalf(vmath::halfToFloat(lower[i]) * w1h);
    out[i] = vmath::floatToHalf(m0 + m1);
  }
}

template <typename T>
bool bilinear(const Extents& e, float ratioH, float ratioW, bool halfPixel, bool halfLanes8, const T* in, T* out) {
  ScratchBuffer<Tap> columnTaps(size_t(e.outW));
  ScratchBuffer<Tap> rowTaps(size_t(e.outH));
  const int64_t rowLen = int64_t(e.outW) * e.C;
  ScratchBuffer<T> cache(size_t(2 * rowLen));
  const Tap* const tx = columnTaps.get();
  const Tap* const ty = rowTaps.get();
  // Tested before the taps are filled, so running out of scratch memory leaves the output
  // unwritten.
  if (tx == nullptr || ty == nullptr || cache.get() == nullptr) return false;
  bilinearTaps(e.outW, e.inW, ratioW, halfPixel, columnTaps.get());
  bilinearTaps(e.outH, e.inH, ratioH, halfPixel, rowTaps.get());
  T* rows[2] = {cache.get(), cache.get() + rowLen};
  // Taps are never negative, so -1 marks an empty row. With row taps (0,0), (0,1), (0,1), (1,1),
  // the first output fills row 0, the second fills row 1, and the last two interpolate nothing.
  int held[2] = {-1, -1};  // source row held by each cache row
  const int64_t inRow = int64_t(e.inW) * e.C;
  for (int y = 0; y < e.outH; ++y) {
    const int y0 = ty[y].i0, y1 = ty[y].i1;
    // Upper row: reuse a cache row that holds y0 (the previous upper, or the previous lower after a
    // step down), otherwise interpolate into the row not holding y1.
    int u = held[0] == y0 ? 0 : (held[1] == y0 ? 1 : -1);
    if (u < 0) {
      u = held[0] == y1 ? 1 : 0;
      interpolateRow(tx, e.outW, e.C, in + y0 * inRow, rows[u]);
      held[u] = y0;
    }
    // At a border y0 equals y1, and the upper row then serves as the lower one too.
    int l = held[u] == y1 ? u : (held[1 - u] == y1 ? 1 - u : -1);
    if (l < 0) {
      // Row u is needed by the blend below, so only the other one may be overwritten.
      l = 1 - u;
      interpolateRow(tx, e.outW, e.C, in + y1 * inRow, rows[l]);
      held[l] = y1;
    }
    blendRows(rows[u], rows[l], ty[y].w, out + y * rowLen, rowLen, halfLanes8);
  }
  return true;
}

}  // namespace

bool Resize::forward(core::RunEnv& env) {
  if (mode != 0 && mode != 1) return false;
  Tensor& in = *inputs[0];
  Tensor& out = *outputs[0];
  const Extents e{in.h, in.w, out.h, out.w, out.c};
  // An empty output succeeds before the input is looked at, so empty in and empty out is not a
  // failure.
  if (e.outH <= 0 || e.outW <= 0 || e.C <= 0) return true;
  // Every output samples the input: an empty input, or one whose channels differ, cannot be read.
  if (e.inH <= 0 || e.inW <= 0 || in.c != e.C) return false;
  // Taken from the actual extents rather than widthScale and heightScale, so a size rounded in
  // reshape still spans the input.
  const float ratioH = samplingRatio(e.inH, e.outH, coordinateMode);
  const float ratioW = samplingRatio(e.inW, e.outW, coordinateMode);
  const bool alignCorners = coordinateMode == 1;
  const bool halfPixel = coordinateMode == 2;
  if (env.fp16) {
    // With C a multiple of 8, so is a row of outW x C values, and the 8-lane loop leaves no scalar
    // tail.
    const bool lanes8 = cpuCapabilities().fp16Arithmetic && e.C % 8 == 0;
    const uint16_t* src = in.dataAs<uint16_t>();
    uint16_t* dst = out.dataAs<uint16_t>();
    if (src == nullptr || dst == nullptr) return false;
    return mode == 0 ? nearest(e, ratioH, ratioW, alignCorners, src, dst)
                     : bilinear(e, ratioH, ratioW, halfPixel, lanes8, src, dst);
  }
  const float* src = in.dataAs<float>();
  float* dst = out.dataAs<float>();
  if (src == nullptr || dst == nullptr) return false;
  // Nearest only moves bits, so floats travel as 32-bit words, the type the copy helpers take.
  return mode == 0 ? nearest(e, ratioH, ratioW, alignCorners, reinterpret_cast<const uint32_t*>(src),
                             reinterpret_cast<uint32_t*>(dst))
                   : bilinear(e, ratioH, ratioW, halfPixel, false, src, dst);
}

}  // namespace simd
}  // namespace face_roi
