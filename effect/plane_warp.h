// Plane warps of the rhythm effect: the zoom (crop a window, scale it back to the full plane) and the
// pulse (blend a magnified copy of the portrait region into the plane), on 8-bit planes.
//
// Picture layout (`work` and `scratch` of zoomPlanes / pulsePlanes): one contiguous I420 picture of
// width W and height H as effect/i420_layout.h gives it (Y, then U, then V, each chroma plane
// (W/2) x (H/2), no gaps). i420PictureBytes(W, H) is the extent those planes cover.
//
// Sampling outside a plane: every kernel takes the source plane's width and height and never reads
// outside it. A source row or column index past an edge is clamped into the plane (the edge pixel
// repeats); NaN coordinates sample index 0. Samples whose indices are inside the plane are computed
// exactly as if no clamping existed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "effect/i420_layout.h"

namespace pr {

// Bytes covered by the three planes of a W x H picture (table above).
inline size_t i420PictureBytes(int W, int H) { return i420Layout(W, H).bytes(); }

// ---- kernel tables ---------------------------------------------------------------------------------
// Per-row tables of the zoom kernels for one destination width. A caller that keeps one across calls
// (the warps of the filter) allocates only while the widest destination grows: reserve() sizes every
// table for destination widths up to dw, after which the kernels only resize within capacity.

// How a block of 8 bilinear output columns gathers its source taps: by table lookup within 16 bytes,
// by 16-bit offsets, or column by column (blocks spanning 64 KiB or more).
enum class BlockGather : uint8_t { table, offsets, columns };

struct ResampleTables {
  // bilinear: per block of 8 columns
  int blocks = 0;
  bool shiftCopy = false;  // every weight 0 and column j reads base + j: a plain row copy
  bool allTable = false;   // every block gathers by table lookup
  int32_t maxBase = 0;     // the largest block base
  std::vector<int32_t> base;
  std::vector<BlockGather> gather;
  std::vector<uint8_t> lanes8;       // 32 per block: left taps, then right taps, as 16-bit lanes
  std::vector<uint16_t> lanes16;     // 16 per block
  std::vector<uint16_t> weight;      // 8 per block
  std::vector<int32_t> left, right;  // 8 per block, absolute columns
  std::vector<uint16_t> rowCache;    // two horizontally filtered source rows
  std::vector<uint8_t> savedRow;     // in place: the source row kept aside between the two passes
  std::vector<uint8_t> blendedRow;   // quarter turns: two stored rows blended, with 16 bytes of slack
  // nearest: per column and per block of 16 columns
  std::vector<int32_t> nearestColumns, nearestStart, nearestBase;
  std::vector<uint8_t> nearestLanes;
  // pulse: per axis of a plane (upright, then in storage order) the storage index of each pixel's
  // magnified sample (-1 outside the plane) and its mask term; per storage row the blended column range
  // and per source row its gathered row; the gather's runs of 16 columns (base -1: one at a time)
  struct PulseAxis {
    std::vector<int32_t> source;
    std::vector<float> term;
  };
  PulseAxis uprightRows, uprightColumns, pulseRows, pulseColumns;
  std::vector<int32_t> pulseStart, pulseEnd, pulseSlot, pulseBase;
  std::vector<uint8_t> pulseLanes;

  // Grows every table to serve destination widths (and, for the pulse, plane heights) up to dw. May
  // throw std::bad_alloc.
  void reserve(int dw);
};

// ---- zoom kernels ----------------------------------------------------------------------------------
// Resample the window (x0, y0, cw, ch) of the source plane (srcWidth x srcHeight, row stride `stride`)
// into dst, a dw x dh plane with stride dw. Steps sx = cw/dw, sy = ch/dh (float); output (i, j) sits at
// source position (sx*j + x0, sy*i + y0).

// Nearest neighbour: source sample (rnd(Y), rnd(X)), halves rounded away from zero.
// Vector kernel: 16 output columns per block gathered by table lookup when their source columns lie
// within 16 bytes; planes narrower than 16 columns go through the reference.
void resampleNearest(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst, int dw,
                     int dh, float x0, float y0, float cw, float ch, ResampleTables& tables);
void resampleNearest(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst, int dw,
                     int dh, float x0, float y0, float cw, float ch);

// Same sampling, one sample at a time (the reference of resampleNearest).
void resampleNearestReference(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst,
                              int dw, int dh, float x0, float y0, float cw, float ch);

// Bilinear with 8-bit fixed-point weights: c = floor(X), fx = (X - c)*256 rounded to nearest even
// (0..256); r = floor(Y), fy = (Y - r)*256 truncated (0..255);
//   top = (A*(256-fx) + B*fx) >> 8, bottom = (C*(256-fx) + D*fx) >> 8,
//   dst = (bottom*fy + top*(256-fy)) >> 8,
// with A, B on row r (columns c, c+1) and C, D on row r+1.
// Vector kernel: 8 output columns per block in 16-bit lanes; when dw is not a multiple of 8 the last
// block covers columns dw-8 .. dw-1 and rewrites the overlap with the same values. Planes narrower than
// 8 columns go through the reference.
void resampleBilinear(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst, int dw,
                      int dh, float x0, float y0, float cw, float ch, ResampleTables& tables);
void resampleBilinear(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst, int dw,
                      int dh, float x0, float y0, float cw, float ch);

// Whether resampling the window of an n x m plane into an n x m plane samples every pixel at itself
// (each output column and row maps to the same source index with weight 0), i.e. leaves the plane as
// it is. Exact: evaluates the kernels' own coordinates, stopping at the first that moves.
bool bilinearKeepsPlane(int n, int m, float x0, float y0, float cw, float ch);
bool nearestKeepsPlane(int n, int m, float x0, float y0, float cw, float ch);

// resampleBilinear of an n x m plane (stride n) into itself, for magnifying windows inside the plane
// (0 < cw <= n, 0 < ch <= m, x0, y0 >= 0, x0 + cw <= n, y0 + ch <= m): the same result without a
// second picture. False, with the plane untouched, for any other window.
bool resampleBilinearInPlace(uint8_t* plane, int n, int m, float x0, float y0, float cw, float ch,
                             ResampleTables& tables);

// Same arithmetic, one column at a time (the reference of resampleBilinear).
void resampleBilinearReference(const uint8_t* src, int stride, int srcWidth, int srcHeight, uint8_t* dst,
                               int dw, int dh, float x0, float y0, float cw, float ch);

// ---- zoom kernels on planes stored turned -------------------------------------------------------
// An upright n x m plane (width n, height m) stored turned: stored as m x n rows (stride m) for rotation
// 90 and 270, n x m (stride n) for 0 and 180; the stored plane turned clockwise by `rotation` is the
// upright one. Index of the upright pixel (i, j) in the stored plane:
inline size_t turnedIndex(int i, int j, int n, int m, int rotation) {
  switch (rotation) {
    case 90: return static_cast<size_t>(n - 1 - j) * static_cast<size_t>(m) + static_cast<size_t>(i);
    case 180: return static_cast<size_t>(m - 1 - i) * static_cast<size_t>(n) + static_cast<size_t>(n - 1 - j);
    case 270: return static_cast<size_t>(j) * static_cast<size_t>(m) + static_cast<size_t>(m - 1 - i);
    default: return static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j);
  }
}

// resampleBilinear / resampleNearest of the upright plane's window (x0, y0, cw, ch) into an upright
// n x m plane, read from src and written to dst both stored turned (dst apart from src): the upright
// result, stored turned, without turning either plane.
void resampleBilinearTurned(const uint8_t* src, uint8_t* dst, int n, int m, int rotation, float x0, float y0,
                            float cw, float ch, ResampleTables& tables);
void resampleNearestTurned(const uint8_t* src, uint8_t* dst, int n, int m, int rotation, float x0, float y0,
                           float cw, float ch, ResampleTables& tables);
// resampleBilinearTurned of a plane into itself, for magnifying windows inside the plane (as
// resampleBilinearInPlace): the same result without a second picture. False, with the plane untouched,
// for any other window.
bool resampleBilinearTurnedInPlace(uint8_t* plane, int n, int m, int rotation, float x0, float y0, float cw,
                                   float ch, ResampleTables& tables);
// The same one sample at a time (their references).
void resampleBilinearTurnedReference(const uint8_t* src, uint8_t* dst, int n, int m, int rotation, float x0,
                                     float y0, float cw, float ch);
void resampleNearestTurnedReference(const uint8_t* src, uint8_t* dst, int n, int m, int rotation, float x0,
                                    float y0, float cw, float ch);

// Column block layout of resampleBilinear: block b of a dw-wide row (dw >= 8) starts at
// min(8*b, dw - 8); e.g. dw = 20 gives blocks at 0, 8 and 12.
inline int bilinearBlockCount(int dw) { return (dw + 7) / 8; }
inline int bilinearBlockStart(int block, int dw) { return 8 * block < dw - 8 ? 8 * block : dw - 8; }

// ---- pulse kernels ---------------------------------------------------------------------------------
// Blend a copy of the plane magnified by `zoom` about (w*cx, h*cy), sampled 8% of the plane height
// lower, into the plane (w x h, stride `stride`), in place. `scratch` (same geometry) first receives a
// copy of the plane; every sample is read from it. Rows and pixels whose sample falls outside the
// plane (or is NaN) stay unchanged. Results are truncated and limited to 0..255.

// Full-plane blend: P = v*strength + (1 - strength)*P.
// The overloads without tables build them for the call.
void pulseFull(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, float cx, float cy, float zoom,
               float strength, ResampleTables& tables);
void pulseFull(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, float cx, float cy, float zoom,
               float strength);

// Elliptical blend: mask centred at (w*cx, 1.1*h*cy) in source coordinates with semi-axes rx, ry,
// weight a = (1 - d)*strength fading from the centre (d = 0) to the rim (d = 1); outside the rim (or for
// a NaN distance) the pixel stays unchanged.
void pulseEllipse(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, float cx, float cy, float rx,
                  float ry, float zoom, float strength, ResampleTables& tables);
void pulseEllipse(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, float cx, float cy, float rx,
                  float ry, float zoom, float strength);

// The same kernels on a plane stored turned: w x h is the upright plane, stored as h x w rows for
// rotation 90 and 270 (row stride `stride`); the stored plane turned clockwise by `rotation` is the
// upright one (the upright pixel (i, j) is stored at (w-1-j, i) for 90, (h-1-i, w-1-j) for 180,
// (j, h-1-i) for 270). The result is the upright kernel's, stored turned. The scratch holds the
// stored plane's bytes.
void pulseTurnedPlane(uint8_t* plane, uint8_t* scratch, int w, int h, int stride, int rotation, float cx, float cy,
                      float rx, float ry, float zoom, float strength, bool ellipse, ResampleTables& tables);
// pulseTurnedPlane on two planes of the same geometry (U and V) in one pass, each with its own scratch.
void pulseTurnedPlanePair(uint8_t* first, uint8_t* firstScratch, uint8_t* second, uint8_t* secondScratch, int w,
                          int h, int stride, int rotation, float cx, float cy, float rx, float ry, float zoom,
                          float strength, bool ellipse, ResampleTables& tables);

// ---- picture helpers -------------------------------------------------------------------------------
// Zoom warp of a W x H picture in place: window x0 = max(W*x, 0), y0 = max(H*y, 0) (NaN gives 0),
// cw = W*size, ch = H*size on Y, halved on U and V; resampled into `scratch`, then copied back (a
// magnifying bilinear window inside the plane is resampled in place instead). A plane whose window
// samples every pixel at itself (bilinearKeepsPlane / nearestKeepsPlane) is left alone.
//   bilinear  true: resampleBilinear; false: resampleNearest (the cheaper kernel).
// The overload without tables builds them for the call.
void zoomPlanes(uint8_t* work, uint8_t* scratch, int W, int H, float x, float y, float size, bool bilinear,
                ResampleTables& tables);
// Whether zoomPlanes leaves the picture as it is for this window (no plane moves a sample).
bool zoomKeepsPicture(int W, int H, float x, float y, float size, bool bilinear);
// The zoom warp of a picture stored turned: w x h as stored, upright (W x H, swapped by a quarter turn)
// after turning clockwise by `rotation` (0, 90, 180, 270); the window in upright terms. The result is
// zoomPlanes' on the upright picture, stored turned.
void zoomTurnedPicture(uint8_t* work, uint8_t* scratch, int w, int h, int rotation, float x, float y, float size,
                       bool bilinear, ResampleTables& tables);
void zoomPlanes(uint8_t* work, uint8_t* scratch, int W, int H, float x, float y, float size, bool bilinear);

// Pulse warp of a W x H picture in place, centre (cx, cy) as fractions of the picture, box size in luma
// pixels; radii boxWidth*1.2, boxHeight*1.2 on Y and boxWidth*0.6, boxHeight*0.6 on U and V (products in
// double rounded to float).
//   ellipse  true: pulseEllipse; false: pulseFull (the cheaper kernel, no square root).
void pulsePlanes(uint8_t* work, uint8_t* scratch, int W, int H, float cx, float cy, float boxWidth,
                 float boxHeight, float zoom, float strength, bool ellipse, ResampleTables& tables);
void pulsePlanes(uint8_t* work, uint8_t* scratch, int W, int H, float cx, float cy, float boxWidth,
                 float boxHeight, float zoom, float strength, bool ellipse);
// The pulse warp of a picture stored turned: w x h as stored, upright after turning clockwise by
// `rotation` (0, 90, 180, 270); centre and box in upright terms. The result is pulsePlanes' on the
// upright picture, stored turned.
void pulseTurnedPicture(uint8_t* work, uint8_t* scratch, int w, int h, int rotation, float cx, float cy,
                        float boxWidth, float boxHeight, float zoom, float strength, bool ellipse,
                        ResampleTables& tables);

}  // namespace pr
