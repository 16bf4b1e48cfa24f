// The warps of a picture stored turned against the filter's former path: turn the picture upright
// (libyuv, plane by plane with (w/2) x (h/2) chroma), warp it, turn it back. Byte for byte, over
// rotations, odd and narrow sizes (the reference and shifted-back block paths), windows inside,
// across and outside the picture, and both kernels of each warp.
#include <gtest/gtest.h>
#include <libyuv/rotate.h>

#include <limits>
#include <random>
#include <vector>

#include "effect/plane_warp.h"

namespace pr {
namespace {

// Each case builds its expected picture the long way: turn() brings the stored picture upright,
// zoomPlanes or pulsePlanes warps it, and turn() with the remaining angle brings it back. The
// turned-picture function then warps a copy of the same original directly in its stored
// orientation, and firstDifference() compares the two. Window and pulse parameters refer to the
// upright picture on both paths, while the direct call takes the stored width and height. One
// ResampleTables object runs through all cases of a test, so tables kept from another size or
// rotation must not affect the result.
std::vector<uint8_t> randomPicture(int w, int h, uint32_t seed) {
  std::vector<uint8_t> v(i420PictureBytes(w, h));
  std::mt19937 gen(seed);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// The picture (w x h as stored) turned clockwise by degrees.
std::vector<uint8_t> turn(const std::vector<uint8_t>& src, int w, int h, int degrees) {
  // Quarter turns swap the sides: 64x36 turned by 90 becomes 36x64, while 180 keeps the shape.
  const bool quarter = degrees == 90 || degrees == 270;
  const int tw = quarter ? h : w, th = quarter ? w : h;
  std::vector<uint8_t> dst(i420PictureBytes(tw, th), 0xCD);
  // Halving each side separately survives the swap: 37x23 has 18x11 chroma, and turned to 23x37 it
  // has 11x18, so the chroma planes rotate without losing a row or column.
  const I420Layout s = i420Layout(w, h), d = i420Layout(tw, th);
  const auto mode = static_cast<libyuv::RotationMode>(degrees);
  libyuv::RotatePlane(src.data(), w, dst.data(), tw, w, h, mode);
  // Sizes such as 2x1 and 1x1 halve to a chroma side of 0, leaving only luma to turn.
  if (s.chromaWidth > 0 && s.chromaHeight > 0)
    for (int p = 0; p < 2; ++p)
      libyuv::RotatePlane(src.data() + (p ? s.vOffset : s.uOffset), s.chromaWidth,
                          dst.data() + (p ? d.vOffset : d.uOffset), d.chromaWidth, s.chromaWidth, s.chromaHeight, mode);
  return dst;
}

// Returns a.size() when nothing differs, which is what the callers test for. The loop runs over
// a's length, so b must be at least as long.
size_t firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return i;
  return a.size();
}

struct Size {
  int w, h;  // as stored
};
// After halving, 5x3 has 2x1 chroma, and 2x1 and 1x1 have none, so the list reaches down to
// pictures with empty chroma planes.
const Size kSizes[] = {{64, 36}, {37, 23}, {96, 40}, {30, 14}, {14, 9}, {9, 30}, {5, 3}, {2, 1}, {1, 1}};

TEST(TurnedWarps, ZoomMatchesTurningUprightAndBack) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Fractions of the upright picture. For example {0.4, 0.35, 0.6} ends exactly at the right edge,
  // and {0.6, 0.7, 0.5} runs to 1.1 and 1.2, past both edges.
  struct Window {
    float x, y, size;
  } windows[] = {{0.1f, 0.2f, 0.7f},   {0.05f, 0.1f, 0.9f},  {0.3f, 0.0f, 0.7f},  {0.4f, 0.35f, 0.6f},
                 {-0.1f, -0.2f, 1.3f}, {0.0f, 0.0f, 1.0f},   {0.25f, 0.3f, 0.8f}, {0.6f, 0.7f, 0.5f},
                 {0.0f, 0.0f, 0.999f}, {nan, 0.1f, 0.8f},    {0.2f, 0.2f, 0.01f}};
  ResampleTables tables;
  for (const Size s : kSizes)
    for (int rotation : {90, 180, 270})
      for (bool bilinear : {true, false})
        for (const Window& win : windows) {
          // The seed depends on width and rotation only, so both kernels and every window of a
          // case start from the same picture, and a failure can be repeated.
          const auto original = randomPicture(s.w, s.h, 3u + s.w * 7u + rotation);
          auto upright = turn(original, s.w, s.h, rotation);
          const bool quarter = rotation == 90 || rotation == 270;
          const int W = quarter ? s.h : s.w, H = quarter ? s.w : s.h;
          std::vector<uint8_t> scratch(upright.size());
          zoomPlanes(upright.data(), scratch.data(), W, H, win.x, win.y, win.size, bilinear, tables);
          // The upright picture is W x H, so those are the source sides here. The angle completes
          // the circle: 90 is undone by 270, and 180 by 180.
          const auto expected = turn(upright, W, H, 360 - rotation);

          auto stored = original;
          // Filled with a fixed byte so that a scratch value read before it is written is likely
          // to show as a difference.
          std::vector<uint8_t> aside(stored.size(), 0xCD);
          zoomTurnedPicture(stored.data(), aside.data(), s.w, s.h, rotation, win.x, win.y, win.size, bilinear, tables);
          ASSERT_EQ(firstDifference(stored, expected), stored.size())
              << s.w << "x" << s.h << " rotation " << rotation << (bilinear ? " bilinear" : " nearest") << " window "
              << win.x << ", " << win.y << ", " << win.size;
        }
}

TEST(TurnedWarps, PulseMatchesTurningUprightAndBack) {
  // The centre is a fraction of the upright picture, the box is in pixels. The 1e6 box puts the
  // whole picture under the mask, and its zoom of 0.7 makes pixels near the border sample outside
  // the plane, where they must stay unchanged.
  struct Beat {
    float cx, cy, boxW, boxH, zoom, strength;
  } beats[] = {{0.5f, 0.42f, 12.0f, 14.0f, 1.1f, 0.5f},  {0.45f, 0.4f, 40.0f, 60.0f, 1.6f, 0.9f},
               {0.2f, 0.7f, 5.0f, 4.0f, 1.35f, 0.6f},   {0.5f, 0.5f, 1e6f, 1e6f, 0.7f, 0.4f},
               {0.8f, 0.1f, 20.0f, 8.0f, 2.5f, 1.0f}};
  ResampleTables tables;
  for (const Size s : kSizes)
    for (int rotation : {90, 180, 270})
      for (bool ellipse : {true, false})
        for (const Beat& b : beats) {
          const auto original = randomPicture(s.w, s.h, 5u + s.h * 11u + rotation);
          auto upright = turn(original, s.w, s.h, rotation);
          const bool quarter = rotation == 90 || rotation == 270;
          const int W = quarter ? s.h : s.w, H = quarter ? s.w : s.h;
          std::vector<uint8_t> scratch(upright.size());
          pulsePlanes(upright.data(), scratch.data(), W, H, b.cx, b.cy, b.boxW, b.boxH, b.zoom, b.strength, ellipse,
                      tables);
          const auto expected = turn(upright, W, H, 360 - rotation);

          auto stored = original;
          std::vector<uint8_t> aside(stored.size(), 0xCD);
          // The box keeps its upright axes: at rotation 90 the 5 x 4 box has its width of 5
          // running down the stored columns, so the two radii trade places in storage.
          pulseTurnedPicture(stored.data(), aside.data(), s.w, s.h, rotation, b.cx, b.cy, b.boxW, b.boxH, b.zoom,
                             b.strength, ellipse, tables);
          // Stops at the first failing case, so the message names a single combination to
          // reproduce.
          ASSERT_EQ(firstDifference(stored, expected), stored.size())
              << s.w << "x" << s.h << " rotation " << rotation << (ellipse ? " ellipse" : " full") << " centre "
              << b.cx << ", " << b.cy << " box " << b.boxW << " x " << b.boxH << " zoom " << b.zoom;
        }
}

}  // namespace
}  // namespace pr
