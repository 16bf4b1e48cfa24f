// The pulse kernels: one pass per plane over its storage rows, in the plane's stored orientation.
//
// The magnified sample of a pixel depends on its row only through one source row and on its column
// only through one source column, and the elliptical mask term is a row term plus a column term. So a
// pass first tabulates both axes (source index and mask term per storage row and per storage column),
// then gathers every source row it samples, only over the columns it blends, into the scratch picture
// (one gather per source row instead of a plane copy and a per-pixel lookup), and last blends each row
// over the columns its mask reaches, eight at a time.
//
// Coordinates and blends round after every operation (the build turns fp contraction off).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "effect/plane_warp.h"
#include "platform/neon.h"

namespace pr {
namespace {

// Truncated blend result as a byte; out-of-range (and NaN) results are limited to 0..255.
inline uint8_t truncateToByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int>(v));
}

// Eight blend results as truncated bytes, limited to 0..255 (NaN giving 0): truncateToByte per lane.
inline uint8x8_t resultBytes(float32x4_t lo, float32x4_t hi) {
#if PR_NATIVE_NEON
  // The unsigned conversion truncates and sends negatives and NaN to 0; the minimum caps at 255.
  const uint32x4_t cap = vdupq_n_u32(255);
  return vmovn_u16(vcombine_u16(vmovn_u32(vminq_u32(vcvtq_u32_f32(lo), cap)), vmovn_u32(vminq_u32(vcvtq_u32_f32(hi), cap))));
#else
  // SSE: minps gives its second operand for a NaN, so the conversion sees 255 there and the mask of
  // results above 0 clears it, as it clears negatives.
  auto lane = [](float32x4_t v) {
    const simde__m128 x = simde_float32x4_to_m128(v);
    const simde__m128i t = simde_mm_cvttps_epi32(simde_mm_min_ps(x, simde_mm_set1_ps(255.0f)));
    return simde_mm_and_si128(t, simde_mm_castps_si128(simde_mm_cmpgt_ps(x, simde_mm_setzero_ps())));
  };
  const simde__m128i words = simde_mm_packus_epi32(lane(lo), lane(hi));
  return vget_low_u8(simde_uint8x16_from_m128i(simde_mm_packus_epi16(words, words)));
#endif
}

// Eight bytes as two float vectors, widened by interleaving with zeros (one instruction a step on
// either instruction set).
struct Floats8 {
  float32x4_t lo, hi;
};
inline Floats8 bytesToFloats8(const uint8_t* b) {
  const uint8x16_t zero = vdupq_n_u8(0);
  const uint16x8_t w = vreinterpretq_u16_u8(vzip1q_u8(vcombine_u8(vld1_u8(b), vget_low_u8(zero)), zero));
  const uint16x8_t z = vreinterpretq_u16_u8(zero);
  return {vcvtq_f32_s32(vreinterpretq_s32_u16(vzip1q_u16(w, z))), vcvtq_f32_s32(vreinterpretq_s32_u16(vzip2q_u16(w, z)))};
}

// Eight full-plane blends: p = v * strength + keep * p, with the scalar path's operations.
inline void blendFull8(const uint8_t* g, uint8_t* p, float strength, float keep) {
  const Floats8 v = bytesToFloats8(g), q8 = bytesToFloats8(p);
  const float32x4_t s = vdupq_n_f32(strength), q = vdupq_n_f32(keep);
  const float32x4_t lo = vaddq_f32(vmulq_f32(v.lo, s), vmulq_f32(q, q8.lo));
  const float32x4_t hi = vaddq_f32(vmulq_f32(v.hi, s), vmulq_f32(q, q8.hi));
  vst1_u8(p, resultBytes(lo, hi));
}

// 1 + 4 ulp: sqrt(x) <= 1 needs x below it.
constexpr float kReach = 1.0f + 4.0f * 1.1920929e-7f;

// The weights of eight elliptical blends on a row with mask term qa and column terms qb[0..7], with
// the scalar path's operations: d = sqrt(qa + qb), a = (1 - d) * strength and 1 - a. Lanes with d above
// 1 (or NaN) get a = +0, which blends 0 * v + 1 * p = p exactly (v is a byte): they keep p.
struct Weights8 {
  float32x4_t a[2], rest[2];
};
inline Weights8 ellipseWeights8(const float* qb, float qa, float strength) {
  const float32x4_t one = vdupq_n_f32(1.0f), q = vdupq_n_f32(qa), s = vdupq_n_f32(strength);
  Weights8 w;
  for (int h = 0; h < 2; ++h) {
    const float32x4_t d = vsqrtq_f32(vaddq_f32(q, vld1q_f32(qb + 4 * h)));
    const uint32x4_t inside = vcleq_f32(d, one);
    w.a[h] = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(vmulq_f32(vsubq_f32(one, d), s)), inside));
    w.rest[h] = vsubq_f32(one, w.a[h]);
  }
  return w;
}

// Eight elliptical blends a * v + (1 - a) * p, truncated to bytes.
inline void blendEllipse8(const uint8_t* g, uint8_t* p, const Weights8& w) {
  const Floats8 v = bytesToFloats8(g), q8 = bytesToFloats8(p);
  const float32x4_t lo = vaddq_f32(vmulq_f32(w.a[0], v.lo), vmulq_f32(w.rest[0], q8.lo));
  const float32x4_t hi = vaddq_f32(vmulq_f32(w.a[1], v.hi), vmulq_f32(w.rest[1], q8.hi));
  vst1_u8(p, resultBytes(lo, hi));
}

inline bool insidePlane(float v, int n) { return v >= 0.0f && v <= static_cast<float>(n - 1); }

// Upright axes of a w x h plane. Rows: sy = 0.08*h + (Hc + (i - Hc)/zoom), the inner sum in float and
// the addition in double; term (1.1*Hc - sy)^2 / ry^2 with the difference in double. Columns:
// sx = Wc + (j - Wc)/zoom; term (Wc - sx)^2 / rx^2. Source index round(s), -1 outside the plane.
void uprightRows(int h, float cy, float zoom, float ry, ResampleTables::PulseAxis& axis) {
  const float Hc = static_cast<float>(h) * cy;
  const double centre = 1.1 * static_cast<double>(Hc);
  const float ry2 = ry * ry;
  axis.source.resize(static_cast<size_t>(h));
  axis.term.resize(static_cast<size_t>(h));
  for (int i = 0; i < h; ++i) {
    const float inner = Hc + (static_cast<float>(i) - Hc) / zoom;
    const float sy = static_cast<float>(0.08 * static_cast<double>(h) + static_cast<double>(inner));
    const float dy = static_cast<float>(centre - static_cast<double>(sy));
    const bool inside = insidePlane(sy, h);
    axis.source[i] = inside ? static_cast<int32_t>(std::round(sy)) : -1;
    axis.term[i] = (dy * dy) / ry2;
  }
}

void uprightColumns(int w, float cx, float zoom, float rx, ResampleTables::PulseAxis& axis) {
  const float Wc = static_cast<float>(w) * cx;
  const float rx2 = rx * rx;
  axis.source.resize(static_cast<size_t>(w));
  axis.term.resize(static_cast<size_t>(w));
  for (int j = 0; j < w; ++j) {
    const float sx = Wc + (static_cast<float>(j) - Wc) / zoom;
    const float dx = Wc - sx;
    axis.source[j] = insidePlane(sx, w) ? static_cast<int32_t>(std::round(sx)) : -1;
    axis.term[j] = (dx * dx) / rx2;
  }
}

// to = from in storage order: reversed (index k takes n - 1 - k, and so do the source indices) or not.
void storageAxis(const ResampleTables::PulseAxis& from, bool reversed, ResampleTables::PulseAxis& to) {
  const int n = static_cast<int>(from.source.size());
  to.source.resize(from.source.size());
  to.term.resize(from.term.size());
  for (int k = 0; k < n; ++k) {
    const int at = reversed ? n - 1 - k : k;
    const int32_t s = from.source[at];
    to.source[k] = s < 0 || !reversed ? s : n - 1 - s;
    to.term[k] = from.term[at];
  }
}

// Gathers g[t] = row[source[t]] for t < n; `available` plane bytes are readable from row onwards.
// Runs of 16 whose sources lie within 16 bytes gather by one table lookup (source tables built once
// per pass in `base`/`lanes`, the last run shifted back to end at n).
void gatherRow(const uint8_t* row, size_t available, const int32_t* source, int n, const int32_t* base,
               const uint8_t* lanes, uint8_t* g) {
  if (n < 16) {
    for (int t = 0; t < n; ++t) g[t] = row[source[t]];
    return;
  }
  const int runs = (n + 15) / 16;
  for (int r = 0; r < runs; ++r) {
    const int start = std::min(16 * r, n - 16);
    if (base[r] < 0) {
      for (int t = start; t < start + 16; ++t) g[t] = row[source[t]];
      continue;
    }
    const size_t b = static_cast<size_t>(base[r]);
    uint8x16_t bytes;
    if (b + 16 <= available) {
      bytes = vld1q_u8(row + b);
    } else {  // the plane ends within 16 bytes
      uint8_t staged[16] = {0};
      std::memcpy(staged, row + b, available - b);
      bytes = vld1q_u8(staged);
    }
    vst1q_u8(g + start, tableLookup16(bytes, vld1q_u8(lanes + static_cast<size_t>(r) * 16)));
  }
}

// First index in [lo, hi] where pred holds, for pred false then true over the range; hi + 1 if none.
template <typename P>
int firstTrue(int lo, int hi, P pred) {
  int a = lo, b = hi + 1;
  while (a < b) {
    const int mid = a + (b - a) / 2;
    if (pred(mid)) b = mid; else a = mid + 1;
  }
  return a;
}

// One pulse pass over `count` planes (1 or 2) of rows x columns (storage order, row stride `stride`),
// their axes in tables.pulseRows / tables.pulseColumns; planes of one pass share the mask weights. Each
// scratch must hold rows x columns bytes.
void pulsePass(uint8_t* const* planes, uint8_t* const* scratches, int count, int stride, bool ellipse,
               float strength, ResampleTables& t) {
  const ResampleTables::PulseAxis& A = t.pulseRows;
  const ResampleTables::PulseAxis& B = t.pulseColumns;
  const int rows = static_cast<int>(A.source.size()), columns = static_cast<int>(B.source.size());
  // A column blends only when its sample is inside the plane and, for the ellipse, its term is at most
  // 2 (a larger or NaN term puts the distance above 1 whatever the row); likewise a row. The kept
  // columns are one run [c0, c1] (sources and terms are monotone or unimodal along an axis); a gap
  // would send the run through the per-pixel path.
  auto keptColumn = [&](int b) { return B.source[b] >= 0 && (!ellipse || B.term[b] <= 2.0f); };
  int c0 = 0, c1 = columns - 1;
  while (c0 < columns && !keptColumn(c0)) ++c0;
  while (c1 >= c0 && !keptColumn(c1)) --c1;
  if (c0 > c1) return;
  const int n = c1 - c0 + 1;
  bool run = true;
  int centre = c0;  // the column of the smallest term
  for (int b = c0; b <= c1; ++b) {
    run = run && keptColumn(b);
    if (B.term[b] < B.term[centre]) centre = b;
  }

  // Rows and their column ranges: rows whose reach is empty gather and blend nothing.
  t.pulseStart.resize(static_cast<size_t>(rows));
  t.pulseEnd.resize(static_cast<size_t>(rows));
  t.pulseSlot.assign(static_cast<size_t>(rows), -1);  // per source row: its gathered row
  int* start = t.pulseStart.data();
  int* end = t.pulseEnd.data();
  int32_t* slot = t.pulseSlot.data();
  int slots = 0;
  for (int a = 0; a < rows; ++a) {
    start[a] = end[a] = 0;
    if (A.source[a] < 0) continue;
    const float qa = A.term[a];
    int k = c0, e = c1 + 1;
    if (ellipse) {
      if (!(qa <= 2.0f)) continue;
      // Only the columns between the first and the last with qa + qb <= 1 + 4 ulp can have d <= 1 (the
      // square root of anything larger rounds above 1); the term falls to the centre and rises after.
      auto reaches = [&](int b) { return qa + B.term[b] <= kReach; };
      if (!run) {
        while (k < e && !reaches(k)) ++k;
        while (e > k && !reaches(e - 1)) --e;
      } else if (!reaches(centre)) {
        continue;
      } else {
        k = firstTrue(c0, centre, reaches);
        e = firstTrue(centre, c1, [&](int b) { return !reaches(b); });
      }
      if (k >= e) continue;
    }
    start[a] = k;
    end[a] = e;
    if (slot[A.source[a]] < 0) slot[A.source[a]] = slots++;
  }
  if (slots == 0) return;

  // Gather tables of the kept columns, in runs of 16.
  const int32_t* source = B.source.data() + c0;
  const int runs = (n + 15) / 16;
  t.pulseBase.resize(static_cast<size_t>(runs));
  t.pulseLanes.resize(static_cast<size_t>(runs) * 16);
  if (run && n >= 16) {
    for (int r = 0; r < runs; ++r) {
      const int s = std::min(16 * r, n - 16);
      const int lo = *std::min_element(source + s, source + s + 16);
      const int hi = *std::max_element(source + s, source + s + 16);
      t.pulseBase[r] = hi - lo < 16 ? lo : -1;
      for (int k = 0; k < 16; ++k) t.pulseLanes[static_cast<size_t>(r) * 16 + k] = static_cast<uint8_t>(source[s + k] - lo);
    }
  }
  // Every sampled source row, gathered before any pixel is blended.
  const size_t planeBytes = static_cast<size_t>(rows - 1) * static_cast<size_t>(stride) + static_cast<size_t>(columns);
  for (int q = 0; q < count; ++q)
    for (int s = 0; s < rows; ++s) {
      if (slot[s] < 0) continue;
      const size_t at = static_cast<size_t>(s) * static_cast<size_t>(stride);
      const uint8_t* plane = planes[q];
      uint8_t* g = scratches[q] + static_cast<size_t>(slot[s]) * static_cast<size_t>(n);
      if (run) {
        gatherRow(plane + at, planeBytes - at, source, n, t.pulseBase.data(), t.pulseLanes.data(), g);
      } else {
        for (int k = 0; k < n; ++k) g[k] = source[k] >= 0 ? plane[at + static_cast<size_t>(source[k])] : 0;
      }
    }

  const float keep = 1.0f - strength;
  const float* qb = B.term.data();
  for (int a = 0; a < rows; ++a) {
    if (start[a] >= end[a]) continue;
    const size_t gathered = static_cast<size_t>(slot[A.source[a]]) * static_cast<size_t>(n);
    const size_t row = static_cast<size_t>(a) * static_cast<size_t>(stride);
    const int e = end[a];
    if (!ellipse) {
      for (int q = 0; q < count; ++q) {
        const uint8_t* g = scratches[q] + gathered - c0;
        uint8_t* p = planes[q] + row;
        int b = start[a];
        if (run)
          for (; b + 8 <= e; b += 8) blendFull8(g + b, p + b, strength, keep);
        for (; b < e; ++b)
          if (keptColumn(b))
            p[b] = truncateToByte(static_cast<float>(g[b]) * strength + keep * static_cast<float>(p[b]));
      }
      continue;
    }
    const float qa = A.term[a];
    int b = start[a];
    if (run)
      for (; b + 8 <= e; b += 8) {
        const Weights8 w = ellipseWeights8(qb + b, qa, strength);
        for (int q = 0; q < count; ++q) blendEllipse8(scratches[q] + gathered - c0 + b, planes[q] + row + b, w);
      }
    for (; b < e; ++b) {
      if (!keptColumn(b)) continue;
      const float d = std::sqrt(qa + qb[b]);
      if (!(d <= 1.0f)) continue;  // outside the mask (a NaN distance included)
      const float w = (1.0f - d) * strength;
      for (int q = 0; q < count; ++q) {
        uint8_t& p = planes[q][row + static_cast<size_t>(b)];
        p = truncateToByte(w * static_cast<float>(scratches[q][gathered + static_cast<size_t>(b - c0)]) +
                           (1.0f - w) * static_cast<float>(p));
      }
    }
  }
}

// Axes of an upright w x h plane stored turned by `rotation` (storage rows x columns: h x w for 0 and
// 180, w x h for 90 and 270). The upright pixel (i, j) is stored at
//   0: (i, j)   90: (w - 1 - j, i)   180: (h - 1 - i, w - 1 - j)   270: (j, h - 1 - i)
// (the stored picture turned clockwise by `rotation` is the upright one).
void pulseAxes(int w, int h, int rotation, float cx, float cy, float rx, float ry, float zoom, ResampleTables& t) {
  uprightRows(h, cy, zoom, ry, t.uprightRows);
  uprightColumns(w, cx, zoom, rx, t.uprightColumns);
  switch (rotation) {
    case 90:
      storageAxis(t.uprightColumns, true, t.pulseRows);
      storageAxis(t.uprightRows, false, t.pulseColumns);
      break;
    case 180:
      storageAxis(t.uprightRows, true, t.pulseRows);
      storageAxis(t.uprightColumns, true, t.pulseColumns);
      break;
    case 270:
      storageAxis(t.uprightColumns, false, t.pulseRows);
      storageAxis(t.uprightRows, true, t.pulseColumns);
      break;
    default:
      storageAxis(t.uprightRows, false, t.pulseRows);
      storageAxis(t.uprightColumns, false, t.pulseColumns);
      break;
  }
}

}  // namespace

void pulseTurnedPlane(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, int rotation, float cx, float cy,
                      float rx, float ry, float zoom, float strength, bool ellipse, ResampleTables& tables) {
  if (w < 1 || h < 1) return;
  pulseAxes(w, h, rotation, cx, cy, rx, ry, zoom, tables);
  pulsePass(&plane, &scratch, 1, stride, ellipse, strength, tables);
}

void pulseTurnedPlanePair(uint8_t* first, uint8_t* firstScratch, uint8_t* second, uint8_t* secondScratch, int w,
                          int h, int stride, int rotation, float cx, float cy, float rx, float ry, float zoom,
                          float strength, bool ellipse, ResampleTables& tables) {
  if (w < 1 || h < 1) return;
  pulseAxes(w, h, rotation, cx, cy, rx, ry, zoom, tables);
  uint8_t* const planes[2] = {first, second};
  uint8_t* const scratches[2] = {firstScratch, secondScratch};
  pulsePass(planes, scratches, 2, stride, ellipse, strength, tables);
}

void pulseFull(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, float cx, float cy, float zoom,
               float strength, ResampleTables& tables) {
  pulseTurnedPlane(plane, scratch, w, h, stride, 0, cx, cy, 1.0f, 1.0f, zoom, strength, false, tables);
}

void pulseEllipse(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, float cx, float cy, float rx,
                  float ry, float zoom, float strength, ResampleTables& tables) {
  pulseTurnedPlane(plane, scratch, w, h, stride, 0, cx, cy, rx, ry, zoom, strength, true, tables);
}

void pulseFull(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, float cx, float cy, float zoom,
               float strength) {
  ResampleTables tables;
  pulseFull(plane, scratch, w, h, stride, cx, cy, zoom, strength, tables);
}

void pulseEllipse(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, float cx, float cy, float rx,
                  float ry, float zoom, float strength) {
  ResampleTables tables;
  pulseEllipse(plane, scratch, w, h, stride, cx, cy, rx, ry, zoom, strength, tables);
}

}  // namespace pr
