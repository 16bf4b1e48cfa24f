// Nearest-neighbour zoom kernel: the vector kernel and its one-sample-at-a-time reference.
//
// Coordinates round after every operation (the build turns fp contraction off).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "effect/plane_warp.h"
#include "platform/neon.h"

namespace pr {
namespace {

// Index of an integral coordinate clamped into [0, n - 1]; NaN gives 0.
inline int clampIndex(float v, int n) {
  if (!(v >= 0.0f)) return 0;
  if (v >= static_cast<float>(n - 1)) return n - 1;
  return static_cast<int>(v);
}

inline int nearestIndex(float step, int k, float origin, int n) {
  return clampIndex(std::round(step * static_cast<float>(k) + origin), n);
}

}  // namespace

bool nearestKeepsPlane(int n, int m, float x0, float y0, float cw, float ch) {
  if (n < 1 || m < 1) return true;
  const float sx = cw / static_cast<float>(n);
  const float sy = ch / static_cast<float>(m);
  for (int j = 0; j < n; ++j)
    if (nearestIndex(sx, j, x0, n) != j) return false;
  for (int i = 0; i < m; ++i)
    if (nearestIndex(sy, i, y0, m) != i) return false;
  return true;
}

void resampleNearestReference(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst,
                              int dw, int dh, float x0, float y0, float cw, float ch) {
  if (dw < 1 || dh < 1 || srcWidth < 1 || srcHeight < 1) return;
  const float sx = cw / static_cast<float>(dw);
  const float sy = ch / static_cast<float>(dh);
  for (int i = 0; i < dh; ++i) {
    const uint8_t* row = src + static_cast<ptrdiff_t>(nearestIndex(sy, i, y0, srcHeight)) * stride;
    for (int j = 0; j < dw; ++j) dst[static_cast<ptrdiff_t>(i) * dw + j] = row[nearestIndex(sx, j, x0, srcWidth)];
  }
}

// Columns in blocks of 16: a block whose source columns lie within 16 bytes gathers them with one
// table lookup, others sample one at a time. An output row whose source row equals the previous
// row's is a copy of it.
void resampleNearest(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst, int dw,
                     int dh, float x0, float y0, float cw, float ch) {
  ResampleTables tables;
  resampleNearest(src, stride, srcWidth, srcHeight, dst, dw, dh, x0, y0, cw, ch, tables);
}

namespace {

// dst[i][j] = src[rowOf(i)][columns[j]] for a dw x dh destination (stride dw) and the source column
// of every output column in tables.nearestColumns (dw >= 16).
template <typename RowOf>
void gatherNearest(const uint8_t* src, int stride, size_t planeBytes, uint8_t* dst, int dw, int dh, RowOf rowOf,
                   ResampleTables& tables) {
  std::vector<int32_t>& columns = tables.nearestColumns;
  bool shiftCopy = true;  // column j reads columns[0] + j
  for (int j = 0; j < dw; ++j) shiftCopy = shiftCopy && columns[j] == columns[0] + j;
  const int blocks = (dw + 15) / 16;
  std::vector<int32_t>& blockStart = tables.nearestStart;
  std::vector<int32_t>& blockBase = tables.nearestBase;
  std::vector<uint8_t>& lanes = tables.nearestLanes;
  blockStart.resize(static_cast<size_t>(blocks));
  blockBase.resize(static_cast<size_t>(blocks));
  lanes.resize(static_cast<size_t>(blocks) * 16);
  for (int b = 0; b < blocks; ++b) {
    const int start = std::min(16 * b, dw - 16);  // the last block shifted back to end at dw
    const int* c = &columns[start];
    const int lo = *std::min_element(c, c + 16);
    const int hi = *std::max_element(c, c + 16);
    blockStart[b] = start;
    blockBase[b] = hi - lo < 16 ? lo : -1;  // -1: sampled one at a time
    for (int k = 0; k < 16; ++k) lanes[static_cast<size_t>(b) * 16 + k] = static_cast<uint8_t>(c[k] - lo);
  }

  const int* column = columns.data();  // local pointers: byte stores may alias the vectors' own
  const int* starts = blockStart.data();
  const int* bases = blockBase.data();
  const uint8_t* lane = lanes.data();
  int previous = -1;
  for (int i = 0; i < dh; ++i) {
    const int r = rowOf(i);
    uint8_t* out = dst + static_cast<ptrdiff_t>(i) * dw;
    if (r == previous) {
      std::memcpy(out, out - dw, static_cast<size_t>(dw));
      continue;
    }
    previous = r;
    const size_t rowOffset = static_cast<size_t>(r) * static_cast<size_t>(stride);
    const uint8_t* row = src + rowOffset;
    if (shiftCopy) {
      std::memcpy(out, row + column[0], static_cast<size_t>(dw));
      continue;
    }
    const size_t available = planeBytes - rowOffset;  // plane bytes readable from row onwards
    for (int b = 0; b < blocks; ++b) {
      const int start = starts[b];
      if (bases[b] < 0) {
        for (int k = start; k < start + 16; ++k) out[k] = row[column[k]];
        continue;
      }
      const size_t base = static_cast<size_t>(bases[b]);
      uint8x16_t bytes;
      if (base + 16 <= available) {
        bytes = vld1q_u8(row + base);
      } else {  // the plane ends within 16 bytes
        uint8_t staged[16] = {0};
        std::memcpy(staged, row + base, available - base);
        bytes = vld1q_u8(staged);
      }
      vst1q_u8(out + start, tableLookup16(bytes, vld1q_u8(lane + static_cast<size_t>(b) * 16)));
    }
  }
}

}  // namespace

void resampleNearest(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst, int dw,
                     int dh, float x0, float y0, float cw, float ch, ResampleTables& tables) {
  if (dw < 1 || dh < 1 || srcWidth < 1 || srcHeight < 1) return;
  if (dw < 16) {
    resampleNearestReference(src, stride, srcWidth, srcHeight, dst, dw, dh, x0, y0, cw, ch);
    return;
  }
  const float sx = cw / static_cast<float>(dw);
  const float sy = ch / static_cast<float>(dh);
  // The source column of output column j is the same on every row.
  std::vector<int32_t>& columns = tables.nearestColumns;
  columns.resize(static_cast<size_t>(dw));
  for (int j = 0; j < dw; ++j) columns[j] = nearestIndex(sx, j, x0, srcWidth);
  const size_t planeBytes = static_cast<size_t>(srcHeight - 1) * static_cast<size_t>(stride) + srcWidth;
  gatherNearest(src, stride, planeBytes, dst, dw, dh, [&](int i) { return nearestIndex(sy, i, y0, srcHeight); },
                tables);
}

void resampleNearestTurnedReference(const uint8_t* src, uint8_t* dst, int n, int m, int rotation, float x0,
                                    float y0, float cw, float ch) {
  if (n < 1 || m < 1) return;
  const float sx = cw / static_cast<float>(n);
  const float sy = ch / static_cast<float>(m);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j)
      dst[turnedIndex(i, j, n, m, rotation)] =
          src[turnedIndex(nearestIndex(sy, i, y0, m), nearestIndex(sx, j, x0, n), n, m, rotation)];
}

void resampleNearestTurned(const uint8_t* src, uint8_t* dst, int n, int m, int rotation, float x0, float y0,
                           float cw, float ch, ResampleTables& tables) {
  if (n < 1 || m < 1) return;
  const bool quarter = rotation == 90 || rotation == 270;
  const int sw = quarter ? m : n, sh = quarter ? n : m;  // stored width and height
  if (sw < 16 || (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)) {
    resampleNearestTurnedReference(src, dst, n, m, rotation, x0, y0, cw, ch);
    return;
  }
  const float sx = cw / static_cast<float>(n);
  const float sy = ch / static_cast<float>(m);
  // Stored row a and column b sample the stored row and column their upright pixel's sample maps to.
  std::vector<int32_t>& columns = tables.nearestColumns;
  columns.resize(static_cast<size_t>(sw));
  auto uprightRow = [&](int i) { return nearestIndex(sy, i, y0, m); };
  auto uprightColumn = [&](int j) { return nearestIndex(sx, j, x0, n); };
  const size_t planeBytes = static_cast<size_t>(sh) * static_cast<size_t>(sw);
  switch (rotation) {
    case 90:
      for (int b = 0; b < sw; ++b) columns[b] = uprightRow(b);
      gatherNearest(src, sw, planeBytes, dst, sw, sh, [&](int a) { return n - 1 - uprightColumn(n - 1 - a); }, tables);
      break;
    case 180:
      for (int b = 0; b < sw; ++b) columns[b] = n - 1 - uprightColumn(n - 1 - b);
      gatherNearest(src, sw, planeBytes, dst, sw, sh, [&](int a) { return m - 1 - uprightRow(m - 1 - a); }, tables);
      break;
    case 270:
      for (int b = 0; b < sw; ++b) columns[b] = m - 1 - uprightRow(m - 1 - b);
      gatherNearest(src, sw, planeBytes, dst, sw, sh, [&](int a) { return uprightColumn(a); }, tables);
      break;
    default:
      for (int b = 0; b < sw; ++b) columns[b] = uprightColumn(b);
      gatherNearest(src, sw, planeBytes, dst, sw, sh, uprightRow, tables);
      break;
  }
}

}  // namespace pr
