// The warps component on its own: the scratch picture through a host control, kept per size, refused
// buffers, and the picture warps it draws with its kept tables.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "effect/frame_warps.h"
#include "tavri/substitute_host.h"

namespace pr {
namespace {

struct Picture {
  Picture(int w, int h, uint32_t seed) : frame(tavri::sim::createFrame(w, h, 0)) {
    frame->describe(&d);
    std::mt19937 gen(seed);
    for (size_t i = 0; i < tavri::sim::frameSize(frame); ++i) d.data[i] = static_cast<uint8_t>(gen());
  }
  ~Picture() { frame->release(); }
  std::vector<uint8_t> bytes() const { return {d.data, d.data + tavri::sim::frameSize(frame)}; }
  tavri::FrameBuffer* frame;
  tavri::VideoFrameDescription d{};
};

class Warps : public ::testing::Test {
 protected:
  void SetUp() override {
    tavri::sim::clearRecords();
    live = tavri::sim::liveObjects();
    control = tavri::sim::createFilterControl();
  }
  void TearDown() override {
    control->release();
    EXPECT_EQ(tavri::sim::liveObjects(), live);
  }
  tavri::FilterControl* control = nullptr;
  int live = 0;
};

TEST_F(Warps, ScratchPictureIsAllocatedOncePerSize) {
  {
    FrameWarps warps;
    Picture a(64, 36, 1), b(64, 36, 2), c(33, 17, 3);
    EXPECT_TRUE(warps.prepare(a.d, control));
    EXPECT_TRUE(warps.prepare(b.d, control));
    EXPECT_EQ(tavri::sim::allocationCount(), 1);
    EXPECT_EQ(warps.scratchDescription().width, 64);
    EXPECT_EQ(warps.scratchDescription().height, 36);
    const auto requests = tavri::sim::allocationRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].hasOption);
    EXPECT_EQ(requests[0].description.data, nullptr);
    EXPECT_TRUE(warps.prepare(c.d, control));
    EXPECT_EQ(tavri::sim::allocationCount(), 2);
    EXPECT_EQ(warps.scratchDescription().width, 33);
  }
  // The warps released their scratch buffer (TearDown counts the live host objects).
}

TEST_F(Warps, RefusedOrMissingScratchWritesNothing) {
  FrameWarps warps;
  Picture p(40, 20, 5);
  const auto before = p.bytes();
  tavri::sim::setRefuseAllocations(true);
  EXPECT_FALSE(warps.prepare(p.d, control));
  EXPECT_FALSE(warps.prepare(p.d, nullptr));
  warps.zoom(p.d, {0.1f, 0.1f, 0.5f}, true);
  warps.pulse(p.d, {0.5f, 0.5f, 10, 10}, {2.0f, 0.5f}, true);
  EXPECT_EQ(p.bytes(), before);
  tavri::sim::setRefuseAllocations(false);
  EXPECT_TRUE(warps.prepare(p.d, control)) << "asks again on the next frame";
  tavri::VideoFrameDescription empty = p.d;
  empty.data = nullptr;
  EXPECT_FALSE(warps.prepare(empty, control));
  empty = p.d;
  empty.width = 0;
  EXPECT_FALSE(warps.prepare(empty, control));
}

TEST_F(Warps, DrawTheirPictureWarps) {
  FrameWarps warps;
  for (const auto& size : {std::pair<int, int>{64, 36}, std::pair<int, int>{37, 23}, std::pair<int, int>{96, 40}}) {
    Picture p(size.first, size.second, 9);
    const int W = p.d.width, H = p.d.height;
    const auto original = p.bytes();
    ASSERT_TRUE(warps.prepare(p.d, control));
    warps.pulse(p.d, {0.45f, 0.4f, 10, 12}, {1.6f, 0.5f}, false);
    warps.zoom(p.d, {0.1f, 0.2f, 0.7f}, true);
    auto expected = original;
    std::vector<uint8_t> scratch(expected.size());
    pulsePlanes(expected.data(), scratch.data(), W, H, 0.45f, 0.4f, 10, 12, 1.6f, 0.5f, false);
    zoomPlanes(expected.data(), scratch.data(), W, H, 0.1f, 0.2f, 0.7f, true);
    EXPECT_EQ(p.bytes(), expected) << W << "x" << H;
    EXPECT_NE(p.bytes(), original);
  }
}

}  // namespace
}  // namespace pr
