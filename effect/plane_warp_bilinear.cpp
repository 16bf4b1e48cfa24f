// Bilinear zoom kernel: the NEON block kernel and its one-column-at-a-time reference.
//
// The horizontal blend of a source row (top or bottom) depends only on the row and the output column,
// so the vector kernel filters each source row it needs once into a row cache and blends two cached
// rows per output row. The arithmetic per sample is the same as the reference's.
//
// Coordinates round after every operation (the build turns fp contraction off).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "effect/plane_warp.h"
#include "platform/neon.h"

namespace pr {
namespace {

// Coordinate limited to [-1, n] (NaN gives 0). Beyond that range both taps clamp to the same edge
// sample, so the limit changes no result; it keeps the integer conversions defined.
inline float limitCoordinate(float v, int n) {
  if (std::isnan(v)) return 0.0f;
  if (v < -1.0f) return -1.0f;
  const float hi = static_cast<float>(n);
  return v > hi ? hi : v;
}

inline int clampToPlane(int k, int n) { return k < 0 ? 0 : (k >= n ? n - 1 : k); }

// The vector kernel's coordinate limit: [0, last], NaN and negatives giving 0.
inline float limitToPlane(float v, float last) {
  if (!(v >= 0.0f)) return 0.0f;
  return v > last ? last : v;
}

// (a*(256 - f) + b*f) >> 8, f in 0..256; never exceeds 16 bits.
inline int blendPair(int a, int b, int f) { return (a * (256 - f) + b * f) >> 8; }

// ---- column table ----------------------------------------------------------------------------------
// Per block of 8 output columns (ResampleTables): the lowest source column `base`, the taps relative to
// it and the 8 column weights. Blocks whose taps span at most 16 bytes gather with two table lookups
// that also widen to 16 bits (odd index bytes are out of range and read 0); wider blocks gather lane by
// lane through 16-bit offsets (lanes 0-7 left taps, 8-15 right taps); blocks spanning 64 KiB or more
// are blended from their 32-bit columns one at a time.
using ColumnTable = ResampleTables;

// Source row and weight of output row i: r = floor(Y), fy = (Y - r) * 256 truncated.
inline void bilinearSourceRow(int i, float sy, float y0, float lastRow, int* r, int* fy) {
  const float Y = limitToPlane(sy * static_cast<float>(i) + y0, lastRow);  // NaN and negatives: the top row
  const float rf = std::floor(Y);
  *fy = static_cast<int>((Y - rf) * 256.0f);
  *r = static_cast<int>(rf);
}

// The block layout of the taps in t.left / t.right (8 per block) and their weights in t.weight.
void layOutTaps(ColumnTable& t, int dw) {
  const int nb = bilinearBlockCount(dw);
  t.blocks = nb;
  t.base.resize(nb);
  t.gather.resize(nb);
  t.lanes8.resize(static_cast<size_t>(nb) * 32);
  t.lanes16.resize(static_cast<size_t>(nb) * 16);
  bool shift = true;
  bool allTable = true;
  int32_t maxBase = 0;
  const int32_t shiftOrigin = t.left[0];
  for (int b = 0; b < nb; ++b) {
    const int start = bilinearBlockStart(b, dw);
    const int32_t* left = &t.left[static_cast<size_t>(b) * 8];
    const int32_t* right = &t.right[static_cast<size_t>(b) * 8];
    const uint16_t* fx = &t.weight[static_cast<size_t>(b) * 8];
    int32_t lo = left[0], hi = left[0];
    for (int k = 0; k < 8; ++k) {
      lo = std::min({lo, left[k], right[k]});
      hi = std::max({hi, left[k], right[k]});
    }
    t.base[b] = lo;
    const int32_t span = hi - lo;
    t.gather[b] = span < 16 ? BlockGather::table : span < 65536 ? BlockGather::offsets : BlockGather::columns;
    allTable = allTable && t.gather[b] == BlockGather::table;
    maxBase = b == 0 ? lo : std::max(maxBase, lo);
    for (int k = 0; k < 8; ++k) {
      uint8_t* l8 = &t.lanes8[static_cast<size_t>(b) * 32];
      l8[2 * k] = static_cast<uint8_t>(left[k] - lo);
      l8[2 * k + 1] = 0xFF;
      l8[16 + 2 * k] = static_cast<uint8_t>(right[k] - lo);
      l8[16 + 2 * k + 1] = 0xFF;
      t.lanes16[static_cast<size_t>(b) * 16 + k] = static_cast<uint16_t>(left[k] - lo);
      t.lanes16[static_cast<size_t>(b) * 16 + 8 + k] = static_cast<uint16_t>(right[k] - lo);
      if (fx[k] != 0 || left[k] != shiftOrigin + start + k) shift = false;
    }
  }
  t.shiftCopy = shift;
  t.allTable = allTable;
  t.maxBase = maxBase;
}

void resizeTaps(ColumnTable& t, int dw) {
  const size_t n = static_cast<size_t>(bilinearBlockCount(dw)) * 8;
  t.weight.resize(n);
  t.left.resize(n);
  t.right.resize(n);
}

// Source columns and weights of every block, 8 columns per step in float lanes. The coordinate is
// limited to [0, srcWidth - 1] (NaN and negatives give 0) and the right tap to the last column.
// Reversed: output column k takes the column dw - 1 - k of the plain layout, its taps mirrored
// (column c read as srcWidth - 1 - c), for a plane stored turned by a half turn.
void buildColumns(ColumnTable& t, int dw, float sx, float x0, int srcWidth, bool reversed = false) {
  const int nb = bilinearBlockCount(dw);
  resizeTaps(t, dw);
  const float lane[4] = {0.0f, 1.0f, 2.0f, 3.0f};
  const float32x4_t laneIndex = vld1q_f32(lane);
  const float32x4_t step = vdupq_n_f32(sx);
  const float32x4_t origin = vdupq_n_f32(x0);
  const float32x4_t zero = vdupq_n_f32(0.0f);
  const float32x4_t lastColumn = vdupq_n_f32(static_cast<float>(srcWidth - 1));
  const float32x4_t scale = vdupq_n_f32(256.0f);
  const int32x4_t lastIndex = vdupq_n_s32(srcWidth - 1);
  const int32x4_t one = vdupq_n_s32(1);
  for (int b = 0; b < nb; ++b) {
    const int start = bilinearBlockStart(b, dw);
    int32_t* left = &t.left[static_cast<size_t>(b) * 8];
    int32_t* right = &t.right[static_cast<size_t>(b) * 8];
    int32_t fx[8];
    for (int h = 0; h < 2; ++h) {
      const float32x4_t j = reversed ? vsubq_f32(vdupq_n_f32(static_cast<float>(dw - 1 - start - 4 * h)), laneIndex)
                                     : vaddq_f32(vdupq_n_f32(static_cast<float>(start + 4 * h)), laneIndex);
      float32x4_t X = vaddq_f32(vmulq_f32(step, j), origin);
      X = vbslq_f32(vcgeq_f32(X, zero), X, zero);
      X = vminq_f32(X, lastColumn);
      const float32x4_t c = vrndmq_f32(X);
      const float32x4_t f = vrndnq_f32(vmulq_f32(vsubq_f32(X, c), scale));  // ties to even
      const int32x4_t ci = vcvtq_s32_f32(c);
      const int32x4_t ri = vminq_s32(vaddq_s32(ci, one), lastIndex);
      vst1q_s32(left + 4 * h, reversed ? vsubq_s32(lastIndex, ci) : ci);
      vst1q_s32(right + 4 * h, reversed ? vsubq_s32(lastIndex, ri) : ri);
      vst1q_s32(fx + 4 * h, vcvtq_s32_f32(f));
    }
    for (int k = 0; k < 8; ++k) t.weight[static_cast<size_t>(b) * 8 + k] = static_cast<uint16_t>(fx[k]);
  }
  layOutTaps(t, dw);
}

// Row taps of a plane stored turned by a quarter turn, as columns of its stored rows: stored column k
// (of dw = the upright height) is upright row i = k (rotation 90) or dw - 1 - k (270); its taps are the
// upright rows r and min(r + 1, dw - 1) of bilinearSourceRow, at stored columns r (90) or dw - 1 - r
// (270); the weight is fy. The block layout is left to layOutTaps.
void buildRowTaps(ColumnTable& t, int dw, float sy, float y0, int rotation) {
  const int nb = bilinearBlockCount(dw);
  resizeTaps(t, dw);
  const bool ninety = rotation == 90;
  for (int b = 0; b < nb; ++b) {
    const int start = bilinearBlockStart(b, dw);
    for (int k = 0; k < 8; ++k) {
      const int column = start + k;
      const int i = ninety ? column : dw - 1 - column;
      int r, fy;
      bilinearSourceRow(i, sy, y0, static_cast<float>(dw - 1), &r, &fy);
      const int r1 = std::min(r + 1, dw - 1);
      const size_t at = static_cast<size_t>(b) * 8 + k;
      t.left[at] = ninety ? r : dw - 1 - r;
      t.right[at] = ninety ? r1 : dw - 1 - r1;
      t.weight[at] = static_cast<uint16_t>(fy);
    }
  }
}

// Eight blended values stored as 16-bit lanes (a row cache) or as bytes (an output row).
inline void store8(uint16_t* out, uint16x8_t v) { vst1q_u16(out, v); }
inline void store8(uint8_t* out, uint16x8_t v) { vst1_u8(out, vmovn_u16(v)); }

// 256*a + fx*(b - a) of one table block, a and b gathered from the 16 bytes at the block's base: the
// blend in the high byte of each lane.
inline uint16x8_t tableBlockSum(const uint8_t* bytes16, const ColumnTable& t, int b) {
  const uint8x16_t bytes = vld1q_u8(bytes16);
  const uint8_t* idx = &t.lanes8[static_cast<size_t>(b) * 32];
  const uint16x8_t a = vreinterpretq_u16_u8(tableLookup16(bytes, vld1q_u8(idx)));
  const uint16x8_t bb = vreinterpretq_u16_u8(tableLookup16(bytes, vld1q_u8(idx + 16)));
  const uint16x8_t fx = vld1q_u16(&t.weight[static_cast<size_t>(b) * 8]);
  return vmlaq_u16(vshlq_n_u16(a, 8), vsubq_u16(bb, a), fx);
}

template <typename Out>
inline void tableBlock(const uint8_t* bytes16, const ColumnTable& t, int b, Out* out) {
  store8(out, vshrq_n_u16(tableBlockSum(bytes16, t, b), 8));
}

// The blocks at 0, 8, ... of a byte row two at a time: one 16-byte store of both blends' high bytes.
// Returns the blocks done.
inline int tableBlockPairs(const uint8_t* row, const ColumnTable& t, int full, uint8_t* out) {
  const int32_t* base = t.base.data();
  int b = 0;
  for (; b + 2 <= full; b += 2) {
    const uint16x8_t lo = tableBlockSum(row + base[b], t, b);
    const uint16x8_t hi = tableBlockSum(row + base[b + 1], t, b + 1);
    vst1q_u8(out + 8 * b, vuzp2q_u8(vreinterpretq_u8_u16(lo), vreinterpretq_u8_u16(hi)));
  }
  return b;
}
inline int tableBlockPairs(const uint8_t*, const ColumnTable&, int, uint16_t*) { return 0; }

// Horizontal blends of one source row into out (dw values, 0..255, in 16-bit lanes or bytes).
// `available` is the number of plane bytes readable from `row` onwards; a block whose 16-byte load
// would pass it is staged through a copy.
template <typename Out>
void filterRow(const uint8_t* row, size_t available, const ColumnTable& t, int dw, Out* out) {
  if (t.shiftCopy) {
    const uint8_t* p = row + t.base[0];
    for (int j = 0; j < dw; ++j) out[j] = p[j];
    return;
  }
  // Every block a table lookup with its 16 bytes readable (all rows but the plane's last few): no
  // per-block dispatch or staging.
  if (t.allTable && static_cast<size_t>(t.maxBase) + 16 <= available) {
    const int32_t* base = t.base.data();
    const int full = t.blocks - 1;  // blocks at 8b; the last one ends at dw
    for (int b = tableBlockPairs(row, t, full, out); b < full; ++b) tableBlock(row + base[b], t, b, out + 8 * b);
    tableBlock(row + base[full], t, full, out + bilinearBlockStart(full, dw));
    return;
  }
  for (int b = 0; b < t.blocks; ++b) {
    const int start = bilinearBlockStart(b, dw);
    const size_t base = static_cast<size_t>(t.base[b]);
    uint16x8_t a, bb;
    switch (t.gather[b]) {
      case BlockGather::table: {
        uint8x16_t bytes;
        if (base + 16 <= available) {
          bytes = vld1q_u8(row + base);
        } else {
          uint8_t staged[16] = {0};
          std::memcpy(staged, row + base, available - base);
          bytes = vld1q_u8(staged);
        }
        const uint8_t* idx = &t.lanes8[static_cast<size_t>(b) * 32];
        a = vreinterpretq_u16_u8(tableLookup16(bytes, vld1q_u8(idx)));
        bb = vreinterpretq_u16_u8(tableLookup16(bytes, vld1q_u8(idx + 16)));
        break;
      }
      case BlockGather::offsets: {
        const uint8_t* p = row + base;
        const uint16_t* o = &t.lanes16[static_cast<size_t>(b) * 16];
        uint16_t staged[16];
        for (int k = 0; k < 16; ++k) staged[k] = p[o[k]];
        a = vld1q_u16(staged);
        bb = vld1q_u16(staged + 8);
        break;
      }
      case BlockGather::columns:
      default: {
        const int32_t* left = &t.left[static_cast<size_t>(b) * 8];
        const int32_t* right = &t.right[static_cast<size_t>(b) * 8];
        const uint16_t* fx = &t.weight[static_cast<size_t>(b) * 8];
        for (int k = 0; k < 8; ++k)
          out[start + k] = static_cast<Out>(blendPair(row[left[k]], row[right[k]], fx[k]));
        continue;
      }
    }
    // a*(256 - fx) + b*fx as 256*a + fx*(b - a): the true value fits 16 bits, so wrapping lanes give
    // it exactly.
    const uint16x8_t fx = vld1q_u16(&t.weight[static_cast<size_t>(b) * 8]);
    const uint16x8_t acc = vmlaq_u16(vshlq_n_u16(a, 8), vsubq_u16(bb, a), fx);
    store8(out + start, vshrq_n_u16(acc, 8));
  }
}

// (bottom*fy + top*(256 - fy)) >> 8 on 8 lanes, as 256*top + fy*(bottom - top) (exact modulo 2^16),
// left in the high byte of each lane.
inline uint16x8_t blendRows8(uint16x8_t top, uint16x8_t bottom, uint16x8_t fy) {
  return vmlaq_u16(vshlq_n_u16(top, 8), vsubq_u16(bottom, top), fy);
}

void blendRows(const uint16_t* top, const uint16_t* bottom, int fy, int dw, uint8_t* out) {
  const uint16x8_t w = vdupq_n_u16(static_cast<uint16_t>(fy));
  int j = 0;
  for (; j + 16 <= dw; j += 16) {
    const uint16x8_t lo = blendRows8(vld1q_u16(top + j), vld1q_u16(bottom + j), w);
    const uint16x8_t hi = blendRows8(vld1q_u16(top + j + 8), vld1q_u16(bottom + j + 8), w);
    vst1q_u8(out + j, vuzp2q_u8(vreinterpretq_u8_u16(lo), vreinterpretq_u8_u16(hi)));
  }
  if (j < dw) {  // 1 to 15 columns left: two 8-column blocks, shifted back to end at dw
    const int first = std::min(j, dw - 8);
    const int second = dw - 8;
    const uint16x8_t lo = blendRows8(vld1q_u16(top + first), vld1q_u16(bottom + first), w);
    const uint16x8_t hi = blendRows8(vld1q_u16(top + second), vld1q_u16(bottom + second), w);
    const uint8x16_t bytes = vuzp2q_u8(vreinterpretq_u8_u16(lo), vreinterpretq_u8_u16(hi));
    vst1_u8(out + first, vget_low_u8(bytes));
    vst1_u8(out + second, vget_high_u8(bytes));
  }
}

// A row with weight 0: the top row's values as bytes.
void narrowRow(const uint16_t* top, int dw, uint8_t* out) {
  int j = 0;
  for (; j + 16 <= dw; j += 16)
    vst1q_u8(out + j, vuzp1q_u8(vreinterpretq_u8_u16(vld1q_u16(top + j)), vreinterpretq_u8_u16(vld1q_u16(top + j + 8))));
  for (; j < dw; ++j) out[j] = static_cast<uint8_t>(top[j]);
}

}  // namespace

void ResampleTables::reserve(int dw) {
  if (dw < 1) return;
  const size_t columns = static_cast<size_t>(dw);
  const size_t b8 = static_cast<size_t>(bilinearBlockCount(dw));
  const size_t b16 = (columns + 15) / 16;
  base.reserve(b8);
  gather.reserve(b8);
  lanes8.reserve(b8 * 32);
  lanes16.reserve(b8 * 16);
  weight.reserve(b8 * 8);
  left.reserve(b8 * 8);
  right.reserve(b8 * 8);
  rowCache.reserve(columns * 2);
  savedRow.reserve(columns);
  blendedRow.reserve(2 * (columns + 16));
  nearestColumns.reserve(columns);
  nearestStart.reserve(b16);
  nearestBase.reserve(b16);
  nearestLanes.reserve(b16 * 16);
  for (PulseAxis* axis : {&uprightRows, &uprightColumns, &pulseRows, &pulseColumns}) {
    axis->source.reserve(columns);
    axis->term.reserve(columns);
  }
  pulseStart.reserve(columns);
  pulseEnd.reserve(columns);
  pulseSlot.reserve(columns);
  pulseBase.reserve(b16);
  pulseLanes.reserve(b16 * 16);
}

bool bilinearKeepsPlane(int n, int m, float x0, float y0, float cw, float ch) {
  if (n < 1 || m < 1) return true;
  const float sx = cw / static_cast<float>(n);
  const float sy = ch / static_cast<float>(m);
  // Columns as buildColumns computes them: limited to [0, n - 1], weight rounded to nearest even.
  const float lastColumn = static_cast<float>(n - 1);
  for (int j = 0; j < n; ++j) {
    const float X = limitToPlane(sx * static_cast<float>(j) + x0, lastColumn);
    const float c = std::floor(X);
    if (static_cast<int>(c) != j || std::nearbyint((X - c) * 256.0f) != 0.0f) return false;
  }
  // Rows as resampleBilinear walks them: limited to [0, m - 1], weight truncated.
  const float lastRow = static_cast<float>(m - 1);
  for (int i = 0; i < m; ++i) {
    const float Y = limitToPlane(sy * static_cast<float>(i) + y0, lastRow);
    const float r = std::floor(Y);
    if (static_cast<int>(r) != i || static_cast<int>((Y - r) * 256.0f) != 0) return false;
  }
  return true;
}

void resampleBilinearReference(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst,
                               int dw, int dh, float x0, float y0, float cw, float ch) {
  if (dw < 1 || dh < 1 || srcWidth < 1 || srcHeight < 1) return;
  const float sx = cw / static_cast<float>(dw);
  const float sy = ch / static_cast<float>(dh);
  for (int i = 0; i < dh; ++i) {
    const float Y = limitCoordinate(sy * static_cast<float>(i) + y0, srcHeight);
    const float rf = std::floor(Y);
    const int fy = static_cast<int>((Y - rf) * 256.0f);  // truncated
    const int r = static_cast<int>(rf);
    const uint8_t* rowA = src + static_cast<ptrdiff_t>(clampToPlane(r, srcHeight)) * stride;
    const uint8_t* rowC = src + static_cast<ptrdiff_t>(clampToPlane(r + 1, srcHeight)) * stride;
    uint8_t* out = dst + static_cast<ptrdiff_t>(i) * dw;
    for (int j = 0; j < dw; ++j) {
      const float X = limitCoordinate(sx * static_cast<float>(j) + x0, srcWidth);
      const float cf = std::floor(X);
      const int fx = static_cast<int>(std::nearbyint((X - cf) * 256.0f));  // to nearest even
      const int c = static_cast<int>(cf);
      const int c0 = clampToPlane(c, srcWidth);
      const int c1 = clampToPlane(c + 1, srcWidth);
      const int top = blendPair(rowA[c0], rowA[c1], fx);
      const int bottom = blendPair(rowC[c0], rowC[c1], fx);
      out[j] = static_cast<uint8_t>((bottom * fy + top * (256 - fy)) >> 8);
    }
  }
}

void resampleBilinearTurnedReference(const uint8_t* src, uint8_t* dst, int n, int m, int rotation, float x0,
                                     float y0, float cw, float ch) {
  if (n < 1 || m < 1) return;
  const float sx = cw / static_cast<float>(n);
  const float sy = ch / static_cast<float>(m);
  auto at = [&](int i, int j) { return src[turnedIndex(i, j, n, m, rotation)]; };
  for (int i = 0; i < m; ++i) {
    const float Y = limitCoordinate(sy * static_cast<float>(i) + y0, m);
    const float rf = std::floor(Y);
    const int fy = static_cast<int>((Y - rf) * 256.0f);  // truncated
    const int r = static_cast<int>(rf);
    const int r0 = clampToPlane(r, m), r1 = clampToPlane(r + 1, m);
    for (int j = 0; j < n; ++j) {
      const float X = limitCoordinate(sx * static_cast<float>(j) + x0, n);
      const float cf = std::floor(X);
      const int fx = static_cast<int>(std::nearbyint((X - cf) * 256.0f));  // to nearest even
      const int c = static_cast<int>(cf);
      const int c0 = clampToPlane(c, n), c1 = clampToPlane(c + 1, n);
      const int top = blendPair(at(r0, c0), at(r0, c1), fx);
      const int bottom = blendPair(at(r1, c0), at(r1, c1), fx);
      dst[turnedIndex(i, j, n, m, rotation)] = static_cast<uint8_t>((bottom * fy + top * (256 - fy)) >> 8);
    }
  }
}

void resampleBilinear(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst, int dw,
                      int dh, float x0, float y0, float cw, float ch) {
  ResampleTables tables;
  resampleBilinear(src, stride, srcWidth, srcHeight, dst, dw, dh, x0, y0, cw, ch, tables);
}

namespace {

// Output rows of the vector kernel, one at a time, from two cached horizontally filtered source rows.
// rowOf(r) gives source row r's bytes and how many plane bytes are readable from there.
template <typename RowOf>
class RowBlender {
 public:
  RowBlender(ResampleTables& t, int dw, int srcHeight, float sy, float y0, RowOf rowOf, bool direct)
      : t_(t), dw_(dw), sy_(sy), y0_(y0), lastRow_(static_cast<float>(srcHeight - 1)), rowOf_(rowOf),
        direct_(direct) {
    t_.rowCache.resize(static_cast<size_t>(dw) * 2);
    slot_[0] = t_.rowCache.data();
    slot_[1] = t_.rowCache.data() + dw;
  }

  void produce(int i, uint8_t* out) {
    int r, fy;
    bilinearSourceRow(i, sy_, y0_, lastRow_, &r, &fy);
    if (fy == 0) {  // the bottom row has weight 0 (always so on the last row)
      if (t_.shiftCopy && direct_) {
        std::memcpy(out, rowOf_(r).first + t_.base[0], static_cast<size_t>(dw_));
      } else {
        narrowRow(slot_[fetch(r, cached_[1] == r + 1 ? 1 : 0)], dw_, out);
      }
      return;
    }
    const int keep = cached_[0] == r + 1 ? 0 : cached_[1] == r + 1 ? 1 : -1;
    const int top = fetch(r, keep);
    const int bottom = fetch(r + 1, top);
    blendRows(slot_[top], slot_[bottom], fy, dw_, out);
  }

 private:
  int fetch(int r, int keepSlot) {
    if (cached_[0] == r) return 0;
    if (cached_[1] == r) return 1;
    const int s = keepSlot == 0 ? 1 : 0;
    const std::pair<const uint8_t*, size_t> row = rowOf_(r);
    filterRow(row.first, row.second, t_, dw_, slot_[s]);
    cached_[s] = r;
    return s;
  }

  ResampleTables& t_;
  int dw_;
  float sy_, y0_, lastRow_;
  RowOf rowOf_;
  bool direct_;  // rows may be copied straight from the source (not when it is being overwritten)
  uint16_t* slot_[2];
  int cached_[2] = {-1, -1};
};

template <typename RowOf>
RowBlender<RowOf> makeBlender(ResampleTables& t, int dw, int srcHeight, float sy, float y0, RowOf rowOf, bool direct) {
  return RowBlender<RowOf>(t, dw, srcHeight, sy, y0, rowOf, direct);
}

}  // namespace

void resampleBilinear(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst, int dw,
                      int dh, float x0, float y0, float cw, float ch, ResampleTables& columns) {
  if (dw < 1 || dh < 1 || srcWidth < 1 || srcHeight < 1) return;
  if (dw < 8) {
    resampleBilinearReference(src, stride, srcWidth, srcHeight, dst, dw, dh, x0, y0, cw, ch);
    return;
  }
  const float sx = cw / static_cast<float>(dw);
  const float sy = ch / static_cast<float>(dh);
  buildColumns(columns, dw, sx, x0, srcWidth);
  const size_t planeBytes = static_cast<size_t>(srcHeight - 1) * static_cast<size_t>(stride) + srcWidth;
  auto rowOf = [&](int r) {
    const size_t at = static_cast<size_t>(r) * static_cast<size_t>(stride);
    return std::pair<const uint8_t*, size_t>(src + at, planeBytes - at);
  };
  auto blender = makeBlender(columns, dw, srcHeight, sy, y0, rowOf, true);
  for (int i = 0; i < dh; ++i) blender.produce(i, dst + static_cast<ptrdiff_t>(i) * dw);
}

namespace {

// out[k] = (a[k]*(256 - f) + b[k]*f) >> 8 for k < n, f in 0..256: two rows blended with one weight,
// as 256*a + f*(b - a) (exact modulo 2^16).
void blendByteRows(const uint8_t* a, const uint8_t* b, int f, int n, uint8_t* out) {
  const uint16x8_t w = vdupq_n_u16(static_cast<uint16_t>(f));
  const uint8x16_t zero = vdupq_n_u8(0);
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    // Widened by interleaving with zero bytes (one instruction per half on either instruction set).
    const uint8x16_t x = vld1q_u8(a + k), y = vld1q_u8(b + k);
    const uint16x8_t x0 = vreinterpretq_u16_u8(vzip1q_u8(x, zero)), x1 = vreinterpretq_u16_u8(vzip2q_u8(x, zero));
    const uint16x8_t y0 = vreinterpretq_u16_u8(vzip1q_u8(y, zero)), y1 = vreinterpretq_u16_u8(vzip2q_u8(y, zero));
    const uint16x8_t lo = vmlaq_u16(vshlq_n_u16(x0, 8), vsubq_u16(y0, x0), w);
    const uint16x8_t hi = vmlaq_u16(vshlq_n_u16(x1, 8), vsubq_u16(y1, x1), w);
    vst1q_u8(out + k, vuzp2q_u8(vreinterpretq_u8_u16(lo), vreinterpretq_u8_u16(hi)));
  }
  for (; k < n; ++k) out[k] = static_cast<uint8_t>(blendPair(a[k], b[k], f));
}

// Whether a window is a magnifying one inside an n x m plane.
bool magnifiesInside(int n, int m, float x0, float y0, float cw, float ch) {
  return x0 >= 0.0f && y0 >= 0.0f && cw > 0.0f && ch > 0.0f && cw <= static_cast<float>(n) &&
         ch <= static_cast<float>(m) && x0 + cw <= static_cast<float>(n) && y0 + ch <= static_cast<float>(m);
}

// The order of an in-place pass along an axis of `count` outputs, output k reading sources source(k)
// and source(k) + 1: outputs 0 .. top read at or below themselves and run downwards; the ones after
// read above themselves and run upwards. That needs sources that never fall back and step by at most
// one, which a magnifying window gives (checked, rounding included). -1 when the order does not hold.
template <typename Source>
int inPlaceTop(int count, Source source) {
  int top = -1;
  for (int k = 0, previous = 0; k < count; ++k) {
    const int r = source(k);
    if (k > 0 && (r < previous || r > previous + 1)) return -1;
    previous = r;
    if (r >= k) {
      if (top != k - 1) return -1;  // the outputs reading at or below themselves come first
      top = k;
    }
  }
  return top;
}

// resampleBilinearInPlace of a plane stored as is or mirrored both ways (a half turn).
bool bilinearRowsInPlace(uint8_t* plane, int n, int m, bool mirrored, float x0, float y0, float cw, float ch,
                         ResampleTables& columns) {
  // A magnifying window inside the plane, wide enough for the vector kernel.
  if (n < 8 || m < 2 || !magnifiesInside(n, m, x0, y0, cw, ch)) return false;
  const float sx = cw / static_cast<float>(n);
  const float sy = ch / static_cast<float>(m);
  const int top = inPlaceTop(m, [&](int i) {
    int r, fy;
    bilinearSourceRow(i, sy, y0, static_cast<float>(m - 1), &r, &fy);
    return r;
  });
  if (top < 0) return false;
  buildColumns(columns, n, sx, x0, n, mirrored);
  auto stored = [&](int r) { return static_cast<size_t>(mirrored ? m - 1 - r : r) * static_cast<size_t>(n); };
  // The last downward output row overwrites source row `top`, which the first upward ones may read:
  // it is kept aside first.
  columns.savedRow.resize(static_cast<size_t>(n));
  std::memcpy(columns.savedRow.data(), plane + stored(top), static_cast<size_t>(n));
  bool useSaved = false;
  const size_t planeBytes = static_cast<size_t>(m) * n;
  auto rowOf = [&](int r) {
    if (useSaved && r == top) return std::pair<const uint8_t*, size_t>(columns.savedRow.data(), static_cast<size_t>(n));
    const size_t at = stored(r);
    return std::pair<const uint8_t*, size_t>(plane + at, planeBytes - at);
  };
  auto blender = makeBlender(columns, n, m, sy, y0, rowOf, false);
  for (int i = 0; i <= top; ++i) blender.produce(i, plane + stored(i));
  useSaved = true;
  for (int i = m - 1; i > top; --i) blender.produce(i, plane + stored(i));
  return true;
}

// The columns of a quarter-turned plane's pass: upright column j's taps c0, c1 and weight fx, as the
// vector kernel's column table computes them.
struct ColumnTap {
  int c0, c1, fx;
};
inline ColumnTap columnTap(int j, float sx, float x0, int n) {
  const float X = limitToPlane(sx * static_cast<float>(j) + x0, static_cast<float>(n - 1));
  const float c = std::floor(X);
  const int c0 = static_cast<int>(c);
  return {c0, std::min(c0 + 1, n - 1), static_cast<int>(std::nearbyint((X - c) * 256.0f))};  // ties to even
}

// The row taps of a quarter-turned pass (buildRowTaps) relative to the first stored column they read;
// returns that column and sets *span to the number of columns read.
int32_t quarterRowTaps(ResampleTables& t, int sw, float sy, float y0, int rotation, int* span) {
  buildRowTaps(t, sw, sy, y0, rotation);
  int32_t lo = t.left[0], hi = t.left[0];
  for (size_t k = 0; k < t.left.size(); ++k) {
    lo = std::min({lo, t.left[k], t.right[k]});
    hi = std::max({hi, t.left[k], t.right[k]});
  }
  for (size_t k = 0; k < t.left.size(); ++k) {
    t.left[k] -= lo;
    t.right[k] -= lo;
  }
  layOutTaps(t, sw);
  *span = hi - lo + 1;
  // 16 bytes of slack after the blended taps: every block's 16-byte load stays inside the row.
  t.blendedRow.resize(2 * (static_cast<size_t>(sw) + 16));
  return lo;
}

// One output row of a quarter-turned pass: the stored rows of upright columns c0 and c1 blended with
// fx over the taps' columns, then the row taps along it.
inline void quarterRow(const uint8_t* rowA, const uint8_t* rowB, int fx, int32_t lo, int span, ResampleTables& t,
                       int sw, uint8_t* out) {
  blendByteRows(rowA + lo, rowB + lo, fx, span, t.blendedRow.data());
  filterRow(t.blendedRow.data(), static_cast<size_t>(span) + 16, t, sw, out);
}

// Two output rows of a quarter-turned pass (taps rowA/rowB with weight fx for each), both rows blended
// before either output is written; the row taps' tables and weights are loaded once for the two.
void quarterRows(const uint8_t* const rowA[2], const uint8_t* const rowB[2], const int fx[2], int32_t lo, int span,
                 ResampleTables& t, int sw, uint8_t* const out[2]) {
  const size_t stride = static_cast<size_t>(sw) + 16;
  uint8_t* blended[2] = {t.blendedRow.data(), t.blendedRow.data() + stride};
  for (int k = 0; k < 2; ++k) blendByteRows(rowA[k] + lo, rowB[k] + lo, fx[k], span, blended[k]);
  const size_t available = static_cast<size_t>(span) + 16;
  if (t.shiftCopy || !t.allTable || static_cast<size_t>(t.maxBase) + 16 > available) {
    for (int k = 0; k < 2; ++k) filterRow(blended[k], available, t, sw, out[k]);
    return;
  }
  const int32_t* base = t.base.data();
  const int full = t.blocks - 1;  // blocks at 8b; the last one ends at dw
  auto sum = [&](const uint8_t* row, int b, uint8x16_t i0, uint8x16_t i1, uint16x8_t w) {
    const uint8x16_t bytes = vld1q_u8(row + base[b]);
    const uint16x8_t a = vreinterpretq_u16_u8(tableLookup16(bytes, i0));
    const uint16x8_t bb = vreinterpretq_u16_u8(tableLookup16(bytes, i1));
    return vmlaq_u16(vshlq_n_u16(a, 8), vsubq_u16(bb, a), w);
  };
  auto lanes = [&](int b, uint8x16_t* i0, uint8x16_t* i1, uint16x8_t* w) {
    const uint8_t* idx = &t.lanes8[static_cast<size_t>(b) * 32];
    *i0 = vld1q_u8(idx);
    *i1 = vld1q_u8(idx + 16);
    *w = vld1q_u16(&t.weight[static_cast<size_t>(b) * 8]);
  };
  int b = 0;
  for (; b + 2 <= full; b += 2) {
    uint8x16_t i0, i1, j0, j1;
    uint16x8_t w, v;
    lanes(b, &i0, &i1, &w);
    lanes(b + 1, &j0, &j1, &v);
    for (int k = 0; k < 2; ++k) {
      const uint16x8_t lo8 = sum(blended[k], b, i0, i1, w), hi8 = sum(blended[k], b + 1, j0, j1, v);
      vst1q_u8(out[k] + 8 * b, vuzp2q_u8(vreinterpretq_u8_u16(lo8), vreinterpretq_u8_u16(hi8)));
    }
  }
  for (; b <= full; ++b) {
    uint8x16_t i0, i1;
    uint16x8_t w;
    lanes(b, &i0, &i1, &w);
    const int start = b < full ? 8 * b : bilinearBlockStart(full, sw);
    for (int k = 0; k < 2; ++k) store8(out[k] + start, vshrq_n_u16(sum(blended[k], b, i0, i1, w), 8));
  }
}

}  // namespace

bool resampleBilinearInPlace(uint8_t* plane, int n, int m, float x0, float y0, float cw, float ch,
                             ResampleTables& columns) {
  return bilinearRowsInPlace(plane, n, m, false, x0, y0, cw, ch, columns);
}

bool resampleBilinearTurnedInPlace(uint8_t* plane, int n, int m, int rotation, float x0, float y0, float cw,
                                   float ch, ResampleTables& t) {
  if (rotation == 0 || rotation == 180) return bilinearRowsInPlace(plane, n, m, rotation == 180, x0, y0, cw, ch, t);
  if (rotation != 90 && rotation != 270) return false;
  // Stored rows are upright columns: the in-place order runs along them.
  const int sw = m;
  if (sw < 8 || n < 2 || !magnifiesInside(n, m, x0, y0, cw, ch)) return false;
  const float sx = cw / static_cast<float>(n);
  const float sy = ch / static_cast<float>(m);
  const int top = inPlaceTop(n, [&](int j) { return columnTap(j, sx, x0, n).c0; });
  if (top < 0) return false;
  const bool ninety = rotation == 90;
  auto stored = [&](int c) { return static_cast<size_t>(ninety ? n - 1 - c : c) * static_cast<size_t>(sw); };
  int span = 0;
  const int32_t lo = quarterRowTaps(t, sw, sy, y0, rotation, &span);
  t.savedRow.resize(static_cast<size_t>(sw));
  std::memcpy(t.savedRow.data(), plane + stored(top), static_cast<size_t>(sw));
  bool useSaved = false;
  auto rowOf = [&](int c) -> const uint8_t* { return useSaved && c == top ? t.savedRow.data() : plane + stored(c); };
  auto produce = [&](int j) {
    const ColumnTap c = columnTap(j, sx, x0, n);
    quarterRow(rowOf(c.c0), rowOf(c.c1), c.fx, lo, span, t, sw, plane + stored(j));
  };
  // Outputs j and j + step together: both read their rows before either is written, which the order
  // of the pass allows (neither reads what the other writes).
  auto producePair = [&](int j, int step) {
    const ColumnTap c[2] = {columnTap(j, sx, x0, n), columnTap(j + step, sx, x0, n)};
    const uint8_t* const a[2] = {rowOf(c[0].c0), rowOf(c[1].c0)};
    const uint8_t* const b[2] = {rowOf(c[0].c1), rowOf(c[1].c1)};
    const int fx[2] = {c[0].fx, c[1].fx};
    uint8_t* const out[2] = {plane + stored(j), plane + stored(j + step)};
    quarterRows(a, b, fx, lo, span, t, sw, out);
  };
  int j = 0;
  for (; j + 1 <= top; j += 2) producePair(j, 1);
  for (; j <= top; ++j) produce(j);
  useSaved = true;
  for (j = n - 1; j - 1 > top; j -= 2) producePair(j, -1);
  for (; j > top; --j) produce(j);
  return true;
}

void resampleBilinearTurned(const uint8_t* src, uint8_t* dst, int n, int m, int rotation, float x0, float y0,
                            float cw, float ch, ResampleTables& t) {
  if (n < 1 || m < 1) return;
  const bool quarter = rotation == 90 || rotation == 270;
  const int sw = quarter ? m : n, sh = quarter ? n : m;  // stored width and height
  if (sw < 8 || (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)) {
    resampleBilinearTurnedReference(src, dst, n, m, rotation, x0, y0, cw, ch);
    return;
  }
  const float sx = cw / static_cast<float>(n);
  const float sy = ch / static_cast<float>(m);
  const size_t planeBytes = static_cast<size_t>(sh) * static_cast<size_t>(sw);
  if (!quarter) {
    // Upright rows are stored rows (mirrored for 180), upright columns stored columns.
    const bool mirrored = rotation == 180;
    buildColumns(t, n, sx, x0, n, mirrored);
    auto rowOf = [&](int r) {
      const size_t at = static_cast<size_t>(mirrored ? m - 1 - r : r) * static_cast<size_t>(n);
      return std::pair<const uint8_t*, size_t>(src + at, planeBytes - at);
    };
    auto blender = makeBlender(t, n, m, sy, y0, rowOf, true);
    for (int i = 0; i < m; ++i) blender.produce(i, dst + static_cast<size_t>(mirrored ? m - 1 - i : i) * n);
    return;
  }
  // A quarter turn: stored row a is upright column j (n - 1 - a for 90, a for 270), stored column b
  // upright row b (90) or m - 1 - b (270). The upright kernel's horizontal blend of two columns becomes
  // the blend of two stored rows with the column's weight, over the stored columns the rows' taps read;
  // its vertical blend the rows' taps along that blended row.
  const bool ninety = rotation == 90;
  int span = 0;
  const int32_t lo = quarterRowTaps(t, sw, sy, y0, rotation, &span);
  auto rowOf = [&](int c) { return src + static_cast<size_t>(ninety ? n - 1 - c : c) * sw; };
  int a = 0;
  for (; a + 2 <= sh; a += 2) {
    const ColumnTap c[2] = {columnTap(ninety ? n - 1 - a : a, sx, x0, n),
                            columnTap(ninety ? n - 2 - a : a + 1, sx, x0, n)};
    const uint8_t* const rowA[2] = {rowOf(c[0].c0), rowOf(c[1].c0)};
    const uint8_t* const rowB[2] = {rowOf(c[0].c1), rowOf(c[1].c1)};
    const int fx[2] = {c[0].fx, c[1].fx};
    uint8_t* const out[2] = {dst + static_cast<size_t>(a) * sw, dst + static_cast<size_t>(a + 1) * sw};
    quarterRows(rowA, rowB, fx, lo, span, t, sw, out);
  }
  for (; a < sh; ++a) {
    const ColumnTap c = columnTap(ninety ? n - 1 - a : a, sx, x0, n);
    quarterRow(rowOf(c.c0), rowOf(c.c1), c.fx, lo, span, t, sw, dst + static_cast<size_t>(a) * sw);
  }
}

}  // namespace pr
