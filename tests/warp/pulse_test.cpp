// Pulse kernels: strength 0, the mask centre, rows and pixels sampled outside the plane, degenerate
// parameters, and the picture-level pulse. Planes have no slack (address sanitizer builds).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "effect/plane_warp.h"

namespace pr {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 gen(seed);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

void runEllipse(std::vector<uint8_t>& plane, int w, int h, float cx, float cy, float rx, float ry, float zoom,
                float strength) {
  std::vector<uint8_t> scratch(plane.size());
  pulseEllipse(plane.data(), scratch.data(), w, h, w, cx, cy, rx, ry, zoom, strength);
}

void runFull(std::vector<uint8_t>& plane, int w, int h, float cx, float cy, float zoom, float strength) {
  std::vector<uint8_t> scratch(plane.size());
  pulseFull(plane.data(), scratch.data(), w, h, w, cx, cy, zoom, strength);
}

TEST(PulseKernels, StrengthZeroLeavesThePlaneUnchanged) {
  const int w = 64, h = 48;
  const auto original = randomBytes(static_cast<size_t>(w) * h, 3);
  auto full = original;
  runFull(full, w, h, 0.5f, 0.4f, 1.5f, 0.0f);
  EXPECT_EQ(full, original);
  auto ellipse = original;
  runEllipse(ellipse, w, h, 0.5f, 0.4f, 40.0f, 40.0f, 1.5f, 0.0f);
  EXPECT_EQ(ellipse, original);
}

TEST(PulseKernels, EllipseCentreTakesStrengthOfTheMagnifiedSample) {
  // h = 100, cy = 0.5: Hc = 50, mask centre row 1.1*50 = 55. With zoom 2 output row 44 samples row
  // 8 + 50 + (44 - 50)/2 = 55, and column 32 (= Wc) samples column 32: distance 0, weight 0.6.
  const int w = 64, h = 100;
  auto plane = randomBytes(static_cast<size_t>(w) * h, 5);
  plane[55 * w + 32] = 200;  // magnified sample
  plane[44 * w + 32] = 100;  // pixel at the mask centre
  plane[44 * w + 0] = 17;    // samples column 16: outside a 5-pixel mask
  const auto original = plane;
  runEllipse(plane, w, h, 0.5f, 0.5f, 5.0f, 5.0f, 2.0f, 0.6f);
  EXPECT_EQ(plane[44 * w + 32], 160);  // 0.6*200 + 0.4*100
  EXPECT_EQ(plane[44 * w + 0], 17);
  // Nothing outside the mask changes: rows whose sample lies more than ry from row 55 stay as they were.
  for (int i = 0; i < h; ++i) {
    const float sy = 8.0f + 50.0f + (i - 50.0f) / 2.0f;
    if (sy >= 50.0f && sy <= 60.0f) continue;
    for (int j = 0; j < w; ++j) ASSERT_EQ(plane[i * w + j], original[i * w + j]) << i << ", " << j;
  }
}

TEST(PulseKernels, SamplesOutsideThePlaneLeaveRowsAndPixelsUnchanged) {
  // zoom 0.5 about (32, 50) on 64 x 100: output row i samples row 2i - 42 (inside for 21 <= i <= 70),
  // column j samples column 2j - 32 (inside for 16 <= j <= 47).
  const int w = 64, h = 100;
  for (bool ellipse : {false, true}) {
    std::vector<uint8_t> plane(static_cast<size_t>(w) * h);
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) plane[i * w + j] = static_cast<uint8_t>(i < 50 ? 40 : 240);
    const auto original = plane;
    if (ellipse)
      runEllipse(plane, w, h, 0.5f, 0.5f, 1e12f, 1e12f, 0.5f, 0.5f);  // mask covering the plane
    else
      runFull(plane, w, h, 0.5f, 0.5f, 0.5f, 0.5f);
    for (int i = 0; i < h; ++i) {
      const bool rowInside = i >= 21 && i <= 70;
      for (int j = 0; j < w; ++j) {
        const bool inside = rowInside && j >= 16 && j <= 47;
        const int sampleRow = 2 * i - 42;
        const int expected = !inside ? original[i * w + j]
                                     : (original[sampleRow * w] + original[i * w + j]) / 2;  // strength 0.5
        ASSERT_EQ(plane[i * w + j], expected) << (ellipse ? "ellipse" : "full") << " at " << i << ", " << j;
      }
    }
  }
}

TEST(PulseKernels, DegenerateParametersChangeNothing) {
  const int w = 23, h = 17;
  const auto original = randomBytes(static_cast<size_t>(w) * h, 8);
  for (float zoom : {0.0f, kNaN}) {
    auto full = original;
    runFull(full, w, h, 0.5f, 0.5f, zoom, 0.6f);
    EXPECT_EQ(full, original) << "zoom " << zoom;
    auto ellipse = original;
    runEllipse(ellipse, w, h, 0.5f, 0.5f, 10.0f, 10.0f, zoom, 0.6f);
    EXPECT_EQ(ellipse, original) << "zoom " << zoom;
  }
  // Zero radii: the distance is infinite, or NaN at the centre itself.
  auto ellipse = original;
  runEllipse(ellipse, w, h, 0.5f, 0.5f, 0.0f, 0.0f, 1.0f, 0.6f);
  EXPECT_EQ(ellipse, original);
  // A centre far outside the plane samples nothing inside it.
  auto full = original;
  runFull(full, w, h, 40.0f, -30.0f, 1.5f, 0.6f);
  EXPECT_EQ(full, original);
}

TEST(PulsePlanes, BlendsEachPlaneWithItsRadii) {
  for (const auto& size : {std::pair<int, int>{37, 23}, std::pair<int, int>{64, 48}}) {
    const int W = size.first, H = size.second;
    const auto original = randomBytes(i420PictureBytes(W, H), 13);
    const float cx = 0.45f, cy = 0.4f, boxW = 10.0f, boxH = 12.0f, zoom = 1.6f, strength = 0.5f;
    for (bool ellipse : {true, false}) {
      auto pic = original;
      std::vector<uint8_t> scratch(pic.size());
      pulsePlanes(pic.data(), scratch.data(), W, H, cx, cy, boxW, boxH, zoom, strength, ellipse);

      auto expected = original;
      const size_t luma = static_cast<size_t>(W) * H;
      const int cW = W / 2, cH = H / 2;
      const struct {
        size_t offset;
        int w, h;
        float rx, ry;
      } planes[] = {{0, W, H, 12.0f, 14.4f}, {luma, cW, cH, 6.0f, 7.2f}, {luma + static_cast<size_t>(cW) * cH, cW, cH, 6.0f, 7.2f}};
      for (const auto& p : planes) {
        std::vector<uint8_t> plane(expected.begin() + p.offset,
                                   expected.begin() + p.offset + static_cast<size_t>(p.w) * p.h);
        if (ellipse)
          runEllipse(plane, p.w, p.h, cx, cy, p.rx, p.ry, zoom, strength);
        else
          runFull(plane, p.w, p.h, cx, cy, zoom, strength);
        std::copy(plane.begin(), plane.end(), expected.begin() + p.offset);
      }
      EXPECT_EQ(pic, expected) << W << "x" << H << (ellipse ? " ellipse" : " full");
      EXPECT_NE(pic, original) << W << "x" << H << (ellipse ? " ellipse" : " full");
    }
  }
}

}  // namespace
}  // namespace pr
