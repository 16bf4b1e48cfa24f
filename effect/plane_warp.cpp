// The two pulse kernels and the picture-level warps.
//
// Coordinates and blends round after every operation (the build turns fp contraction off).

#include "effect/plane_warp.h"

#include "effect/i420_layout.h"
#include "platform/neon.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace pr {
namespace {

// Truncated blend result as a byte; out-of-range (and NaN) results are limited to 0..255.
inline uint8_t truncateToByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int>(v));
}

// Source row coordinate of the magnified sample for output row i.
inline float pulseRow(int i, int h, float Hc, float zoom) {
  const float inner = Hc + (static_cast<float>(i) - Hc) / zoom;
  return static_cast<float>(0.08 * static_cast<double>(h) + static_cast<double>(inner));
}

inline bool insidePlane(float v, int n) { return v >= 0.0f && v <= static_cast<float>(n - 1); }

// The scratch copy of a pulse pass: the plane's samples (the last row ends at its width).
inline void copyPlane(uint8_t* scratch, const uint8_t* plane, int w, int h, int stride) {
  std::memcpy(scratch, plane, static_cast<size_t>(h - 1) * static_cast<size_t>(stride) + static_cast<size_t>(w));
}


// Source column of output column j: sx = Wc + (j - Wc) / zoom, kept when inside the plane.
void pulseColumns(int w, float Wc, float zoom, std::vector<PulseColumn>& columns) {
  columns.clear();
  columns.reserve(static_cast<size_t>(w));
  for (int j = 0; j < w; ++j) {
    const float sx = Wc + (static_cast<float>(j) - Wc) / zoom;
    if (insidePlane(sx, w)) columns.push_back({j, static_cast<int>(std::round(sx)), sx, 0.0f});
  }
}

// Eight full-plane blends of consecutive plane columns (p[0..7], sources cols[0..7].source), in
// float lanes with the scalar path's operations: v * strength + keep * p, then truncation to a byte
// (the unsigned conversion truncates and sends negatives and NaN to 0; the minimum caps at 255).
inline void blendFull8(const uint8_t* srow, uint8_t* p, const PulseColumn* cols, float strength, float keep) {
  uint64_t gathered = 0;  // in a register: byte stores then a vector load would stall the load
  for (int k = 0; k < 8; ++k) gathered |= static_cast<uint64_t>(srow[cols[k].source]) << (8 * k);
  const uint16x8_t v16 = vmovl_u8(vcreate_u8(gathered));
  const uint16x8_t p16 = vmovl_u8(vld1_u8(p));
  const float32x4_t s = vdupq_n_f32(strength), q = vdupq_n_f32(keep);
  const uint32x4_t cap = vdupq_n_u32(255);
  uint32x4_t out[2];
  for (int h = 0; h < 2; ++h) {
    const uint16x4_t vh = h ? vget_high_u16(v16) : vget_low_u16(v16);
    const uint16x4_t ph = h ? vget_high_u16(p16) : vget_low_u16(p16);
    const float32x4_t vf = vcvtq_f32_u32(vmovl_u16(vh));
    const float32x4_t pf = vcvtq_f32_u32(vmovl_u16(ph));
    const float32x4_t r = vaddq_f32(vmulq_f32(vf, s), vmulq_f32(q, pf));
    out[h] = vminq_u32(vcvtq_u32_f32(r), cap);
  }
  vst1_u8(p, vmovn_u16(vcombine_u16(vmovn_u32(out[0]), vmovn_u32(out[1]))));
}

// Eight elliptical blends of consecutive plane columns (p[0..7], columns cols[0..7]) on a row with
// vertical mask term qy, in float lanes with the scalar path's operations: d = sqrt(qy + qx),
// a = (1 - d) * strength, a * v + (1 - a) * p truncated to a byte; lanes with d above 1 (or NaN) keep p.
// 1 + 4 ulp: sqrt(x) <= 1 needs x below it.
constexpr float kReach = 1.0f + 4.0f * 1.1920929e-7f;

inline void blendEllipse8(const uint8_t* srow, uint8_t* p, const PulseColumn* cols, float qy, float strength) {
  float qx[8];
  uint64_t gathered = 0;
  for (int k = 0; k < 8; ++k) {
    qx[k] = cols[k].qx;
    gathered |= static_cast<uint64_t>(srow[cols[k].source]) << (8 * k);
  }
  const uint16x8_t v16 = vmovl_u8(vcreate_u8(gathered));
  const uint8x8_t p8 = vld1_u8(p);
  const uint16x8_t p16 = vmovl_u8(p8);
  const float32x4_t one = vdupq_n_f32(1.0f), s = vdupq_n_f32(strength), q = vdupq_n_f32(qy);
  const uint32x4_t cap = vdupq_n_u32(255);
  uint32x4_t out[2];
  uint32x4_t inside[2];
  for (int h = 0; h < 2; ++h) {
    const float32x4_t d = vsqrtq_f32(vaddq_f32(q, vld1q_f32(qx + 4 * h)));
    inside[h] = vcleq_f32(d, one);
    const float32x4_t a = vmulq_f32(vsubq_f32(one, d), s);
    const uint16x4_t vh = h ? vget_high_u16(v16) : vget_low_u16(v16);
    const uint16x4_t ph = h ? vget_high_u16(p16) : vget_low_u16(p16);
    const float32x4_t vf = vcvtq_f32_u32(vmovl_u16(vh));
    const float32x4_t pf = vcvtq_f32_u32(vmovl_u16(ph));
    const float32x4_t r = vaddq_f32(vmulq_f32(a, vf), vmulq_f32(vsubq_f32(one, a), pf));
    out[h] = vminq_u32(vcvtq_u32_f32(r), cap);
  }
  const uint8x8_t blended = vmovn_u16(vcombine_u16(vmovn_u32(out[0]), vmovn_u32(out[1])));
  const uint8x8_t keep = vmovn_u16(vcombine_u16(vmovn_u32(inside[0]), vmovn_u32(inside[1])));
  vst1_u8(p, vbsl_u8(keep, blended, p8));
}

}  // namespace

void pulseFull(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, float cx, float cy, float zoom,
               float strength, ResampleTables& tables) {
  if (w < 1 || h < 1) return;
  copyPlane(scratch, plane, w, h, stride);
  const float Hc = static_cast<float>(h) * cy;
  const float Wc = static_cast<float>(w) * cx;
  const float keep = 1.0f - strength;
  // Columns inside the plane and their source columns: the same for every row.
  std::vector<PulseColumn>& columns = tables.pulseColumns;
  pulseColumns(w, Wc, zoom, columns);
  const bool contiguous = !columns.empty() && columns.back().column - columns.front().column + 1 ==
                                                  static_cast<int>(columns.size());
  for (int i = 0; i < h; ++i) {
    const float sy = pulseRow(i, h, Hc, zoom);
    if (!insidePlane(sy, h)) continue;
    const uint8_t* srow = scratch + static_cast<ptrdiff_t>(std::round(sy)) * stride;
    uint8_t* prow = plane + static_cast<ptrdiff_t>(i) * stride;
    size_t k = 0;
    if (contiguous)
      for (; k + 8 <= columns.size(); k += 8) blendFull8(srow, prow + columns[k].column, &columns[k], strength, keep);
    for (; k < columns.size(); ++k) {
      const PulseColumn& c = columns[k];
      const float v = srow[c.source];
      prow[c.column] = truncateToByte(v * strength + keep * static_cast<float>(prow[c.column]));
    }
  }
}

void pulseEllipse(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, float cx, float cy, float rx,
                  float ry, float zoom, float strength, ResampleTables& tables) {
  if (w < 1 || h < 1) return;
  copyPlane(scratch, plane, w, h, stride);
  const float Hc = static_cast<float>(h) * cy;
  const float Wc = static_cast<float>(w) * cx;
  const double centreY = 1.1 * static_cast<double>(Hc);
  const float rx2 = rx * rx;
  const float ry2 = ry * ry;
  // Columns inside the plane with their source column and horizontal mask term. A term above 2 (or
  // NaN) puts the distance above 1 whatever the row, so those columns are never blended; likewise
  // rows whose vertical term is above 2.
  std::vector<PulseColumn>& columns = tables.pulseColumns;
  pulseColumns(w, Wc, zoom, columns);
  size_t kept = 0;
  for (PulseColumn& c : columns) {
    const float dx = Wc - c.sx;
    c.qx = (dx * dx) / rx2;
    if (c.qx <= 2.0f) columns[kept++] = c;
  }
  columns.resize(kept);
  // The kept columns are one run (the mask term grows away from the centre): eight at a time then.
  const bool contiguous = !columns.empty() && columns.back().column - columns.front().column + 1 ==
                                                  static_cast<int>(columns.size());
  for (int i = 0; i < h && !columns.empty(); ++i) {
    const float sy = pulseRow(i, h, Hc, zoom);
    if (!insidePlane(sy, h)) continue;
    const float dy = static_cast<float>(centreY - static_cast<double>(sy));
    const float qy = (dy * dy) / ry2;
    if (!(qy <= 2.0f)) continue;
    const uint8_t* srow = scratch + static_cast<ptrdiff_t>(std::round(sy)) * stride;
    uint8_t* prow = plane + static_cast<ptrdiff_t>(i) * stride;
    // Only the columns between the first and the last with qy + qx <= 1 + 4 ulp can have d <= 1 (the
    // square root of anything larger rounds above 1); those outside are skipped, those inside masked.
    size_t k = 0, end = columns.size();
    while (k < end && !(qy + columns[k].qx <= kReach)) ++k;
    while (end > k && !(qy + columns[end - 1].qx <= kReach)) --end;
    if (contiguous)
      for (; k + 8 <= end; k += 8) blendEllipse8(srow, prow + columns[k].column, &columns[k], qy, strength);
    for (; k < end; ++k) {
      const PulseColumn& c = columns[k];
      const float d = std::sqrt(qy + c.qx);
      if (!(d <= 1.0f)) continue;  // outside the mask (a NaN distance included)
      const float a = (1.0f - d) * strength;
      const float v = srow[c.source];
      prow[c.column] = truncateToByte(a * v + (1.0f - a) * static_cast<float>(prow[c.column]));
    }
  }
}

void zoomPlanes(uint8_t* work, uint8_t* scratch, int W, int H, float x, float y, float size, bool bilinear) {
  ResampleTables tables;
  zoomPlanes(work, scratch, W, H, x, y, size, bilinear, tables);
}

namespace {

// The luma and chroma windows of a zoom: x0 = max(W*x, 0), y0 = max(H*y, 0) (NaN gives 0), W*size x H*size.
struct ZoomWindow {
  float x0, y0, cw, ch;
  ZoomWindow(int W, int H, float x, float y, float size) {
    const float wx = static_cast<float>(W) * x;
    const float hy = static_cast<float>(H) * y;
    x0 = wx > 0.0f ? wx : 0.0f;
    y0 = hy > 0.0f ? hy : 0.0f;
    cw = static_cast<float>(W) * size;
    ch = static_cast<float>(H) * size;
  }
  // The whole picture of even sizes: both kernels sample every plane at its own pixels (unit steps
  // from the origin, zero weights), so the picture is already the result.
  bool whole(int W, int H) const {
    return x0 == 0.0f && y0 == 0.0f && cw == static_cast<float>(W) && ch == static_cast<float>(H) && W % 2 == 0 &&
           H % 2 == 0;
  }
};

// Whether the kernel samples every pixel of the n x m plane at itself for the window.
bool keepsPlane(bool bilinear, int n, int m, float x0, float y0, float cw, float ch) {
  return bilinear ? bilinearKeepsPlane(n, m, x0, y0, cw, ch) : nearestKeepsPlane(n, m, x0, y0, cw, ch);
}

}  // namespace

bool zoomKeepsPicture(int W, int H, float x, float y, float size, bool bilinear) {
  if (W < 1 || H < 1) return true;
  const ZoomWindow z(W, H, x, y, size);
  if (z.whole(W, H)) return true;
  const I420Layout l = i420Layout(W, H);
  return keepsPlane(bilinear, W, H, z.x0, z.y0, z.cw, z.ch) &&
         keepsPlane(bilinear, l.chromaWidth, l.chromaHeight, z.x0 / 2.0f, z.y0 / 2.0f, z.cw / 2.0f, z.ch / 2.0f);
}

void zoomPlanes(uint8_t* work, uint8_t* scratch, int W, int H, float x, float y, float size, bool bilinear,
                ResampleTables& tables) {
  if (W < 1 || H < 1) return;
  const ZoomWindow z(W, H, x, y, size);
  if (z.whole(W, H)) return;
  auto resample = [&](const uint8_t* src, int n, int m, uint8_t* dst, float wx0, float wy0, float wcw, float wch) {
    if (bilinear) {
      resampleBilinear(src, n, n, m, dst, n, m, wx0, wy0, wcw, wch, tables);
    } else {
      resampleNearest(src, n, n, m, dst, n, m, wx0, wy0, wcw, wch, tables);
    }
  };
  const I420Layout l = i420Layout(W, H);
  const int cW = l.chromaWidth, cH = l.chromaHeight;
  const size_t chromaBytes = l.chromaBytes();
  // A window that has almost converged on the whole picture (a lost face) samples every pixel at
  // itself: such a plane needs neither the resample nor the copy back.
  // A magnifying bilinear window inside the plane resamples the plane into itself; any other goes
  // through the scratch picture and is copied back.
  auto warp = [&](uint8_t* plane, uint8_t* aside, int n, int m, size_t bytes, float wx0, float wy0, float wcw,
                  float wch) {
    if (bilinear && resampleBilinearInPlace(plane, n, m, wx0, wy0, wcw, wch, tables)) return;
    resample(plane, n, m, aside, wx0, wy0, wcw, wch);
    std::memcpy(plane, aside, bytes);
  };
  if (!keepsPlane(bilinear, W, H, z.x0, z.y0, z.cw, z.ch)) warp(work, scratch, W, H, l.uOffset, z.x0, z.y0, z.cw, z.ch);
  if (cW < 1 || cH < 1 || keepsPlane(bilinear, cW, cH, z.x0 / 2.0f, z.y0 / 2.0f, z.cw / 2.0f, z.ch / 2.0f)) return;
  for (size_t off : {l.uOffset, l.vOffset})
    warp(work + off, scratch + off, cW, cH, chromaBytes, z.x0 / 2.0f, z.y0 / 2.0f, z.cw / 2.0f, z.ch / 2.0f);
}

void pulsePlanes(uint8_t* work, uint8_t* scratch, int W, int H, float cx, float cy, float boxWidth,
                 float boxHeight, float zoom, float strength, bool ellipse,
                 ResampleTables& tables) {
  if (W < 1 || H < 1) return;
  const I420Layout l = i420Layout(W, H);
  const size_t offsets[2] = {l.uOffset, l.vOffset};
  const int cW = l.chromaWidth, cH = l.chromaHeight;
  if (ellipse) {
    const float rx = static_cast<float>(static_cast<double>(boxWidth) * 1.2);
    const float ry = static_cast<float>(static_cast<double>(boxHeight) * 1.2);
    const float crx = static_cast<float>(static_cast<double>(boxWidth) * 0.6);
    const float cry = static_cast<float>(static_cast<double>(boxHeight) * 0.6);
    pulseEllipse(work, scratch, W, H, W, cx, cy, rx, ry, zoom, strength, tables);
    for (size_t off : offsets)
      pulseEllipse(work + off, scratch + off, cW, cH, cW, cx, cy, crx, cry, zoom, strength, tables);
  } else {
    pulseFull(work, scratch, W, H, W, cx, cy, zoom, strength, tables);
    for (size_t off : offsets) pulseFull(work + off, scratch + off, cW, cH, cW, cx, cy, zoom, strength, tables);
  }
}

}  // namespace pr

namespace pr {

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

void pulsePlanes(uint8_t* work, uint8_t* scratch, int W, int H, float cx, float cy, float boxWidth,
                 float boxHeight, float zoom, float strength, bool ellipse) {
  ResampleTables tables;
  pulsePlanes(work, scratch, W, H, cx, cy, boxWidth, boxHeight, zoom, strength, ellipse, tables);
}

}  // namespace pr
