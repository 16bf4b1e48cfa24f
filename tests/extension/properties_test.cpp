// setProperty: "mode" text extraction, "configs" JSON members, log line and return codes.
#include <algorithm>
#include <utility>

#include "extension/frame_trace.h"
#include "extension/json_document.h"
#include "filter_fixture.h"
#include "frame_trace.h"

namespace {

using prtest::FilterTest;

// Frames at chosen host times, with the template's t as each frame's trace reports it.
class TimelineFilterTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    frame_ = patternFrame(32, 16, 0);
    // The hook is set through a free function, not on the filter, so it outlasts one test unless
    // TearDown() clears it. The frames run while it is set leave the records that nextFrame()
    // takes.
    pr_set_frame_trace_hook(tavri::sim::frameTraceHook());
  }
  void TearDown() override {
    pr_set_frame_trace_hook(nullptr);
    frame_->release();
    FilterTest::TearDown();
  }
  // Sets the host clock, runs the shared frame once and takes the trace record that run left. The
  // record starts zeroed, so a missing one would return 0, the same value as a restarted timeline;
  // the takeFrameTrace() check tells the two apart.
  uint64_t nextFrame(uint64_t now) {
    tavri::sim::setTimeMs(now);
    PrFrameTrace record{};
    EXPECT_EQ(run(frame_), 0) << "at " << now;
    EXPECT_TRUE(tavri::sim::takeFrameTrace(record)) << "at " << now;
    return record.templateMs;
  }
  tavri::FrameBuffer* frame_ = nullptr;
};

TEST_F(FilterTest, ModeProperty) {
  // A refused value must leave mode 3 in place, so the refused rows expect 3. Leading white space,
  // a sign and trailing text are accepted: " 6xyz" gives 6 and "7 8" gives 7.
  struct Case {
    const char* value;
    int32_t rc;
    int32_t mode;  // after the call, starting from mode 3
  } cases[] = {
      {"2", 0, 2},          {" 6xyz", 0, 6},      {"abc", -1, 3},  {"", -1, 3},        {"-1", 0, -1},
      {"+4", 0, 4},         {"\t\n 9", 0, 9},     {"99999999999", -1, 3}, {"-", -1, 3}, {"7 8", 0, 7},
      // Digits that are the start of another number are refused, not read as 0, 1 and 3.
      {"0x7", -1, 3},       {"1e1", -1, 3},       {"3.9", -1, 3},  {"2E+1", -1, 3},    {"5.", -1, 3},
      {"0xyz", 0, 0},       {"1easy", 0, 1},      {"4e", 0, 4},    {"6x1", 0, 6},
  };
  for (const Case& c : cases) {
    filter_->applyMode(3);
    // Cleared after applyMode(), so the comparison below sees only what setProperty() logs:
    // exactly one line with the raw value, for refused values too.
    tavri::sim::clearRecords();
    EXPECT_EQ(filter_->setProperty("mode", c.value), c.rc) << "'" << c.value << "'";
    EXPECT_EQ(filter_->mode(), c.mode) << "'" << c.value << "'";
    EXPECT_EQ(logTexts(), std::vector<std::string>{std::string("RhythmVideoFilter: setProperty ") + c.value});
  }
}

TEST_F(TimelineFilterTest, ModePropertyRestartsTimeline) {
  filter_->applyMode(1);
  // The first frame after a mode is applied fixes the template's zero, so its result is not
  // needed; the frame at 5500 then reads 5500 - 5000 = 500.
  nextFrame(5000);
  EXPECT_EQ(nextFrame(5500), 500u);
  EXPECT_EQ(filter_->setProperty("mode", "2"), 0);
  // Without a restart this frame would report 7000 - 5000 = 2000.
  EXPECT_EQ(nextFrame(7000), 0u);
  EXPECT_EQ(filter_->timeline().lists().scaleList.size(), 2u);
}

TEST_F(FilterTest, KeyAndValueChecks) {
  // Cleared only once: the size check at the end counts over the whole test. Six calls are made
  // and the one with a null value logs nothing, which leaves five lines.
  tavri::sim::clearRecords();
  EXPECT_EQ(filter_->setProperty("mode", nullptr), -1);
  EXPECT_TRUE(logTexts().empty());
  EXPECT_EQ(filter_->setProperty("", "5"), -1);
  EXPECT_EQ(filter_->setProperty(nullptr, "5"), -1);
  // An unknown key is not an error: it returns 0 and changes nothing, while an empty or null key
  // returns -1.
  EXPECT_EQ(filter_->setProperty("volume", "5"), 0);
  EXPECT_EQ(filter_->setProperty("Mode", "5"), 0);   // keys are exact
  EXPECT_EQ(filter_->setProperty("modes", "5"), 0);
  EXPECT_EQ(filter_->mode(), 0);
  EXPECT_EQ(logTexts().size(), 5u);  // every call with a value logs first
}

TEST_F(FilterTest, ConfigsProperty) {
  // Every case starts from values unlike the defaults, so "set to the default" and "unchanged" differ.
  const float k[6] = {0.7f, 0.9f, 1.3f, 1.9f, 1.5f, 1.4f};
  // Expected tuning after the call, where a k[] entry means the field was left alone. A member
  // that is present but not a number sets its default: the string "0.9" gives lock_x_rate 0.5, not
  // 0.9. Names match in either case and the first of two equal names wins, so lock_y_rate ends at
  // 0.1, not 0.3. Text that does not parse as one object changes nothing.
  struct Case {
    const char* json;
    float lockX, lockY, fb1, fb2, h1, h2;
  } cases[] = {
      {R"({"HEART_SCALE1": 1.2})", k[0], k[1], k[2], k[3], 1.2f, k[5]},
      {R"({"lock_x_rate": "0.9"})", 0.5f, k[1], k[2], k[3], k[4], k[5]},
      {R"({"lock_x_rate": 0.25, "lock_y_rate": 0.6, "front_back_scale1": 1.1, "front_back_scale2": 1.3,
          "heart_scale1": 1.01, "heart_scale2": 1.02})", 0.25f, 0.6f, 1.1f, 1.3f, 1.01f, 1.02f},
      {R"({"lock_y_rate": 0.1, "LOCK_Y_RATE": 0.3})", k[0], 0.1f, k[2], k[3], k[4], k[5]},
      {R"({"front_back_scale2": null, "heart_scale2": [1], "lock_y_rate": true, "heart_scale1": {}})",
       k[0], 0.35f, k[2], 1.5f, 1.08f, 1.06f},
      {"not json", k[0], k[1], k[2], k[3], k[4], k[5]},
      {"", k[0], k[1], k[2], k[3], k[4], k[5]},
      {"[1, 2]", k[0], k[1], k[2], k[3], k[4], k[5]},
      {R"("lock_x_rate")", k[0], k[1], k[2], k[3], k[4], k[5]},
      {R"({"other": 1})", k[0], k[1], k[2], k[3], k[4], k[5]},
      {R"({"heart_scale1": 1.2} x)", k[0], k[1], k[2], k[3], k[4], k[5]},  // text after the object
      {R"({"heart_scale1": 1.2}{"heart_scale2": 1.3})", k[0], k[1], k[2], k[3], k[4], k[5]},
      {"{\"heart_scale1\": 1.2}\n\t ", k[0], k[1], k[2], k[3], 1.2f, k[5]},
  };
  for (const Case& c : cases) {
    pr::FilterTuning start;
    start.lockXRate = k[0];
    start.lockYRate = k[1];
    start.frontBackScale1 = k[2];
    start.frontBackScale2 = k[3];
    start.heartScale1 = k[4];
    start.heartScale2 = k[5];
    filter_->setTuning(start);
    // The result is 0 even for text that cannot be parsed; only a refused value, tested further
    // down, gives -1.
    EXPECT_EQ(filter_->setProperty("configs", c.json), 0) << c.json;
    const pr::FilterTuning t = filter_->tuning();
    EXPECT_FLOAT_EQ(t.lockXRate, c.lockX) << c.json;
    EXPECT_FLOAT_EQ(t.lockYRate, c.lockY) << c.json;
    EXPECT_FLOAT_EQ(t.frontBackScale1, c.fb1) << c.json;
    EXPECT_FLOAT_EQ(t.frontBackScale2, c.fb2) << c.json;
    EXPECT_FLOAT_EQ(t.heartScale1, c.h1) << c.json;
    EXPECT_FLOAT_EQ(t.heartScale2, c.h2) << c.json;
  }
}

// Values that would make the window infinite, NaN, empty or negative are refused with one log line; the
// field keeps its value, the other members of the object are taken, and the result is -1.
TEST_F(FilterTest, ConfigsValuesOutsideTheirRangeAreRefused) {
  // The rows sit on both sides of the limits: scales take 0.1 and 10 but not 0.05 or 10.5, lock
  // rates take 0 and 1 but not -0.5 or 1.01. 1e308 fits a double but not a float, and 1e999 fits
  // neither.
  struct Case {
    const char* member;
    const char* value;
    bool taken;
  } cases[] = {
      {"heart_scale1", "1e308", false},  {"heart_scale1", "1e999", false}, {"heart_scale2", "-1e308", false},
      {"front_back_scale1", "0", false}, {"front_back_scale2", "-2", false}, {"heart_scale1", "1000", false},
      {"heart_scale2", "0.05", false},   {"heart_scale1", "10.5", false},  {"lock_x_rate", "1e308", false},
      {"lock_y_rate", "-0.5", false},    {"lock_x_rate", "1.01", false},   {"heart_scale1", "10", true},
      {"front_back_scale1", "0.1", true}, {"lock_x_rate", "0", true},      {"lock_y_rate", "1", true},
  };
  for (const Case& c : cases) {
    pr::FilterTuning start;
    start.heartScale1 = start.heartScale2 = start.frontBackScale1 = start.frontBackScale2 = 1.3f;
    start.lockXRate = start.lockYRate = 0.3f;
    filter_->setTuning(start);
    // A second member that is never the one under test. The std::string makes this a comparison of
    // text rather than of pointers.
    const std::string other = c.member == std::string("lock_x_rate") ? "lock_y_rate" : "lock_x_rate";
    // The tested member comes first, as in {"heart_scale1": 1e308, "lock_x_rate": 0.45}, so a
    // refusal that stopped the reading would leave the second member at 0.3.
    const std::string json = std::string("{\"") + c.member + "\": " + c.value + ", \"" + other + "\": 0.45}";
    tavri::sim::clearRecords();
    EXPECT_EQ(filter_->setProperty("configs", json.c_str()), c.taken ? 0 : -1) << json;
    const pr::FilterTuning t = filter_->tuning();
    float field = 0;
    // Picks the tuning field that belongs to the member name, so one check serves all six.
    for (auto m : {std::make_pair("heart_scale1", t.heartScale1), std::make_pair("heart_scale2", t.heartScale2),
                   std::make_pair("front_back_scale1", t.frontBackScale1),
                   std::make_pair("front_back_scale2", t.frontBackScale2),
                   std::make_pair("lock_x_rate", t.lockXRate), std::make_pair("lock_y_rate", t.lockYRate)})
      if (c.member == std::string(m.first)) field = m.second;
    if (c.taken) {
      EXPECT_FLOAT_EQ(field, std::stof(c.value)) << json;
    } else {
      // Only the lock rates begin with 'l'; they started at 0.3 and the scales at 1.3.
      EXPECT_FLOAT_EQ(field, c.member[0] == 'l' ? 0.3f : 1.3f) << json << ": the old value stays";
    }
    EXPECT_FLOAT_EQ(other == "lock_x_rate" ? t.lockXRate : t.lockYRate, 0.45f) << json;
    const auto logs = logTexts();
    // Must be an ASSERT, because logs[1] is read next. The first line is the one setProperty()
    // writes for every call with a value.
    ASSERT_EQ(logs.size(), c.taken ? 1u : 2u) << json;
    if (!c.taken) {
      // rfind() with position 0 matches only at the start, so this tests the prefix and leaves the
      // reason after it free.
      EXPECT_EQ(logs[1].rfind(std::string("RhythmVideoFilter: configs ") + c.member + " refused: ", 0), 0u) << logs[1];
    }
  }
}

// The picture of every template stays a picture after refused tuning (a NaN window flattened it).
TEST_F(FilterTest, RefusedScalesLeaveTheTemplatesDrawing) {
  for (const char* json : {R"({"heart_scale1": 1e308})", R"({"heart_scale1": 1e999, "heart_scale2": 0})",
                           R"({"front_back_scale1": -2, "front_back_scale2": 1000})"}) {
    filter_->setProperty("configs", json);
    for (int mode : {1, 3}) {
      filter_->applyMode(mode);
      tavri::FrameBuffer* frame = patternFrame(64, 36, 0);
      // The first run starts the template's time at 1000, so the second run falls 175 or 975 ms
      // into the template.
      tavri::sim::setTimeMs(1000);
      run(frame);
      tavri::sim::setTimeMs(1000 + (mode == 1 ? 175 : 975));  // the first peak
      ASSERT_EQ(run(frame), 0);
      const auto p = pixels(frame);
      // Counts how many of the first 64 * 36 values equal the first one; a count of all of them
      // would mean a flat picture.
      EXPECT_NE(std::count(p.begin(), p.begin() + 64 * 36, p[0]), 64 * 36) << json << " mode " << mode;
      frame->release();
    }
  }
}

// The template keeps the scale it was applied with: 1.08 stays through two frames after the
// property changed to 1.2, and only start() followed by a frame brings in the new value.
TEST_F(TimelineFilterTest, ScalesReachTemplatesAtNextApply) {
  filter_->applyMode(1);
  ASSERT_EQ(filter_->setProperty("configs", R"({"heart_scale1": 1.2})"), 0);
  nextFrame(1000);
  EXPECT_FLOAT_EQ(filter_->timeline().lists().scaleList[0].peak, 1.08f);
  nextFrame(1100);
  EXPECT_FLOAT_EQ(filter_->timeline().lists().scaleList[0].peak, 1.08f);
  filter_->start(&control_);
  nextFrame(1200);
  EXPECT_FLOAT_EQ(filter_->timeline().lists().scaleList[0].peak, 1.2f);
}

TEST(JsonDocument, LookupRules) {
  pr::JsonDocument doc;
  EXPECT_FALSE(doc.has("a"));
  EXPECT_EQ(doc.getNumber("a", 3.5), 3.5);
  doc.parse(R"({"Alpha": 2, "beta": "x"})");
  EXPECT_TRUE(doc.has("alpha"));
  EXPECT_TRUE(doc.has("BETA"));
  EXPECT_FALSE(doc.has(""));
  EXPECT_FALSE(doc.has(nullptr));
  EXPECT_EQ(doc.getNumber("ALPHA", 0), 2.0);
  // The member exists, so has() is true, but its value is a string and getNumber() falls back to
  // the given 7.
  EXPECT_EQ(doc.getNumber("beta", 7), 7.0);
  EXPECT_EQ(doc.getNumber(nullptr, 7), 7.0);
  doc.release();
  EXPECT_FALSE(doc.has("alpha"));
  // Parsing again after release() is allowed, and a failed parse leaves no members behind.
  doc.parse("{broken");
  EXPECT_FALSE(doc.has("broken"));
}

}  // namespace
