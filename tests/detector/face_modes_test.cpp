// The face-following modes on the trained network: the webcam clips of the shared data through the
// filter.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "detector_fixture.h"
#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "extension/rhythm_video_filter_provider.h"
#include "tavri/substitute_host.h"

namespace prtest {
namespace {

using pr::DetectionBox;

// ---- the trained network on the webcam clips ------------------------------------------------------

struct Clip {
  int32_t width = 0, height = 0;
  std::vector<std::vector<uint8_t>> frames;
};

bool readClip(const std::string& path, Clip& clip) {
  std::ifstream in(path, std::ios::binary);
  std::string header;
  if (!in || !std::getline(in, header)) return false;
  std::istringstream tokens(header);
  std::string t;
  while (tokens >> t) {
    if (t[0] == 'W') clip.width = std::stoi(t.substr(1));
    if (t[0] == 'H') clip.height = std::stoi(t.substr(1));
  }
  const size_t bytes = static_cast<size_t>(clip.width) * clip.height * 3 / 2;
  std::string line;
  while (std::getline(in, line) && line.rfind("FRAME", 0) == 0) {
    std::vector<uint8_t> f(bytes);
    if (!in.read(reinterpret_cast<char*>(f.data()), static_cast<std::streamsize>(bytes))) break;
    clip.frames.push_back(std::move(f));
  }
  return !clip.frames.empty();
}

// Modes 6 and 2 on the webcam clips: the filter's smoothed portrait centre follows the first box of
// the detector on every frame (a twin detector sees the same frames, so finds the same boxes), and
// the centre drifts to the anchor on frames without one. The person faces the camera throughout: a
// face is found on at least 95% of the frames, and from the tenth frame on the smoothed centre lies
// within the box's half-size of the point the filter aims at (the box centre clamped into
// [0.2, 0.8] of the frame: in asl_hungry the face's centre sits near 0.12 of the height, so the centre
// rests on the box's lower edge) on at least 85% of them (the trained network: every frame, and 39 of
// 39, 41 of 41, 37 of 37).
TEST(DetectorFaceModes, TheFilterFollowsTheDetectorOnTheWebcamClips) {
  if (!haveEmbeddedModel()) GTEST_SKIP() << "the library carries no trained network";
  if (PR_CROSSCOMPILING) GTEST_SKIP() << "too slow under emulation";
  const std::string dir = std::string(PR_SHARED_DIR) + "/faces/clips/";
  for (const char* name : {"asl_hungry.y4m", "asl_thanks.y4m", "asl_want.y4m"}) {
    Clip clip;
    if (!readClip(dir + name, clip)) GTEST_SKIP() << "no clip " << dir + name;
    for (const char* mode : {"6", "2"}) {
      SCOPED_TRACE(std::string(name) + " mode " + mode);
      pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
      tavri::VideoFilter* raw = provider.createVideoFilter(pr::kFilterName);
      auto* filter = static_cast<pr::RhythmVideoFilter*>(raw);
      tavri::FilterControl* control = tavri::sim::createFilterControl();
      filter->start(&control);
      filter->setProperty("mode", mode);
      DetectorPtr twin = makeDetector();
      twin->init(pr::kFilterScoreThreshold);
      float sx = 0.5f, sy = 0.4f;  // the centre as it should move
      // The filter's target: the box centre clamped into [0.2, 0.8], a fifth of the way a frame.
      auto clampTo = [](float v) { return v > 0.8f ? 0.8f : (v < 0.2f ? 0.2f : v); };
      auto toward = [&](float smooth, float target) {
        return static_cast<float>(static_cast<double>(smooth) * 0.8 + static_cast<double>(clampTo(target)) * 0.2);
      };
      int found = 0, settled = 0, inside = 0;
      for (size_t k = 0; k < clip.frames.size(); ++k) {
        Picture pic(clip.width, clip.height);
        pic.data = clip.frames[k];
        const std::vector<DetectionBox> boxes = twin->detect(pic.view());
        tavri::FrameBuffer* frame = tavri::sim::createFrame(clip.width, clip.height, 0);
        std::copy(clip.frames[k].begin(), clip.frames[k].end(), tavri::sim::frameData(frame));
        tavri::FrameBuffer* out = nullptr;
        filter->processFrame(&frame, &out);
        if (out) out->release();
        frame->release();
        float vx = 0.5f, vy = 0.35f;  // the anchors of modes 2 and 6
        if (!boxes.empty()) {
          const DetectionBox& b = boxes[0];
          vx = static_cast<float>((b.x0 + b.x1) / 2) / static_cast<float>(clip.width);
          vy = static_cast<float>((b.y0 + b.y1) / 2) / static_cast<float>(clip.height);
        }
        sx = toward(sx, vx);
        sy = toward(sy, vy);
        ASSERT_FLOAT_EQ(filter->follower().placement().centreX, sx) << "frame " << k;
        ASSERT_FLOAT_EQ(filter->follower().placement().centreY, sy) << "frame " << k;
        if (boxes.empty()) continue;
        ++found;
        if (k < 10) continue;
        ++settled;
        const DetectionBox& b = boxes[0];
        const float dx = std::fabs(sx - clampTo(vx)) * static_cast<float>(clip.width);
        const float dy = std::fabs(sy - clampTo(vy)) * static_cast<float>(clip.height);
        inside += 2 * dx <= static_cast<float>(b.x1 - b.x0) && 2 * dy <= static_cast<float>(b.y1 - b.y0);
      }
      EXPECT_GE(found, 0.95 * static_cast<double>(clip.frames.size())) << found << " of " << clip.frames.size();
      EXPECT_GE(inside, 0.85 * settled) << inside << " of " << settled;
      raw->release();
      control->release();
    }
  }
}

}  // namespace
}  // namespace prtest
