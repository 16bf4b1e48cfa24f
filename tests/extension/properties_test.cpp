// setProperty: "mode" text extraction, "configs" JSON members, log line and return codes.
#include "extension/json_document.h"
#include "filter_fixture.h"

namespace {

using prtest::FilterTest;

TEST_F(FilterTest, ModeProperty) {
  struct Case {
    const char* value;
    int32_t rc;
    int32_t mode;  // after the call, starting from mode 3
  } cases[] = {
      {"2", 0, 2},          {" 6xyz", 0, 6},      {"abc", -1, 3},  {"", -1, 3},        {"-1", 0, -1},
      {"+4", 0, 4},         {"\t\n 9", 0, 9},     {"99999999999", -1, 3}, {"-", -1, 3}, {"7 8", 0, 7},
  };
  for (const Case& c : cases) {
    filter_->applyMode(3);
    tavri::sim::clearRecords();
    EXPECT_EQ(filter_->setProperty("mode", c.value), c.rc) << "'" << c.value << "'";
    EXPECT_EQ(filter_->mode.get(), c.mode) << "'" << c.value << "'";
    EXPECT_EQ(logTexts(), std::vector<std::string>{std::string("RhythmVideoFilter: setProperty ") + c.value});
  }
}

TEST_F(FilterTest, ModePropertyRestartsTimeline) {
  filter_->applyMode(1);
  filter_->timeline.advance(5000);
  EXPECT_EQ(filter_->timeline.advance(5500), 500u);
  EXPECT_EQ(filter_->setProperty("mode", "2"), 0);
  EXPECT_EQ(filter_->timeline.advance(7000), 0u);
  EXPECT_EQ(filter_->timeline.lists().scaleList.size(), 2u);
}

TEST_F(FilterTest, KeyAndValueChecks) {
  tavri::sim::clearRecords();
  EXPECT_EQ(filter_->setProperty("mode", nullptr), -1);
  EXPECT_TRUE(logTexts().empty());
  EXPECT_EQ(filter_->setProperty("", "5"), -1);
  EXPECT_EQ(filter_->setProperty(nullptr, "5"), -1);
  EXPECT_EQ(filter_->setProperty("volume", "5"), 0);
  EXPECT_EQ(filter_->setProperty("Mode", "5"), 0);   // keys are exact
  EXPECT_EQ(filter_->setProperty("modes", "5"), 0);
  EXPECT_EQ(filter_->mode.get(), 0);
  EXPECT_EQ(logTexts().size(), 5u);  // every call with a value logs first
}

TEST_F(FilterTest, ConfigsProperty) {
  // Every case starts from values unlike the defaults, so "set to the default" and "unchanged" differ.
  const float k[6] = {0.7f, 0.9f, 1.3f, 1.9f, 1.5f, 1.4f};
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
  };
  for (const Case& c : cases) {
    filter_->lockXRate = k[0];
    filter_->lockYRate = k[1];
    filter_->frontBackScale1 = k[2];
    filter_->frontBackScale2 = k[3];
    filter_->heartScale1 = k[4];
    filter_->heartScale2 = k[5];
    EXPECT_EQ(filter_->setProperty("configs", c.json), 0) << c.json;
    EXPECT_FLOAT_EQ(filter_->lockXRate, c.lockX) << c.json;
    EXPECT_FLOAT_EQ(filter_->lockYRate, c.lockY) << c.json;
    EXPECT_FLOAT_EQ(filter_->frontBackScale1, c.fb1) << c.json;
    EXPECT_FLOAT_EQ(filter_->frontBackScale2, c.fb2) << c.json;
    EXPECT_FLOAT_EQ(filter_->heartScale1, c.h1) << c.json;
    EXPECT_FLOAT_EQ(filter_->heartScale2, c.h2) << c.json;
  }
}

TEST_F(FilterTest, ScalesReachTemplatesAtNextApply) {
  filter_->applyMode(1);
  ASSERT_EQ(filter_->setProperty("configs", R"({"heart_scale1": 1.2})"), 0);
  filter_->timeline.advance(1000);
  EXPECT_FLOAT_EQ(filter_->timeline.lists().scaleList[0].peak, 1.08f);
  filter_->timeline.advance(1100);
  EXPECT_FLOAT_EQ(filter_->timeline.lists().scaleList[0].peak, 1.08f);
  filter_->start(&control_);
  filter_->timeline.advance(1200);
  EXPECT_FLOAT_EQ(filter_->timeline.lists().scaleList[0].peak, 1.2f);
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
  EXPECT_EQ(doc.getNumber("beta", 7), 7.0);
  EXPECT_EQ(doc.getNumber(nullptr, 7), 7.0);
  doc.release();
  EXPECT_FALSE(doc.has("alpha"));
  doc.parse("{broken");
  EXPECT_FALSE(doc.has("broken"));
}

}  // namespace
