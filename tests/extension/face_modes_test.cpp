// The face-following modes through processFrame, with the detector's tracker on scripted detections:
// an off-centre box twice as wide as high, two tracks that tie for the second frame's detection, and
// windows and pulse radii worked out by hand from the tracking and framing rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detector/face_tracking.h"
#include "extension/frame_trace.h"
#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "frame_trace.h"
#include "platform/clock.h"
#include "tavri/substitute_host.h"

namespace {

// The detector's tracker fed with one scripted list of detections per frame.
class ScriptedTracks : public pr::FaceDetector {
 public:
  explicit ScriptedTracks(std::vector<std::vector<pr::DetectionBox>> script) : script_(std::move(script)) {}
  pr::DetectStatus detect(const pr::I420View&, int32_t, std::vector<pr::DetectionBox>& boxes) override {
    const std::vector<pr::DetectionBox> none;
    boxes = pr::updateTracks(tracks_, frame_ < script_.size() ? script_[frame_] : none);
    ++frame_;
    return pr::DetectStatus::kDone;
  }

 private:
  std::vector<std::vector<pr::DetectionBox>> script_;
  std::vector<pr::FaceTrack> tracks_;
  size_t frame_ = 0;
};

int64_t stoppedClock() { return 0; }

constexpr int kW = 640, kH = 360;

// Box A is off-centre (centre 170, 100 of 640 x 360) and 80 x 40; B is A 10 pixels to the right. Frame 1
// finds both (B scores higher, so B is reported first); frame 2 finds D, 5 pixels right of A, which
// overlaps A and B equally (IoU 75/85, the small-move band): the tie goes to the first track, A, which
// takes D's score and is reported first with its own box.
const pr::DetectionBox kA{130, 80, 210, 120, 0.6f};
const pr::DetectionBox kB{140, 80, 220, 120, 0.7f};
const pr::DetectionBox kD{135, 80, 215, 120, 0.9f};

class FaceModes : public ::testing::Test {
 protected:
  void SetUp() override {
    pr::platform::setMonotonicClockForTest(&stoppedClock);
    control_ = tavri::sim::createFilterControl();
    pr_set_frame_trace_hook(tavri::sim::frameTraceHook());
  }
  void TearDown() override {
    pr_set_frame_trace_hook(nullptr);
    control_->release();
    pr::platform::setMonotonicClockForTest(nullptr);
  }
  pr::RhythmVideoFilter* filter(std::vector<std::vector<pr::DetectionBox>> script, const char* configs,
                                const char* mode, const pr::TemplateTable& templates = pr::rhythmTemplates()) {
    auto* f = new pr::RefCounted<pr::RhythmVideoFilter>(std::make_unique<ScriptedTracks>(std::move(script)), templates);
    f->addRef();
    f->start(&control_);
    EXPECT_EQ(f->setProperty("configs", configs), 0);
    EXPECT_EQ(f->setProperty("mode", mode), 0);
    f->setQuality({1, 0});  // nearest sampling: every output pixel is one working pixel
    return f;
  }
  // Luma 0 above row 150 and 255 from there down, chroma 128.
  static tavri::FrameBuffer* edgeFrame() {
    tavri::FrameBuffer* f = tavri::sim::createFrame(kW, kH, 0);
    uint8_t* d = tavri::sim::frameData(f);
    for (int i = 0; i < kH; ++i)
      for (int j = 0; j < kW; ++j) d[i * kW + j] = i < 150 ? 0 : 255;
    for (size_t k = static_cast<size_t>(kW) * kH; k < tavri::sim::frameSize(f); ++k) d[k] = 128;
    return f;
  }
  // Frames at host times 1000 (t = 0) and 2925 (t = 1925); the output of the second and its record.
  std::vector<uint8_t> run(pr::RhythmVideoFilter* f, PrFrameTrace& record) {
    std::vector<uint8_t> out;
    for (uint64_t now : {1000u, 2925u}) {
      tavri::sim::setTimeMs(now);
      tavri::FrameBuffer* frame = edgeFrame();
      tavri::FrameBuffer* o = nullptr;
      EXPECT_EQ(f->processFrame(&frame, &o), 0);
      if (o) o->release();
      const uint8_t* d = tavri::sim::frameData(frame);
      out.assign(d, d + tavri::sim::frameSize(frame));
      frame->release();
      EXPECT_TRUE(tavri::sim::takeFrameTrace(record));
    }
    return out;
  }
  tavri::FilterControl* control_ = nullptr;
};

// The smoothed centre after the two frames: x from 0.5 to 0.5 0.8 + (180/640) 0.2 = 0.45625 (B), then
// 0.45625 0.8 + (170/640) 0.2 = 0.418125 (A); y from 0.4 to 0.4 0.8 + (100/360) 0.2 = 0.3755556, then
// 0.356. Framing: V = (1 - 0.356)/(1 - ay) unless 0.356 < ay, Hz = 2 0.418125 = 0.83625 (the nearer side
// is the left one), size = min(Hz, V), window (cx - ax size, cy - ay size).
TEST_F(FaceModes, WindowsFollowTheTrackedFace) {
  struct Case {
    const char* mode;
    const char* configs;
    float x, y, size;
    int pulse;
  } cases[] = {
      // Anchor (lock_x_rate 0.4, lock_y_rate 0.35): V = 0.990769, size = Hz.
      {"6", R"({"lock_x_rate": 0.4})", 0.418125f - 0.4f * 0.83625f, 0.356f - 0.35f * 0.83625f, 0.83625f, 0},
      // Mode 7 keeps anchor x 0.5 and puts anchor y at the centre: V = 1, y = 0.356 (1 - 0.83625).
      {"7", R"({"lock_x_rate": 0.4})", 0.0f, 0.356f * (1.0f - 0.83625f), 0.83625f, 0},
      // Mode 2 at t = 1925: shift keyframe 3 (no sway, window 0.84), scale keyframe 2 with peak 1.
      {"2", R"({"front_back_scale2": 1})", 0.08f, 0.08f, 0.84f, 1},
      // A template the product does not have, one row in the table: framing as mode 6 does, with a
      // pulse from t = 1900 to 2000 (25 ms in at t = 1925).
      {"9", R"({"lock_x_rate": 0.2})", 0.418125f - 0.2f * 0.83625f, 0.356f - 0.35f * 0.83625f, 0.83625f, 1},
  };
  pr::TemplateTable templates = pr::rhythmTemplates();
  pr::TemplateDescription ninth;
  ninth.mode = 9;
  ninth.pulseList = {{1900, 100, 1.2f, 1.4f}};
  ninth.rules.tracks = ninth.rules.pulses = ninth.rules.framesPortrait = true;
  templates.push_back(ninth);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("mode ") + c.mode);
    pr::RhythmVideoFilter* f = filter({{kA, kB}, {kD}}, c.configs, c.mode, templates);
    PrFrameTrace r{};
    run(f, r);
    ASSERT_TRUE(r.boxFound);
    EXPECT_EQ(r.boxX0, kA.x0) << "the tied detection goes to the first track";
    EXPECT_EQ(r.boxScore, kD.score);
    EXPECT_NEAR(r.smoothX, 0.418125f, 1e-6f);
    EXPECT_NEAR(r.smoothY, 0.356f, 1e-6f);
    EXPECT_NEAR(r.windowX, c.x, 1e-6f);
    EXPECT_NEAR(r.windowY, c.y, 1e-6f);
    EXPECT_NEAR(r.windowSize, c.size, 1e-6f);
    EXPECT_EQ(r.pulse, c.pulse);
    EXPECT_EQ(r.mode, std::stoi(c.mode));
    f->release();
  }
}

// Mode 2 at t = 1925: pulse 1 at u = 0.5, zoom 2, strength 0.6 ease(0.5/0.6) = 0.559808. With the centre
// (Wc, Hc) = (640 0.418125, 360 0.356) = (267.6, 128.16), sample row sy = 0.08 360 + Hc + (i - Hc)/2 =
// 92.88 + i/2 and column sx = Wc + (j - Wc)/2. The mask 1.1 Hc - sy = 48.096 - i/2, Wc - sx = (267.6 - j)/2
// with radii 1.2 (80, 40) = (96, 48) is, in working pixels, an ellipse about (267.6, 96.192) with
// semi-axes 192 across and 96 down. Rows 114 to 149 sample luma 255 over their own 0, so there the
// pulse writes trunc(a 255) with a = (1 - d) 0.559808, non-zero up to d = 0.992995: on row 120
// (dy = 23.808) from column 267.6 - 192 sqrt(0.992995^2 - (23.808/96)^2) = 83.0 to 452.2, on row 140
// (dy = 43.808) from 98.3 to 436.9. The zoom (0.08, 0.08, 0.84), nearest sampling, shows working row
// rnd(0.84 I + 28.8) and column rnd(0.84 J + 51.2): row 120 on output row 108, columns 83 to 452 on
// output columns 38 to 477; row 140 on output row 132, columns 99 to 436 on output columns 57 to 458.
TEST_F(FaceModes, PulseEllipseHasTheBoxProportions) {
  PrFrameTrace r{};
  pr::RhythmVideoFilter* face = filter({{kA, kB}, {kD}}, R"({"front_back_scale2": 1})", "2");
  const std::vector<uint8_t> pulsed = run(face, r);
  ASSERT_EQ(r.pulse, 1);
  EXPECT_NEAR(r.pulseZoom, 2.0f, 1e-6f);
  EXPECT_NEAR(r.pulseStrength, 0.559808f, 1e-5f);
  pr::RhythmVideoFilter* nobody = filter({}, R"({"front_back_scale2": 1})", "2");
  const std::vector<uint8_t> plain = run(nobody, r);
  ASSERT_EQ(r.pulse, 0);
  struct Row {
    int outputRow, first, last;
  } rows[] = {{108, 38, 477}, {132, 57, 458}};
  for (const Row& row : rows) {
    int first = -1, last = -1;
    for (int j = 0; j < kW; ++j) {
      const size_t k = static_cast<size_t>(row.outputRow) * kW + j;
      if (pulsed[k] == plain[k]) continue;
      if (first < 0) first = j;
      last = j;
    }
    EXPECT_NEAR(first, row.first, 1) << "output row " << row.outputRow;
    EXPECT_NEAR(last, row.last, 1) << "output row " << row.outputRow;
  }
  // Above the band the pulse samples luma 0 over luma 0 (working row 79, inside the mask).
  for (int j = 0; j < kW; ++j) ASSERT_EQ(pulsed[60 * kW + j], plain[60 * kW + j]) << j;
  face->release();
  nobody->release();
}

}  // namespace
