// The template timeline on its own: templates, the template clock, the keyframe walk, the crop window
// and pulse of each template, and the hand-over of a new template to the video thread. Expected values
// are worked out by hand from the template tables (cosine ease 0.5 - 0.5 cos(pi u)).
#include <gtest/gtest.h>

#include "effect/template_timeline.h"

namespace {

// One frame's use of the timeline: the template taken over at the start, then the clock stepped.
uint64_t nextFrame(pr::TemplateTimeline& tl, uint64_t now) {
  tl.begin();
  return tl.advance(now);
}

class Timeline : public ::testing::Test {
 protected:
  // Applies mode m and takes it over with the template clock starting at 1000 ms.
  void startMode(int m) {
    timeline.applyMode(m, pr::TemplateScales());
    ASSERT_EQ(nextFrame(timeline, 1000), 0u);
  }
  uint64_t at(uint64_t t) { return nextFrame(timeline, 1000 + t); }
  const pr::TemplateClock& clock() const { return timeline.clock(); }

  pr::TemplateTimeline timeline;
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
    startMode(2);  // lists full before
    startMode(c.mode);
    const auto& k = timeline.lists();
    EXPECT_EQ(clock().periodMs, c.period) << c.mode;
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

TEST_F(Timeline, ScalePeaksComeFromTheScalesAtApply) {
  pr::TemplateScales scales;
  scales.heart1 = 1.3f;
  scales.frontBack2 = 1.9f;
  timeline.applyMode(1, scales);
  nextFrame(timeline, 1000);
  EXPECT_EQ(timeline.lists().scaleList[0].peak, 1.3f);
  EXPECT_EQ(timeline.lists().scaleList[1].peak, 1.06f);
  timeline.applyMode(3, scales);
  nextFrame(timeline, 1000);
  EXPECT_EQ(timeline.lists().scaleList[0].peak, 1.2f);
  EXPECT_EQ(timeline.lists().scaleList[1].peak, 1.9f);
}

TEST_F(Timeline, HeartbeatScale) {
  startMode(1);
  float scale = 0;
  timeline.evaluateScale(at(88), scale);
  EXPECT_NEAR(scale, 1.04036f, 1e-5f);
  const pr::CropWindow w = timeline.combineWindow(at(175));
  EXPECT_NEAR(w.size, 0.925926f, 1e-6f);
  EXPECT_NEAR(w.x, 0.037037f, 1e-6f);
  EXPECT_NEAR(w.y, 0.037037f, 1e-6f);
  timeline.evaluateScale(at(350), scale);
  EXPECT_EQ(clock().scaleIndex, 0) << "d >= ef keeps keyframe 0 active at its end";
  EXPECT_FLOAT_EQ(scale, 1.0f);
  timeline.evaluateScale(at(351), scale);
  EXPECT_EQ(clock().scaleIndex, 1);
  EXPECT_EQ(clock().scaleListStartMs, 350u);  // keyframe 1 active at x = 1
}

TEST_F(Timeline, VerticalSway) {
  startMode(4);
  const pr::CropWindow w = timeline.combineWindow(at(500));
  EXPECT_FLOAT_EQ(w.x, 0.1f);
  EXPECT_FLOAT_EQ(w.y, 0.2f);
  EXPECT_FLOAT_EQ(w.size, 0.8f);
}

TEST_F(Timeline, PushPulses) {
  startMode(2);
  pr::Pulse p{};
  ASSERT_TRUE(timeline.pulseAt(at(1800), p));  // first pulse, u = 0.25
  EXPECT_NEAR(p.strength, 0.222354f, 1e-5f);
  EXPECT_NEAR(p.zoom, 1.646447f, 1e-5f);
  // At 1700 the first shift keyframe is over: the second (dy = -0.08) is 100 ms in, c = 0.75, so
  // y = 0.08 - 0.06; the scale keyframe (1750, 1.2) is past its peak at 1.0016070.
  float x = 0, y = 0, window = 1;
  timeline.evaluateShift(at(1700), x, y, window);
  EXPECT_EQ(clock().shiftIndex, 1);
  EXPECT_NEAR(y, 0.02f, 1e-6f);
  EXPECT_NEAR(x, 0.08f, 1e-6f);
  EXPECT_FLOAT_EQ(window, 0.84f);
  float scale = 0;
  timeline.evaluateScale(1700, scale);
  EXPECT_NEAR(scale, 1.001607f, 1e-6f);
  EXPECT_FALSE(timeline.pulseAt(at(3000), p));
}

TEST_F(Timeline, PulseWrapsAroundThePeriod) {
  startMode(2);
  pr::Pulse p{};
  nextFrame(timeline, 1000 + 4400);
  ASSERT_EQ(nextFrame(timeline, 1000 + 4600), 100u);  // period passed: t restarts
  ASSERT_TRUE(timeline.pulseAt(100, p));           // second pulse, P = 100 - 4425 + 4500 = 175
  EXPECT_NEAR(p.zoom, 1.773005f, 1e-5f);           // 1.5 + ease(0.35)
  EXPECT_NEAR(p.strength, 0.377646f, 1e-5f);       // 0.6 ease(0.35 / 0.6)
}

TEST_F(Timeline, ClockCatchesUpOnePeriodPerFrame) {
  startMode(1);
  EXPECT_EQ(nextFrame(timeline, 1000 + 1700), 1700u);  // not past the period yet
  EXPECT_EQ(nextFrame(timeline, 1000 + 5200), 3500u);  // one period per frame
  EXPECT_EQ(nextFrame(timeline, 1000 + 5200), 1800u);
  EXPECT_EQ(nextFrame(timeline, 1000 + 5200), 100u);
}

// A host clock of 0 is a time like any other; a clock that goes back restarts the template where it
// landed instead of wrapping the time into the period.
TEST_F(Timeline, ClockStartingAtZeroOrGoingBack) {
  timeline.applyMode(4, pr::TemplateScales());
  EXPECT_EQ(nextFrame(timeline, 0), 0u);
  EXPECT_EQ(nextFrame(timeline, 33), 33u);
  EXPECT_EQ(nextFrame(timeline, 500), 500u);
  float x = 0, y = 0, w = 1;
  timeline.evaluateShift(500, x, y, w);
  EXPECT_FLOAT_EQ(y, 0.2f);  // mid-way through the first sway keyframe: c = 1

  startMode(1);
  EXPECT_EQ(at(900), 900u);
  EXPECT_EQ(nextFrame(timeline, 600), 0u) << "back before the template's start (1000)";
  EXPECT_EQ(clock().templateStartMs, 600u);
  EXPECT_EQ(nextFrame(timeline, 700), 100u);
  float scale = 0;
  timeline.evaluateScale(100, scale);
  EXPECT_EQ(clock().scaleIndex, 0);
  EXPECT_GT(scale, 1.0f);
  EXPECT_EQ(nextFrame(timeline, 650), 50u) << "back, but not before the start";
}

TEST_F(Timeline, PeriodWrapRestartsLists) {
  startMode(1);
  float scale = 0;
  timeline.evaluateScale(at(1600), scale);
  EXPECT_EQ(clock().scaleIndex, 2);
  timeline.evaluateScale(at(1750), scale);  // t = 50 < S: e wraps, the list restarts at keyframe 0
  EXPECT_EQ(clock().scaleIndex, 0);
  EXPECT_EQ(clock().scaleListStartMs, 50u);
}

TEST_F(Timeline, LongGapRestartsEachList) {
  // Mode 8 keeps the lists but has period 0, so the template time grows without wrapping.
  startMode(4);
  startMode(8);
  float scale = 0, x = 0, y = 0, w = 1;
  timeline.evaluateShift(at(1200), x, y, w);
  EXPECT_EQ(clock().shiftIndex, 1);
  timeline.evaluateShift(at(1200 + 25000), x, y, w);
  EXPECT_EQ(clock().shiftIndex, 0);
  EXPECT_EQ(clock().shiftListStartMs, 26200u);
  timeline.evaluateScale(0, scale);  // empty scale list: output untouched
  EXPECT_EQ(scale, 0.0f);
}

TEST_F(Timeline, ModeEightKeepsListsAndResetsClock) {
  startMode(4);
  at(2000);
  timeline.applyMode(8, pr::TemplateScales());
  ASSERT_EQ(nextFrame(timeline, 9000), 0u);
  EXPECT_EQ(clock().shiftIndex, 0);
  EXPECT_EQ(clock().periodMs, 0u);
  ASSERT_EQ(timeline.lists().shiftList.size(), 4u);
  const pr::CropWindow w = timeline.combineWindow(500);
  EXPECT_FLOAT_EQ(w.y, 0.2f);  // the sway goes on
}

TEST_F(Timeline, UnknownModesDrawTheWholeFrame) {
  for (int m : {9, -1, 0, 6}) {
    startMode(2);
    startMode(m);
    const pr::CropWindow w = timeline.combineWindow(at(1234));
    EXPECT_EQ(w.x, 0.0f) << m;
    EXPECT_EQ(w.y, 0.0f) << m;
    EXPECT_EQ(w.size, 1.0f) << m;
    pr::Pulse p{};
    EXPECT_FALSE(timeline.pulseAt(at(1800), p)) << m;
  }
}

TEST_F(Timeline, NegativeIndexCountsAsTooLarge) {
  startMode(1);
  timeline.clock().scaleIndex = -3;
  float scale = 0;
  timeline.evaluateScale(at(10), scale);
  EXPECT_EQ(clock().scaleIndex, 0);
}

// A frame that is under way when the mode changes finishes on the old template; the first frame after
// the change starts the new one at t = 0, whatever the old clock was.
TEST_F(Timeline, NewTemplateStartsAtZeroOnTheNextFrame) {
  startMode(4);
  const uint64_t t = at(2500);  // the frame in progress has advanced...
  timeline.applyMode(1, pr::TemplateScales());  // ...when the property thread applies mode 1
  EXPECT_TRUE(timeline.pending());
  EXPECT_EQ(timeline.lists().shiftList.size(), 4u) << "the frame keeps evaluating its own template";
  const pr::CropWindow w = timeline.combineWindow(t);
  EXPECT_FLOAT_EQ(w.size, 0.8f);
  EXPECT_EQ(nextFrame(timeline, 1000 + 2533), 0u);
  EXPECT_FALSE(timeline.pending());
  EXPECT_EQ(timeline.lists().scaleList.size(), 3u);
  EXPECT_EQ(nextFrame(timeline, 1000 + 2566), 33u);
  // Two applies before a frame: the last one wins, the first is dropped.
  timeline.applyMode(3, pr::TemplateScales());
  timeline.applyMode(5, pr::TemplateScales());
  EXPECT_EQ(nextFrame(timeline, 1000 + 9000), 0u);
  EXPECT_EQ(clock().periodMs, 4800u);
  EXPECT_FLOAT_EQ(timeline.lists().shiftList[0].dx, 0.1f);
}

// The half-difference of window and size is taken in double; subtracting in float first rounds the
// difference, which with large scales moves the window by a pixel on wide frames.
TEST_F(Timeline, WindowOffsetSubtractsInDouble) {
  pr::TemplateTimeline parts;  // same template, evaluated step by step
  pr::TemplateScales scales;
  scales.frontBack1 = 2.5f;
  scales.frontBack2 = 3.0f;
  for (pr::TemplateTimeline* tl : {&timeline, &parts}) {
    tl->applyMode(2, scales);
    ASSERT_EQ(nextFrame(*tl, 1000), 0u);
  }
  int floatDiffers = 0;
  for (uint64_t t = 0; t < 4500; ++t) {
    const pr::CropWindow got = timeline.combineWindow(nextFrame(timeline, 1000 + t));
    float x = 0, y = 0, window = 1, scale = 1;
    const uint64_t tp = nextFrame(parts, 1000 + t);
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
