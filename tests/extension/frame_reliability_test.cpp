// The frame path against the components it drives, and what it does with bad input: the mode-2 pulse
// placed by the detector holder, the quality flags switching kernels, descriptions without data or
// size, buffers the host refuses, memory running out, and no allocation in steady state.
#include <cstdio>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "detector/portrait_detector.h"
#include "effect/plane_warp.h"
#include "effect/templates.h"
#include "filter_fixture.h"

namespace {

using prtest::FilterTest;

// The frame the filter should produce from `input` in mode 2 or 4 at template time t, given a mirror
// timeline and follower that saw the same frames.
std::vector<uint8_t> expectedFrame(std::vector<uint8_t> input, int W, int H, pr::TemplateTimeline& timeline,
                                   uint64_t now, const pr::PortraitFollower* follower, bool ellipse,
                                   bool bilinear) {
  std::vector<uint8_t> scratch(input.size());
  timeline.begin();
  const uint64_t t = timeline.advance(now);
  pr::Pulse pulse{};
  if (follower && timeline.pulseAt(t, pulse)) {
    const pr::PortraitPlacement p = follower->placement();
    pr::pulsePlanes(input.data(), scratch.data(), W, H, p.centreX, p.centreY, p.boxWidth, p.boxHeight, pulse.zoom,
                    pulse.strength, ellipse);
  }
  const pr::CropWindow w = timeline.combineWindow(t);
  pr::zoomPlanes(input.data(), scratch.data(), W, H, w.x, w.y, w.size, bilinear);
  return input;
}

// Mode 2 pulses a magnified face on the beat: the holder's box places the pulse, the first slow frame
// swaps the elliptical blend for the full-plane one, the second the bilinear zoom for the nearest one.
TEST_F(FilterTest, ModeTwoPulseFollowsTheHolderAndQualityFlagsSwitchKernels) {
  const int W = 96, H = 64;
  prtest::FakeDetector* holder = useFakeDetector();
  const pr::DetectionBox box{30, 10, 70, 50, 0.9f};
  holder->next = {box};
  filter_->setProperty("mode", "2");

  pr::TemplateTimeline timeline;  // mirrors of the filter's components
  timeline.applyMode(2, pr::TemplateScales());
  pr::PortraitFollower follower;

  struct Step {
    uint64_t now;
    int64_t costNs;
    bool ellipse, bilinear;  // kernels this frame runs with
  } steps[] = {
      {1000, 1000000, true, true},    // template starts (t = 0, no pulse)
      {2800, 40000000, true, true},   // t = 1800: pulse; slow, drops the ellipse
      {7300, 40000000, false, true},  // t = 1800 again; slow, drops bilinear
      {11800, 1000000, false, false},
  };
  for (const Step& s : steps) {
    tavri::sim::setTimeMs(s.now);
    prtest::fakeStepNs() = s.costNs;
    tavri::FrameBuffer* frame = patternFrame(W, H, 0, static_cast<uint32_t>(s.now));
    const auto before = pixels(frame);
    follower.track(&box, W, H, false, 0.5f, 0.35f);
    const auto expect = expectedFrame(before, W, H, timeline, s.now, &follower, s.ellipse, s.bilinear);
    ASSERT_EQ(run(frame), 0);
    EXPECT_EQ(pixels(frame), expect) << "now " << s.now;
    if (s.now != 1000) {
      EXPECT_NE(pixels(frame), before);
    }
    frame->release();
  }
  EXPECT_EQ(holder->calls, 4);
  EXPECT_FLOAT_EQ(filter_->follower().placement().centreX, follower.placement().centreX);
  EXPECT_EQ(filter_->follower().placement().boxWidth, 40.0f);

  // The kernels really differ on these frames: the ellipse and the full blend, bilinear and nearest.
  tavri::FrameBuffer* frame = patternFrame(W, H, 0);
  const auto base = pixels(frame);
  frame->release();
  std::vector<std::vector<uint8_t>> outputs;
  for (int kernels = 0; kernels < 3; ++kernels) {
    pr::TemplateTimeline mirror;
    mirror.applyMode(2, pr::TemplateScales());
    mirror.begin();
    mirror.advance(1000);
    outputs.push_back(expectedFrame(base, W, H, mirror, 2800, &follower, kernels == 0, kernels != 2));
  }
  EXPECT_NE(outputs[0], outputs[1]);
  EXPECT_NE(outputs[1], outputs[2]);
}

TEST_F(FilterTest, MissingDataNonPositiveSizesAndUnknownRotationsPassThrough) {
  filter_->applyMode(1);
  uint8_t bytes[64] = {};
  struct Case {
    uint8_t* data;
    int w, h, rotation;
  } cases[] = {{nullptr, 64, 36, 0}, {nullptr, 64, 36, 90}, {bytes, 0, 8, 0},  {bytes, 8, 0, 0},
               {bytes, -8, 4, 0},    {bytes, 4, -8, 90},    {bytes, 4, 4, 45}, {bytes, 4, 4, -90},
               {bytes, 4, 4, 360}};
  for (const Case& c : cases) {
    tavri::sim::clearRecords();
    tavri::VideoFrameDescription d{};
    d.data = c.data;
    d.width = c.w;
    d.height = c.h;
    d.rotation = c.rotation;
    prtest::DescribedFrame frame(d);
    tavri::FrameBuffer* in = &frame;
    tavri::FrameBuffer* out = nullptr;
    EXPECT_EQ(filter_->processFrame(&in, &out), 1) << c.w << "x" << c.h << " r" << c.rotation;
    EXPECT_EQ(out, in);
    EXPECT_EQ(tavri::sim::allocationCount(), 0);
    EXPECT_TRUE(tavri::sim::reportedValues().empty());
    out->release();
  }
  for (uint8_t b : bytes) EXPECT_EQ(b, 0);
}

// A host that refuses buffers: the scratch picture is missing, the frame is left
// exactly as it came and processFrame returns -1; once the host gives buffers again frames run.
TEST_F(FilterTest, RefusedBuffersLeaveTheFrameUntouched) {
  filter_->applyMode(4);
  for (int rotation : {0, 90, 180}) {
    tavri::sim::clearRecords();
    tavri::sim::setRefuseAllocations(true);
    tavri::FrameBuffer* frame = patternFrame(40, 24, rotation);
    const auto before = pixels(frame);
    EXPECT_EQ(run(frame), -1) << "rotation " << rotation;
    EXPECT_EQ(pixels(frame), before) << "rotation " << rotation;
    EXPECT_TRUE(tavri::sim::reportedValues().empty());
    tavri::sim::setRefuseAllocations(false);
    EXPECT_EQ(run(frame), 0) << "rotation " << rotation;
    EXPECT_NE(pixels(frame), before) << "rotation " << rotation;
    frame->release();
  }
}

// Every allocation of a first frame failing in turn: the frame is left untouched and the slot returns
// -1 (no exception reaches the host); with no failure the frame runs.
TEST_F(FilterTest, FailedAllocationsLeaveTheFrameUntouched) {
  tavri::sim::setRecording(false);
  for (int rotation : {0, 90}) {
    int64_t needed = 0;
    for (int64_t failAt = 1;; ++failAt) {
      auto* f = new pr::RefCounted<pr::RhythmVideoFilter>(std::make_unique<prtest::FakeDetector>());
      f->addRef();
      f->start(&control_);
      f->applyMode(2);
      tavri::FrameBuffer* frame = patternFrame(48, 32, rotation);
      const auto before = pixels(frame);
      tavri::FrameBuffer* in = frame;
      tavri::FrameBuffer* out = frame;
      int32_t rc;
      bool failed;
      {
        prtest::CountAllocations counting(failAt);
        rc = f->processFrame(&in, &out);
        failed = counting.failed();
        needed = counting.count();
      }
      if (!failed) {
        EXPECT_EQ(rc, 0);
        EXPECT_NE(pixels(frame), before);
      } else {
        EXPECT_EQ(rc, -1) << "allocation " << failAt << ", rotation " << rotation;
        EXPECT_EQ(pixels(frame), before) << "allocation " << failAt << ", rotation " << rotation;
      }
      frame->release();
      f->release();
      if (!failed) break;
      ASSERT_LT(failAt, 100);
    }
    EXPECT_GT(needed, 0) << "a first frame allocates its buffers and tables";
  }
  tavri::sim::setRecording(true);
  // The property slots too: whichever allocation fails, the slot returns 0 (the log line's text was
  // what failed) or -1 with the mode unchanged; the template's own allocation failing gives -1.
  for (const char* slot : {"mode", "start"}) {
    int refusals = 0;
    for (int64_t failAt = 1;; ++failAt) {
      filter_->applyMode(1);
      int32_t rc;
      bool failed;
      {
        prtest::CountAllocations counting(failAt);
        rc = slot == std::string("mode") ? filter_->setProperty("mode", "3") : filter_->start(&control_);
        failed = counting.failed();
      }
      if (!failed) break;
      EXPECT_TRUE(rc == 0 || rc == -1) << slot << " " << failAt;
      if (rc == -1) {
        ++refusals;
        EXPECT_EQ(filter_->mode(), 1) << "a failed apply leaves the mode";
      }
      ASSERT_LT(failAt, 100);
    }
    EXPECT_GT(refusals, 0) << slot;
  }
}

// Same frame size and mode: after the first frame the video thread allocates nothing (operator new,
// malloc, calloc, realloc), in every mode and rotation, with the filter's own detector on the library's
// network.
TEST_F(FilterTest, SteadyFramesAllocateNothing) {
  ASSERT_NE(dynamic_cast<const pr::PortraitDetector*>(filter_->detector()), nullptr);
  tavri::sim::setRecording(false);
  const int trackedFrames = PR_CROSSCOMPILING ? 6 : 60;  // the network is slow under emulation
  for (int m = 1; m <= 9; ++m) {
    SCOPED_TRACE("mode " + std::to_string(m));
    filter_->applyMode(m);
    const bool tracks = pr::describeMode(pr::rhythmTemplates(), m).rules.tracks;
    for (int rotation : {0, 90, 180, 270})
      EXPECT_EQ(steadyFrameAllocations(81, 45, rotation, tracks ? trackedFrames : 60), 0)
          << "mode " << m << " rotation " << rotation;
  }
  tavri::sim::setRecording(true);
}

bool stateBuilt(const pr::RhythmVideoFilter* f) {
  return static_cast<const pr::PortraitDetector*>(f->detector())->networkStateBuilt();
}

// The detector's network state is built when a tracking mode is applied, before its first frame; a
// filter that only runs other modes never builds it.
TEST_F(FilterTest, NetworkStateIsBuiltWhenATrackingModeIsApplied) {
  tavri::sim::setRecording(false);
  pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
  tavri::FrameBuffer* frame = patternFrame(48, 32, 0);
  for (int m = 0; m <= 9; ++m) {
    auto* f = static_cast<pr::RhythmVideoFilter*>(provider.createVideoFilter(pr::kFilterName));
    ASSERT_NE(f, nullptr);
    ASSERT_NE(dynamic_cast<const pr::PortraitDetector*>(f->detector()), nullptr);
    EXPECT_FALSE(stateBuilt(f)) << "a new filter";
    f->start(&control_);
    ASSERT_EQ(f->setProperty("mode", std::to_string(m).c_str()), 0);
    const bool tracks = pr::describeMode(pr::rhythmTemplates(), m).rules.tracks;
    EXPECT_EQ(stateBuilt(f), tracks) << "mode " << m << " applied";
    tavri::FrameBuffer* in = frame;
    tavri::FrameBuffer* out = frame;
    EXPECT_EQ(f->processFrame(&in, &out), m == 0 ? 1 : 0) << "mode " << m;
    EXPECT_EQ(stateBuilt(f), tracks) << "mode " << m << " after a frame";
    if (!tracks) {
      ASSERT_EQ(f->setProperty("mode", "6"), 0);
      EXPECT_TRUE(stateBuilt(f)) << "mode " << m << ", then 6";
    }
    f->release();
  }
  frame->release();
  tavri::sim::setRecording(true);
}

// Memory running out while a tracking mode builds the state (allocations in turn, spread over all of
// them): the property applies the mode (0) or fails as a whole (-1, mode unchanged), and the first
// tracking frame builds whatever is missing and runs.
TEST_F(FilterTest, StateBuildShortOfMemoryIsRetriedOnTheFirstTrackingFrame) {
  tavri::sim::setRecording(false);
  pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
  tavri::FrameBuffer* frame = patternFrame(48, 32, 0);
  int64_t needed = 0;
  {
    auto* f = static_cast<pr::RhythmVideoFilter*>(provider.createVideoFilter(pr::kFilterName));
    f->start(&control_);
    {
      prtest::CountAllocations counting(0, prtest::Counted::kAll);
      f->setProperty("mode", "6");
      needed = counting.count();
    }
    f->release();
  }
  ASSERT_GT(needed, 100) << "the state is built by the mode property";
  const int64_t step = needed / (PR_CROSSCOMPILING ? 20 : 300) + 1;
  int unbuilt = 0;
  testing::internal::CaptureStdout();  // the engine's banners of runs short of memory
  for (int64_t failAt = 1;; failAt += step) {
    auto* f = static_cast<pr::RhythmVideoFilter*>(provider.createVideoFilter(pr::kFilterName));
    f->start(&control_);
    int32_t rc;
    bool failed;
    {
      prtest::CountAllocations counting(failAt, prtest::Counted::kAll);
      rc = f->setProperty("mode", "6");
      failed = counting.failed();
    }
    EXPECT_TRUE(rc == 0 || rc == -1) << failAt;
    EXPECT_EQ(f->mode(), rc == 0 ? 6 : 0) << failAt;
    if (rc != 0) {
      EXPECT_EQ(f->setProperty("mode", "6"), 0);
    }
    unbuilt += !stateBuilt(f);
    tavri::FrameBuffer* in = frame;
    tavri::FrameBuffer* out = frame;
    EXPECT_EQ(f->processFrame(&in, &out), 0) << failAt;
    EXPECT_TRUE(stateBuilt(f)) << failAt;
    f->release();
    if (!failed) break;
    if (failAt > 4 * needed) {
      ADD_FAILURE() << "allocations without end";
      break;
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_GT(unbuilt, 0) << "some failures leave the state to the frame";
  frame->release();
  tavri::sim::setRecording(true);
}

}  // namespace
