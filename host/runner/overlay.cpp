/*
 * Paints a frame's trace record onto its I420 output picture. drawTraceMarks maps the box corners
 * and the face centre with workingToOutput, turns them into bounded integers with clampToInt, and
 * draws thick lines as filled rectangles on a Canvas, which clips them to the picture.
 */
#include "overlay.h"

#include <algorithm>
#include <cmath>

namespace runner {
namespace {

struct Colour {
  uint8_t y, u, v;
};
constexpr Colour kBoxColour{150, 44, 21};     // green
constexpr Colour kCentreColour{82, 90, 240};  // red

class Canvas {
 public:
  Canvas(uint8_t* p, int32_t w, int32_t h) : p_(p), w_(w), h_(h) {}
  // One chroma sample serves a 2x2 block of pixels. With an odd size the last column or row has
  // none: for w_ = 5, cw is 2, so x = 4 gets luma only.
  void dot(int64_t x, int64_t y, Colour c) {
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    const int64_t cw = w_ / 2, ch = h_ / 2;
    p_[y * w_ + x] = c.y;
    if (x / 2 >= cw || y / 2 >= ch) return;
    uint8_t* u = p_ + static_cast<int64_t>(w_) * h_;
    // The step is a quarter of the luma size, not cw * ch; the two differ for odd sizes, 6 against
    // 4 for a 5x5 picture.
    uint8_t* v = u + (static_cast<int64_t>(w_) * h_) / 4;
    u[(y / 2) * cw + x / 2] = c.u;
    v[(y / 2) * cw + x / 2] = c.v;
  }
  // Both ends are included. Clipping comes first so that far-off coordinates cost no looping; a
  // rectangle wholly outside ends up with start beyond end and draws nothing.
  void fill(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Colour c) {
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min<int64_t>(x1, w_ - 1), y1 = std::min<int64_t>(y1, h_ - 1);
    for (int64_t y = y0; y <= y1; ++y)
      for (int64_t x = x0; x <= x1; ++x) dot(x, y, c);
  }

 private:
  uint8_t* p_;
  int32_t w_, h_;
};

// Limits the value before the cast, since converting a double that int64_t cannot hold is
// undefined.
int64_t clampToInt(double v) { return static_cast<int64_t>(std::floor(std::max(-1e9, std::min(1e9, v)))); }

}  // namespace

Point workingToOutput(const PrFrameTrace& r, Point p, int32_t width, int32_t height) {
  const double W = r.width, H = r.height;
  double X = p.x, Y = p.y;
  if (r.windowSize > 0.0f && W > 0 && H > 0) {
    // With W = 100, windowX = 0.25 and windowSize = 0.5, x = 60 becomes (0.6 - 0.25) / 0.5 * 100 =
    // 70.
    X = (p.x / W - r.windowX) / r.windowSize * W;
    Y = (p.y / H - r.windowY) / r.windowSize * H;
  }
  // The upright copy turned the presented picture by the rotation (clockwise); undo that.
  switch (r.rotation) {
    // The upright origin (0, 0) lands at (0, height - 1), the bottom left corner.
    case 90: return {Y, height - 1 - X};
    case 180: return {width - 1 - X, height - 1 - Y};
    case 270: return {width - 1 - Y, X};
    default: return {X, Y};
  }
}

void drawTraceMarks(const PrFrameTrace& r, uint8_t* picture, int32_t width, int32_t height) {
  if (!r.tracked || !picture || width <= 0 || height <= 0) return;
  Canvas canvas(picture, width, height);
  const int64_t t = std::max<int64_t>(1, std::min(width, height) / 180);  // half line width
  if (r.boxFound) {
    const Point a = workingToOutput(r, {static_cast<double>(r.boxX0), static_cast<double>(r.boxY0)}, width, height);
    const Point b = workingToOutput(r, {static_cast<double>(r.boxX1), static_cast<double>(r.boxY1)}, width, height);
    // Rotation can swap the corners, so they are sorted again for fill.
    const int64_t x0 = clampToInt(std::min(a.x, b.x)), x1 = clampToInt(std::max(a.x, b.x));
    const int64_t y0 = clampToInt(std::min(a.y, b.y)), y1 = clampToInt(std::max(a.y, b.y));
    canvas.fill(x0 - t, y0 - t, x1 + t, y0 + t, kBoxColour);
    canvas.fill(x0 - t, y1 - t, x1 + t, y1 + t, kBoxColour);
    canvas.fill(x0 - t, y0 - t, x0 + t, y1 + t, kBoxColour);
    canvas.fill(x1 - t, y0 - t, x1 + t, y1 + t, kBoxColour);
  }
  // The smoothed centre is a fraction of the working frame and is scaled to pixels first. It is
  // drawn even when no box was found.
  const Point c = workingToOutput(r, {r.smoothX * static_cast<double>(r.width), r.smoothY * static_cast<double>(r.height)},
                                  width, height);
  const int64_t cx = clampToInt(c.x), cy = clampToInt(c.y);
  const int64_t arm = std::max<int64_t>(4, std::min(width, height) / 30);
  canvas.fill(cx - arm, cy - t, cx + arm, cy + t, kCentreColour);
  canvas.fill(cx - t, cy - arm, cx + t, cy + arm, kCentreColour);
}

}  // namespace runner
