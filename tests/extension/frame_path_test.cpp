// The frame path: pass-through, turned frames read through their rotation, cost measurement,
// quality downgrades, reports and the periodic cost log.
#include <libyuv/rotate.h>

#include <algorithm>
#include <limits>

#include "filter_fixture.h"

namespace {

using prtest::FilterTest;

TEST_F(FilterTest, ModeZeroPassesThroughUntouched) {
  tavri::FrameBuffer* frame = patternFrame(64, 36, 90);
  const auto before = pixels(frame);
  tavri::FrameBuffer* out = nullptr;
  EXPECT_EQ(filter_->processFrame(&frame, &out), 1);
  EXPECT_EQ(out, frame);
  EXPECT_FALSE(frame->hasSingleRef());  // *out holds one more reference
  EXPECT_EQ(pixels(frame), before);
  EXPECT_EQ(tavri::sim::allocationCount(), 0);
  EXPECT_TRUE(tavri::sim::reportedValues().empty());
  out->release();
  EXPECT_TRUE(frame->hasSingleRef());
  frame->release();
}

TEST_F(FilterTest, NullFrameReturnsTwo) {
  tavri::FrameBuffer* none = nullptr;
  tavri::FrameBuffer* out = nullptr;
  EXPECT_EQ(filter_->processFrame(&none, &out), 2);
  EXPECT_EQ(out, nullptr);
}

TEST_F(FilterTest, OutputSlotReleasesPreviousFrame) {
  filter_->applyMode(9);
  tavri::FrameBuffer* a = patternFrame(16, 8, 0);
  tavri::FrameBuffer* b = patternFrame(16, 8, 0);
  tavri::FrameBuffer* out = a;
  a->addRef();  // the slot's reference
  EXPECT_EQ(filter_->processFrame(&b, &out), 0);
  EXPECT_EQ(out, b);
  EXPECT_TRUE(a->hasSingleRef());
  out->release();
  a->release();
  b->release();
}

// A turned frame is never turned: the warps read it through its rotation, and so does the detector,
// which gets the frame's own planes and rotation. A frame the warps leave as it is (mode 9 draws the
// whole frame, mode 7 with nobody found frames the whole picture) comes back byte for byte. Only the
// scratch picture is allocated, of the upright size, and again when that size changes.
TEST_F(FilterTest, TurnedFramesAreReadThroughTheirRotation) {
  prtest::FakeDetector* fake = useFakeDetector();
  for (int m : {9, 7}) {
    filter_->applyMode(m);
    for (int rotation : {90, 180, 270}) {
      tavri::FrameBuffer* frame = patternFrame(64, 36, rotation, rotation);
      const auto before = pixels(frame);
      EXPECT_EQ(run(frame), 0);
      EXPECT_EQ(pixels(frame), before) << "mode " << m << ", rotation " << rotation;
      if (m == 7) {
        EXPECT_EQ(fake->lastRotation, rotation);
        EXPECT_EQ(fake->lastView.y, tavri::sim::frameData(frame));
        EXPECT_EQ(fake->lastView.width, 64);
        EXPECT_EQ(fake->lastView.height, 36);
      }
      frame->release();
    }
  }
  // 90 and 270 share the upright size 36 x 64 (the last frame above was 270).
  tavri::sim::clearRecords();
  tavri::FrameBuffer* f1 = patternFrame(64, 36, 90);
  tavri::FrameBuffer* f2 = patternFrame(64, 36, 270, 7);
  const auto before2 = pixels(f2);
  run(f1);
  run(f2);
  EXPECT_EQ(pixels(f2), before2);
  EXPECT_EQ(tavri::sim::allocationCount(), 0) << "same upright size: the scratch buffer is reused";
  tavri::FrameBuffer* f3 = patternFrame(32, 20, 90);
  run(f3);
  EXPECT_EQ(tavri::sim::allocationCount(), 1) << "new size: the scratch buffer again";
  f1->release();
  f2->release();
  f3->release();
}

// A turned frame gets the upright frame's result, turned back, whether the warps change it or leave it
// (frames of the timeline's idle stretches are not turned at all). Two filters in step: one sees the
// upright picture, the other the camera's turned one.
TEST_F(FilterTest, TurnedFramesGetTheUprightResult) {
  const int W = 64, H = 36;
  auto turn = [](const std::vector<uint8_t>& src, int w, int h, int degrees) {
    std::vector<uint8_t> dst(src.size());
    const int tw = degrees == 180 ? w : h;
    const uint8_t* s = src.data();
    uint8_t* d = dst.data();
    libyuv::I420Rotate(s, w, s + w * h, w / 2, s + w * h * 5 / 4, w / 2, d, tw, d + w * h, tw / 2,
                       d + w * h * 5 / 4, tw / 2, w, h, static_cast<libyuv::RotationMode>(degrees));
    return dst;
  };
  int kept = 0;  // mode 1 idles between its moves
  for (int m : {1, 4}) {
    for (int rotation : {90, 180, 270}) {
      auto* upright = new pr::RefCounted<pr::RhythmVideoFilter>(std::make_unique<prtest::FakeDetector>());
      auto* turned = new pr::RefCounted<pr::RhythmVideoFilter>(std::make_unique<prtest::FakeDetector>());
      int changed = 0;
      for (pr::RhythmVideoFilter* f : {static_cast<pr::RhythmVideoFilter*>(upright), static_cast<pr::RhythmVideoFilter*>(turned)}) {
        f->addRef();
        f->start(&control_);
        f->applyMode(m);
      }
      for (int k = 0; k < 120; ++k) {
        tavri::sim::setTimeMs(5000 + 33 * k);
        tavri::FrameBuffer* a = patternFrame(W, H, 0, k + 1);
        const auto picture = pixels(a);
        const int cw = rotation == 180 ? W : H, ch = rotation == 180 ? H : W;
        tavri::FrameBuffer* b = tavri::sim::createFrame(cw, ch, rotation);
        const auto camera = turn(picture, W, H, 360 - rotation);
        std::copy(camera.begin(), camera.end(), tavri::sim::frameData(b));
        tavri::FrameBuffer* out = nullptr;
        ASSERT_EQ(upright->processFrame(&a, &out), 0);
        out->release();
        out = nullptr;
        ASSERT_EQ(turned->processFrame(&b, &out), 0);
        out->release();
        const auto expected = pixels(a);
        EXPECT_EQ(turn(pixels(b), cw, ch, rotation), expected) << "mode " << m << ", rotation " << rotation << ", frame " << k;
        (expected == picture ? kept : changed) += 1;
        a->release();
        b->release();
      }
      EXPECT_GT(changed, 0) << "mode " << m;
      upright->release();
      turned->release();
    }
  }
  EXPECT_GT(kept, 0);
}

// Allocation requests carry the upright size, the rotation, the frame's copied words and request words,
// no data and offset 24 zero; the scratch buffer is asked for with no option.
TEST_F(FilterTest, AllocationRequestsDescribeTheWorkingFrame) {
  useFakeDetector();
  const uint8_t words128[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Expected {
    int width, height, rotation;
    bool hasOption;
  };
  const struct {
    int mode, rotation;
    std::vector<Expected> requests;
  } cases[] = {{7, 90, {{36, 64, 90, false}}},
               {9, 270, {{36, 64, 270, false}}},
               {9, 0, {{64, 36, 0, false}}}};
  for (const auto& c : cases) {
    useFakeDetector();
    filter_->applyMode(c.mode);
    tavri::sim::clearRecords();
    tavri::FrameBuffer* frame = patternFrame(64, 36, c.rotation);
    tavri::sim::setFrameWords(frame, 11, 22, words128);
    EXPECT_EQ(run(frame), 0);
    frame->release();
    const auto requests = tavri::sim::allocationRequests();
    ASSERT_EQ(requests.size(), c.requests.size()) << "rotation " << c.rotation;
    for (size_t i = 0; i < requests.size(); ++i) {
      const auto& r = requests[i];
      const Expected& e = c.requests[i];
      const std::string what = "rotation " + std::to_string(c.rotation) + ", request " + std::to_string(i);
      EXPECT_EQ(r.description.width, e.width) << what;
      EXPECT_EQ(r.description.height, e.height) << what;
      EXPECT_EQ(r.description.rotation, e.rotation) << what;
      EXPECT_EQ(r.description.data, nullptr) << what;
      EXPECT_EQ(r.description.allocFlags, 0) << what;
      EXPECT_EQ(r.description.copied0, 11) << what;
      EXPECT_EQ(r.description.copied8, 22) << what;
      EXPECT_EQ(std::memcmp(r.description.copied128, words128, 8), 0) << what;
      EXPECT_EQ(std::vector<int32_t>(r.description.request, r.description.request + 4),
                (std::vector<int32_t>{2, 2, 2, 0}))
          << what;
      EXPECT_EQ(r.hasOption, e.hasOption) << what;
      EXPECT_EQ(r.option, 0) << what;
      EXPECT_EQ(r.flag, 1) << what;
    }
  }
}

// Odd sizes: the host allocates exactly Y + 2 * (w/2) * (h/2) bytes and a guard page follows every
// buffer, so a write past a plane faults; every plane keeps its own band of values, so a plane read in
// another's place shows.
TEST_F(FilterTest, OddSizedFramesStayInsideTheirPlanes) {
  tavri::sim::setGuardPages(true);
  prtest::FakeDetector* holder = useFakeDetector();
  struct Case {
    int w, h, rotation;
  } cases[] = {{641, 360, 0}, {640, 361, 90}, {641, 361, 180}, {641, 361, 270}, {1, 1, 0},  {3, 5, 90},
               {7, 3, 180},   {9, 9, 270},    {2, 64, 90},     {33, 17, 0},     {1, 9, 90}, {15, 1, 180}};
  for (const Case& c : cases) {
    // A face box reaching past the frame's corner puts the pulse and the framing at the edges.
    holder->next = {{c.w / 2, c.h / 2, c.w + 40, c.h + 40, 0.9f}};
    for (int m : {1, 2, 4, 6, 7}) {
      filter_->applyMode(m);
      for (uint64_t now : {1000, 2800}) {  // mode 2 pulses at t = 1800
        tavri::sim::setTimeMs(now);
        tavri::FrameBuffer* frame = bandedFrame(c.w, c.h, c.rotation, m);
        EXPECT_EQ(run(frame), 0) << c.w << "x" << c.h << " r" << c.rotation << " mode " << m;
        EXPECT_TRUE(staysInBands(frame)) << c.w << "x" << c.h << " r" << c.rotation << " mode " << m;
        frame->release();
      }
    }
  }
  tavri::sim::setGuardPages(false);
}

TEST_F(FilterTest, QualityDropsOncePerSlowFrameAtMostTwice) {
  filter_->applyMode(1);
  tavri::FrameBuffer* frame = patternFrame(32, 16, 0);
  tavri::sim::clearRecords();
  prtest::fakeStepNs() = 40000000;  // 40 ms a frame
  run(frame);
  EXPECT_EQ(filter_->quality().ellipse, 0);
  EXPECT_EQ(filter_->quality().bilinear, 1);
  run(frame);
  EXPECT_EQ(filter_->quality().bilinear, 0);
  run(frame);
  const std::string line = "RhythmVideoFilter costtime has exceeded limit: 40 ms";
  int n = 0;
  for (const auto& t : logTexts()) n += t == line;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(countLogs("RhythmVideoFilter costtime has exceeded limit"), 2);
  prtest::fakeStepNs() = 31250000;  // fast enough now? no: still over, but nothing left to drop
  run(frame);
  EXPECT_EQ(countLogs("RhythmVideoFilter costtime has exceeded limit"), 2);
  frame->release();
}

TEST_F(FilterTest, ReportsModeAndTruncatedCost) {
  filter_->applyMode(3);
  tavri::FrameBuffer* frame = patternFrame(32, 16, 0);
  tavri::sim::clearRecords();
  prtest::fakeStepNs() = 12900000;  // 12.9 ms
  run(frame);
  const auto values = tavri::sim::reportedValues();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].key, 992);
  EXPECT_EQ(values[0].value, 3);
  EXPECT_EQ(values[1].key, 993);
  EXPECT_EQ(values[1].value, 12);
  frame->release();
}

TEST_F(FilterTest, CostLineAboutEveryFiveSeconds) {
  filter_->applyMode(1);
  tavri::FrameBuffer* frame = patternFrame(32, 16, 0);
  prtest::fakeStepNs() = 31250000;  // 31.25 ms: written without trailing zeros
  struct Case {
    uint64_t now;
    bool logged;
  } cases[] = {{10012, true}, {10030, false}, {10029, true}, {10000, true}, {12500, false}, {15001, true}};
  for (const Case& c : cases) {
    tavri::sim::clearRecords();
    tavri::sim::setTimeMs(c.now);
    run(frame);
    EXPECT_EQ(countLogs("RhythmVideoFilter costtime: 31.25 ms"), c.logged ? 1 : 0) << "now " << c.now;
  }
  frame->release();
}

// A new control is taken over by the next frame, which releases the one it replaces; until then frames
// keep using the old one.
TEST_F(FilterTest, StartLogsAndHandsTheControlToTheNextFrame) {
  filter_->applyMode(9);
  tavri::FrameBuffer* frame = patternFrame(16, 8, 0);
  EXPECT_EQ(run(frame), 0);
  tavri::sim::clearRecords();
  const int live = tavri::sim::liveObjects();
  tavri::FilterControl* other = tavri::sim::createFilterControl();
  EXPECT_EQ(filter_->start(&other), 0);
  EXPECT_EQ(countLogs("RhythmVideoFilter start"), 1);
  EXPECT_FALSE(other->hasSingleRef());   // the filter holds it now
  EXPECT_FALSE(control_->hasSingleRef()) << "frames still use the old control until the next one";
  EXPECT_EQ(run(frame), 0);
  EXPECT_TRUE(control_->hasSingleRef()) << "the next frame released the old control";
  EXPECT_EQ(filter_->start(&other), 0);  // same control: no extra reference
  EXPECT_EQ(run(frame), 0);
  other->release();                      // the filter's references keep it alive
  EXPECT_EQ(run(frame), 0);
  EXPECT_EQ(tavri::sim::reportedValues().size(), 6u);
  tavri::FilterControl* none = nullptr;
  filter_->start(&none);
  EXPECT_EQ(run(frame), 1);  // no control: passed through, and the last reference went with the frame
  EXPECT_EQ(tavri::sim::liveObjects(), live) << "the other control is gone";
  frame->release();
}

TEST_F(FilterTest, NoControlLeavesFramesUntouched) {
  tavri::FilterControl* none = nullptr;
  filter_->start(&none);
  filter_->applyMode(1);
  tavri::FrameBuffer* frame = patternFrame(32, 16, 90);
  const auto before = pixels(frame);
  EXPECT_EQ(run(frame), 1);
  EXPECT_EQ(pixels(frame), before);
  frame->release();
}

}  // namespace

namespace {

// Tuning values far outside their useful range ("configs" refuses them; the fields are set directly
// here) give windows that reach outside the frame, have no size, or are infinite; every frame must
// still stay inside its planes (guard pages, and ASan in that build) and every plane inside its band of
// values.
TEST_F(FilterTest, ExtremeTuningKeepsFramesInsideTheirPlanes) {
  tavri::sim::setGuardPages(true);
  prtest::FakeDetector* holder = useFakeDetector();
  const float inf = std::numeric_limits<float>::infinity();
  struct Scales {
    float heart1, heart2, frontBack1, frontBack2;
  } scales[] = {{0, -1, 1e-30f, inf}, {0.2f, -1, 0.1f, -3}, {1e30f, 50, 1e-45f, -3}};
  for (const Scales& sc : scales) {
    pr::FilterTuning tuning;
    tuning.heartScale1 = sc.heart1;
    tuning.heartScale2 = sc.heart2;
    tuning.frontBackScale1 = sc.frontBack1;
    tuning.frontBackScale2 = sc.frontBack2;
    const std::string c = std::to_string(sc.heart1) + " " + std::to_string(sc.heart2) + " " +
                          std::to_string(sc.frontBack1) + " " + std::to_string(sc.frontBack2);
    for (int m = 1; m <= 9; ++m) {
      tuning.lockXRate = m % 2 ? -4.0f : 9.0f;  // framing anchors far outside the frame
      tuning.lockYRate = m % 2 ? 7.0f : -2.0f;
      filter_->setTuning(tuning);
      filter_->setProperty("mode", std::to_string(m).c_str());
      for (uint64_t t = 0; t < 5000; t += 370) {
        const int w = 18 + m, h = 10 + 2 * m;
        holder->next = {{-w * m, h / 3, w * (m - 4), h * 2, 1.0f}};
        tavri::sim::setTimeMs(2000 + t);
        tavri::FrameBuffer* frame = bandedFrame(w, h, (m % 4) * 90, static_cast<uint32_t>(t));
        EXPECT_EQ(run(frame), 0) << c << " mode " << m << " t " << t;
        EXPECT_TRUE(staysInBands(frame)) << c << " mode " << m << " t " << t;
        frame->release();
      }
    }
  }
  tavri::sim::setGuardPages(false);
}

}  // namespace
