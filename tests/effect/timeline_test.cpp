// Templates, the template clock, the keyframe walk and the crop window and pulse of each template.
#include <gtest/gtest.h>

#include <cmath>

#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"

namespace {

class Timeline : public ::testing::Test {
 protected:
  // Starts mode m with its template clock at 1000 ms and returns the window at template time t.
  void startMode(int m) {
    filter.applyMode(m);
    ASSERT_EQ(filter.advanceTimeline(1000), 0u);
  }
  uint64_t at(uint64_t t) { return filter.advanceTimeline(1000 + t); }

  pr::RefCounted<pr::RhythmVideoFilter> filter;
};

TEST_F(Timeline, TemplateTable) {
  struct Case {
    int mode;
    uint64_t period;
    size_t scale, shift, pulse;
  } cases[] = {{1, 1700, 3, 0, 0}, {2, 4500, 2, 4, 2}, {3, 4900, 2, 0, 0}, {4, 4800, 0, 4, 0},
               {5, 4800, 0, 4, 0}, {6, 0, 0, 0, 0},    {7, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
               {9, 0, 0, 0, 0},    {-1, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    filter.applyMode(2);  // lists full before
    filter.keyframes();
    filter.applyMode(c.mode);
    const auto& k = filter.keyframes();
    EXPECT_EQ(filter.periodMs.get(), c.period) << c.mode;
    EXPECT_EQ(k.scaleList.size(), c.scale) << c.mode;
    EXPECT_EQ(k.shiftList.size(), c.shift) << c.mode;
    EXPECT_EQ(k.pulseList.size(), c.pulse) << c.mode;
    // Each filled list spans one period.
    float scaleSpan = 0, shiftSpan = 0;
    for (const auto& s : k.scaleList) scaleSpan += s.durationMs;
    for (const auto& s : k.shiftList) shiftSpan += s.durationMs;
    if (c.scale) {
      EXPECT_EQ(scaleSpan, static_cast<float>(c.period)) << c.mode;
    }
    if (c.shift) {
      EXPECT_EQ(shiftSpan, static_cast<float>(c.period)) << c.mode;
    }
  }
}

TEST_F(Timeline, HeartbeatScale) {
  startMode(1);
  float scale = 0;
  filter.evaluateScale(at(88), scale);
  EXPECT_NEAR(scale, 1.04036f, 1e-5f);
  const pr::CropWindow w = filter.combineWindow(at(175));
  EXPECT_FLOAT_EQ(w.size, 1.0f / 1.08f);
  EXPECT_NEAR(w.x, 0.037037f, 1e-6f);
  EXPECT_NEAR(w.y, 0.037037f, 1e-6f);
  filter.evaluateScale(at(350), scale);
  EXPECT_EQ(filter.scaleIndex.get(), 0) << "d >= ef keeps keyframe 0 active at its end";
  EXPECT_FLOAT_EQ(scale, 1.0f);
  filter.evaluateScale(at(351), scale);
  EXPECT_EQ(filter.scaleIndex.get(), 1);
  EXPECT_EQ(filter.scaleListStartMs.get(), 350u);  // keyframe 1 active at x = 1
}

TEST_F(Timeline, VerticalSway) {
  startMode(4);
  const pr::CropWindow w = filter.combineWindow(at(500));
  EXPECT_FLOAT_EQ(w.x, 0.1f);
  EXPECT_FLOAT_EQ(w.y, 0.2f);
  EXPECT_FLOAT_EQ(w.size, 0.8f);
}

TEST_F(Timeline, PushPulses) {
  startMode(2);
  pr::Pulse p{};
  ASSERT_TRUE(filter.pulseAt(at(1800), p));
  EXPECT_NEAR(p.strength, 0.2224f, 1e-4f);
  EXPECT_NEAR(p.zoom, 1.6464f, 1e-4f);
  // Without a portrait no pulse is asked for; the window at 1700 comes from the second shift keyframe.
  float x = 0, y = 0, window = 1;
  filter.evaluateShift(at(1700), x, y, window);
  EXPECT_EQ(filter.shiftIndex.get(), 1);
  EXPECT_LT(y, 0.08f);
  EXPECT_FLOAT_EQ(window, 0.84f);
  EXPECT_FALSE(filter.pulseAt(at(3000), p));
}

TEST_F(Timeline, PulseWrapsAroundThePeriod) {
  startMode(2);
  pr::Pulse p{};
  filter.advanceTimeline(1000 + 4400);
  ASSERT_EQ(filter.advanceTimeline(1000 + 4600), 100u);  // period passed: t restarts
  ASSERT_TRUE(filter.pulseAt(100, p));                    // second pulse, P = 100 - 4425 + 4500 = 175
  const double u = 175.0 / 500.0;
  EXPECT_NEAR(p.zoom, 1.5f + pr::ease(u), 1e-6f);
  EXPECT_NEAR(p.strength, pr::ease(static_cast<float>(u / 0.6)) * 0.6f, 1e-6f);
}

TEST_F(Timeline, ClockCatchesUpOnePeriodPerFrame) {
  startMode(1);
  EXPECT_EQ(filter.advanceTimeline(1000 + 1700), 1700u);  // not past the period yet
  EXPECT_EQ(filter.advanceTimeline(1000 + 5200), 3500u);  // one period per frame
  EXPECT_EQ(filter.advanceTimeline(1000 + 5200), 1800u);
  EXPECT_EQ(filter.advanceTimeline(1000 + 5200), 100u);
}

TEST_F(Timeline, PeriodWrapRestartsLists) {
  startMode(1);
  float scale = 0;
  filter.evaluateScale(at(1600), scale);
  EXPECT_EQ(filter.scaleIndex.get(), 2);
  filter.evaluateScale(at(1750), scale);  // t = 50 < S: e wraps, the list restarts at keyframe 0
  EXPECT_EQ(filter.scaleIndex.get(), 0);
  EXPECT_EQ(filter.scaleListStartMs.get(), 50u);
}

TEST_F(Timeline, LongGapRestartsEachList) {
  filter.applyMode(1);
  filter.advanceTimeline(1000);
  float scale = 0, x = 0, y = 0, w = 1;
  // Mode 8 keeps the lists but has period 0, so the template time grows without wrapping.
  filter.applyMode(4);
  filter.keyframes();
  filter.applyMode(8);
  filter.advanceTimeline(1000);
  filter.evaluateShift(filter.advanceTimeline(1000 + 1200), x, y, w);
  EXPECT_EQ(filter.shiftIndex.get(), 1);
  filter.evaluateShift(filter.advanceTimeline(1000 + 1200 + 25000), x, y, w);
  EXPECT_EQ(filter.shiftIndex.get(), 0);
  EXPECT_EQ(filter.shiftListStartMs.get(), 26200u);
  filter.evaluateScale(0, scale);  // empty scale list: output untouched
  EXPECT_EQ(scale, 0.0f);
}

TEST_F(Timeline, ModeEightKeepsListsAndResetsClock) {
  startMode(4);
  at(2000);
  filter.applyMode(8);
  EXPECT_EQ(filter.templateStartMs.get(), 0u);
  EXPECT_EQ(filter.shiftIndex.get(), 0);
  EXPECT_EQ(filter.periodMs.get(), 0u);
  ASSERT_EQ(filter.keyframes().shiftList.size(), 4u);
  ASSERT_EQ(filter.advanceTimeline(9000), 0u);
  const pr::CropWindow w = filter.combineWindow(500);
  EXPECT_FLOAT_EQ(w.y, 0.2f);  // the sway goes on
}

TEST_F(Timeline, UnknownModesDrawTheWholeFrame) {
  for (int m : {9, -1, 0, 6}) {
    startMode(m);
    const pr::CropWindow w = filter.combineWindow(at(1234));
    EXPECT_EQ(w.x, 0.0f) << m;
    EXPECT_EQ(w.y, 0.0f) << m;
    EXPECT_EQ(w.size, 1.0f) << m;
    pr::Pulse p{};
    EXPECT_FALSE(filter.pulseAt(at(1800), p)) << m;
  }
}

TEST_F(Timeline, NegativeIndexCountsAsTooLarge) {
  startMode(1);
  filter.scaleIndex = -3;
  float scale = 0;
  filter.evaluateScale(at(10), scale);
  EXPECT_EQ(filter.scaleIndex.get(), 0);
}

// The half-difference of window and size is taken in double; subtracting in float first rounds the
// difference, which with large scales moves the window by a pixel on wide frames.
TEST_F(Timeline, WindowOffsetSubtractsInDouble) {
  pr::RefCounted<pr::RhythmVideoFilter> parts;  // same template, evaluated step by step
  for (pr::RhythmVideoFilter* f : {static_cast<pr::RhythmVideoFilter*>(&filter), static_cast<pr::RhythmVideoFilter*>(&parts)}) {
    f->frontBackScale1 = 2.5f;
    f->frontBackScale2 = 3.0f;
    f->applyMode(2);
    ASSERT_EQ(f->advanceTimeline(1000), 0u);
  }
  int floatDiffers = 0;
  for (uint64_t t = 0; t < 4500; ++t) {
    const pr::CropWindow got = filter.combineWindow(filter.advanceTimeline(1000 + t));
    float x = 0, y = 0, window = 1, scale = 1;
    const uint64_t tp = parts.advanceTimeline(1000 + t);
    parts.evaluateShift(tp, x, y, window);
    parts.evaluateScale(tp, scale);
    const float size = window / scale;
    const double half = (static_cast<double>(window) - static_cast<double>(size)) * 0.5;
    ASSERT_EQ(got.size, size) << t;
    ASSERT_EQ(got.x, static_cast<float>(x + half)) << t;
    ASSERT_EQ(got.y, static_cast<float>(y + half)) << t;
    floatDiffers += static_cast<float>(x + static_cast<double>(window - size) * 0.5) != got.x;
  }
  EXPECT_GT(floatDiffers, 0) << "no template time where the two roundings differ: the case checks nothing";
}

}  // namespace
