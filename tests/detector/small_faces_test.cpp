// Geometry of the second looks at small faces: crops around a track, the tile scan, views, mapping back
// and the merge of passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "detector/face_tracking.h"
#include "detector/small_faces.h"

namespace prtest {
namespace {

using pr::CropRect;
using pr::DetectionBox;

std::string str(const CropRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" + std::to_string(r.height);
}

void expectInsideAndEven(const CropRect& r, int32_t w, int32_t h) {
  EXPECT_FALSE(r.empty()) << str(r);
  EXPECT_GE(r.x, 0) << str(r);
  EXPECT_GE(r.y, 0) << str(r);
  EXPECT_LE(r.x + r.width, w) << str(r);
  EXPECT_LE(r.y + r.height, h) << str(r);
  EXPECT_EQ(r.x % 2, 0) << str(r);
  EXPECT_EQ(r.y % 2, 0) << str(r);
}

TEST(SmallFaces, CropAroundATrack) {
  struct Case {
    const char* what;
    int32_t w, h;
    DetectionBox box;
    CropRect want;
  } cases[] = {
      {"centred, 4 face widths", 1280, 720, {600, 300, 640, 340, 0.9f}, {540, 240, 160, 160}},
      {"small face: the smallest side", 1280, 720, {630, 350, 650, 365, 0.9f}, {576, 292, 128, 128}},
      {"top-left corner", 1280, 720, {0, 0, 30, 30, 0.9f}, {0, 0, 128, 128}},
      {"bottom-right corner", 1280, 720, {1260, 700, 1280, 720, 0.9f}, {1152, 592, 128, 128}},
      {"odd frame, right edge: origin rounded down to even", 641, 361, {620, 340, 640, 360, 0.9f}, {512, 232, 128, 128}},
      {"odd centre", 1280, 720, {601, 301, 640, 340, 0.9f}, {542, 242, 156, 156}},
      {"tall box: the larger side counts", 1280, 720, {600, 300, 620, 350, 0.9f}, {510, 224, 200, 200}},
      {"large face: the frame's shorter side", 1280, 720, {100, 100, 400, 500, 0.9f}, {0, 0, 720, 720}},
      {"upright portrait frame (a rotated camera)", 720, 1280, {300, 1000, 340, 1040, 0.9f}, {240, 940, 160, 160}},
      {"frame smaller than the smallest side", 100, 60, {10, 10, 20, 20, 0.9f}, {0, 0, 60, 60}},
      {"odd frame narrower than the smallest side", 101, 77, {90, 5, 100, 15, 0.9f}, {24, 0, 77, 77}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CropRect r = pr::cropAround(c.box, c.w, c.h);
    EXPECT_EQ(str(r), str(c.want));
    expectInsideAndEven(r, c.w, c.h);
  }
  EXPECT_TRUE(pr::cropAround({0, 0, 10, 10, 0.9f}, 0, 720).empty());
}

// Any box in any frame: a square inside the frame, even origin, holding the box centre.
TEST(SmallFaces, CropsHoldTheCentreEverywhere) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const int32_t w = 1 + static_cast<int32_t>(rng() % 2000), h = 1 + static_cast<int32_t>(rng() % 2000);
    const int32_t x0 = static_cast<int32_t>(rng() % w), y0 = static_cast<int32_t>(rng() % h);
    const int32_t x1 = std::min(w, x0 + static_cast<int32_t>(rng() % 300)), y1 = std::min(h, y0 + static_cast<int32_t>(rng() % 300));
    const CropRect r = pr::cropAround({x0, y0, x1, y1, 0.9f}, w, h);
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " box " + std::to_string(x0) + "," + std::to_string(y0) +
                 "," + std::to_string(x1) + "," + std::to_string(y1) + " crop " + str(r));
    ASSERT_EQ(r.width, r.height);
    if (w < 2 || h < 2) continue;  // a 1-pixel side has no even origin but 0
    expectInsideAndEven(r, w, h);
    const int32_t cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    ASSERT_TRUE(cx >= r.x - 1 && cx <= r.x + r.width && cy >= r.y - 1 && cy <= r.y + r.height);
    if (HasFailure()) return;
  }
}

// The four tiles cover the frame, and a square no larger than their overlap lies whole in one of them.
TEST(SmallFaces, TilesCoverTheFrameWithOverlap) {
  struct Size {
    int32_t w, h;
  };
  for (const Size s : {Size{1280, 720}, Size{641, 361}, Size{720, 1280}, Size{33, 17}, Size{640, 480}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    CropRect t[pr::kTileCount];
    for (int k = 0; k < pr::kTileCount; ++k) {
      t[k] = pr::tile(k, s.w, s.h);
      expectInsideAndEven(t[k], s.w, s.h);
      EXPECT_LE(t[k].width, s.w * pr::kTileFraction + 2) << k;
    }
    EXPECT_EQ(t[1].x + t[1].width, s.w);
    EXPECT_EQ(t[2].y + t[2].height, s.h);
    const int32_t overlap = std::min(t[0].width - t[1].x, t[0].height - t[2].y);
    EXPECT_GE(overlap, static_cast<int32_t>(std::min(s.w, s.h) * (2 * pr::kTileFraction - 1)) - 2);
    const int32_t step = std::max(1, std::max(s.w, s.h) / 97);
    for (int32_t y = 0; y + overlap <= s.h; y += step) {
      for (int32_t x = 0; x + overlap <= s.w; x += step) {
        bool whole = false;
        for (const CropRect& r : t)
          whole |= x >= r.x && y >= r.y && x + overlap <= r.x + r.width && y + overlap <= r.y + r.height;
        ASSERT_TRUE(whole) << "square of " << overlap << " at " << x << "," << y;
      }
    }
  }
  EXPECT_TRUE(pr::tile(4, 1280, 720).empty());
  EXPECT_TRUE(pr::tile(-1, 1280, 720).empty());
}

// Stored and upright rectangles agree pixel for pixel with turning the stored picture clockwise.
TEST(SmallFaces, RectanglesOfRotatedFrames) {
  const int32_t sw = 7, sh = 5;  // stored picture
  for (int32_t rotation : {0, 90, 180, 270}) {
    SCOPED_TRACE(rotation);
    const bool turned = rotation == 90 || rotation == 270;
    const int32_t uw = turned ? sh : sw, uh = turned ? sw : sh;
    // Upright pixel (ux, uy) of stored pixel (sx, sy).
    auto upright = [&](int32_t sx, int32_t sy, int32_t& ux, int32_t& uy) {
      switch (rotation) {
        case 90: ux = sh - 1 - sy, uy = sx; break;
        case 180: ux = sw - 1 - sx, uy = sh - 1 - sy; break;
        case 270: ux = sy, uy = sw - 1 - sx; break;
        default: ux = sx, uy = sy;
      }
    };
    for (const CropRect u : {CropRect{1, 2, 3, 2}, CropRect{0, 0, uw, uh}, CropRect{uw - 2, uh - 1, 2, 1}}) {
      const CropRect s = pr::storedRect(u, sw, sh, rotation);
      EXPECT_EQ(str(pr::uprightRect(s, sw, sh, rotation)), str(u));
      for (int32_t sy = 0; sy < sh; ++sy) {
        for (int32_t sx = 0; sx < sw; ++sx) {
          int32_t ux, uy;
          upright(sx, sy, ux, uy);
          const bool inStored = sx >= s.x && sx < s.x + s.width && sy >= s.y && sy < s.y + s.height;
          const bool inUpright = ux >= u.x && ux < u.x + u.width && uy >= u.y && uy < u.y + u.height;
          ASSERT_EQ(inStored, inUpright) << str(u) << " stored " << sx << "," << sy;
        }
      }
    }
    // A crop around a face in the upright picture of a 1280 x 720 camera frame stored turned.
    const int32_t storedW = turned ? 720 : 1280, storedH = turned ? 1280 : 720;
    const CropRect u = pr::cropAround({301, 201, 351, 251, 0.9f}, 1280, 720);
    CropRect s;
    const CropRect moved = pr::evenInStored(u, storedW, storedH, rotation, s);
    EXPECT_EQ(s.x % 2, 0);
    EXPECT_EQ(s.y % 2, 0);
    EXPECT_TRUE(s.x >= 0 && s.y >= 0 && s.x + s.width <= storedW && s.y + s.height <= storedH) << str(s);
    EXPECT_EQ(str(pr::uprightRect(s, storedW, storedH, rotation)), str(moved));
    EXPECT_LE(std::abs(moved.x - u.x), 1);
    EXPECT_LE(std::abs(moved.y - u.y), 1);
    EXPECT_EQ(moved.width, u.width);
  }
}

// A view of a rectangle of an odd-sized frame reads the frame's own samples, chroma included.
TEST(SmallFaces, ViewsOfOddFrames) {
  const int32_t w = 641, h = 361, cw = w / 2, ch = h / 2;
  std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(cw) * ch), v(u.size());
  for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i * 5), v[i] = static_cast<uint8_t>(i * 3);
  const pr::I420View frame = pr::planarI420(y.data(), w, u.data(), v.data(), cw, w, h, cw, ch);
  for (const CropRect r : {pr::tile(3, w, h), pr::cropAround({620, 340, 640, 360, 0.9f}, w, h), pr::tile(0, w, h)}) {
    SCOPED_TRACE(str(r));
    const pr::I420View s = pr::subView(frame, r);
    EXPECT_EQ(s.width, r.width);
    EXPECT_EQ(s.height, r.height);
    EXPECT_EQ(s.chromaWidth, r.width / 2);
    EXPECT_EQ(s.chromaHeight, r.height / 2);
    EXPECT_EQ(s.y[0], y[static_cast<size_t>(r.y) * w + r.x]);
    const int32_t lr = s.height - 1, lc = s.width - 1;
    EXPECT_EQ(s.y[static_cast<size_t>(lr) * s.yStride + lc], y[static_cast<size_t>(r.y + lr) * w + r.x + lc]);
    // The view's last chroma sample is the frame's sample under its last even pixel pair, inside the plane.
    const int32_t cr = s.height / 2 - 1, cc = s.width / 2 - 1;
    const size_t at = static_cast<size_t>(r.y / 2 + cr) * cw + r.x / 2 + cc;
    ASSERT_LT(at, u.size());
    EXPECT_EQ(s.u[static_cast<size_t>(cr) * s.chromaStride + cc], u[at]);
    EXPECT_EQ(s.v[static_cast<size_t>(cr) * s.chromaStride + cc], v[at]);
  }
}

TEST(SmallFaces, BoxesMapBackAndMerge) {
  // A face found in tile 3 of a 1280 x 720 frame, at its view's (10, 20)-(40, 60).
  const CropRect t = pr::tile(3, 1280, 720);
  std::vector<DetectionBox> tileBoxes = {{10, 20, 40, 60, 0.8f}};
  pr::mapToFrame(tileBoxes, t);
  EXPECT_EQ(tileBoxes[0].x0, t.x + 10);
  EXPECT_EQ(tileBoxes[0].y1, t.y + 60);
  EXPECT_FLOAT_EQ(tileBoxes[0].score, 0.8f);

  // The same face seen by the whole-frame pass (a slightly different box, a lower score), and another
  // face only the whole-frame pass saw: one box per face, best first.
  const DetectionBox same = {t.x + 12, t.y + 18, t.x + 41, t.y + 62, 0.7f};
  const DetectionBox other = {100, 100, 160, 170, 0.75f};
  std::vector<DetectionBox> boxes = {same, other, tileBoxes[0]};
  std::vector<pr::Candidate> work, kept;
  pr::mergeDetections(boxes, 3, work, kept);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].x0, tileBoxes[0].x0);
  EXPECT_FLOAT_EQ(boxes[0].score, 0.8f);
  EXPECT_EQ(boxes[1].x0, 100);
  // At most maxKept.
  boxes = {same, other, tileBoxes[0]};
  pr::mergeDetections(boxes, 1, work, kept);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_FLOAT_EQ(boxes[0].score, 0.8f);
}

// A tile pass keeps only faces the whole frame missed, whole in the tile and in the scan's size range.
TEST(SmallFaces, TileBoxesKeptOnlyForMissedSmallFaces) {
  const int32_t w = 1280, h = 720;  // letterbox scale 0.1: a 100 px face is 10 px there
  const CropRect t0 = pr::tile(0, w, h);  // inner edges at the right and at the bottom
  const std::vector<DetectionBox> whole = {{300, 300, 400, 400, 0.9f}};
  struct Case {
    const char* what;
    DetectionBox box;
    bool kept;
  } cases[] = {
      {"missed small face", {100, 100, 200, 200, 0.8f}, true},
      {"at the frame's own edge", {0, 0, 100, 100, 0.8f}, true},
      {"cut by the right inner edge", {t0.width - 90, 100, t0.width - 1, 190, 0.8f}, false},
      {"cut by the bottom inner edge", {100, t0.height - 80, 180, t0.height, 0.8f}, false},
      {"too small (7 px)", {100, 100, 170, 170, 0.8f}, false},
      {"large enough for the whole frame (24 px)", {100, 100, 340, 340, 0.8f}, false},
      {"overlaps a face the whole frame found", {380, 380, 470, 470, 0.8f}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DetectionBox> boxes = {c.box};
    pr::keepTileBoxes(boxes, t0, w, h, whole);
    EXPECT_EQ(boxes.size(), c.kept ? 1u : 0u);
  }
  // The bottom-right tile: its inner edges are at its left and top.
  const CropRect t3 = pr::tile(3, w, h);
  std::vector<DetectionBox> boxes = {{t3.x, t3.y + 50, t3.x + 90, t3.y + 140, 0.8f}, {1180, 620, 1280, 720, 0.8f}};
  pr::keepTileBoxes(boxes, t3, w, h, {});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].x0, 1180);
  // The still pictures' floors: a score and a size (in the letterbox) below them drop the box, the
  // floors themselves keep it.
  std::vector<DetectionBox> still = {{100, 100, 200, 200, pr::kStillTileScoreThreshold},
                                     {300, 100, 399, 199, 0.95f},
                                     {500, 100, 600, 200, pr::kStillTileScoreThreshold - 0.01f},
                                     {220, 220, 320, 320, 0.95f}};
  pr::keepTileBoxes(still, t0, w, h, {}, pr::kStillTileScoreThreshold, pr::kStillMinTileFaceLetterboxPx);
  ASSERT_EQ(still.size(), 2u);
  EXPECT_EQ(still[0].x0, 100);
  EXPECT_EQ(still[1].x0, 220);
}

// At most one extra pass a frame, and most frames run one network pass in all: while nobody is tracked
// every second frame runs a tile in place of the whole frame; around a small track the crop is skipped
// while the whole frame finds the face and stands in for it while the whole frame misses it (the whole
// frame back every kWholeFrameEvery frames and after a frame without a report); a large face gets none.
TEST(SmallFaces, ScanChoosesThePassesOfEachFrame) {
  using Pass = pr::SmallFaceScan::Pass;
  const int32_t w = 1280, h = 720;
  pr::SmallFaceScan scan;
  for (int k = 0; k < 8; ++k) {
    const CropRect r = scan.plan(nullptr, w, h);
    SCOPED_TRACE(k);
    if (k % 2 == 0) {
      EXPECT_EQ(scan.pass(), Pass::kNone);
      EXPECT_TRUE(r.empty());
      EXPECT_TRUE(scan.wholeFrame());
    } else {
      EXPECT_EQ(scan.pass(), Pass::kTile);
      EXPECT_EQ(str(r), str(pr::tile(k / 2, w, h)));
      EXPECT_FALSE(scan.wholeFrame());
    }
  }
  const DetectionBox small = {600, 300, 700, 400, 0.9f};  // 10 px in the letterbox
  const std::string around = str(pr::cropAround(small, w, h));
  // Found by the whole frame: the crop is planned beside it and then left out.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(str(scan.plan(&small, w, h)), around);
    EXPECT_EQ(scan.pass(), Pass::kCrop);
    EXPECT_TRUE(scan.wholeFrame()) << k;
    scan.wholeFound(true);
  }
  // Missed by it: the crop alone, the whole frame every kWholeFrameEvery frames.
  scan.wholeFound(false);
  for (int k = 1; k <= 2 * pr::kWholeFrameEvery; ++k) {
    EXPECT_EQ(str(scan.plan(&small, w, h)), around);
    EXPECT_EQ(scan.wholeFrame(), k % pr::kWholeFrameEvery == 0) << k;
    if (scan.wholeFrame()) scan.wholeFound(false);
  }
  // A frame without a report brings the whole frame back; lost, the face is looked for where it was
  // through kMaxMisses frames, then the scan again from its start.
  for (int k = 0; k < pr::kMaxMisses; ++k) {
    EXPECT_EQ(str(scan.plan(nullptr, w, h)), around) << k;
    EXPECT_EQ(scan.pass(), Pass::kCrop);
    EXPECT_TRUE(scan.wholeFrame()) << k;
    scan.wholeFound(false);
  }
  EXPECT_TRUE(scan.plan(nullptr, w, h).empty());
  EXPECT_TRUE(scan.wholeFrame());
  EXPECT_EQ(str(scan.plan(nullptr, w, h)), str(pr::tile(0, w, h)));
  EXPECT_EQ(scan.pass(), Pass::kTile);
  // A face of 24 px in the letterbox needs no second look, also right after the crop stood in.
  scan.plan(&small, w, h);
  scan.wholeFound(false);
  const DetectionBox large = {500, 200, 740, 440, 0.9f};
  EXPECT_TRUE(scan.plan(&large, w, h).empty());
  EXPECT_EQ(scan.pass(), Pass::kNone);
  EXPECT_TRUE(scan.wholeFrame());
  // A new frame size forgets the face; a frame the letterbox does not shrink gets no tiles.
  scan.plan(&small, w, h);
  EXPECT_TRUE(scan.plan(nullptr, 640, 360).empty());
  EXPECT_EQ(str(scan.plan(nullptr, 640, 360)), str(pr::tile(0, 640, 360)));
  for (int k = 0; k < 2; ++k) {
    EXPECT_TRUE(scan.plan(nullptr, 128, 96).empty());
    EXPECT_EQ(scan.pass(), Pass::kNone);
    EXPECT_TRUE(scan.wholeFrame());
  }
}

TEST(SmallFaces, CropPassDropsOnlyCutBoxes) {
  const CropRect r = pr::cropAround({600, 300, 700, 400, 0.9f}, 1280, 720);  // 400 x 400 at (450, 150)
  std::vector<DetectionBox> boxes = {{610, 310, 690, 395, 0.9f}, {r.x, 300, r.x + 60, 360, 0.7f},
                                     {700, 400, r.x + r.width, r.y + r.height - 1, 0.6f}};
  pr::dropCutBoxes(boxes, r, 1280, 720);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].x0, 610);
}

}  // namespace
}  // namespace prtest
