// Face tracks across frames: the matching bands, the One Euro step, ageing, birth and the result.
#include <gtest/gtest.h>

#include <cmath>

#include "detector/face_tracking.h"

namespace prtest {
namespace {

using pr::DetectionBox;
using pr::FaceTrack;

std::vector<DetectionBox> frame(std::vector<FaceTrack>& tracks, std::vector<DetectionBox> d) {
  return pr::updateTracks(tracks, d);
}

void expectBox(const DetectionBox& b, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  EXPECT_EQ(b.x0, x0);
  EXPECT_EQ(b.y0, y0);
  EXPECT_EQ(b.x1, x1);
  EXPECT_EQ(b.y1, y1);
}

TEST(DetectorTracking, IoUAndSmoothingFactor) {
  const int32_t a[4] = {0, 0, 10, 10}, b[4] = {5, 0, 15, 10}, c[4] = {10, 0, 20, 10}, e[4] = {3, 3, 3, 3};
  EXPECT_FLOAT_EQ(pr::boxIoU(a, b), 50.0f / 150.0f);
  EXPECT_FLOAT_EQ(pr::boxIoU(a, c), 0.0f);  // touching: no overlap
  EXPECT_FLOAT_EQ(pr::boxIoU(a, a), 1.0f);
  EXPECT_FLOAT_EQ(pr::boxIoU(e, e), 0.0f);  // empty union
  // alpha(f) = 2 pi f / (2 pi f + 1)
  EXPECT_NEAR(pr::oneEuroAlpha(0.35f), 2.19911486f / 3.19911486f, 1e-7);
  EXPECT_NEAR(pr::oneEuroAlpha(0.25f), 1.57079633f / 2.57079633f, 1e-7);
}

TEST(DetectorTracking, FirstDetectionIsBornAndReportedUnchanged) {
  std::vector<FaceTrack> tracks;
  const std::vector<DetectionBox> r = frame(tracks, {{100, 50, 300, 250, 0.9f}});
  ASSERT_EQ(r.size(), 1u);
  expectBox(r[0], 100, 50, 300, 250);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_TRUE(tracks[0].active);
  EXPECT_EQ(tracks[0].missCount, 0);
  EXPECT_EQ(tracks[0].previous[2], 300);
  EXPECT_FLOAT_EQ(tracks[0].velocity[0], 0.0f);
  EXPECT_FLOAT_EQ(tracks[0].minCutoff, 0.25f);
  EXPECT_FLOAT_EQ(tracks[0].derivativeCutoff, 0.35f);
  EXPECT_FLOAT_EQ(tracks[0].beta, 0.05f);
}

// One pixel to the right (IoU >= 0.8): the reported box stays; previous and velocity follow.
TEST(DetectorTracking, SmallMovementKeepsTheBox) {
  std::vector<FaceTrack> tracks;
  frame(tracks, {{100, 100, 200, 200, 0.9f}});
  const std::vector<DetectionBox> r = frame(tracks, {{101, 100, 201, 200, 0.8f}});
  ASSERT_EQ(r.size(), 1u);
  expectBox(r[0], 100, 100, 200, 200);
  EXPECT_FLOAT_EQ(r[0].score, 0.8f);
  const float a = pr::oneEuroAlpha(0.35f);
  EXPECT_FLOAT_EQ(tracks[0].velocity[0], a);
  EXPECT_FLOAT_EQ(tracks[0].velocity[1], 0.0f);
  EXPECT_EQ(tracks[0].previous[0], 101);
  EXPECT_EQ(tracks[0].previous[2], 201);
}

// IoU 0.6 (shift 25 of a 100-wide box: 75 * 100 / 125 * 100): each coordinate moves by the One Euro
// factor b = alpha(0.25 + 0.05 |v|), v = a * 25.
TEST(DetectorTracking, MediumMovementMovesPartOfTheWay) {
  std::vector<FaceTrack> tracks;
  frame(tracks, {{100, 100, 200, 200, 0.9f}});
  const std::vector<DetectionBox> r = frame(tracks, {{125, 100, 225, 200, 0.9f}});
  const float a = pr::oneEuroAlpha(0.35f);
  const float v = a * 25.0f;
  const float b = pr::oneEuroAlpha(0.25f + 0.05f * v);
  const int32_t x0 = static_cast<int32_t>(b * 125.0f + (1.0f - b) * 100.0f);
  const int32_t x1 = static_cast<int32_t>(b * 225.0f + (1.0f - b) * 200.0f);
  ASSERT_EQ(r.size(), 1u);
  expectBox(r[0], x0, 100, x1, 200);
  EXPECT_EQ(x0, 121);  // b = 0.8745: most of the way, truncated
  EXPECT_EQ(tracks[0].previous[0], x0);
  EXPECT_FLOAT_EQ(tracks[0].velocity[0], v);
  EXPECT_FLOAT_EQ(tracks[0].velocity[1], 0.0f);
}

// IoU 0.3: the track snaps to the new box and forgets its velocity.
TEST(DetectorTracking, JumpResetsTheTrack) {
  std::vector<FaceTrack> tracks;
  frame(tracks, {{0, 0, 100, 100, 0.9f}});
  frame(tracks, {{1, 0, 101, 100, 0.9f}});  // some velocity
  ASSERT_NE(tracks[0].velocity[0], 0.0f);
  // 0..100 vs 54..154: inter 46 * 100, union 15400: 0.2987
  const std::vector<DetectionBox> r = frame(tracks, {{54, 0, 154, 100, 0.7f}});
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_EQ(r.size(), 1u);
  expectBox(r[0], 54, 0, 154, 100);
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(tracks[0].velocity[k], 0.0f);
  EXPECT_EQ(tracks[0].previous[0], 54);
}

// Below 0.1 a detection starts a track of its own; the old one is hidden while it misses.
TEST(DetectorTracking, DisappearedFaceIsHiddenThenRemovedOnTheTenthMiss) {
  std::vector<FaceTrack> tracks;
  frame(tracks, {{0, 0, 100, 100, 0.9f}});
  for (int miss = 1; miss <= 10; ++miss) {
    const std::vector<DetectionBox> r = frame(tracks, {});
    EXPECT_TRUE(r.empty()) << miss;
    ASSERT_EQ(tracks.size(), miss < 10 ? 1u : 0u) << miss;
    if (miss < 10) {
      EXPECT_EQ(tracks[0].missCount, miss);
    }
  }
  // A face that comes back before the tenth miss is shown again, its misses forgotten.
  frame(tracks, {{0, 0, 100, 100, 0.9f}});
  for (int miss = 1; miss <= 9; ++miss) frame(tracks, {});
  const std::vector<DetectionBox> back = frame(tracks, {{0, 0, 100, 100, 0.6f}});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(tracks[0].missCount, 0);
  // A far detection is born beside it.
  const std::vector<DetectionBox> two = frame(tracks, {{0, 0, 100, 100, 0.6f}, {500, 500, 600, 600, 0.95f}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].x0, 500);  // best score first
  EXPECT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[1].box[0], 500);
}

// Two detections on one track update it in turn: the second wins.
TEST(DetectorTracking, SecondDetectionOnTheSameTrackWins) {
  std::vector<FaceTrack> tracks;
  frame(tracks, {{0, 0, 100, 100, 0.9f}});
  const std::vector<DetectionBox> r = frame(tracks, {{54, 0, 154, 100, 0.7f}, {0, 40, 100, 140, 0.6f}});
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_EQ(r.size(), 1u);
  // The first jump moves the track to (54, 0, 154, 100); the second (IoU 0.16 with it) jumps again.
  expectBox(r[0], 0, 40, 100, 140);
  EXPECT_FLOAT_EQ(r[0].score, 0.6f);
}

TEST(DetectorTracking, ResultIsTheThreeBestActiveTracks) {
  std::vector<FaceTrack> tracks;
  const float scores[5] = {0.6f, 0.9f, 0.7f, 0.95f, 0.8f};
  std::vector<DetectionBox> d;
  for (int i = 0; i < 5; ++i) d.push_back({200 * i, 0, 200 * i + 100, 100, scores[i]});
  std::vector<DetectionBox> r = frame(tracks, d);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FLOAT_EQ(r[0].score, 0.95f);
  EXPECT_FLOAT_EQ(r[1].score, 0.9f);
  EXPECT_FLOAT_EQ(r[2].score, 0.8f);
  EXPECT_EQ(tracks.size(), 5u);
  // The two best vanish: the next three are reported.
  d.erase(d.begin() + 3);
  d.erase(d.begin() + 1);
  r = frame(tracks, d);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FLOAT_EQ(r[0].score, 0.8f);
  EXPECT_FLOAT_EQ(r[2].score, 0.6f);
}

}  // namespace
}  // namespace prtest
