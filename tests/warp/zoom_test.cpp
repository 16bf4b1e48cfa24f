// Zoom kernels: sample positions and fixed-point blends, the vector kernel against its reference, edge
// handling, and the picture-level zoom. Planes are allocated with no slack so that a read past a
// plane is caught when built with the address sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "effect/plane_warp.h"

namespace pr {
namespace {

constexpr uint8_t kPoison = 0xCD;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using Resample = void (*)(const uint8_t*, int, int, int, uint8_t*, int, int, float, float, float, float);

// A source plane: exactly (h - 1)*stride + w bytes.
struct Plane {
  int w, h, stride;
  std::vector<uint8_t> data;
  uint8_t& at(int r, int c) { return data[static_cast<size_t>(r) * stride + c]; }
};

Plane randomPlane(int w, int h, int stride, uint32_t seed) {
  Plane p{w, h, stride, std::vector<uint8_t>(static_cast<size_t>(h - 1) * stride + w)};
  std::mt19937 gen(seed);
  for (auto& v : p.data) v = static_cast<uint8_t>(gen());
  return p;
}

std::vector<uint8_t> run(Resample k, const Plane& p, int dw, int dh, float x0, float y0, float cw, float ch) {
  std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh, kPoison);
  k(p.data.data(), p.stride, p.w, p.h, dst.data(), dw, dh, x0, y0, cw, ch);
  return dst;
}

// Index of the first differing byte, or -1.
long firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int m = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// ---- sample positions and blends ---------------------------------------------------------------------

TEST(ResampleNearest, RowsAndColumnsRoundHalvesAwayFromZero) {
  // 12 x 12 source whose sample is 12*row + column; window (2, 2, 4, 4) on 8 x 8: step 0.5, so output
  // row 1 reads source row rnd(2.5) = 3.
  Plane p{12, 12, 12, std::vector<uint8_t>(144)};
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 12; ++c) p.at(r, c) = static_cast<uint8_t>(12 * r + c);
  const int expected[8] = {2, 3, 3, 4, 4, 5, 5, 6};
  for (Resample k : {resampleNearest, resampleNearestReference}) {
    const auto dst = run(k, p, 8, 8, 2.0f, 2.0f, 4.0f, 4.0f);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j)
        ASSERT_EQ(dst[i * 8 + j], 12 * expected[i] + expected[j]) << "output (" << i << ", " << j << ")";
  }
  // The same window on 16 x 16 (step 0.25, the vector path): column 16 - 1 reads rnd(5.75) = 6.
  const auto wide = run(resampleNearest, p, 16, 16, 2.0f, 2.0f, 4.0f, 4.0f);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      const int r = static_cast<int>(std::round(2.0f + 0.25f * i)), c = static_cast<int>(std::round(2.0f + 0.25f * j));
      ASSERT_EQ(wide[i * 16 + j], 12 * r + c) << "output (" << i << ", " << j << ")";
    }
}

// One output value for a window of zero extent at (x0, y0): every output sample sits there.
struct BlendCase {
  const char* what;
  float x0, y0;
  int expected;
};

TEST(ResampleBilinear, FixedPointBlends) {
  // Columns 2 and 3 hold 100 and 200 on rows 0 and 1; columns 6 and 7 hold 0 and 255; rows 2 and 3
  // of column 0 hold 0 and 255, rows 4 and 5 hold 100 and 200.
  Plane p{8, 6, 8, std::vector<uint8_t>(48, 7)};
  for (int r = 0; r < 2; ++r) {
    p.at(r, 2) = 100, p.at(r, 3) = 200;
    p.at(r, 6) = 0, p.at(r, 7) = 255;
  }
  for (int c = 0; c < 8; ++c) p.at(2, c) = 0, p.at(3, c) = 255, p.at(4, c) = 100, p.at(5, c) = 200;
  const BlendCase cases[] = {
      {"X = 2.25: fx 64", 2.25f, 0.0f, 125},
      {"X = 2.75: fx 192", 2.75f, 0.0f, 175},
      {"X = 2: weight 0", 2.0f, 0.0f, 100},
      {"column fraction 0.3 rounds: fx 77", 6.3f, 0.0f, 76},
      {"column weight 2.5 rounds to even: fx 2", 6.0f + 5.0f / 512.0f, 0.0f, 1},
      {"Y = 4.25: fy 64", 0.0f, 4.25f, 125},
      {"Y = 4.75: fy 192", 0.0f, 4.75f, 175},
      {"row fraction 0.3 truncates: fy 76", 0.0f, 2.3f, 75},
  };
  for (const auto& c : cases) {
    for (int dw : {3, 8, 19}) {  // reference path below 8 columns, blocks from 8
      for (Resample k : {resampleBilinear, resampleBilinearReference}) {
        const auto dst = run(k, p, dw, 2, c.x0, c.y0, 0.0f, 0.0f);
        for (size_t i = 0; i < dst.size(); ++i)
          ASSERT_EQ(dst[i], c.expected) << c.what << ", dw " << dw << ", sample " << i;
      }
    }
  }
}

TEST(ResampleBilinear, BlockLayoutShiftsTheLastBlockBack) {
  EXPECT_EQ(bilinearBlockCount(20), 3);
  EXPECT_EQ(bilinearBlockStart(0, 20), 0);
  EXPECT_EQ(bilinearBlockStart(1, 20), 8);
  EXPECT_EQ(bilinearBlockStart(2, 20), 12);
  EXPECT_EQ(bilinearBlockCount(16), 2);
  EXPECT_EQ(bilinearBlockStart(1, 16), 8);
  EXPECT_EQ(bilinearBlockCount(8), 1);
  EXPECT_EQ(bilinearBlockStart(0, 8), 0);
}

// ---- vector kernels against their references ----------------------------------------------------------

struct Window {
  const char* what;
  float x, y, w, h;  // fractions of the source plane
};

const Window kWindows[] = {
    {"whole plane", 0.0f, 0.0f, 1.0f, 1.0f},
    {"centred 0.95", 0.025f, 0.025f, 0.95f, 0.95f},
    {"centred 0.6", 0.2f, 0.2f, 0.6f, 0.6f},
    {"odd origin 0.8", 0.1234f, 0.0567f, 0.8f, 0.8f},
    {"touching right and bottom", 0.3f, 0.1f, 0.7f, 0.9f},
    {"past right and bottom", 0.5f, 0.55f, 0.8f, 0.8f},
    {"left of and above the plane", -0.2f, -0.1f, 0.5f, 0.5f},
    {"larger than the plane", -0.1f, -0.2f, 1.7f, 1.3f},
    {"three times the plane", 0.0f, 0.0f, 3.0f, 3.0f},
    {"negative size", 0.9f, 0.8f, -0.5f, -0.4f},
    {"zero size", 0.4f, 0.3f, 0.0f, 0.0f},
    {"far outside", 50.0f, -40.0f, 0.5f, 0.5f},
};

struct Shape {
  int sw, sh, stride, dw, dh;
};

const Shape kShapes[] = {
    {64, 36, 64, 64, 36}, {37, 23, 37, 37, 23}, {20, 9, 20, 20, 9},  {8, 8, 8, 8, 8},
    {9, 5, 9, 9, 5},      {23, 17, 29, 23, 17}, {16, 3, 16, 41, 7},  {100, 40, 100, 13, 11},
    {1, 1, 1, 8, 3},      {2, 7, 5, 15, 4},     {127, 2, 127, 127, 1}, {5, 6, 5, 3, 4},
    {16, 4, 16, 16, 4},   {33, 9, 40, 33, 9},   {31, 8, 31, 17, 6},
};

// Both vector kernels against their references.
void expectMatchesReference(const Plane& p, int dw, int dh, float x0, float y0, float cw, float ch,
                            const std::string& what) {
  const struct {
    const char* name;
    Resample fast, reference;
  } kernels[] = {{"bilinear", resampleBilinear, resampleBilinearReference},
                 {"nearest", resampleNearest, resampleNearestReference}};
  for (const auto& k : kernels) {
    const auto fast = run(k.fast, p, dw, dh, x0, y0, cw, ch);
    const auto ref = run(k.reference, p, dw, dh, x0, y0, cw, ch);
    const long at = firstDifference(fast, ref);
    EXPECT_EQ(at, -1) << k.name << ", " << what << ": source " << p.w << "x" << p.h << " stride " << p.stride << ", dst " << dw
                    << "x" << dh << ", window (" << x0 << ", " << y0 << ", " << cw << ", " << ch
                      << "), first difference at " << at << " (row " << at / dw << ", column " << at % dw
                      << "), largest " << largestDifference(fast, ref);
  }
}

TEST(ResampleKernels, MatchReferencesOverShapesAndWindows) {
  uint32_t seed = 1;
  for (const auto& s : kShapes) {
    const Plane p = randomPlane(s.sw, s.sh, s.stride, seed++);
    for (const auto& w : kWindows)
      expectMatchesReference(p, s.dw, s.dh, w.x * s.sw, w.y * s.sh, w.w * s.sw, w.h * s.sh, w.what);
  }
}

TEST(ResampleKernels, MatchReferencesForNonFiniteWindows) {
  const Plane p = randomPlane(29, 13, 31, 77);
  const struct {
    const char* what;
    float x0, y0, cw, ch;
  } cases[] = {
      {"NaN origin", kNaN, kNaN, 20.0f, 10.0f},
      {"NaN size", 3.0f, 2.0f, kNaN, kNaN},
      {"infinite size", 3.0f, 2.0f, kInf, kInf},
      {"minus infinite origin", -kInf, -kInf, 10.0f, 5.0f},
      {"infinite origin", kInf, kInf, 10.0f, 5.0f},
      {"huge origin", 1e30f, -1e30f, 10.0f, 5.0f},
      {"huge size", 0.0f, 0.0f, 1e30f, 1e30f},
  };
  for (const auto& c : cases) expectMatchesReference(p, 29, 13, c.x0, c.y0, c.cw, c.ch, c.what);
}

TEST(ResampleKernels, RowStridesBeyondSixteenBits) {
  // Row r + 1 lies more than 64 KiB after row r: the two rows are addressed separately.
  const Plane p = randomPlane(600, 3, 70000, 5);
  for (const auto& w : kWindows)
    expectMatchesReference(p, 600, 5, w.x * 600, w.y * 3, w.w * 600, w.h * 3, w.what);
}

TEST(ResampleKernels, BlocksSpanningMoreThanSixteenBits) {
  // A bilinear 8-column block over an 80 000-column window spans 70 001 source columns (32-bit column
  // path); a 16-column row spans 35 001 per block (16-bit offsets).
  const Plane p = randomPlane(80000, 2, 80000, 9);
  expectMatchesReference(p, 8, 2, 0.0f, 0.0f, 80000.0f, 2.0f, "span over 64 KiB");
  expectMatchesReference(p, 16, 2, 0.0f, 0.0f, 80000.0f, 2.0f, "span under 64 KiB");
  expectMatchesReference(p, 19, 3, 123.4f, 0.2f, 60000.0f, 1.5f, "mixed spans");
}

// ---- edges -------------------------------------------------------------------------------------------

TEST(ResampleKernels, WindowsPastAnEdgeRepeatTheEdgePixel) {
  // One row 10, 20, 30, 40, 50 (repeated over 2 rows); step 1.
  Plane p{5, 2, 5, {10, 20, 30, 40, 50, 10, 20, 30, 40, 50}};
  const struct {
    const char* what;
    Resample k;
    int dw;
    float x0;
    std::vector<int> expected;
  } cases[] = {
      {"bilinear right", resampleBilinearReference, 5, 3.5f, {45, 50, 50, 50, 50}},
      {"bilinear right, blocks", resampleBilinear, 10, 3.5f, {45, 50, 50, 50, 50, 50, 50, 50, 50, 50}},
      {"bilinear left", resampleBilinear, 5, -2.5f, {10, 10, 10, 15, 25}},
      {"bilinear left, blocks", resampleBilinear, 9, -2.5f, {10, 10, 10, 15, 25, 35, 45, 50, 50}},
      {"nearest right", resampleNearestReference, 5, 3.5f, {50, 50, 50, 50, 50}},
      {"nearest left", resampleNearestReference, 5, -2.5f, {10, 10, 10, 20, 30}},
      {"nearest left, blocks", resampleNearest, 17, -2.5f,
       {10, 10, 10, 20, 30, 40, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50}},
  };
  for (const auto& c : cases) {
    const auto dst = run(c.k, p, c.dw, 2, c.x0, 0.0f, static_cast<float>(c.dw), 2.0f);
    for (int r = 0; r < 2; ++r)
      for (int j = 0; j < c.dw; ++j) ASSERT_EQ(dst[r * c.dw + j], c.expected[j]) << c.what << ", column " << j;
  }

  // Rows 0, 100, 200 below each other, window from row 1.5 with step 1.
  Plane q{8, 3, 8, std::vector<uint8_t>(24)};
  for (int c = 0; c < 8; ++c) q.at(0, c) = 0, q.at(1, c) = 100, q.at(2, c) = 200;
  for (Resample k : {resampleBilinear, resampleBilinearReference}) {
    const auto dst = run(k, q, 8, 4, 0.0f, 1.5f, 8.0f, 4.0f);
    const int expected[4] = {150, 200, 200, 200};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 8; ++j) ASSERT_EQ(dst[i * 8 + j], expected[i]) << "row " << i;
  }
}

// In place: every magnifying window inside the plane gives exactly what resampling into a second plane
// gives (the rows that read at or below themselves run downwards, the others upwards, one source row
// kept aside between the passes); any other window is refused with the plane untouched.
TEST(ResampleKernels, InPlaceMatchesTheTwoPlaneKernel) {
  struct Size {
    int n, m;
  };
  const Size sizes[] = {{1280, 720}, {360, 640}, {37, 23}, {8, 2}, {64, 36}, {9, 300}};
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  int done = 0;
  for (const Size& z : sizes) {
    std::vector<uint8_t> original(static_cast<size_t>(z.n) * z.m);
    for (auto& v : original) v = static_cast<uint8_t>(gen());
    std::vector<std::array<float, 4>> windows = {
        {0, 0, float(z.n), float(z.m)},                                  // the whole plane
        {0, 0, float(z.n) * 0.5f, float(z.m) * 0.5f},                    // top left quarter
        {float(z.n) * 0.5f, float(z.m) * 0.5f, float(z.n) * 0.5f, float(z.m) * 0.5f},  // to both edges
        {float(z.n) * 0.25f, 0.3f, float(z.n) * 0.05f, float(z.m) * 0.05f},            // tiny
    };
    for (int k = 0; k < 40; ++k) {
      const float size = 0.2f + 0.8f * unit(gen);
      const float cw = z.n * size, ch = z.m * size;
      windows.push_back({(z.n - cw) * unit(gen), (z.m - ch) * unit(gen), cw, ch});
    }
    for (const auto& w : windows) {
      std::vector<uint8_t> expected(original.size());
      ResampleTables fresh;
      resampleBilinear(original.data(), z.n, z.n, z.m, expected.data(), z.n, z.m, w[0], w[1], w[2], w[3], fresh);
      auto plane = original;
      ResampleTables tables;
      if (!resampleBilinearInPlace(plane.data(), z.n, z.m, w[0], w[1], w[2], w[3], tables)) {
        EXPECT_EQ(plane, original);  // refused (a row step of two after rounding): untouched
        continue;
      }
      ++done;
      EXPECT_EQ(firstDifference(plane, expected), -1)
          << z.n << "x" << z.m << " window (" << w[0] << ", " << w[1] << ", " << w[2] << ", " << w[3] << ")";
    }
  }
  EXPECT_GT(done, 200);
  // Windows that are not magnifying or not inside the plane.
  const float refused[][4] = {{-1, 0, 32, 18}, {0, -0.5f, 32, 18}, {40, 0, 32, 18}, {0, 20, 32, 18},
                              {0, 0, 70, 18},  {0, 0, 32, 40},     {0, 0, -5, 18}, {kNaN, 0, 32, 18},
                              {0, 0, kInf, 18}, {0, 0, 0, 0}};
  std::vector<uint8_t> original(64 * 36);
  for (auto& v : original) v = static_cast<uint8_t>(gen());
  for (const auto& w : refused) {
    auto plane = original;
    ResampleTables tables;
    EXPECT_FALSE(resampleBilinearInPlace(plane.data(), 64, 36, w[0], w[1], w[2], w[3], tables)) << w[0] << " " << w[2];
    EXPECT_EQ(plane, original);
  }
  auto narrow = original;
  ResampleTables tables;
  EXPECT_FALSE(resampleBilinearInPlace(narrow.data(), 7, 36, 0, 0, 3, 18, tables)) << "below the vector width";
}

TEST(ResampleKernels, EmptyPlanesWriteNothing) {
  Plane p = randomPlane(4, 4, 4, 3);
  for (Resample k : {resampleNearest, resampleNearestReference, resampleBilinear, resampleBilinearReference}) {
    std::vector<uint8_t> dst(16, kPoison);
    k(p.data.data(), 4, 4, 4, dst.data(), 0, 4, 0, 0, 4, 4);
    k(p.data.data(), 4, 4, 4, dst.data(), 4, 0, 0, 0, 4, 4);
    k(p.data.data(), 4, 0, 4, dst.data(), 4, 4, 0, 0, 4, 4);
    k(p.data.data(), 4, 4, 0, dst.data(), 4, 4, 0, 0, 4, 4);
    for (uint8_t v : dst) ASSERT_EQ(v, kPoison);
  }
}

// ---- picture-level zoom ------------------------------------------------------------------------------

std::vector<uint8_t> randomPicture(int W, int H, uint32_t seed) {
  std::vector<uint8_t> pic(i420PictureBytes(W, H));
  std::mt19937 gen(seed);
  for (auto& v : pic) v = static_cast<uint8_t>(gen());
  return pic;
}

TEST(ZoomPlanes, WholeFrameWindowIsExactForBothKernels) {
  const struct {
    int W, H;
  } sizes[] = {{640, 360}, {64, 36}, {37, 23}, {7, 5}, {2, 2}, {1, 1}, {9, 1}};
  // Origins left of or above the frame are clamped to it, so these windows are the whole frame too.
  const float windows[][3] = {{0, 0, 1}, {-0.25f, -3.0f, 1}, {kNaN, kNaN, 1}};
  for (const auto& s : sizes) {
    const auto original = randomPicture(s.W, s.H, 11);
    for (bool bilinear : {true, false}) {
      for (const auto& w : windows) {
        auto pic = original;
        std::vector<uint8_t> scratch(pic.size(), kPoison);
        zoomPlanes(pic.data(), scratch.data(), s.W, s.H, w[0], w[1], w[2], bilinear);
        // Odd sizes too: the chroma planes (truncated to W/2 x H/2) keep the luma window's unit step.
        EXPECT_EQ(firstDifference(pic, original), -1)
            << s.W << "x" << s.H << (bilinear ? " bilinear" : " nearest") << " window (" << w[0] << ", "
            << w[1] << ", " << w[2] << ")";
      }
    }
  }
}

// A window converging on the whole picture (the framing of a lost face) stops moving any sample long
// before it is exactly whole: such planes are neither resampled nor copied, and the picture is what
// the kernels would have written.
TEST(ZoomPlanes, WindowThatMovesNoSampleLeavesThePlanes) {
  const struct {
    int W, H;
    float x, y, size;
    bool kept[2][2];  // [bilinear, nearest][luma, chroma]
  } cases[] = {
      {1280, 720, 2.0e-7f, 4.0e-7f, 0.99999988f, {{true, true}, {true, true}}},
      {1920, 1080, 1.0e-7f, 2.0e-7f, 0.99999994f, {{true, true}, {true, true}}},
      // Luma moves by 0.64 px, chroma by 0.32 px: nearest still picks every chroma sample itself.
      {640, 360, 1.0e-3f, 0.0f, 1.0f, {{false, false}, {false, true}}},
      {640, 360, 5.0e-4f, 0.0f, 1.0f, {{false, false}, {true, true}}},
      // Still converging: the last column is most of a sample short of its own, which rounds to it.
      {1280, 720, 4.0e-6f, 8.1e-6f, 0.999992f, {{false, false}, {true, true}}},
      {640, 360, 0.0f, 0.0f, 0.99f, {{false, false}, {false, false}}},
  };
  for (const auto& c : cases) {
    for (bool bilinear : {true, false}) {
      const bool lumaKept = c.kept[bilinear ? 0 : 1][0], chromaKept = c.kept[bilinear ? 0 : 1][1];
      const auto original = randomPicture(c.W, c.H, 5);
      auto pic = original;
      std::vector<uint8_t> scratch(pic.size(), kPoison);
      zoomPlanes(pic.data(), scratch.data(), c.W, c.H, c.x, c.y, c.size, bilinear);
      const size_t luma = static_cast<size_t>(c.W) * c.H;
      auto untouched = [&](size_t from, size_t to) {
        return std::all_of(scratch.begin() + from, scratch.begin() + to, [](uint8_t v) { return v == kPoison; });
      };
      const std::string what = std::to_string(c.W) + "x" + std::to_string(c.H) + " size " + std::to_string(c.size) +
                               (bilinear ? " bilinear" : " nearest");
      // The nearest kernel always draws through the scratch picture, so an untouched one shows a plane
      // left alone (bilinear windows like these are resampled in place).
      if (!bilinear) {
        EXPECT_EQ(untouched(0, luma), lumaKept) << what;
        EXPECT_EQ(untouched(luma, scratch.size()), chromaKept) << what;
      }
      EXPECT_EQ(std::equal(original.begin(), original.begin() + luma, pic.begin()), lumaKept) << what;
      // Kept or not, every plane is what its kernel writes for the window.
      const Resample reference = bilinear ? resampleBilinearReference : resampleNearestReference;
      const float x0 = std::max(c.W * c.x, 0.0f), y0 = std::max(c.H * c.y, 0.0f);
      std::vector<uint8_t> expected(pic.size());
      reference(original.data(), c.W, c.W, c.H, expected.data(), c.W, c.H, x0, y0, c.W * c.size, c.H * c.size);
      const int cW = c.W / 2, cH = c.H / 2;
      for (size_t off : {luma, luma + static_cast<size_t>(cW) * cH})
        reference(original.data() + off, cW, cW, cH, expected.data() + off, cW, cH, x0 / 2, y0 / 2,
                  c.W * c.size / 2, c.H * c.size / 2);
      EXPECT_EQ(firstDifference(pic, expected), -1) << what;
      EXPECT_EQ(lumaKept && chromaKept, pic == original) << what;
    }
  }
}

TEST(ZoomPlanes, ResamplesEachPlaneWithItsWindow) {
  const struct {
    int W, H;
    float x, y, size;
  } cases[] = {
      {64, 36, 0.1f, 0.2f, 0.8f},   {64, 36, 0.3f, 0.35f, 0.7f},  // touching right / past bottom
      {37, 23, 0.04f, 0.1f, 0.6f},  {37, 23, 0.5f, 0.5f, 0.9f},   // odd sizes, past both edges
      {48, 20, -0.2f, 0.1f, 1.3f},  {16, 10, 0.2f, 0.0f, -0.5f},  // outside the frame, negative size
      {30, 18, 0.1f, 0.1f, kNaN},   {30, 18, 0.1f, 0.1f, kInf},
      {640, 360, 4.0e-6f, 8.1e-6f, 0.99999f},  {64, 36, 1.0e-3f, 0.0f, 0.999f},  // almost whole
  };
  for (const auto& c : cases) {
    for (bool bilinear : {true, false}) {
      const Resample reference = bilinear ? resampleBilinearReference : resampleNearestReference;
      const auto original = randomPicture(c.W, c.H, 23);
      auto pic = original;
      std::vector<uint8_t> scratch(pic.size(), kPoison);
      zoomPlanes(pic.data(), scratch.data(), c.W, c.H, c.x, c.y, c.size, bilinear);

      const float x0 = std::max(c.W * c.x, 0.0f), y0 = std::max(c.H * c.y, 0.0f);
      const float cw = c.W * c.size, ch = c.H * c.size;
      const size_t luma = static_cast<size_t>(c.W) * c.H;
      const int cW = c.W / 2, cH = c.H / 2;
      // The chroma window keeps the luma window's step: cw * (W/2) / W, half of cw for even sizes.
      const float ccw = static_cast<float>(static_cast<double>(cw) * cW / c.W);
      const float cch = static_cast<float>(static_cast<double>(ch) * cH / c.H);
      const struct {
        size_t offset;
        int w, h;
        float x0, y0, cw, ch;
      } planes[] = {{0, c.W, c.H, x0, y0, cw, ch},
                    {luma, cW, cH, x0 / 2, y0 / 2, ccw, cch},
                    {luma + static_cast<size_t>(cW) * cH, cW, cH, x0 / 2, y0 / 2, ccw, cch}};
      for (int k = 0; k < 3; ++k) {
        const auto& pl = planes[k];
        std::vector<uint8_t> expected(static_cast<size_t>(pl.w) * pl.h);
        reference(original.data() + pl.offset, pl.w, pl.w, pl.h, expected.data(), pl.w, pl.h, pl.x0, pl.y0,
                  pl.cw, pl.ch);
        const std::vector<uint8_t> got(pic.begin() + pl.offset, pic.begin() + pl.offset + expected.size());
        EXPECT_EQ(firstDifference(got, expected), -1)
            << c.W << "x" << c.H << " window (" << c.x << ", " << c.y << ", " << c.size << ")"
            << (bilinear ? " bilinear" : " nearest") << ", plane " << k;
      }
      // V follows U without a gap: the picture ends with it.
      EXPECT_EQ(pic.size(), luma + 2 * static_cast<size_t>(cW) * cH);
      // Tables kept across calls (grown for a wider picture first) give the same picture.
      ResampleTables tables;
      tables.reserve(2 * c.W + 5);
      auto again = original;
      zoomPlanes(again.data(), scratch.data(), c.W, c.H, c.x, c.y, c.size, bilinear, tables);
      EXPECT_EQ(again, pic);
    }
  }
}

}  // namespace
}  // namespace pr
