// The detector's small-face passes with the trained network: a webcam face pasted 8 px wide (in the
// whole frame's letterbox) into a 1280 x 720 frame is found, in the same place whichever way the frame
// is stored turned; a face the whole frame finds is reported as with the passes off, for one run a frame.
#include <gtest/gtest.h>

#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include <fstream>
#include <string>
#include <vector>

#include "detector/face_tracking.h"
#include "detector/portrait_detector.h"
#include "detector_fixture.h"
#include "engine/model/embedded_model.h"

namespace prtest {
namespace {

using pr::DetectionBox;

// The first frame of a 640 x 480 webcam clip (Y4M, 4:2:0).
bool firstClipFrame(const std::string& path, std::vector<uint8_t>& frame) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || !std::getline(in, line) || line.rfind("FRAME", 0) != 0) return false;
  frame.resize(640 * 480 * 3 / 2);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size())));
}

int32_t iouPercent(const DetectionBox& a, const DetectionBox& b) {
  const int32_t p[4] = {a.x0, a.y0, a.x1, a.y1}, q[4] = {b.x0, b.y0, b.x1, b.y1};
  return static_cast<int32_t>(pr::boxIoU(p, q) * 100.0f);
}

TEST(SmallFacesDetect, AFarFaceIsFoundInEveryRotation) {
  if (!haveEmbeddedModel()) GTEST_SKIP() << "the library carries no trained network";
  std::vector<uint8_t> clip;
  const std::string path = std::string(PR_SHARED_DIR) + "/faces/clips/asl_hungry.y4m";
  if (!firstClipFrame(path, clip)) GTEST_SKIP() << "no clip " << path;

  // The clip scaled to 806 x 604 at (240, 60) of a grey 1280 x 720 frame. Its labelled face,
  // (281, 20)-(348, 109) in the clip (labels.txt), becomes about 84 px wide: 8.4 px in the letterbox.
  const int32_t W = 1280, H = 720, px = 240, py = 60, sw = 806, sh = 604;
  Picture upright(W, H, 110, 128, 128);
  libyuv::I420Scale(clip.data(), 640, clip.data() + 640 * 480, 320, clip.data() + 640 * 480 * 5 / 4, 320, 640, 480,
                    upright.data.data() + py * W + px, W, upright.uPlane() + (py / 2) * (W / 2) + px / 2, W / 2,
                    upright.vPlane() + (py / 2) * (W / 2) + px / 2, W / 2, sw, sh, libyuv::kFilterBilinear);
  const double s = sw / 640.0;
  const DetectionBox face = {static_cast<int32_t>(px + 281 * s), static_cast<int32_t>(py + 20 * s),
                             static_cast<int32_t>(px + 348 * s), static_cast<int32_t>(py + 109 * s), 1.0f};

  DetectionBox seenUpright{};
  for (int32_t rotation : {0, 90, 180, 270}) {
    SCOPED_TRACE(rotation);
    // Stored so that turning it clockwise by `rotation` gives the upright picture.
    const bool quarter = rotation == 90 || rotation == 270;
    Picture stored(quarter ? H : W, quarter ? W : H);
    libyuv::I420Rotate(upright.data.data(), W, upright.uPlane(), W / 2, upright.vPlane(), W / 2, stored.data.data(),
                       stored.width, stored.uPlane(), stored.chromaWidth, stored.vPlane(), stored.chromaWidth, W, H,
                       static_cast<libyuv::RotationMode>((360 - rotation) % 360));
    pr::PortraitDetector detector;
    ASSERT_TRUE(detector.init(pr::kFilterScoreThreshold));
    detector.lookForSmallFaces(true);
    std::vector<DetectionBox> boxes;
    // Frame 0: the whole frame alone; frame 1: the first tile alone finds the face; then the crop around
    // its track keeps it where the whole frame loses it, standing in for the whole frame once it has
    // lost it: one frame at most runs two passes.
    for (int frame = 0; frame < 5; ++frame) {
      ASSERT_EQ(detector.detect(stored.view(), rotation, boxes), pr::DetectStatus::kDone);
      if (frame == 0) continue;
      ASSERT_FALSE(boxes.empty()) << "frame " << frame;
      EXPECT_GE(iouPercent(boxes[0], face), 50) << "frame " << frame << ": " << boxes[0].x0 << "," << boxes[0].y0
                                                << " " << boxes[0].x1 << "," << boxes[0].y1;
    }
    EXPECT_LE(detector.smallFaceRuns(), 6u);
    if (rotation == 0) seenUpright = boxes[0];
    EXPECT_GE(iouPercent(boxes[0], seenUpright), 80) << boxes[0].x0 << "," << boxes[0].y0;
  }
}

// A face the whole frame finds (the webcam frame as it is, 13 px in the letterbox): the member on runs
// the whole frame alone and reports what it reports off.
TEST(SmallFacesDetect, AFaceTheWholeFrameFindsCostsNothingMore) {
  if (!haveEmbeddedModel()) GTEST_SKIP() << "the library carries no trained network";
  std::vector<uint8_t> clip;
  const std::string path = std::string(PR_SHARED_DIR) + "/faces/clips/asl_hungry.y4m";
  if (!firstClipFrame(path, clip)) GTEST_SKIP() << "no clip " << path;
  const pr::I420View view = pr::contiguousI420(clip.data(), 640, 480, 320, 240);
  pr::PortraitDetector off, on;
  ASSERT_TRUE(off.init(pr::kFilterScoreThreshold));
  ASSERT_TRUE(on.init(pr::kFilterScoreThreshold));
  on.lookForSmallFaces(true);
  std::vector<DetectionBox> a, b;
  const int frames = 4;
  for (int frame = 0; frame < frames; ++frame) {
    ASSERT_EQ(off.detect(view, 0, a), pr::DetectStatus::kDone);
    ASSERT_EQ(on.detect(view, 0, b), pr::DetectStatus::kDone);
    ASSERT_FALSE(a.empty()) << "frame " << frame;
    ASSERT_EQ(a.size(), b.size()) << "frame " << frame;
    for (size_t k = 0; k < a.size(); ++k)
      EXPECT_TRUE(a[k].x0 == b[k].x0 && a[k].y0 == b[k].y0 && a[k].x1 == b[k].x1 && a[k].y1 == b[k].y1 &&
                  a[k].score == b[k].score)
          << "frame " << frame << " box " << k;
  }
  EXPECT_EQ(on.smallFaceRuns(), static_cast<uint64_t>(frames));
}

}  // namespace
}  // namespace prtest
