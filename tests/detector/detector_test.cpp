// The detector object: its checks and messages, the letterbox geometry and content, and the pipeline
// from picture to tracked boxes on a stand-in network.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "detector/letterbox.h"
#include "detector_fixture.h"
#include "engine/backend/arm_run_env.h"

namespace prtest {
namespace {

using pr::DetectionBox;
using pr::I420View;
using pr::PortraitDetector;

std::string detectOutput(PortraitDetector& d, const I420View& view, std::vector<DetectionBox>& boxes,
                         pr::DetectStatus* status = nullptr) {
  testing::internal::CaptureStdout();
  const pr::DetectStatus st = d.detect(view, 0, boxes);
  if (status) *status = st;
  return testing::internal::GetCapturedStdout();
}

TEST(DetectorInterface, InitAllocatesAlignedZeroedBuffersOnce) {
  DetectorPtr d = makeDetector();
  EXPECT_FALSE(d->initialised());
  EXPECT_EQ(d->networkInput(), nullptr);
  EXPECT_FLOAT_EQ(d->scoreThreshold(), 0.6f);
  EXPECT_TRUE(d->init(0.55f));
  EXPECT_TRUE(d->initialised());
  EXPECT_FLOAT_EQ(d->scoreThreshold(), 0.55f);
  const uint8_t* input = d->networkInput();
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(input) % 64, 0u);
  for (size_t k = 0; k < 128 * 128 * 3; ++k) ASSERT_EQ(input[k], 0) << k;
  EXPECT_TRUE(d->init(0.7f));  // again: keeps the buffers, takes the new threshold
  EXPECT_EQ(d->networkInput(), input);
  EXPECT_EQ(d->letterboxer().scaledI420(), d->letterboxer().scaledI420());
  EXPECT_FLOAT_EQ(d->scoreThreshold(), 0.7f);
}

// Each invalid call prints its message and finds nothing; the checks run in the documented order.
TEST(DetectorInterface, InvalidCallsPrintTheirMessageInOrder) {
  StandInNetwork stand;
  stand.setRow(0, 64, 64, 40, 40, 0.9f);
  Picture pic(64, 48);
  struct Case {
    const char* name;
    bool init;
    float threshold;
    int32_t yStride, chromaStride;
    bool nullU;
    int32_t width;
    const char* message;
  } cases[] = {
      {"before init", false, 0, 64, 32, false, 64, "pls init before execute\n"},
      {"threshold 0", true, 0.0f, 64, 32, false, 64, "threshold not set, pls check\n"},
      {"threshold 0 and bad stride", true, 0.0f, 10, 32, true, 64, "threshold not set, pls check\n"},
      {"Y stride below width", true, 0.5f, 63, 32, false, 64, "stride should be larger than input w, pls check\n"},
      {"chroma stride below", true, 0.5f, 64, 31, false, 64, "stride should be larger than input w, pls check\n"},
      {"stride before planes", true, 0.5f, 63, 32, true, 64, "stride should be larger than input w, pls check\n"},
      {"null plane", true, 0.5f, 64, 32, true, 64, "input is invalid or initialization failed, pls check\n"},
      {"zero width", true, 0.5f, 64, 32, false, 0, "input is invalid or initialization failed, pls check\n"},
      {"null plane before init", false, 0, 64, 32, true, 64, "input is invalid or initialization failed, pls check\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetectorPtr d = makeDetector(stand.net());
    if (c.init) d->init(c.threshold);
    I420View v = pic.view();
    v.yStride = c.yStride;
    v.chromaStride = c.chromaStride;
    v.width = c.width;
    if (c.nullU) v.u = nullptr;
    std::vector<DetectionBox> boxes(2, DetectionBox{1, 2, 3, 4, 0.5f});
    pr::DetectStatus status = pr::DetectStatus::kDone;
    EXPECT_EQ(detectOutput(*d, v, boxes, &status), c.message);
    EXPECT_NE(status, pr::DetectStatus::kDone);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(d->tracks().empty());
  }
  // The same detector with a valid call finds the stand-in's box, silently.
  DetectorPtr d = makeDetector(stand.net());
  d->init(0.5f);
  std::vector<DetectionBox> boxes;
  pr::DetectStatus status = pr::DetectStatus::kRunFailed;
  EXPECT_EQ(detectOutput(*d, pic.view(), boxes, &status), "");
  EXPECT_EQ(status, pr::DetectStatus::kDone);
  EXPECT_EQ(boxes.size(), 1u);
}

// On the video thread an unusable detector says why once, then counts; each reason has its own line,
// and another detector says it again.
TEST(DetectorInterface, EachReasonIsPrintedOncePerDetector) {
  StandInNetwork stand;
  Picture pic(64, 48);
  I420View shortStride = pic.view();
  shortStride.yStride = 10;
  DetectorPtr d = makeDetector(stand.net());
  std::vector<DetectionBox> boxes;
  std::string printed;
  for (int i = 0; i < 5; ++i) printed += detectOutput(*d, pic.view(), boxes);
  EXPECT_EQ(printed, "pls init before execute\n");
  EXPECT_EQ(d->unprintedFailures(), 4u);
  d->init(0.5f);
  printed.clear();
  for (int i = 0; i < 3; ++i) printed += detectOutput(*d, shortStride, boxes);
  EXPECT_EQ(printed, "stride should be larger than input w, pls check\n");
  EXPECT_EQ(d->unprintedFailures(), 6u);
  DetectorPtr other = makeDetector(stand.net());
  other->init(0.5f);
  EXPECT_EQ(detectOutput(*other, shortStride, boxes), "stride should be larger than input w, pls check\n");
}

// Chroma sizes other than half the luma size, rounded either way, and unknown rotations are invalid.
TEST(DetectorInterface, ChromaSizesAndRotationsAreChecked) {
  StandInNetwork stand;
  stand.setRow(0, 64, 64, 40, 40, 0.9f);
  Picture pic(65, 49, 128, 128, 128, true);
  struct Case {
    int32_t chromaWidth, chromaHeight, rotation;
    pr::DetectStatus status;
  } cases[] = {
      {33, 25, 0, pr::DetectStatus::kDone},          {32, 24, 0, pr::DetectStatus::kDone},
      {33, 25, 270, pr::DetectStatus::kDone},        {31, 25, 0, pr::DetectStatus::kInvalidInput},
      {33, 26, 0, pr::DetectStatus::kInvalidInput},  {33, 25, 45, pr::DetectStatus::kInvalidInput},
      {33, 25, -90, pr::DetectStatus::kInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chromaWidth) + "x" + std::to_string(c.chromaHeight) + " r" +
                 std::to_string(c.rotation));
    DetectorPtr d = makeDetector(stand.net());
    d->init(0.5f);
    I420View v = pic.view();
    v.chromaWidth = c.chromaWidth;
    v.chromaHeight = c.chromaHeight;
    std::vector<DetectionBox> boxes;
    testing::internal::CaptureStdout();
    EXPECT_EQ(d->detect(v, c.rotation, boxes), c.status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(boxes.empty(), c.status != pr::DetectStatus::kDone);
  }
}

TEST(DetectorLetterbox, GeometryOfLandscapePortraitAndSquareFrames) {
  struct Case {
    int32_t w, h;
    float scale;
    int32_t sw, sh, padLeft, padTop;
  } cases[] = {
      {1280, 720, 0.1f, 128, 72, 0, 28},
      {720, 1280, 0.1f, 72, 128, 28, 0},
      {128, 128, 1.0f, 128, 128, 0, 0},
      {700, 1000, 0.128f, 89, 128, 19, 0},
      {640, 480, 0.2f, 128, 96, 0, 16},
      {64, 32, 2.0f, 128, 64, 0, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const pr::Letterbox g = pr::letterboxGeometry(c.w, c.h, 128, 128);
    EXPECT_FLOAT_EQ(g.scale, c.scale);
    EXPECT_EQ(g.scaledWidth, c.sw);
    EXPECT_EQ(g.scaledHeight, c.sh);
    EXPECT_EQ(g.padLeft, c.padLeft);
    EXPECT_EQ(g.padTop, c.padTop);
  }
}

// The network input: grey outside the pasted picture, the picture's colour inside, for the three
// frame shapes.
TEST(DetectorLetterbox, PastesTheScaledPictureCentredOnGrey) {
  struct Case {
    int32_t w, h;
    int32_t x0, y0, x1, y1;  // pasted region in the 128 x 128 input
  } cases[] = {{1280, 720, 0, 28, 128, 100}, {720, 1280, 28, 0, 100, 128}, {128, 128, 0, 0, 128, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Picture pic(c.w, c.h, 81, 90, 240);  // BT.601 limited-range red: about (255, 0, 0)
    pr::Letterboxer lb(128, 128);
    ASSERT_TRUE(lb.allocate());
    std::vector<uint8_t> input(128 * 128 * 3);
    const pr::Letterbox g = lb.run(pic.view(), 0, input.data());
    EXPECT_EQ(g.padLeft, c.x0);
    EXPECT_EQ(g.padTop, c.y0);
    int grey = 0, red = 0;
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 128; ++x) {
        const uint8_t* p = input.data() + (y * 128 + x) * 3;
        const bool inside = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
        if (inside) {
          red += p[0] > 240 && p[1] < 15 && p[2] < 15;
        } else {
          grey += p[0] == 114 && p[1] == 114 && p[2] == 114;
        }
      }
    EXPECT_EQ(red, (c.x1 - c.x0) * (c.y1 - c.y0));
    EXPECT_EQ(grey, 128 * 128 - (c.x1 - c.x0) * (c.y1 - c.y0));
  }
}

// An odd scaled width (700 x 1000 scales to 89 x 128): every scaled chroma row keeps its own last
// sample. The chroma planes are 45 samples wide and laid out with that stride.
TEST(DetectorLetterbox, OddScaledWidthKeepsEveryChromaSample) {
  Picture pic(700, 1000);
  // U: 40 on the left half of each row, 200 on the right; V the reverse.
  for (int r = 0; r < 500; ++r)
    for (int x = 0; x < 350; ++x) {
      pic.uPlane()[r * 350 + x] = x < 175 ? 40 : 200;
      pic.vPlane()[r * 350 + x] = x < 175 ? 200 : 40;
    }
  pr::Letterboxer lb(128, 128);
  ASSERT_TRUE(lb.allocate());
  std::vector<uint8_t> input(128 * 128 * 3);
  const pr::Letterbox g = lb.run(pic.view(), 0, input.data());
  ASSERT_EQ(g.scaledWidth, 89);
  ASSERT_EQ(g.scaledHeight, 128);
  const uint8_t* u = lb.scaledI420() + 89 * 128;
  const uint8_t* v = u + 45 * 64;
  for (int r = 0; r < 64; ++r) {
    EXPECT_EQ(u[r * 45], 40) << r;
    EXPECT_EQ(u[r * 45 + 44], 200) << r;
    EXPECT_EQ(v[r * 45], 200) << r;
    EXPECT_EQ(v[r * 45 + 44], 40) << r;
  }
}

// Odd frame sizes: the chroma planes are read as (w / 2) x (h / 2) and never past them (the
// sanitizer build sees a read past the vector).
TEST(DetectorLetterbox, OddFrameSizesReadOnlyTheDeclaredPlanes) {
  for (auto wh : {std::pair<int, int>{641, 361}, {3, 3}, {1, 1}, {1, 700}, {700, 1}}) {
    SCOPED_TRACE(std::to_string(wh.first) + "x" + std::to_string(wh.second));
    Picture pic(wh.first, wh.second, 200, 128, 128);  // its buffer ends where V ends
    const I420View v = pic.view();
    StandInNetwork stand;
    DetectorPtr d = makeDetector(stand.net());
    d->init(0.5f);
    std::vector<DetectionBox> boxes;
    EXPECT_EQ(d->detect(v, 0, boxes), pr::DetectStatus::kDone);
    EXPECT_TRUE(boxes.empty());
  }
}

// The whole path on a 1280 x 720 frame: the network sees the letterboxed picture, and its box
// centred at (64, 64), 20 x 10, comes back as (540, 310, 740, 410) in frame pixels.
TEST(DetectorPipeline, MapsNetworkBoxesToFramePixels) {
  StandInNetwork stand;
  stand.setRow(500, 64, 64, 20, 10, 0.9f, 0.8f);
  stand.setRow(501, 10, 40, 8, 8, 0.55f);  // at the threshold: dropped
  Picture pic(1280, 720, 81, 90, 240);
  DetectorPtr d = makeDetector(stand.net());
  ASSERT_TRUE(d->init(0.55f));
  std::vector<DetectionBox> boxes = d->detect(pic.view());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].x0, 540);
  EXPECT_EQ(boxes[0].y0, 310);
  EXPECT_EQ(boxes[0].x1, 740);
  EXPECT_EQ(boxes[0].y1, 410);
  EXPECT_FLOAT_EQ(boxes[0].score, 0.9f * 0.8f);
  ASSERT_EQ(stand.input(), d->networkInput());
  EXPECT_EQ(stand.input()[(10 * 128 + 64) * 3], 114);     // top border
  EXPECT_GT(stand.input()[(64 * 128 + 64) * 3], 240);     // red picture
}

// A picture without faces yields nothing; ten such pictures drop every earlier track.
TEST(DetectorPipeline, TracksFadeAfterTenEmptyPictures) {
  StandInNetwork stand;
  stand.setRow(0, 64, 64, 40, 40, 0.9f);
  stand.setRow(1, 20, 20, 16, 16, 0.8f);
  Picture pic(128, 128);
  DetectorPtr d = makeDetector(stand.net());
  d->init(0.55f);
  EXPECT_EQ(d->detect(pic.view()).size(), 2u);
  EXPECT_EQ(d->tracks().size(), 2u);
  stand.clear();
  for (int i = 1; i <= 10; ++i) {
    EXPECT_TRUE(d->detect(pic.view()).empty()) << i;
    EXPECT_EQ(d->tracks().size(), i < 10 ? 2u : 0u) << i;
  }
}

// A failed run: failure comes back, the rows it left (the last frame's) are not decoded, and the tracks
// neither move nor age (twelve failures do not drop a track that ten empty pictures would); the next
// good run goes on from them.
TEST(DetectorPipeline, FailedRunDecodesNothingAndLeavesTheTracks) {
  StandInNetwork stand;
  stand.setRow(0, 64, 64, 40, 40, 0.9f);
  Picture pic(128, 128);
  DetectorPtr d = makeDetector(stand.net());
  d->init(0.55f);
  std::vector<DetectionBox> boxes;
  ASSERT_EQ(d->detect(pic.view(), 0, boxes), pr::DetectStatus::kDone);
  ASSERT_EQ(boxes.size(), 1u);
  stand.net()->ready = false;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(d->detect(pic.view(), 0, boxes), pr::DetectStatus::kRunFailed) << i;
    EXPECT_TRUE(boxes.empty()) << i;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not ready to run!\n");
  ASSERT_EQ(d->tracks().size(), 1u);
  EXPECT_EQ(d->tracks()[0].missCount, 0);
  EXPECT_TRUE(d->tracks()[0].active);
  stand.net()->ready = true;
  stand.clear();
  EXPECT_EQ(d->detect(pic.view(), 0, boxes), pr::DetectStatus::kDone);
  EXPECT_TRUE(boxes.empty());
  ASSERT_EQ(d->tracks().size(), 1u);
  EXPECT_EQ(d->tracks()[0].missCount, 1);
}

// Three new faces a frame, each frame elsewhere: the list reaches its largest size (births of ten
// frames) without growing past what init reserved.
TEST(DetectorPipeline, WorstTrackCountFitsTheReservedList) {
  StandInNetwork stand;
  Picture pic(128, 128);
  DetectorPtr d = makeDetector(stand.net());
  d->init(0.55f);
  const size_t capacity = d->tracks().capacity();
  size_t most = 0;
  for (int f = 0; f < 40; ++f) {
    stand.clear();
    for (int k = 0; k < 3; ++k) {
      const int cell = (f * 3 + k) % 49;  // 7 x 7 cells of 18 pixels: no overlap between frames
      stand.setRow(k, 9.0f + 18 * (cell % 7), 9.0f + 18 * (cell / 7), 8, 8, 0.9f);
    }
    d->detect(pic.view());
    most = std::max(most, d->tracks().size());
    ASSERT_EQ(d->tracks().capacity(), capacity) << "frame " << f;
  }
  EXPECT_EQ(most, 30u);
}

// The cap on boxes is the detector's: 3 by default, raised for the detection tool.
TEST(DetectorPipeline, MaxBoxesCapsDecodingAndTracking) {
  StandInNetwork stand;
  for (int i = 0; i < 6; ++i) stand.setRow(i * 10, 10.0f + 20 * i, 64, 12, 12, 0.6f + 0.05f * i);
  Picture pic(128, 128);
  for (int cap : {3, 5, 50}) {
    DetectorPtr d = makeDetector(stand.net());
    d->setMaxBoxes(cap);
    d->init(0.55f);
    std::vector<DetectionBox> boxes = d->detect(pic.view());
    ASSERT_EQ(boxes.size(), static_cast<size_t>(std::min(cap, 6)));
    for (size_t i = 1; i < boxes.size(); ++i) EXPECT_GT(boxes[i - 1].score, boxes[i].score);
  }
}

// A network whose output is not the full table (the empty stand-in model, a failed run) finds nothing.
TEST(DetectorPipeline, IncompleteOutputFindsNothing) {
  face_roi::Net net(new face_roi::arm::RunEnv());
  net.addInputName("input");
  net.addOutputName("output");
  face_roi::setDims(net.activations["output"], 1, 1, 10, 16);
  float* rows = net.activations["output"].dataAs<float>();
  for (int i = 0; i < 160; ++i) rows[i] = 0.95f;
  Picture pic(128, 128);
  DetectorPtr d = makeDetector(&net);
  d->init(0.5f);
  std::vector<DetectionBox> boxes;
  EXPECT_EQ(d->detect(pic.view(), 0, boxes), pr::DetectStatus::kRunFailed);
  EXPECT_TRUE(boxes.empty());
}

// The process-wide network is built once, whichever thread asks first.
TEST(DetectorSharedNetwork, BuiltOnceAcrossThreads) {
#if PR_CROSSCOMPILING
  GTEST_SKIP() << "threads do not start under qemu-user";
#else
  std::vector<std::thread> threads;
  std::vector<face_roi::Net*> seen(8, nullptr);
  std::atomic<int> go{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (go.load() == 0) {
      }
      DetectorPtr d = makeDetector();
      EXPECT_TRUE(d->init(0.55f));
      seen[i] = pr::sharedPortraitNetwork();
    });
  go = 1;
  for (std::thread& t : threads) t.join();
  for (face_roi::Net* n : seen) EXPECT_EQ(n, seen[0]);
  EXPECT_NE(seen[0], nullptr);
#endif
}

}  // namespace
}  // namespace prtest
