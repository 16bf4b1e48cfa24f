// The warps component on its own: the scratch picture from its source (asked per frame, refused), the
// host-buffer source the filter gives it (kept per size, refused buffers), and the picture warps it
// draws with its kept tables.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "effect/frame_warps.h"
#include "extension/host_scratch.h"
#include "tavri/substitute_host.h"

namespace pr {
namespace {

// Pins down when FrameWarps may draw and what it draws. prepare() must first obtain a scratch
// picture for the same size; zoom() and pulse() then change the pixels in place, and the result is
// compared with the free plane functions. The HostScratch tests run the host-buffer source against
// a simulated host: use() supplies the control and frame description, and scratchPicture() then
// requests the buffer. The simulated host's records outlive a single test, so the fixture clears
// them first and compares live object counts last.
std::vector<uint8_t> randomPicture(int w, int h, uint32_t seed) {
  std::vector<uint8_t> v(i420PictureBytes(w, h));
  std::mt19937 gen(seed);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// A scratch source over a vector, counting its calls; refuses while `refuse` is set.
struct VectorScratch : ScratchSource {
  uint8_t* scratchPicture(int32_t width, int32_t height) override {
    ++calls;
    if (refuse) return nullptr;
    // Refilled on every granted call, so no warp can lean on pixels from an earlier frame. Growing
    // the vector may move it, which invalidates pointers handed out before.
    bytes.assign(i420PictureBytes(width, height), 0xCD);
    return bytes.data();
  }
  std::vector<uint8_t> bytes;
  int calls = 0;
  bool refuse = false;
};

TEST(FrameWarps, RefusedOrMissingScratchWritesNothing) {
  FrameWarps warps;
  VectorScratch source;
  auto pixels = randomPicture(40, 20, 5);
  const auto before = pixels;
  const I420Picture p{pixels.data(), 40, 20};
  source.refuse = true;
  EXPECT_FALSE(warps.prepare(p, source));
  // Both warps are called although prepare() failed; they must return without touching the
  // picture.
  warps.zoom(p, {0.1f, 0.1f, 0.5f}, true);
  warps.pulse(p, {0.5f, 0.5f, 10, 10}, {2.0f, 0.5f}, true);
  EXPECT_EQ(pixels, before);
  source.refuse = false;
  EXPECT_TRUE(warps.prepare(p, source)) << "asks again on the next frame";
  EXPECT_EQ(source.calls, 2);
  EXPECT_FALSE(warps.prepare({nullptr, 40, 20}, source));
  EXPECT_FALSE(warps.prepare({pixels.data(), 0, 20}, source));
  EXPECT_FALSE(warps.prepare({pixels.data(), 40, -1}, source));
  EXPECT_EQ(source.calls, 2) << "no scratch for a picture without pixels";
  // A prepare() for another size does not serve this one.
  std::vector<uint8_t> other(i420PictureBytes(20, 10));
  // The scratch now fits 20x10, 300 bytes, while p needs 1200 (800 luma and two chroma planes of
  // 200), so zooming p has to be skipped.
  EXPECT_TRUE(warps.prepare({other.data(), 20, 10}, source));
  warps.zoom(p, {0.1f, 0.1f, 0.5f}, true);
  EXPECT_EQ(pixels, before);
}

TEST(FrameWarps, DrawTheirPictureWarps) {
  FrameWarps warps;
  VectorScratch source;
  // One FrameWarps serves all three sizes, narrower and then wider, so tables left from the
  // previous size would show up as wrong pixels.
  for (const auto& size : {std::pair<int, int>{64, 36}, std::pair<int, int>{37, 23}, std::pair<int, int>{96, 40}}) {
    const int W = size.first, H = size.second;
    auto pixels = randomPicture(W, H, 9);
    const auto original = pixels;
    const I420Picture p{pixels.data(), W, H};
    ASSERT_TRUE(warps.prepare(p, source));
    // The zoom resamples pixels the pulse has already blended, so the expected picture below must
    // apply the two in the same order.
    warps.pulse(p, {0.45f, 0.4f, 10, 12}, {1.6f, 0.5f}, false);
    warps.zoom(p, {0.1f, 0.2f, 0.7f}, true);
    auto expected = original;
    std::vector<uint8_t> scratch(expected.size());
    pulsePlanes(expected.data(), scratch.data(), W, H, 0.45f, 0.4f, 10, 12, 1.6f, 0.5f, false);
    zoomPlanes(expected.data(), scratch.data(), W, H, 0.1f, 0.2f, 0.7f, true);
    EXPECT_EQ(pixels, expected) << W << "x" << H;
    // Without this, two warps that both did nothing would pass the comparison above.
    EXPECT_NE(pixels, original);
  }
}

class HostScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    tavri::sim::clearRecords();
    // Taken before the control is created, so the control's own release is part of the balance
    // checked in TearDown.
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

TEST_F(HostScratch, AllocatedOncePerSizeWithTheFramesDescription) {
  {
    HostScratchPicture scratch;
    tavri::VideoFrameDescription working{};
    working.width = 64;
    working.height = 36;
    // Rotation and copied0 get non-zero values so the request shows they came from this
    // description and not from defaults.
    working.rotation = 90;
    working.copied0 = 7;
    scratch.use(control, working);
    uint8_t* a = scratch.scratchPicture(64, 36);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(scratch.scratchPicture(64, 36), a);
    EXPECT_EQ(tavri::sim::allocationCount(), 1);
    const auto requests = tavri::sim::allocationRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].hasOption);
    EXPECT_EQ(requests[0].description.data, nullptr);
    EXPECT_EQ(requests[0].description.width, 64);
    EXPECT_EQ(requests[0].description.rotation, 90);
    EXPECT_EQ(requests[0].description.copied0, 7);
    // A new size costs a second allocation, and description() then reports 33 although the frame
    // itself was described as 64 wide.
    EXPECT_NE(scratch.scratchPicture(33, 17), nullptr);
    EXPECT_EQ(tavri::sim::allocationCount(), 2);
    EXPECT_EQ(scratch.description().width, 33);
  }
  // The source released its buffer (TearDown counts the live host objects).
}

TEST_F(HostScratch, RefusedBuffersAreAskedForAgain) {
  HostScratchPicture scratch;
  EXPECT_EQ(scratch.scratchPicture(40, 20), nullptr) << "no frame described yet";
  tavri::VideoFrameDescription working{};
  scratch.use(nullptr, working);
  EXPECT_EQ(scratch.scratchPicture(40, 20), nullptr) << "no control";
  scratch.use(control, working);
  tavri::sim::setRefuseAllocations(true);
  EXPECT_EQ(scratch.scratchPicture(40, 20), nullptr);
  // The switch stays on until cleared, and the source must not remember the refusal: the next call
  // succeeds with no new use().
  tavri::sim::setRefuseAllocations(false);
  EXPECT_NE(scratch.scratchPicture(40, 20), nullptr);
  EXPECT_EQ(tavri::sim::allocationCount(), 1);
}

}  // namespace
}  // namespace pr
