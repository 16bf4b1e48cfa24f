// The letterbox against libyuv: turning the picture upright with RotatePlane, scaling each plane with
// ScalePlane (kFilterBilinear), converting with I420ToRAW and pasting on grey must give the same bytes
// as reading the turned picture through its rotation.
#include <gtest/gtest.h>

#include <libyuv/convert_argb.h>
#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <cstring>
#include <string>
#include <vector>

#include "detector/letterbox.h"
#include "detector_fixture.h"

namespace prtest {
namespace {

// Planes of a picture with its own strides (wider than the planes, so a stride mix-up shows).
struct Planes {
  int32_t w, h, cw, ch, yStride, cStride;
  std::vector<uint8_t> y, u, v;
  Planes(int32_t w_, int32_t h_, int32_t cw_, int32_t ch_, int32_t pad, uint32_t seed)
      : w(w_), h(h_), cw(cw_), ch(ch_), yStride(w_ + pad), cStride(cw_ + pad) {
    y.resize(static_cast<size_t>(yStride) * h);
    u.resize(static_cast<size_t>(cStride) * std::max(ch, 1));
    v.resize(u.size());
    uint32_t s = seed;
    auto next = [&] { return static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24); };
    // Smooth gradients with noise on top: the rounding of every blend matters.
    for (int32_t r = 0; r < h; ++r)
      for (int32_t c = 0; c < w; ++c) y[size_t(r) * yStride + c] = static_cast<uint8_t>((r * 7 + c * 3) + (next() & 31));
    for (int32_t r = 0; r < ch; ++r)
      for (int32_t c = 0; c < cw; ++c) {
        u[size_t(r) * cStride + c] = static_cast<uint8_t>(c * 5 + (next() & 63));
        v[size_t(r) * cStride + c] = static_cast<uint8_t>(r * 3 + (next() & 63));
      }
  }
  pr::I420View view() const { return pr::planarI420(y.data(), yStride, u.data(), v.data(), cStride, w, h, cw, ch); }
};

libyuv::RotationMode mode(int32_t r) {
  return r == 90 ? libyuv::kRotate90 : r == 180 ? libyuv::kRotate180 : r == 270 ? libyuv::kRotate270 : libyuv::kRotate0;
}

// The upright planes by libyuv, then the letterbox as libyuv computes it.
struct Reference {
  std::vector<uint8_t> input, scaled;
  Reference(const Planes& p, int32_t rotation) {
    int32_t W, H, CW, CH;
    pr::uprightSize(p.w, p.h, rotation, W, H);
    pr::uprightSize(p.cw, p.ch, rotation, CW, CH);
    std::vector<uint8_t> y(size_t(W) * H), u(size_t(CW) * CH + 1), v(u.size());
    libyuv::RotatePlane(p.y.data(), p.yStride, y.data(), W, p.w, p.h, mode(rotation));
    if (CW > 0 && CH > 0) {
      libyuv::RotatePlane(p.u.data(), p.cStride, u.data(), CW, p.cw, p.ch, mode(rotation));
      libyuv::RotatePlane(p.v.data(), p.cStride, v.data(), CW, p.cw, p.ch, mode(rotation));
    }
    const pr::Letterbox g = pr::letterboxGeometry(W, H, 128, 128);
    const int32_t sw = g.scaledWidth, sh = g.scaledHeight, cw = (sw + 1) / 2, ch = (sh + 1) / 2;
    scaled.assign(size_t(sw) * sh + 2 * size_t(cw) * ch, 0);
    uint8_t* sy = scaled.data();
    uint8_t* su = sy + size_t(sw) * sh;
    uint8_t* sv = su + size_t(cw) * ch;
    input.assign(128 * 128 * 3, pr::kLetterboxGrey);
    if (sw == 0 || sh == 0) return;
    libyuv::ScalePlane(y.data(), W, W, H, sy, sw, sw, sh, libyuv::kFilterBilinear);
    if (CW > 0 && CH > 0) {
      libyuv::ScalePlane(u.data(), CW, CW, CH, su, cw, cw, ch, libyuv::kFilterBilinear);
      libyuv::ScalePlane(v.data(), CW, CW, CH, sv, cw, cw, ch, libyuv::kFilterBilinear);
    }
    std::vector<uint8_t> rgb(size_t(sw) * sh * 3);
    libyuv::I420ToRAW(sy, sw, su, cw, sv, cw, rgb.data(), 3 * sw, sw, sh);
    for (int32_t r = 0; r < sh; ++r)
      std::memcpy(&input[(size_t(g.padTop + r) * 128 + g.padLeft) * 3], &rgb[size_t(r) * sw * 3], size_t(sw) * 3);
  }
};

// First differing index and the largest difference, or "" when equal.
std::string compare(const uint8_t* got, const uint8_t* want, size_t n) {
  size_t first = n;
  int most = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = std::abs(int(got[i]) - int(want[i]));
    if (d != 0 && first == n) first = i;
    most = std::max(most, d);
  }
  if (first == n) return "";
  return "first difference at " + std::to_string(first) + " (" + std::to_string(got[first]) + " vs " +
         std::to_string(want[first]) + "), largest " + std::to_string(most);
}

// Every way libyuv's plane scaler goes for letterbox sizes: copies, rows only (chroma of near-128
// frames), exact halves, thirds (point sampling), doublings across and both ways, up- and downscaling
// with either side limiting, one-pixel sides, widths past 32767 source pixels; odd sizes with both
// chroma roundings; every rotation.
TEST(Letterbox, SameBytesAsLibyuvUprightThenScaled) {
  struct Size {
    int32_t w, h;
  } sizes[] = {
      {128, 128}, {128, 72},  {64, 128},   {129, 129},  {131, 131},  {127, 130},  {65, 128},  {256, 144},
      {256, 256}, {384, 216}, {384, 100},  {64, 36},    {64, 35},    {64, 64},    {64, 1},    {63, 1},
      {100, 75},  {3, 3},     {5, 7},      {17, 9},     {33, 33},    {1, 1},      {2, 1},     {1, 2},
      {1, 700},   {700, 1},   {200, 3},    {1280, 720}, {720, 1280}, {641, 361},  {1919, 1079}, {4097, 3},
      {3, 4097},  {700, 1000}, {640, 480}, {4096, 2160}, {32768, 16}, {16, 32768},
  };
  const bool emulated = PR_CROSSCOMPILING;
  uint32_t seed = 1;
  int compared = 0;
  for (const Size& s : sizes) {
    if (emulated && int64_t{s.w} * s.h > 3000000) continue;  // slow under qemu; the rest covers the paths
    for (bool roundUp : {false, true}) {
      if (roundUp && s.w % 2 == 0 && s.h % 2 == 0) continue;
      const int32_t cw = roundUp ? (s.w + 1) / 2 : s.w / 2, ch = roundUp ? (s.h + 1) / 2 : s.h / 2;
      const Planes p(s.w, s.h, cw, ch, 3, seed++);
      pr::Letterboxer lb(128, 128);
      ASSERT_TRUE(lb.allocate());
      std::vector<uint8_t> input(128 * 128 * 3, 0xCD);
      for (int32_t rotation : {0, 90, 180, 270}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " chroma " + std::to_string(cw) + "x" +
                     std::to_string(ch) + " rotation " + std::to_string(rotation));
        const Reference want(p, rotation);
        const pr::Letterbox g = lb.run(p.view(), rotation, input.data());
        const size_t sw = g.scaledWidth, sh = g.scaledHeight, scw = (sw + 1) / 2, sch = (sh + 1) / 2;
        ASSERT_EQ(compare(lb.scaledI420(), want.scaled.data(), sw * sh), "") << "luma";
        if (cw > 0 && ch > 0) {
          ASSERT_EQ(compare(lb.scaledI420() + sw * sh, want.scaled.data() + sw * sh, 2 * scw * sch), "") << "chroma";
        }
        ASSERT_EQ(compare(input.data(), want.input.data(), input.size()), "") << "network input";
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 100);
}

// An odd-width picture keeps its last chroma column: against its even-width crop (same scaled size,
// one chroma column fewer) the scaled chroma differs only at the right edge, where that column lies.
TEST(Letterbox, OddWidthReadsTheLastChromaColumn) {
  const int32_t w = 255, h = 256;  // scale 0.5 for 255 and 254 columns alike: 127 x 128
  Picture odd(w, h, 120, 40, 40, true);
  for (int32_t r = 0; r < odd.chromaHeight; ++r) odd.uPlane()[r * odd.chromaWidth + odd.chromaWidth - 1] = 220;
  Picture crop(w - 1, h, 120, 40, 40);
  pr::Letterboxer a(128, 128), b(128, 128);
  ASSERT_TRUE(a.allocate());
  ASSERT_TRUE(b.allocate());
  std::vector<uint8_t> inputA(128 * 128 * 3), inputB(128 * 128 * 3);
  const pr::Letterbox ga = a.run(odd.view(), 0, inputA.data());
  const pr::Letterbox gb = b.run(crop.view(), 0, inputB.data());
  ASSERT_EQ(ga.scaledWidth, gb.scaledWidth);
  ASSERT_EQ(ga.scaledHeight, gb.scaledHeight);
  const int32_t sw = ga.scaledWidth, sh = ga.scaledHeight, cw = (sw + 1) / 2, ch = (sh + 1) / 2;
  const uint8_t* ua = a.scaledI420() + sw * sh;
  const uint8_t* ub = b.scaledI420() + sw * sh;
  for (int32_t r = 0; r < ch; ++r) {
    for (int32_t c = 0; c + 1 < cw; ++c) ASSERT_EQ(ua[r * cw + c], ub[r * cw + c]) << r << "," << c;
    EXPECT_EQ(ub[r * cw + cw - 1], 40) << r;
    EXPECT_GT(ua[r * cw + cw - 1], 40) << r;
  }
}

// A new geometry re-plans; the same one reuses the plan, and either way nothing is left of the last
// picture outside the scaled area.
TEST(Letterbox, ChangingSizesReplansAndRepaintsTheBorder) {
  pr::Letterboxer lb(128, 128);
  ASSERT_TRUE(lb.allocate());
  std::vector<uint8_t> input(128 * 128 * 3);
  const Planes wide(1280, 720, 640, 360, 0, 7), tall(720, 1280, 360, 640, 0, 8);
  for (const Planes* p : {&wide, &tall, &wide, &wide}) {
    lb.run(p->view(), 0, input.data());
    const Reference want(*p, 0);
    ASSERT_EQ(compare(input.data(), want.input.data(), input.size()), "") << p->w << "x" << p->h;
  }
}

}  // namespace
}  // namespace prtest
