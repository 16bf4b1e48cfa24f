// The "configs" member small_faces: taken as true or false only, handed to the detector before each
// tracking frame; on, the steady frames still allocate nothing.
#include <string>

#include "detector/portrait_detector.h"
#include "effect/templates.h"
#include "filter_fixture.h"

namespace {

using prtest::FilterTest;

TEST_F(FilterTest, SmallFacesMemberTakesTrueOrFalse) {
  struct Case {
    const char* json;
    int32_t rc;
    bool after;  // from false
  } cases[] = {
      {"{\"small_faces\": true}", 0, true},     {"{\"SMALL_FACES\": true}", 0, true},
      {"{\"small_faces\": false}", 0, false},   {"{\"small_faces\": 1}", -1, false},
      {"{\"small_faces\": \"true\"}", -1, false}, {"{\"small_faces\": null}", -1, false},
      {"{\"heart_scale1\": 1.1}", 0, false},
  };
  for (const Case& c : cases) {
    filter_->setTuning(pr::FilterTuning{});
    tavri::sim::clearRecords();
    EXPECT_EQ(filter_->setProperty("configs", c.json), c.rc) << c.json;
    EXPECT_EQ(filter_->tuning().smallFaces, c.after) << c.json;
    EXPECT_EQ(countLogs("RhythmVideoFilter: configs small_faces refused"), c.rc == 0 ? 0 : 1) << c.json;
  }
  // A refused value keeps the old one, true as well.
  pr::FilterTuning on;
  on.smallFaces = true;
  filter_->setTuning(on);
  EXPECT_EQ(filter_->setProperty("configs", "{\"small_faces\": 0}"), -1);
  EXPECT_TRUE(filter_->tuning().smallFaces);
}

TEST_F(FilterTest, SmallFacesReachTheDetectorOnTrackingFrames) {
  prtest::FakeDetector* fake = useFakeDetector();
  filter_->applyMode(6);
  tavri::FrameBuffer* frame = patternFrame(64, 36, 0);
  run(frame);
  EXPECT_FALSE(fake->smallFacesAtLastCall);
  ASSERT_EQ(filter_->setProperty("configs", "{\"small_faces\": true}"), 0);
  run(frame);
  EXPECT_TRUE(fake->smallFacesAtLastCall);
  ASSERT_EQ(filter_->setProperty("configs", "{\"small_faces\": false}"), 0);
  run(frame);
  EXPECT_FALSE(fake->smallFacesAtLastCall);
  EXPECT_EQ(fake->calls, 3);
  frame->release();
}

// With small_faces on, a frame larger than the network input runs a tile pass every frame while nobody
// is tracked: after the first frame of a size nothing is allocated on the video thread.
TEST_F(FilterTest, SmallFacesSteadyFramesAllocateNothing) {
  ASSERT_NE(dynamic_cast<const pr::PortraitDetector*>(filter_->detector()), nullptr);
  ASSERT_EQ(filter_->setProperty("configs", "{\"small_faces\": true}"), 0);
  tavri::sim::setRecording(false);
  const int frames = PR_CROSSCOMPILING ? 4 : 24;  // the network is slow under emulation
  for (int m = 1; m <= 9; ++m) {
    if (!pr::describeMode(pr::rhythmTemplates(), m).rules.tracks) continue;
    SCOPED_TRACE("mode " + std::to_string(m));
    filter_->applyMode(m);
    for (int rotation : {0, 90})
      EXPECT_EQ(steadyFrameAllocations(321, 181, rotation, frames), 0) << "mode " << m << " rotation " << rotation;
  }
  tavri::sim::setRecording(true);
}

}  // namespace
