// Y4M frames and the filter's frames: odd sizes lay out their chroma differently.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "y4m.h"

namespace {

TEST(Y4mLayout, OddSizesAreAccepted) {
  runner::Y4mHeader h;
  std::string error;
  ASSERT_TRUE(runner::parseY4mHeader("YUV4MPEG2 W5 H3 F25:1 C420jpeg", h, error)) << error;
  EXPECT_EQ(h.frameBytes(), 15u + 2 * 3 * 2);
  EXPECT_EQ(h.filterFrameBytes(), 15u + 2 * 2 * 1);
}

// Y4M chroma of a 5 x 3 picture is 3 x 2, the filter's 2 x 1: the conversion keeps the samples both
// have, and the way back repeats the filter's last column and row.
TEST(Y4mLayout, OddChromaToTheFilterAndBack) {
  std::vector<uint8_t> y4m(15 + 12);
  for (size_t i = 0; i < y4m.size(); ++i) y4m[i] = static_cast<uint8_t>(i);
  // U rows {15 16 17} {18 19 20}, V rows {21 22 23} {24 25 26}
  std::vector<uint8_t> frame(15 + 4, 0xCD);
  runner::y4mToFilter(y4m.data(), 5, 3, frame.data());
  for (int i = 0; i < 15; ++i) EXPECT_EQ(frame[i], i);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 15, frame.end()), (std::vector<uint8_t>{15, 16, 21, 22}));

  std::vector<uint8_t> back(y4m.size(), 0xCD);
  runner::filterToY4m(frame.data(), 5, 3, back.data());
  for (int i = 0; i < 15; ++i) EXPECT_EQ(back[i], i);
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 15, back.end()),
            (std::vector<uint8_t>{15, 16, 16, 15, 16, 16, 21, 22, 22, 21, 22, 22}));
}

TEST(Y4mLayout, EvenSizesAndChromalessFrames) {
  struct Case {
    int w, h;
  };
  for (const Case c : {Case{4, 2}, Case{6, 4}, Case{1, 1}, Case{1, 6}, Case{7, 1}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    runner::Y4mHeader h;
    h.width = c.w;
    h.height = c.h;
    std::vector<uint8_t> y4m(h.frameBytes());
    for (size_t i = 0; i < y4m.size(); ++i) y4m[i] = static_cast<uint8_t>(3 * i + 1);
    std::vector<uint8_t> frame(h.filterFrameBytes() + 1, 0xCD);  // one guard byte
    runner::y4mToFilter(y4m.data(), c.w, c.h, frame.data());
    EXPECT_EQ(frame.back(), 0xCD);
    std::vector<uint8_t> back = y4m;
    runner::filterToY4m(frame.data(), c.w, c.h, back.data());
    // Even sizes round-trip exactly; a width or height of 1 leaves the filter no chroma, and the clip's
    // stays as it was.
    if ((c.w % 2 == 0 && c.h % 2 == 0) || c.w == 1 || c.h == 1) {
      EXPECT_EQ(back, y4m);
    }
  }
}

}  // namespace
