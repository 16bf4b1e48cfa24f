// The portrait follower on its own, with a holder that returns chosen boxes.
#include <gtest/gtest.h>

#include <vector>

#include "effect/portrait_follower.h"

namespace {

class ScriptedHolder : public pr::PortraitDetectorHolder {
 public:
  void init() override {}
  int32_t detect(const tavri::VideoFrameDescription& d, std::vector<pr::DetectionBox>& boxes) override {
    ++calls;
    if (!d.data) return 0;
    boxes = next;
    return 1;
  }
  std::vector<pr::DetectionBox> next;
  int calls = 0;
};

tavri::VideoFrameDescription frameOf(int w, int h, uint8_t* data) {
  tavri::VideoFrameDescription d{};
  d.width = w;
  d.height = h;
  d.data = data;
  return d;
}

TEST(PortraitFollower, FirstBoxPullsTheCentreAFifthOfTheWay) {
  uint8_t pixel = 0;
  ScriptedHolder holder;
  holder.next = {{100, 50, 300, 250, 0.9f}, {0, 0, 10, 10, 0.8f}};  // only the first box counts
  pr::PortraitFollower f;
  EXPECT_TRUE(f.track(&holder, frameOf(640, 480, &pixel), false, 0.5f, 0.35f));
  EXPECT_FLOAT_EQ(f.smoothX, 0.4625f);
  EXPECT_FLOAT_EQ(f.smoothY, 0.3825f);
  EXPECT_EQ(f.boxWidth, 200.0f);
  EXPECT_EQ(f.boxHeight, 200.0f);
  EXPECT_EQ(holder.calls, 1);
}

TEST(PortraitFollower, TargetsAreClampedAndMissesDriftToTheAnchor) {
  uint8_t pixel = 0;
  ScriptedHolder holder;
  struct Case {
    std::vector<pr::DetectionBox> boxes;
    float startX;
    float expectX;
    bool found;
  } cases[] = {
      {{{598, 0, 618, 10, 1}}, 0.5f, 0.5f * 0.8f + 0.8f * 0.2f, true},   // centre at 95%: target 0.8
      {{{54, 0, 74, 10, 1}}, 0.5f, 0.5f * 0.8f + 0.2f * 0.2f, true},     // centre at 10%: target 0.2
      {{{-5000, 0, -4000, 10, 1}}, 0.5f, 0.5f * 0.8f + 0.2f * 0.2f, true},  // outside the frame
      {{}, 0.3f, 0.34f, false},                                          // no box: towards anchorX 0.5
  };
  for (const Case& c : cases) {
    pr::PortraitFollower f;
    f.smoothX = c.startX;
    holder.next = c.boxes;
    EXPECT_EQ(f.track(&holder, frameOf(640, 480, &pixel), false, 0.5f, 0.35f), c.found);
    EXPECT_NEAR(f.smoothX, c.expectX, 1e-6f);
  }
  // A frame without data or without a holder finds nothing and leaves the box size alone.
  pr::PortraitFollower f;
  holder.next = {{100, 50, 300, 250, 0.9f}};
  EXPECT_FALSE(f.track(&holder, frameOf(640, 480, nullptr), false, 0.5f, 0.35f));
  EXPECT_FALSE(f.track(nullptr, frameOf(640, 480, &pixel), false, 0.5f, 0.35f));
  EXPECT_EQ(f.boxWidth, 0.2f);
}

TEST(PortraitFollower, AnchorFollowsTheLockRatesExceptInModeSeven) {
  uint8_t pixel = 0;
  ScriptedHolder holder;
  holder.next = {{300, 380, 340, 420, 1}};  // centre (320, 400) on 640 x 480: target y 0.8
  pr::PortraitFollower f;
  f.track(&holder, frameOf(640, 480, &pixel), false, 0.4f, 0.3f);
  EXPECT_EQ(f.anchorX, 0.4f);
  EXPECT_EQ(f.anchorY, 0.3f);
  f.track(&holder, frameOf(640, 480, &pixel), true, 0.1f, 0.1f);
  EXPECT_EQ(f.anchorX, 0.4f) << "mode 7 leaves anchorX";
  EXPECT_EQ(f.anchorY, f.smoothY);
}

TEST(PortraitFollower, FramingWindows) {
  struct Case {
    float cx, cy, ax, ay;
    float x, y, size;
  } cases[] = {
      {0.5f, 0.35f, 0.5f, 0.35f, 0.0f, 0.0f, 1.0f},
      {0.25f, 0.35f, 0.5f, 0.35f, 0.0f, 0.175f, 0.5f},
      {0.7f, 0.6f, 0.5f, 0.6f, 0.4f, 0.24f, 0.6f},  // mode 7: anchorY = centre, V = 1
  };
  for (const Case& c : cases) {
    pr::PortraitFollower f;
    f.smoothX = c.cx;
    f.smoothY = c.cy;
    f.anchorX = c.ax;
    f.anchorY = c.ay;
    const pr::CropWindow w = f.frameFromPortrait();
    EXPECT_NEAR(w.x, c.x, 1e-6f) << c.cx << "," << c.cy;
    EXPECT_NEAR(w.y, c.y, 1e-6f) << c.cx << "," << c.cy;
    EXPECT_NEAR(w.size, c.size, 1e-6f) << c.cx << "," << c.cy;
  }
}

}  // namespace
