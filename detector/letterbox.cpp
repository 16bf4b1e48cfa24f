/*
 * Scales an I420 picture, turned upright, into the middle of a grey network input of three bytes a
 * pixel. The geometry gives the scaled size and padding; planPlaneScale turns each plane's sizes
 * into tables of byte offsets and weights that reproduce libyuv's scaling, and scalePlane applies
 * them. Rotation exists only as an origin and signed steps inside those tables, so there is no
 * separate turning pass. Letterboxer owns tables and scaled planes: allocate must have succeeded
 * before run, and run rebuilds the tables only when the picture's layout or rotation changes.
 */
#include "detector/letterbox.h"

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/tensor.h"

namespace pr {
namespace {

// kLinear blends between columns only, kBilinear between rows as well, and kNone picks single
// samples.
enum class Filter { kNone, kLinear, kBilinear };

// Column blend a + f (b - a) of libyuv's filtered column scalers: the full 16-bit fraction on ARM,
// its top 7 bits with rounding elsewhere.
#if defined(__arm__) || defined(__aarch64__)
constexpr int kBlendShift = 16;
constexpr int32_t blendFraction(int32_t f) { return f; }
#else
constexpr int kBlendShift = 7;
constexpr int32_t blendFraction(int32_t f) { return f >> 9; }
#endif
constexpr int32_t kBlendRound = 1 << (kBlendShift - 1);

// Halfway between 10 and 20 the 7-bit form has f = 64: (64 * 10 + 64) >> 7 = 5, giving 15. f must
// come from blendFraction so that it matches kBlendShift.
inline int32_t blend(int32_t a, int32_t b, int32_t f) {
  return static_cast<uint8_t>(a + ((f * (b - a) + kBlendRound) >> kBlendShift));
}

inline int32_t rowBlend(int32_t a, int32_t b, int32_t f) { return (a * (256 - f) + b * f + 128) >> 8; }

// 16.16 quotient: 640 / 256 gives 163840, which is 2.5. The 64-bit shift is needed because num <<
// 16 leaves int32 from 32768 on.
int32_t fixedDiv(int32_t num, int32_t div) { return static_cast<int32_t>((static_cast<int64_t>(num) << 16) / div); }
// Step for enlarging that pins both ends, falling just short of the last sample. From 3 to 5
// samples it is 131071 / 4 = 32767, so the fifth position is 131068: index 1 with nearly all the
// weight on 2. div must be above 1.
int32_t fixedDiv1(int32_t num, int32_t div) {
  return static_cast<int32_t>(((static_cast<int64_t>(num) << 16) - 0x00010001) / (div - 1));
}
int32_t centreStart(int32_t d, int32_t s) { return d < 0 ? -((-d >> 1) + s) : ((d >> 1) + s); }

// The filter libyuv actually applies for this pair of sizes when asked for bilinear.
Filter reducedFilter(int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
  Filter f = Filter::kBilinear;
  if (sh == 1) f = Filter::kLinear;
  // At equal height, or at exactly a third, each row centre falls on a whole source row (step 3
  // starts at 1.5 - 0.5 = 1), so there is nothing to blend vertically. The test on columns below
  // follows the same reasoning.
  if (dh == sh || dh * 3 == sh) f = Filter::kLinear;
  if (sw == 1) f = Filter::kNone;
  if (f == Filter::kLinear && (sw == 1 || dw == sw || dw * 3 == sw)) f = Filter::kNone;
  return f;
}

// Start and step of the 16.16 source positions.
struct Slope {
  int32_t x = 0, y = 0, dx = 0, dy = 0;
};

Slope slope(int32_t sw, int32_t sh, int32_t dw, int32_t dh, Filter f) {
  // A single output sample from 32768 or more would need a step beyond int32; this makes the step
  // 1.0 instead.
  if (dw == 1 && sw >= 32768) dw = sw;
  if (dh == 1 && sh >= 32768) dh = sh;
  Slope s;
  if (f == Filter::kNone) {
    s.dx = fixedDiv(sw, dw);
    s.dy = fixedDiv(sh, dh);
    s.x = centreStart(s.dx, 0);
    s.y = centreStart(s.dy, 0);
    return s;
  }
  // Shrinking aligns pixel centres, enlarging aligns the first and last samples. When neither case
  // applies the step stays 0 and the same position is read throughout.
  if (dw <= sw) {
    s.dx = fixedDiv(sw, dw);
    s.x = centreStart(s.dx, -32768);
  } else if (sw > 1 && dw > 1) {
    s.dx = fixedDiv1(sw, dw);
  }
  if (f == Filter::kLinear) {
    s.dy = fixedDiv(sh, dh);
    s.y = s.dy >> 1;
  } else if (dh <= sh) {
    s.dy = fixedDiv(sh, dh);
    s.y = centreStart(s.dy, -32768);
  } else if (sh > 1 && dh > 1) {
    s.dy = fixedDiv1(sh, dh);
  }
  return s;
}

// Byte distance in the stored plane between neighbouring upright columns and rows; negative for
// some rotations.
struct Steps {
  ptrdiff_t column, row;
};

// Filtered columns at 16.16 positions x + j dx; the second sample stays inside the row.
void filteredColumns(PlaneScalePlan& plan, int32_t sw, int64_t x, int64_t dx, Steps st) {
  for (int32_t j = 0; j < plan.width; ++j, x += dx) {
    const int64_t xi = x >> 16;
    const int64_t xb = xi + 1 < sw ? xi + 1 : xi;
    plan.columns[j] = {xi * st.column, xb * st.column, blendFraction(static_cast<int32_t>(x & 0xffff))};
  }
}

// Rows a, b with an 8-bit fraction of b; b is read only when the fraction is not 0.
void setRow(PlaneScalePlan& plan, int32_t i, int64_t a, int64_t b, int32_t fraction, Steps st) {
  // On the last source row a + 1 would lie outside the plane, so an unused b is pointed back at a.
  if (fraction == 0) b = a;
  plan.rows[i] = {a * st.row, b * st.row, fraction};
}

// Columns of the 2x scalers: the first and last copy a sample, the others weigh two by 3:1 or 1:3.
void doubledColumns(PlaneScalePlan& plan, Steps st) {
  const int32_t dw = plan.width;
  for (int32_t j = 0; j < dw; ++j) {
    int64_t a, b;
    int32_t wb;
    if (j == 0 || j == dw - 1) {
      a = b = j == 0 ? 0 : (dw - 1) / 2;
      wb = 0;
    } else {
      // For 3 samples doubled to 6, outputs 1 and 2 both use samples 0 and 1, with b weighing 1
      // and then 3 quarters; outputs 3 and 4 do the same with 1 and 2.
      a = (j - 1) / 2;
      b = a + 1;
      wb = (j & 1) ? 1 : 3;
    }
    plan.columns[j] = {a * st.column, b * st.column, wb};
  }
}

}  // namespace

// Fills plan for one plane; its tables must already have room for dw columns and dh rows, and all
// sizes must be positive. The special cases come first because their rounding or sample choice
// differs from the general path at the end, so their order and conditions decide the exact output
// bytes.
void planPlaneScale(int32_t sw, int32_t sh, int32_t dw, int32_t dh, ptrdiff_t columnStep, ptrdiff_t rowStep,
                    PlaneScalePlan& plan) {
  const Steps st{columnStep, rowStep};
  plan.width = dw;
  plan.height = dh;
  plan.kind = PlaneScalePlan::kVerticalFirst;
  const Filter f = reducedFilter(sw, sh, dw, dh);

  if (dw == sw && dh == sh) {
    for (int32_t j = 0; j < dw; ++j) plan.columns[j] = {j * columnStep, j * columnStep, 0};
    for (int32_t i = 0; i < dh; ++i) setRow(plan, i, i, i, 0, st);
    return;
  }
  if (dw == sw) {
    // Rows only, columns as they are.
    int32_t dy = 0, y = 0;
    if (dh <= sh) {
      dy = fixedDiv(sh, dh);
      y = centreStart(dy, -32768);
    } else if (sh > 1 && dh > 1) {
      dy = fixedDiv1(sh, dh);
    }
    // One unit below the last row, so that yi + 1 still exists: with 4 rows the limit is 196607,
    // which is row 2 with fraction 255.
    const int32_t maxY = sh > 1 ? ((sh - 1) << 16) - 1 : 0;
    for (int32_t j = 0; j < dw; ++j) plan.columns[j] = {j * columnStep, j * columnStep, 0};
    for (int32_t i = 0; i < dh; ++i, y += dy) {
      if (y > maxY) y = maxY;
      const int32_t yi = y >> 16;
      setRow(plan, i, yi, yi + 1, f != Filter::kNone ? (y >> 8) & 255 : 0, st);
    }
    return;
  }
  if (2 * dw == sw && 2 * dh == sh) {
    // Exact halves: rows 2i and 2i + 1, columns 2j and 2j + 1.
    if (f == Filter::kBilinear) {
      // Averages a 2x2 block in a single rounding step instead of blending rows and columns in
      // turn.
      plan.kind = PlaneScalePlan::kBox2;
      for (int32_t j = 0; j < dw; ++j) plan.columns[j] = {2 * j * columnStep, (2 * j + 1) * columnStep, 0};
      for (int32_t i = 0; i < dh; ++i) plan.rows[i] = {2 * i * rowStep, (2 * i + 1) * rowStep, 0};
    } else if (f == Filter::kLinear) {
      for (int32_t j = 0; j < dw; ++j)
        plan.columns[j] = {2 * j * columnStep, (2 * j + 1) * columnStep, blendFraction(0x8000)};
      for (int32_t i = 0; i < dh; ++i) setRow(plan, i, 2 * i, 2 * i, 0, st);
    } else {
      for (int32_t j = 0; j < dw; ++j) plan.columns[j] = {(2 * j + 1) * columnStep, (2 * j + 1) * columnStep, 0};
      for (int32_t i = 0; i < dh; ++i) setRow(plan, i, 2 * i + 1, 2 * i + 1, 0, st);
    }
    return;
  }
  // (libyuv's 3/4 and 3/8 reductions have their own kernels; no letterbox asks for those sizes.)
  if ((dw + 1) / 2 == sw && f == Filter::kLinear) {
    // 2x across, rows point-sampled from the top-left.
    plan.kind = PlaneScalePlan::kDouble;
    doubledColumns(plan, st);
    if (dh == 1) {
      plan.rows[0] = {((sh - 1) / 2) * rowStep, ((sh - 1) / 2) * rowStep, 0};
    } else {
      // Starting just under one half rounds to the nearest row: 9 rows to 3 gives a step of 4.0
      // and rows 0, 4 and 8.
      const int32_t dy = fixedDiv(sh - 1, dh - 1);
      int32_t y = (1 << 15) - 1;
      for (int32_t i = 0; i < dh; ++i, y += dy) plan.rows[i] = {(y >> 16) * rowStep, (y >> 16) * rowStep, 0};
    }
    return;
  }
  if ((dh + 1) / 2 == sh && (dw + 1) / 2 == sw && f == Filter::kBilinear) {
    // 2x both ways: rows weigh the nearer source row 3:1.
    plan.kind = PlaneScalePlan::kDouble;
    doubledColumns(plan, st);
    for (int32_t i = 0; i < dh; ++i) {
      int64_t nearRow, farRow;
      if (i == 0) {
        nearRow = farRow = 0;
      } else if (i >= 2 * sh - 1) {
        nearRow = farRow = sh - 1;
      } else {
        // Output rows 1 and 2 both lie between source rows 0 and 1; row 1 is nearer to 0 and row 2
        // nearer to 1. The outermost rows use one source row for both roles.
        const int64_t k = (i - 1) / 2;
        nearRow = ((i - 1) & 1) ? k + 1 : k;
        farRow = ((i - 1) & 1) ? k : k + 1;
      }
      plan.rows[i] = {nearRow * rowStep, farRow * rowStep, 0};
    }
    return;
  }
  const Slope s = slope(sw, sh, dw, dh, f);
  if (f == Filter::kNone) {
    for (int32_t j = 0; j < dw; ++j) {
      const int64_t x = (sw * 2 == dw && s.x < 0x8000) ? j / 2 : (static_cast<int64_t>(s.x) + int64_t{j} * s.dx) >> 16;
      plan.columns[j] = {x * columnStep, x * columnStep, 0};
    }
    int32_t y = s.y;
    for (int32_t i = 0; i < dh; ++i, y += s.dy) setRow(plan, i, y >> 16, y >> 16, 0, st);
    return;
  }
  filteredColumns(plan, sw, s.x, s.dx, st);
  // Unlike the rows-only case, the limit is the last row itself; its fraction is 0, so setRow
  // reads no row beyond it.
  const int32_t maxY = (sh - 1) << 16;
  int32_t y = s.y > maxY ? maxY : s.y;
  if (dh > sh) {
    // Columns first on two cached rows, replaced one at a time as the position moves down.
    plan.kind = PlaneScalePlan::kHorizontalFirst;
    int32_t yi = y >> 16;
    int64_t source = yi;
    int64_t cached[2];
    // cached[cur] is the upper row of the pair and the other entry the lower one; source is the
    // row to load next.
    cached[0] = source;
    if (sh > 1) ++source;
    cached[1] = source;
    if (sh > 2) ++source;
    int cur = 0;
    int32_t lastY = yi;
    for (int32_t i = 0; i < dh; ++i, y += s.dy) {
      yi = y >> 16;
      if (yi != lastY) {
        if (y > maxY) {
          y = maxY;
          yi = y >> 16;
          source = yi;
        }
        // Checked again because the clamp above may have brought yi back to the row already in
        // use.
        if (yi != lastY) {
          // The old upper row is overwritten and the roles swap, so the former lower row becomes
          // the upper. With 3 rows the pair goes from (0, 1) to (1, 2).
          cached[cur] = source;
          cur ^= 1;
          lastY = yi;
          // Near the bottom source stops advancing, so the last row is loaded again rather than
          // one past the end.
          if (y + 65536 < maxY) ++source;
        }
      }
      const int32_t fraction = f == Filter::kBilinear ? (y >> 8) & 255 : 0;
      setRow(plan, i, cached[cur], cached[cur ^ 1], fraction, st);
    }
    return;
  }
  for (int32_t i = 0; i < dh; ++i) {
    const int32_t yi = y >> 16;
    setRow(plan, i, yi, yi + 1, f == Filter::kBilinear ? (y >> 8) & 255 : 0, st);
    y += s.dy;
    if (y > maxY) y = maxY;
  }
}

// src must point at the upright sample (0, 0), not at the start of the plane, because offsets in
// the plan can be negative. dst is written in upright order.
void scalePlane(const PlaneScalePlan& plan, const uint8_t* src, uint8_t* dst, int32_t dstStride) {
  const PlaneScalePlan::Column* cols = plan.columns;
  for (int32_t i = 0; i < plan.height; ++i, dst += dstStride) {
    const PlaneScalePlan::Row& r = plan.rows[i];
    const uint8_t* a = src + r.a;
    const uint8_t* b = src + r.b;
    const int32_t yf = r.fraction;
    switch (plan.kind) {
      // Rows are blended before columns here and after them in kHorizontalFirst. Each blend rounds
      // to 8 bits, so swapping the order could change results by a level.
      case PlaneScalePlan::kVerticalFirst:
        if (yf == 0) {
          for (int32_t j = 0; j < plan.width; ++j) dst[j] = static_cast<uint8_t>(blend(a[cols[j].a], a[cols[j].b], cols[j].fraction));
        } else {
          for (int32_t j = 0; j < plan.width; ++j) {
            const int32_t va = rowBlend(a[cols[j].a], b[cols[j].a], yf);
            const int32_t vb = rowBlend(a[cols[j].b], b[cols[j].b], yf);
            dst[j] = static_cast<uint8_t>(blend(va, vb, cols[j].fraction));
          }
        }
        break;
      case PlaneScalePlan::kHorizontalFirst:
        for (int32_t j = 0; j < plan.width; ++j) {
          const int32_t ha = blend(a[cols[j].a], a[cols[j].b], cols[j].fraction);
          dst[j] = static_cast<uint8_t>(
              yf == 0 ? ha : rowBlend(ha, blend(b[cols[j].a], b[cols[j].b], cols[j].fraction), yf));
        }
        break;
      case PlaneScalePlan::kBox2:
        for (int32_t j = 0; j < plan.width; ++j)
          dst[j] = static_cast<uint8_t>((a[cols[j].a] + a[cols[j].b] + b[cols[j].a] + b[cols[j].b] + 2) >> 2);
        break;
      case PlaneScalePlan::kDouble:
        for (int32_t j = 0; j < plan.width; ++j) {
          const int32_t wb = cols[j].fraction;
          const int32_t hn = (4 - wb) * a[cols[j].a] + wb * a[cols[j].b];
          const int32_t hf = (4 - wb) * b[cols[j].a] + wb * b[cols[j].b];
          // The weights add up to 4 * 4 = 16 and 8 rounds to nearest. Where both rows are the
          // same, this reduces to the column blend alone.
          dst[j] = static_cast<uint8_t>((3 * hn + hf + 8) >> 4);
        }
        break;
    }
  }
}

// Takes the smaller ratio so that both sides fit. A 640 x 480 picture in a 128 x 128 input gets
// scale 0.2, size 128 x 96, padTop 16 and padLeft 0; an odd leftover pixel goes to the bottom or
// right.
Letterbox letterboxGeometry(int32_t width, int32_t height, int32_t iw, int32_t ih) {
  Letterbox g;
  g.scale = std::min(static_cast<float>(ih) / static_cast<float>(height),
                     static_cast<float>(iw) / static_cast<float>(width));
  g.scaledHeight = static_cast<int32_t>(g.scale * static_cast<float>(height));
  g.scaledWidth = static_cast<int32_t>(g.scale * static_cast<float>(width));
  g.padTop = (ih - g.scaledHeight) / 2;
  g.padLeft = (iw - g.scaledWidth) / 2;
  return g;
}

// Plane addresses are not part of the key, so new frames of the same layout reuse the tables.
bool Letterboxer::Key::operator==(const Key& o) const {
  return width == o.width && height == o.height && yStride == o.yStride && chromaStride == o.chromaStride &&
         chromaWidth == o.chromaWidth && chromaHeight == o.chromaHeight && rotation == o.rotation;
}

void Letterboxer::AlignedFree::operator()(uint8_t* p) const { face_roi::alignedFree(p); }

Letterboxer::Letterboxer(int32_t inputWidth, int32_t inputHeight)
    : inputWidth_(inputWidth), inputHeight_(inputHeight) {}

Letterboxer::~Letterboxer() = default;

// Both blocks are obtained before any member changes, so a failure leaves the object as it was and
// the call can be repeated.
bool Letterboxer::allocate() {
  if (allocated()) return true;
  const size_t iw = static_cast<size_t>(inputWidth_), ih = static_cast<size_t>(inputHeight_);
  const size_t cw = (iw + 1) / 2, ch = (ih + 1) / 2;
  // Sized for a picture filling the whole input, the most plan can ask for, so no later picture
  // needs another allocation.
  const size_t tableBytes = (iw + cw) * sizeof(PlaneScalePlan::Column) + (ih + ch) * sizeof(PlaneScalePlan::Row);
  std::unique_ptr<uint8_t, AlignedFree> tables(static_cast<uint8_t*>(face_roi::alignedCalloc(tableBytes, 64)));
  std::unique_ptr<uint8_t, AlignedFree> scaled(static_cast<uint8_t*>(face_roi::alignedCalloc(iw * ih + 2 * cw * ch, 64)));
  if (!tables || !scaled) return false;
  auto* columns = reinterpret_cast<PlaneScalePlan::Column*>(tables.get());
  // One block holds luma columns, chroma columns, luma rows and chroma rows, in that order.
  auto* rows = reinterpret_cast<PlaneScalePlan::Row*>(columns + iw + cw);
  luma_.columns = columns;
  chroma_.columns = columns + iw;
  luma_.rows = rows;
  chroma_.rows = rows + ih;
  tables_ = std::move(tables);
  scaled_ = std::move(scaled);
  // The new tables are blank, so no key of an earlier plan may remain to match.
  key_ = Key{};
  return true;
}

namespace {

// Where the upright sample (0, 0) lies in a plane turned by rotation, and the steps of an upright
// column and row; (uw, uh) is the upright size.
void turnedSteps(int32_t rotation, int32_t uw, int32_t uh, ptrdiff_t stride, ptrdiff_t& origin, Steps& st) {
  switch (rotation) {
    case 90:
      // Turned clockwise, the upright top-left is the stored bottom-left. A 640 x 480 picture
      // becomes 480 wide, so the origin is row 479; going right moves up a stored row and going
      // down moves one byte right.
      origin = (uw - 1) * stride;
      st = {-stride, 1};
      break;
    case 180:
      origin = (uh - 1) * stride + (uw - 1);
      st = {-1, -stride};
      break;
    case 270:
      origin = uh - 1;
      st = {stride, -1};
      break;
    default:
      origin = 0;
      st = {1, stride};
      break;
  }
}

}  // namespace

void Letterboxer::plan(const Key& key) {
  key_ = key;
  int32_t uw, uh, ucw, uch;
  uprightSize(key.width, key.height, key.rotation, uw, uh);
  uprightSize(key.chromaWidth, key.chromaHeight, key.rotation, ucw, uch);
  geometry_ = letterboxGeometry(uw, uh, inputWidth_, inputHeight_);
  Letterbox& g = geometry_;
  // Guard the tables against a scaled size past the input.
  g.scaledWidth = std::min(std::max(g.scaledWidth, 0), inputWidth_);
  g.scaledHeight = std::min(std::max(g.scaledHeight, 0), inputHeight_);
  // Cleared first so that a plane skipped below does not keep the size of the previous picture;
  // run tests chroma_.width for this.
  luma_.width = luma_.height = chroma_.width = chroma_.height = 0;
  if (g.scaledWidth == 0 || g.scaledHeight == 0) return;
  Steps st;
  turnedSteps(key.rotation, uw, uh, key.yStride, lumaOrigin_, st);
  planPlaneScale(uw, uh, g.scaledWidth, g.scaledHeight, st.column, st.row, luma_);
  if (ucw > 0 && uch > 0) {
    turnedSteps(key.rotation, ucw, uch, key.chromaStride, chromaOrigin_, st);
    // Chroma is scaled to half the scaled size, rounded up, which is what the I420 conversion in
    // run reads for odd sizes.
    planPlaneScale(ucw, uch, (g.scaledWidth + 1) / 2, (g.scaledHeight + 1) / 2, st.column, st.row, chroma_);
  }
}

// out must hold inputWidth * inputHeight * 3 bytes. The returned scale and padding are what maps
// boxes back to the upright picture.
Letterbox Letterboxer::run(const I420View& view, int32_t rotation, uint8_t* out) {
  const Key key{view.width, view.height, view.yStride, view.chromaStride, view.chromaWidth, view.chromaHeight, rotation};
  if (!(key == key_)) plan(key);
  const int32_t iw = inputWidth_, ih = inputHeight_;
  const Letterbox& g = geometry_;
  const int32_t sw = g.scaledWidth, sh = g.scaledHeight;
  const int32_t cw = (sw + 1) / 2, ch = (sh + 1) / 2;
  uint8_t* y = scaled_.get();
  // Planes are packed by the scaled size rather than the input size; the scaled size is capped at
  // the input, so they fit the buffer.
  uint8_t* u = y + static_cast<size_t>(sw) * sh;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  // The whole input is greyed first, and whatever the picture does not cover stays as the border.
  std::memset(out, kLetterboxGrey, static_cast<size_t>(iw) * ih * 3);
  if (sw == 0 || sh == 0) return g;
  scalePlane(luma_, view.y + lumaOrigin_, y, sw);
  if (chroma_.width > 0) {
    scalePlane(chroma_, view.u + chromaOrigin_, u, cw);
    scalePlane(chroma_, view.v + chromaOrigin_, v, cw);
  }
  // Writes straight into the padded position: with padTop 16, padLeft 0 and width 128 the first
  // byte is 16 * 128 * 3 = 6144. The stride is that of the full input, so the side borders are
  // skipped.
  libyuv::I420ToRAW(y, sw, u, cw, v, cw, out + (static_cast<size_t>(g.padTop) * iw + g.padLeft) * 3, iw * 3, sw, sh);
  return g;
}

}  // namespace pr
