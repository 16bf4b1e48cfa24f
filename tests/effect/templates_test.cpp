// The template table: each mode's rules, and a template added by one row that the timeline runs with
// its rules and keyframes.
#include <gtest/gtest.h>

#include "effect/template_timeline.h"
#include "effect/templates.h"

namespace {

TEST(Templates, RulesOfEachMode) {
  struct Case {
    int32_t mode;
    bool off, tracks, pulses, frames, anchorFollows, keeps;
  } cases[] = {
      {0, true, false, false, false, false, false}, {1, false, false, false, false, false, false},
      {2, false, true, true, false, false, false},  {3, false, false, false, false, false, false},
      {4, false, false, false, false, false, false}, {5, false, false, false, false, false, false},
      {6, false, true, false, true, false, false},  {7, false, true, false, true, true, false},
      {8, false, false, false, false, false, true}, {9, false, false, false, false, false, false},
      {-1, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    const pr::TemplateRules r = pr::describeMode(pr::rhythmTemplates(), c.mode).rules;
    EXPECT_EQ(r.effectOff, c.off) << c.mode;
    EXPECT_EQ(r.tracks, c.tracks) << c.mode;
    EXPECT_EQ(r.pulses, c.pulses) << c.mode;
    EXPECT_EQ(r.framesPortrait, c.frames) << c.mode;
    EXPECT_EQ(r.anchorFollowsCentre, c.anchorFollows) << c.mode;
    EXPECT_EQ(r.keepsLists, c.keeps) << c.mode;
  }
}

// A ninth template, a diagonal sway that also pulses on the face: one row more in a table.
TEST(Templates, ANewTemplateIsOneRow) {
  pr::TemplateTable table = pr::rhythmTemplates();
  pr::TemplateDescription diagonal;
  diagonal.mode = 9;
  diagonal.periodMs = 2400;
  diagonal.scaleList = {{1200, pr::ScalePeak::kHeart1}, {1200, 1.0f}};
  diagonal.shiftList = {{1000, 0.1f, 0.1f, 0.8f}, {1400, 0, 0, 0.8f}};
  diagonal.pulseList = {{400, 500, 1.5f, 2.5f}};
  diagonal.rules.tracks = true;
  diagonal.rules.pulses = true;
  table.push_back(diagonal);

  pr::TemplateTimeline timeline(table);
  pr::TemplateScales scales;
  scales.heart1 = 1.25f;
  timeline.applyMode(9, scales);
  const pr::RunningTemplate& running = timeline.begin();
  EXPECT_EQ(running.mode, 9);
  EXPECT_TRUE(running.rules.tracks);
  EXPECT_TRUE(running.rules.pulses);
  EXPECT_FALSE(running.rules.framesPortrait);
  EXPECT_EQ(running.periodMs, 2400u);
  ASSERT_EQ(running.lists.scaleList.size(), 2u);
  EXPECT_EQ(running.lists.scaleList[0].peak, 1.25f);
  EXPECT_EQ(running.lists.scaleList[1].peak, 1.0f);

  ASSERT_EQ(timeline.advance(1000), 0u);
  timeline.begin();
  const uint64_t t = timeline.advance(1000 + 500);
  // Sway at its peak (c = 1): centre (0.6, 0.6); scale at u = 1000/1200, ease 0.933013:
  // 1 + 0.25 0.933013 = 1.233253, size 0.8 / 1.233253 = 0.648691.
  const pr::CropWindow w = timeline.combineWindow(t);
  EXPECT_NEAR(w.size, 0.648691f, 1e-5f);
  EXPECT_NEAR(w.x + 0.5f * w.size, 0.6f, 1e-6f);
  EXPECT_NEAR(w.y + 0.5f * w.size, 0.6f, 1e-6f);
  pr::Pulse p{};
  EXPECT_TRUE(timeline.pulseAt(t, p));  // 100 ms into the pulse: u = 0.2
  EXPECT_NEAR(p.zoom, 1.5f + 0.0954915f, 1e-5f);

  // The product's table does not know it: mode 9 there draws the whole frame.
  pr::TemplateTimeline product;
  product.applyMode(9, scales);
  EXPECT_FALSE(product.begin().rules.tracks);
  EXPECT_TRUE(product.running().lists.shiftList.empty());
}

// Mode 8 runs on the lists of the template applied before it, taken over or not.
TEST(Templates, KeepingListsTakesTheLastAppliedOnes) {
  pr::TemplateTimeline timeline;
  timeline.applyMode(4, pr::TemplateScales());
  timeline.begin();
  timeline.applyMode(3, pr::TemplateScales());  // never taken over by a frame
  timeline.applyMode(8, pr::TemplateScales());
  const pr::RunningTemplate& running = timeline.begin();
  EXPECT_EQ(running.mode, 8);
  EXPECT_EQ(running.lists.scaleList.size(), 2u) << "mode 3's lists";
  EXPECT_TRUE(running.lists.shiftList.empty());
  EXPECT_EQ(running.periodMs, 0u);
  timeline.applyMode(0, pr::TemplateScales());
  timeline.applyMode(8, pr::TemplateScales());
  EXPECT_TRUE(timeline.begin().lists.scaleList.empty()) << "mode 0 emptied the lists";
}

}  // namespace
