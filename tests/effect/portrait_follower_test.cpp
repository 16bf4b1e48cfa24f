// The portrait follower on its own: the first box of a frame in, the placement and the frame's trace
// out.
#include <gtest/gtest.h>

#include <vector>

#include "effect/portrait_follower.h"

namespace {

pr::FollowResult trackBox(pr::PortraitFollower& f, const pr::DetectionBox* box, bool anchorFollowsCentre = false,
                          float lockX = 0.5f, float lockY = 0.35f) {
  return f.track(box, 640, 480, anchorFollowsCentre, lockX, lockY);
}

TEST(PortraitFollower, FirstBoxPullsTheCentreAFifthOfTheWay) {
  const pr::DetectionBox box{100, 50, 300, 250, 0.9f};
  pr::PortraitFollower f;
  const pr::FollowResult r = trackBox(f, &box);
  EXPECT_TRUE(r.trace.found);
  EXPECT_EQ(r.trace.box.x1, 300);
  EXPECT_FLOAT_EQ(r.placement.centreX, 0.4625f);
  EXPECT_FLOAT_EQ(r.placement.centreY, 0.3825f);
  EXPECT_EQ(r.placement.boxWidth, 200.0f);
  EXPECT_EQ(r.placement.boxHeight, 200.0f);
  EXPECT_EQ(f.placement().centreX, r.placement.centreX);
}

TEST(PortraitFollower, TargetsAreClampedAndMissesDriftToTheAnchor) {
  struct Case {
    std::vector<pr::DetectionBox> boxes;
    float expectX;
    bool found;
  } cases[] = {
      {{{598, 0, 618, 10, 1}}, 0.5f * 0.8f + 0.8f * 0.2f, true},      // centre at 95%: target 0.8
      {{{54, 0, 74, 10, 1}}, 0.5f * 0.8f + 0.2f * 0.2f, true},        // centre at 10%: target 0.2
      {{{-5000, 0, -4000, 10, 1}}, 0.5f * 0.8f + 0.2f * 0.2f, true},  // outside the frame
      {{}, 0.5f, false},                                              // no box: towards anchor x 0.5
  };
  for (const Case& c : cases) {
    pr::PortraitFollower f;
    const pr::FollowResult r = trackBox(f, c.boxes.empty() ? nullptr : &c.boxes[0]);
    EXPECT_EQ(r.trace.found, c.found);
    EXPECT_NEAR(r.placement.centreX, c.expectX, 1e-6f);
  }
  // Without a box the centre drifts a fifth of the way back to the anchor (x 0.5).
  pr::PortraitFollower f;
  const pr::DetectionBox left{0, 0, 0, 10, 1};  // centre x 0: target 0.2
  trackBox(f, &left);                            // 0.44
  trackBox(f, &left);                            // 0.392
  trackBox(f, &left);                            // 0.3536
  const float before = f.placement().centreX;
  EXPECT_NEAR(trackBox(f, nullptr).placement.centreX, before * 0.8f + 0.5f * 0.2f, 1e-6f);
  // A frame of no size finds nothing and leaves the box size alone.
  const pr::DetectionBox box{100, 50, 300, 250, 0.9f};
  pr::PortraitFollower g;
  EXPECT_FALSE(g.track(&box, 0, 480, false, 0.5f, 0.35f).trace.found);
  EXPECT_EQ(g.placement().boxWidth, 0.2f);
}

TEST(PortraitFollower, AnchorFollowsTheLockRatesOrTheCentre) {
  const pr::DetectionBox box{300, 380, 340, 420, 1};  // centre (320, 400) on 640 x 480: target y 0.8
  pr::PortraitFollower f;
  pr::FollowResult r = trackBox(f, &box, false, 0.4f, 0.3f);
  EXPECT_EQ(r.trace.anchorX, 0.4f);
  EXPECT_EQ(r.trace.anchorY, 0.3f);
  r = trackBox(f, &box, true, 0.1f, 0.1f);
  EXPECT_EQ(r.trace.anchorX, 0.4f) << "the centre moves only the anchor's height";
  EXPECT_EQ(r.trace.anchorY, r.placement.centreY);
}

TEST(PortraitFollower, FramingWindows) {
  struct Case {
    float cx, cy, ax, ay;
    float x, y, size;
  } cases[] = {
      {0.5f, 0.35f, 0.5f, 0.35f, 0.0f, 0.0f, 1.0f},
      {0.25f, 0.35f, 0.5f, 0.35f, 0.0f, 0.175f, 0.5f},
      {0.7f, 0.6f, 0.5f, 0.6f, 0.4f, 0.24f, 0.6f},  // anchor at the centre's height: V = 1
  };
  for (const Case& c : cases) {
    const pr::CropWindow w = pr::framePortrait(c.cx, c.cy, c.ax, c.ay);
    EXPECT_NEAR(w.x, c.x, 1e-6f) << c.cx << "," << c.cy;
    EXPECT_NEAR(w.y, c.y, 1e-6f) << c.cx << "," << c.cy;
    EXPECT_NEAR(w.size, c.size, 1e-6f) << c.cx << "," << c.cy;
  }
  // The follower frames its own centre and anchor: first frame (0.4625, 0.3825), anchor (0.5, 0.35).
  pr::PortraitFollower f;
  const pr::DetectionBox box{100, 50, 300, 250, 0.9f};
  trackBox(f, &box);
  const pr::CropWindow w = f.frameFromPortrait();
  const pr::CropWindow expect = pr::framePortrait(0.4625f, 0.3825f, 0.5f, 0.35f);
  EXPECT_NEAR(w.size, expect.size, 1e-6f);
  EXPECT_NEAR(w.size, 0.925f, 1e-6f);  // Hz = 2 0.4625 below V = 0.6175 / 0.65
}

}  // namespace
