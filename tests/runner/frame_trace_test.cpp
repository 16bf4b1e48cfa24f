// The filter's per-frame record as the substitute host receives it through the hook it binds, and the
// marks the runner draws from it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "extension/rhythm_video_filter_provider.h"
#include "frame_trace.h"
#include "overlay.h"
#include "platform/clock.h"
#include "tavri/substitute_host.h"

// A function of the name the filter once called by symbol: a host process may define anything.
int gStrayCalls = 0;
extern "C" __attribute__((visibility("default"), used)) void pr_frame_trace(const void*) { ++gStrayCalls; }

namespace {

// A detector that always finds the same face.
class FixedFace : public pr::FaceDetector {
 public:
  pr::DetectStatus detect(const pr::I420View&, int32_t, std::vector<pr::DetectionBox>& boxes) override {
    boxes = {{100, 50, 300, 250, 0.9f}, {0, 0, 10, 10, 0.6f}};
    return pr::DetectStatus::kDone;
  }
};

int64_t stoppedClock() { return 0; }  // every frame costs nothing: the quality stays high

class FrameTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    pr::platform::setMonotonicClockForTest(&stoppedClock);
    tavri::sim::setTimeMs(1000);
    pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
    raw_ = provider.createVideoFilter(pr::kFilterName);
    filter_ = static_cast<pr::RhythmVideoFilter*>(raw_);
    control_ = tavri::sim::createFilterControl();
    filter_->start(&control_);
    pr_set_frame_trace_hook(tavri::sim::frameTraceHook());
    PrFrameTrace stale{};
    tavri::sim::takeFrameTrace(stale);
    gStrayCalls = 0;
  }
  void TearDown() override {
    EXPECT_EQ(gStrayCalls, 0) << "the filter called a function of the process by its name";
    pr_set_frame_trace_hook(nullptr);
    raw_->release();
    control_->release();
    pr::platform::setMonotonicClockForTest(nullptr);
  }
  // Runs one 640 x 480 frame; returns whether a record arrived.
  bool run(PrFrameTrace& record, int32_t rotation = 0) {
    tavri::FrameBuffer* frame = tavri::sim::createFrame(rotation % 180 ? 480 : 640, rotation % 180 ? 640 : 480, rotation);
    tavri::FrameBuffer* out = nullptr;
    filter_->processFrame(&frame, &out);
    if (out) out->release();
    frame->release();
    return tavri::sim::takeFrameTrace(record);
  }
  tavri::VideoFilter* raw_ = nullptr;
  pr::RhythmVideoFilter* filter_ = nullptr;
  tavri::FilterControl* control_ = nullptr;
};

TEST_F(FrameTrace, TrackedFrameCarriesFirstBoxAndSmoothedCentre) {
  raw_->release();
  auto* f = new pr::RefCounted<pr::RhythmVideoFilter>(std::make_unique<FixedFace>());
  f->addRef();
  raw_ = filter_ = f;
  filter_->start(&control_);
  filter_->setProperty("mode", "6");
  PrFrameTrace r{};
  ASSERT_TRUE(run(r));
  EXPECT_EQ(r.size, sizeof(PrFrameTrace));
  EXPECT_EQ(r.mode, 6);
  EXPECT_EQ(r.hostMs, 1000u);
  EXPECT_EQ(r.templateMs, 0u);
  EXPECT_EQ(r.width, 640);
  EXPECT_EQ(r.height, 480);
  EXPECT_TRUE(r.tracked);
  ASSERT_TRUE(r.boxFound);
  EXPECT_EQ(r.boxX0, 100);
  EXPECT_EQ(r.boxY0, 50);
  EXPECT_EQ(r.boxX1, 300);
  EXPECT_EQ(r.boxY1, 250);
  EXPECT_FLOAT_EQ(r.boxScore, 0.9f);
  // First tracked frame: targets 0.3125 each, pulled a fifth of the way from (0.5, 0.4).
  EXPECT_FLOAT_EQ(r.smoothX, 0.4625f);
  EXPECT_FLOAT_EQ(r.smoothY, 0.3825f);
  const pr::CropWindow w = filter_->follower().frameFromPortrait();
  EXPECT_EQ(r.windowX, w.x);
  EXPECT_EQ(r.windowY, w.y);
  EXPECT_EQ(r.windowSize, w.size);
  EXPECT_FALSE(r.pulse);
  EXPECT_EQ(r.ellipseQuality, 1);
  EXPECT_EQ(r.bilinearQuality, 1);
}

TEST_F(FrameTrace, UntrackedAndPassThroughFrames) {
  PrFrameTrace r{};
  EXPECT_FALSE(run(r)) << "mode 0 passes frames through untouched and reports nothing";
  filter_->setProperty("mode", "1");
  ASSERT_TRUE(run(r, 90));
  EXPECT_EQ(r.mode, 1);
  EXPECT_EQ(r.rotation, 90);
  EXPECT_EQ(r.width, 640);  // upright working frame of a 480 x 640 frame presented at 90 degrees
  EXPECT_EQ(r.height, 480);
  EXPECT_FALSE(r.tracked);
  EXPECT_FALSE(r.boxFound);
  EXPECT_EQ(r.windowSize, 1.0f);
  // A face-following mode without a face: tracked, no box.
  filter_->setProperty("mode", "7");
  ASSERT_TRUE(run(r));
  EXPECT_TRUE(r.tracked);
  EXPECT_FALSE(r.boxFound);
}

TEST_F(FrameTrace, OnlyTheBoundHookGetsRecords) {
  filter_->setProperty("mode", "1");
  PrFrameTrace r{};
  pr_set_frame_trace_hook(nullptr);
  EXPECT_FALSE(run(r)) << "no hook: no record";
  pr_set_frame_trace_hook(tavri::sim::frameTraceHook());
  EXPECT_TRUE(run(r));
  EXPECT_EQ(r.mode, 1);
  EXPECT_FALSE(tavri::sim::bindFrameTrace(nullptr));  // the runner binds the library it loaded (Runner.trace)
}

TEST(TraceMarks, WorkingPointsMapThroughWindowAndRotation) {
  PrFrameTrace r{};
  r.width = 200;
  r.height = 100;
  r.windowX = 0.25f;
  r.windowY = 0.5f;
  r.windowSize = 0.5f;
  struct Case {
    int32_t rotation;
    runner::Point expected;  // of working point (100, 75) on the presented picture
  } cases[] = {{0, {100, 50}}, {180, {99, 49}}, {90, {50, 99}}, {270, {49, 100}}};
  for (const Case& c : cases) {
    r.rotation = c.rotation;
    const int32_t w = c.rotation % 180 ? 100 : 200, h = c.rotation % 180 ? 200 : 100;
    const runner::Point p = runner::workingToOutput(r, {100, 75}, w, h);
    EXPECT_DOUBLE_EQ(p.x, c.expected.x) << c.rotation;
    EXPECT_DOUBLE_EQ(p.y, c.expected.y) << c.rotation;
  }
}

TEST(TraceMarks, BoxOutlineAndCentreCross) {
  PrFrameTrace r{};
  r.width = 64;
  r.height = 36;
  r.windowSize = 1.0f;
  r.tracked = 1;
  r.boxFound = 1;
  r.boxX0 = 10, r.boxY0 = 8, r.boxX1 = 40, r.boxY1 = 30;
  r.smoothX = 0.25f, r.smoothY = 0.5f;
  std::vector<uint8_t> pic(64 * 36 * 3 / 2, 128);
  runner::drawTraceMarks(r, pic.data(), 64, 36);
  auto y = [&](int x, int yy) { return pic[static_cast<size_t>(yy) * 64 + x]; };
  EXPECT_EQ(y(10, 20), 150) << "left edge";
  EXPECT_EQ(y(40, 20), 150) << "right edge";
  EXPECT_EQ(y(25, 8), 150) << "top edge";
  EXPECT_EQ(y(25, 30), 150) << "bottom edge";
  EXPECT_EQ(y(25, 20), 128) << "inside stays";
  EXPECT_EQ(y(16, 18), 82) << "centre cross";
  EXPECT_EQ(y(50, 20), 128);
  // Marks partly outside the picture are clipped, not written past it.
  r.boxX0 = -100, r.boxY0 = -100, r.boxX1 = 1000, r.boxY1 = 1000;
  r.smoothX = 2.0f;
  runner::drawTraceMarks(r, pic.data(), 64, 36);
  r.tracked = 0;
  std::vector<uint8_t> untouched(pic.size(), 7);
  runner::drawTraceMarks(r, untouched.data(), 64, 36);
  EXPECT_EQ(untouched, std::vector<uint8_t>(pic.size(), 7));
}

}  // namespace
