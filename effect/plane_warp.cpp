// The picture-level warps.

#include "effect/plane_warp.h"

#include "effect/i420_layout.h"
#include "platform/neon.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace pr {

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
  // The chroma window: the luma window in chroma samples, with the luma window's step. An odd width or
  // height truncates the chroma plane to cover one luma sample less than the picture, so its window is
  // cw * (W/2) / W wide, not half the luma window (half a sample wider than the plane at size 1).
  float chromaWidth(int W) const { return chromaSpan(cw, W); }
  float chromaHeight(int H) const { return chromaSpan(ch, H); }
  static float chromaSpan(float span, int n) {
    if (n % 2 == 0) return span / 2.0f;
    return static_cast<float>(static_cast<double>(span) * static_cast<double>(n / 2) / static_cast<double>(n));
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
         keepsPlane(bilinear, l.chromaWidth, l.chromaHeight, z.x0 / 2.0f, z.y0 / 2.0f, z.chromaWidth(W), z.chromaHeight(H));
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
  if (cW < 1 || cH < 1 || keepsPlane(bilinear, cW, cH, z.x0 / 2.0f, z.y0 / 2.0f, z.chromaWidth(W), z.chromaHeight(H))) return;
  for (size_t off : {l.uOffset, l.vOffset})
    warp(work + off, scratch + off, cW, cH, chromaBytes, z.x0 / 2.0f, z.y0 / 2.0f, z.chromaWidth(W), z.chromaHeight(H));
}

void zoomTurnedPicture(uint8_t* work, uint8_t* scratch, int w, int h, int rotation, float x, float y, float size,
                       bool bilinear, ResampleTables& tables) {
  if (rotation != 90 && rotation != 180 && rotation != 270) {
    zoomPlanes(work, scratch, w, h, x, y, size, bilinear, tables);
    return;
  }
  if (w < 1 || h < 1) return;
  const bool quarter = rotation == 90 || rotation == 270;
  const int W = quarter ? h : w, H = quarter ? w : h;
  const ZoomWindow z(W, H, x, y, size);
  if (z.whole(W, H)) return;
  const I420Layout l = i420Layout(w, h);
  const int cW = quarter ? l.chromaHeight : l.chromaWidth, cH = quarter ? l.chromaWidth : l.chromaHeight;
  auto warp = [&](uint8_t* plane, uint8_t* aside, int n, int m, float wx0, float wy0, float wcw, float wch) {
    if (bilinear && resampleBilinearTurnedInPlace(plane, n, m, rotation, wx0, wy0, wcw, wch, tables)) return;
    if (bilinear)
      resampleBilinearTurned(plane, aside, n, m, rotation, wx0, wy0, wcw, wch, tables);
    else
      resampleNearestTurned(plane, aside, n, m, rotation, wx0, wy0, wcw, wch, tables);
    std::memcpy(plane, aside, static_cast<size_t>(n) * static_cast<size_t>(m));
  };
  if (!keepsPlane(bilinear, W, H, z.x0, z.y0, z.cw, z.ch)) warp(work, scratch, W, H, z.x0, z.y0, z.cw, z.ch);
  if (cW < 1 || cH < 1 || keepsPlane(bilinear, cW, cH, z.x0 / 2.0f, z.y0 / 2.0f, z.chromaWidth(W), z.chromaHeight(H))) return;
  for (size_t off : {l.uOffset, l.vOffset})
    warp(work + off, scratch + off, cW, cH, z.x0 / 2.0f, z.y0 / 2.0f, z.chromaWidth(W), z.chromaHeight(H));
}

void pulseTurnedPicture(uint8_t* work, uint8_t* scratch, int w, int h, int rotation, float cx, float cy,
                        float boxWidth, float boxHeight, float zoom, float strength, bool ellipse,
                        ResampleTables& tables) {
  if (w < 1 || h < 1) return;
  const I420Layout l = i420Layout(w, h);
  const bool quarter = rotation == 90 || rotation == 270;
  // Upright plane sizes: the stored ones, swapped by a quarter turn.
  const int W = quarter ? h : w, H = quarter ? w : h;
  const int cW = quarter ? l.chromaHeight : l.chromaWidth, cH = quarter ? l.chromaWidth : l.chromaHeight;
  const float rx = static_cast<float>(static_cast<double>(boxWidth) * 1.2);
  const float ry = static_cast<float>(static_cast<double>(boxHeight) * 1.2);
  const float crx = static_cast<float>(static_cast<double>(boxWidth) * 0.6);
  const float cry = static_cast<float>(static_cast<double>(boxHeight) * 0.6);
  pulseTurnedPlane(work, scratch, W, H, w, rotation, cx, cy, rx, ry, zoom, strength, ellipse, tables);
  if (l.chromaWidth < 1 || l.chromaHeight < 1) return;
  // U and V share their geometry: one pass, the axes and the mask weights computed once.
  pulseTurnedPlanePair(work + l.uOffset, scratch + l.uOffset, work + l.vOffset, scratch + l.vOffset, cW, cH,
                       l.chromaWidth, rotation, cx, cy, crx, cry, zoom, strength, ellipse, tables);
}

void pulsePlanes(uint8_t* work, uint8_t* scratch, int W, int H, float cx, float cy, float boxWidth,
                 float boxHeight, float zoom, float strength, bool ellipse, ResampleTables& tables) {
  pulseTurnedPicture(work, scratch, W, H, 0, cx, cy, boxWidth, boxHeight, zoom, strength, ellipse, tables);
}

}  // namespace pr

namespace pr {

void pulsePlanes(uint8_t* work, uint8_t* scratch, int W, int H, float cx, float cy, float boxWidth,
                 float boxHeight, float zoom, float strength, bool ellipse) {
  ResampleTables tables;
  pulsePlanes(work, scratch, W, H, cx, cy, boxWidth, boxHeight, zoom, strength, ellipse, tables);
}

}  // namespace pr
