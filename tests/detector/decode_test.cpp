// Decoding of the candidate rows: threshold, mapping, ordering, suppression, integer boxes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "detector/decode.h"

namespace prtest {
namespace {

using pr::Candidate;

// A row table with the given boxes (already in frame pixels when scale 1 and no padding).
struct Rows {
  // Zero rows have zero objectness, below any positive threshold, so a test fills in just the rows
  // it cares about.
  std::vector<float> v = std::vector<float>(pr::kCandidateRows * pr::kRowValues, 0.0f);
  void set(int i, float x0, float y0, float x1, float y1, float objectness, float cls = 1.0f) {
    float* r = &v[i * pr::kRowValues];
    // Corners are stored as centre and size, the layout decode reads; with scale 1 and no padding
    // the corners come back unchanged.
    r[0] = (x0 + x1) / 2;
    r[1] = (y0 + y1) / 2;
    r[2] = x1 - x0;
    r[3] = y1 - y0;
    r[pr::kRowObjectness] = objectness;
    r[pr::kRowClass] = cls;
  }
  std::vector<Candidate> decode(float threshold = 0.55f, int32_t padLeft = 0, int32_t padTop = 0,
                                float scale = 1.0f) const {
    // The box cap is left at its default, so at most three candidates come back.
    return pr::decode(v.data(), pr::kCandidateRows, padLeft, padTop, scale, threshold);
  }
};

TEST(DetectorDecode, OverlapExamples) {
  struct Case {
    float x0;  // of the second box; the first is (0, 0, 9, 9)
    // Shift 5 leaves 4 x 9 shared out of 126, about 0.29 as plain areas, and both boxes stay;
    // shift 2 shares 63 of 99, about 0.64, and the second goes.
    size_t kept;
  } cases[] = {{5, 2}, {2, 1}, {0, 1}, {20, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x0);
    Rows rows;
    rows.set(3, 0, 0, 9, 9, 0.9f);
    // The lower score makes this the box that gets suppressed, so the survivor checked below is
    // the first one.
    rows.set(7, c.x0, 0, c.x0 + 9, 9, 0.8f);
    const std::vector<Candidate> kept = rows.decode();
    ASSERT_EQ(kept.size(), c.kept);
    EXPECT_FLOAT_EQ(kept[0].score, 0.9f);
    EXPECT_FLOAT_EQ(kept[0].x0, 0.0f);
  }
}

TEST(DetectorDecode, ThresholdIsStrictAndScoreIsObjectnessTimesClass) {
  Rows rows;
  // Equal to the threshold, so dropped.
  rows.set(0, 0, 0, 10, 10, 0.55f);
  // Just above the threshold on objectness, yet its score is about 0.275: the product is not what
  // gets compared with the threshold.
  rows.set(1, 100, 0, 110, 10, 0.5500001f, 0.5f);
  rows.set(2, 200, 0, 210, 10, 0.7f, 0.5f);
  const std::vector<Candidate> kept = rows.decode(0.55f);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FLOAT_EQ(kept[0].score, 0.35f);
  EXPECT_FLOAT_EQ(kept[0].x0, 200.0f);
  EXPECT_FLOAT_EQ(kept[1].score, 0.5500001f * 0.5f);
  EXPECT_TRUE(Rows().decode().empty());
}

// Five separated faces in scrambled row order: the three best, best first.
TEST(DetectorDecode, KeepsTheThreeBestOfFive) {
  Rows rows;
  const float scores[5] = {0.7f, 0.95f, 0.6f, 0.9f, 0.8f};
  for (int i = 0; i < 5; ++i) rows.set(100 * i + 1, 20.0f * i, 0, 20.0f * i + 10, 10, scores[i]);
  const std::vector<Candidate> kept = rows.decode();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_FLOAT_EQ(kept[0].score, 0.95f);
  EXPECT_FLOAT_EQ(kept[1].score, 0.9f);
  EXPECT_FLOAT_EQ(kept[2].score, 0.8f);
  // With the cap raised to 50 all five return, so the cap, not the threshold or overlap, removed
  // the other two.
  EXPECT_EQ(pr::decode(rows.v.data(), pr::kCandidateRows, 0, 0, 1.0f, 0.55f, 50).size(), 5u);
}

// A suppressed candidate suppresses nothing: A suppresses B, B would have suppressed C.
TEST(DetectorDecode, SuppressedCandidatesDoNotSuppress) {
  Rows rows;
  rows.set(0, 0, 0, 9, 9, 0.9f);
  rows.set(1, 3, 0, 12, 9, 0.85f);
  // Overlaps the second box over 5 of its 9 pixels but the first over 2, so it stays once the
  // second is gone.
  rows.set(2, 7, 0, 16, 9, 0.8f);
  const std::vector<Candidate> kept = rows.decode();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FLOAT_EQ(kept[1].x0, 7.0f);
}

TEST(DetectorDecode, MapsThroughTheLetterbox) {
  std::vector<float> rows(pr::kCandidateRows * pr::kRowValues, 0.0f);
  float* r = &rows[17 * pr::kRowValues];
  r[0] = 64;
  r[1] = 64;
  r[2] = 20;
  r[3] = 10;
  r[pr::kRowObjectness] = 0.9f;
  r[pr::kRowClass] = 1.0f;
  // Horizontally 54..74 divided by 0.1 gives 540..740; vertically 59..69 loses the 28 rows of top
  // padding first, and 31..41 becomes 310..410.
  const std::vector<Candidate> kept = pr::decode(rows.data(), pr::kCandidateRows, 0, 28, 0.1f, 0.55f);
  ASSERT_EQ(kept.size(), 1u);
  const std::vector<pr::DetectionBox> boxes = pr::toDetectionBoxes(kept);
  EXPECT_EQ(boxes[0].x0, 540);
  EXPECT_EQ(boxes[0].y0, 310);
  EXPECT_EQ(boxes[0].x1, 740);
  EXPECT_EQ(boxes[0].y1, 410);
}

TEST(DetectorDecode, IntegerBoxesClampBelowAndTruncate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Converting NaN or an out-of-range float to int32_t is undefined in C++, so these values must
  // be handled before the cast: NaN and negatives become 0, too large ones the int32_t maximum.
  const std::vector<Candidate> c = {{-5.5f, 3.9f, 700.7f, 1e3f, 0.8f, 0},
                                    {nan, -inf, inf, 3e9f, 0.7f, 0}};
  const std::vector<pr::DetectionBox> b = pr::toDetectionBoxes(c);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].x0, 0);
  EXPECT_EQ(b[0].y0, 3);
  EXPECT_EQ(b[0].x1, 700);  // no upper clamp
  EXPECT_EQ(b[0].y1, 1000);
  EXPECT_FLOAT_EQ(b[0].score, 0.8f);
  EXPECT_EQ(b[1].x0, 0);
  EXPECT_EQ(b[1].y0, 0);
  EXPECT_EQ(b[1].x1, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(b[1].y1, std::numeric_limits<int32_t>::max());
}

// Rows with NaN class scores or coordinates neither crash the sort nor outrank real candidates.
TEST(DetectorDecode, NonFiniteRowsSortLast) {
  Rows rows;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Every third row from 0 to 39 has a finite class score, rising with i, so row 39 should win
  // with 0.9 x 0.89. NaN in a plain less-than comparison would break the ordering std::sort
  // requires.
  for (int i = 0; i < 40; ++i) rows.set(i, 30.0f * i, 0, 30.0f * i + 10, 10, 0.9f, (i % 3) ? nan : 0.5f + i * 0.01f);
  // Its score, 0.99, is finite and the highest of all, so only its NaN coordinates can keep it
  // from coming first.
  rows.set(50, nan, nan, nan, nan, 0.99f);
  const std::vector<Candidate> kept = rows.decode();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_FLOAT_EQ(kept[0].score, 0.9f * (0.5f + 39 * 0.01f));
  EXPECT_FALSE(std::isnan(kept[2].score));
  // A null table yields an empty result even with a full row count.
  EXPECT_TRUE(pr::decode(nullptr, pr::kCandidateRows, 0, 0, 1.0f, 0.5f).empty());
}

}  // namespace
}  // namespace prtest
