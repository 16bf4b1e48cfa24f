// The filter driven from two threads as a host does: properties and start on one, frames on the other.
// Run under ThreadSanitizer and AddressSanitizer in those builds; natively each test checks what the
// frames and reports must show.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extension/frame_trace.h"
#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "extension/rhythm_video_filter_provider.h"
#include "frame_trace.h"
#include "tavri/substitute_host.h"

namespace {

tavri::VideoFilter* newFilter() {
  pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
  return provider.createVideoFilter("portrait_rhythm");
}

int32_t runFrame(tavri::VideoFilter* filter, tavri::FrameBuffer* frame) {
  tavri::FrameBuffer* out = nullptr;
  const int32_t rc = filter->processFrame(&frame, &out);
  if (out) out->release();
  return rc;
}

// Properties, configs and start (with fresh controls) on one thread while frames run on another: every
// frame is processed (0) or passed through in mode 0 (1), every processed frame reports a mode the
// other thread set, and afterwards a frame of mode 9 is reproduced exactly and every reference is gone.
TEST(Threads, PropertiesAndControlsWhileFramesRun) {
  const int live = tavri::sim::liveObjects();
  tavri::sim::clearRecords();
  tavri::sim::setTimeMs(1000);
  tavri::VideoFilter* filter = newFilter();
  tavri::FilterControl* control = tavri::sim::createFilterControl();
  filter->start(&control);
  control->release();  // the filter holds the only reference
  filter->setProperty("mode", "1");

  const std::set<int> modes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, -1};
  std::atomic<bool> done{false};
  std::thread properties([&] {
    const char* texts[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "-1"};
    for (int i = 0; i < 400; ++i) {
      filter->setProperty("mode", texts[i % 11]);
      filter->setProperty("configs", i % 2 ? R"({"heart_scale1": 1.3, "lock_x_rate": 0.4})"
                                           : R"({"front_back_scale2": 1.1, "lock_y_rate": 0.5})");
      if (i % 20 == 0) {
        tavri::FilterControl* fresh = tavri::sim::createFilterControl();
        filter->start(&fresh);
        fresh->release();
      }
    }
    done = true;
  });
  int frames = 0, processed = 0, bad = 0;
  for (uint64_t now = 1000; !done || frames < 50; now += 33, ++frames) {
    tavri::sim::setTimeMs(now);
    tavri::FrameBuffer* frame = tavri::sim::createFrame(48, 32, frames % 4 * 90);
    const int32_t rc = runFrame(filter, frame);
    processed += rc == 0;
    bad += rc != 0 && rc != 1;
    frame->release();
  }
  properties.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(processed, 0);
  const auto reports = tavri::sim::reportedValues();
  ASSERT_EQ(reports.size(), 2u * processed);
  for (size_t i = 0; i < reports.size(); i += 2) {
    EXPECT_EQ(reports[i].key, 992);
    EXPECT_TRUE(modes.count(reports[i].value)) << reports[i].value;
    EXPECT_EQ(reports[i + 1].key, 993);
  }
  filter->setProperty("mode", "9");  // identity window: the frame comes back as it went in
  tavri::FrameBuffer* frame = tavri::sim::createFrame(48, 32, 90);
  uint8_t* d = tavri::sim::frameData(frame);
  for (size_t i = 0; i < tavri::sim::frameSize(frame); ++i) d[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(runFrame(filter, frame), 0);
  for (size_t i = 0; i < tavri::sim::frameSize(frame); ++i) ASSERT_EQ(d[i], static_cast<uint8_t>(i * 7)) << i;
  frame->release();
  filter->release();
  EXPECT_EQ(tavri::sim::liveObjects(), live);
}

// start(&A), the caller drops A (the filter holds the last reference), mode 1; then one thread swaps
// in and drops controls while the other pushes rotated frames. A frame must never call a control that
// start() let go (AddressSanitizer reports a use after free otherwise).
TEST(Threads, ControlSwapDuringFrames) {
  const int live = tavri::sim::liveObjects();
  tavri::sim::setRecording(false);
  tavri::VideoFilter* filter = newFilter();
  tavri::FilterControl* a = tavri::sim::createFilterControl();
  filter->start(&a);
  a->release();
  filter->setProperty("mode", "1");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; i < 3000; ++i) {
      tavri::FilterControl* b = tavri::sim::createFilterControl();
      filter->start(&b);
      b->release();
    }
    done = true;
  });
  int frames = 0, failures = 0;
  tavri::FrameBuffer* frame = tavri::sim::createFrame(64, 36, 90);
  while (!done || frames < 100) {
    failures += runFrame(filter, frame) != 0;
    ++frames;
  }
  swapper.join();
  EXPECT_EQ(failures, 0);
  frame->release();
  filter->release();
  tavri::sim::setRecording(true);
  EXPECT_EQ(tavri::sim::liveObjects(), live);
}

// A mode applied between two frames starts its template at t = 0 on the next frame, however the frames
// and the property thread interleave: a frame under way while the mode changes may not write the old
// template's clock back over the new one. Frames run 33 ms apart and report their t through the frame
// trace; a mode is applied every third frame. Counting from the frame under way when an apply began, the new
// template's t can be at most 33 ms per frame since; an old clock written back is at least three frames
// older.
TEST(Threads, NewTemplateStartsAtZeroOnTheNextFrame) {
  pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
  auto* filter = static_cast<pr::RhythmVideoFilter*>(provider.createVideoFilter("portrait_rhythm"));
  tavri::FilterControl* control = tavri::sim::createFilterControl();
  filter->start(&control);
  filter->applyMode(4);
  tavri::FrameBuffer* frame = tavri::sim::createFrame(16, 8, 0);
  pr_set_frame_trace_hook(tavri::sim::frameTraceHook());
  std::atomic<int> framesBegun{0};
  std::atomic<uint64_t> applied{0};  // completed applies << 32 | frame under way when the last one began
  std::atomic<bool> done{false};
  std::thread properties([&] {
    int last = 0;
    for (int i = 0; i < 1500; ++i) {
      while (framesBegun.load() < last + 3) std::this_thread::yield();
      last = framesBegun.load();
      filter->applyMode(i % 2 ? 4 : 5);
      applied.store(static_cast<uint64_t>(i + 1) << 32 | static_cast<uint32_t>(last), std::memory_order_release);
    }
    done = true;
  });
  int late = 0, checked = 0;
  uint64_t seen = 0;
  for (uint64_t now = 1000; !done; now += 33) {
    const int f = framesBegun.fetch_add(1) + 1;
    const uint64_t completed = applied.load(std::memory_order_acquire);
    const int since = static_cast<int>(completed & 0xffffffffu);
    tavri::sim::setTimeMs(now);
    tavri::FrameBuffer* out = nullptr;
    filter->processFrame(&frame, &out);
    if (out) out->release();
    PrFrameTrace record{};
    EXPECT_TRUE(tavri::sim::takeFrameTrace(record)) << "no trace at " << now;
    const uint64_t t = record.templateMs;
    if (completed != seen) {
      ++checked;
      late += t > 33u * static_cast<uint64_t>(f - since);
      seen = completed;
    }
  }
  properties.join();
  EXPECT_EQ(late, 0) << "of " << checked << " frames after a mode change";
  EXPECT_GT(checked, 100);
  pr_set_frame_trace_hook(nullptr);
  frame->release();
  filter->release();
  control->release();
}

// The first `limit` pictures of a Y4M clip (4:2:0); empty when the file is missing.
std::vector<std::vector<uint8_t>> readClip(const std::string& path, size_t limit, int& width, int& height) {
  std::vector<std::vector<uint8_t>> frames;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return frames;
  std::istringstream tokens(line);
  std::string t;
  while (tokens >> t) {
    if (t[0] == 'W') width = std::stoi(t.substr(1));
    if (t[0] == 'H') height = std::stoi(t.substr(1));
  }
  const size_t bytes = static_cast<size_t>(width) * height + 2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  while (frames.size() < limit && std::getline(in, line) && line.rfind("FRAME", 0) == 0) {
    std::vector<uint8_t> f(bytes);
    if (!in.read(reinterpret_cast<char*>(f.data()), static_cast<std::streamsize>(bytes))) break;
    frames.push_back(std::move(f));
  }
  return frames;
}

// The detector's result on one frame as the filter's trace gives it.
struct FoundBox {
  int32_t result, found, x0, y0, x1, y1;
  float score;
  bool operator==(const FoundBox& o) const {
    return result == o.result && found == o.found && x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1 &&
           score == o.score;
  }
};

// Records of the frames run on this thread (the hook is called on the filter's video thread).
thread_local std::vector<FoundBox>* tBoxes = nullptr;
void recordBox(const PrFrameTrace* r) {
  if (tBoxes != nullptr) tBoxes->push_back({0, r->boxFound, r->boxX0, r->boxY0, r->boxX1, r->boxY1, r->boxScore});
}

// One filter in mode 6 (with "small_faces" on when asked) over a clip: the first box found on every frame.
std::vector<FoundBox> faceModeRun(const std::vector<std::vector<uint8_t>>& clip, int width, int height,
                                  bool smallFaces) {
  tavri::VideoFilter* filter = newFilter();
  tavri::FilterControl* control = tavri::sim::createFilterControl();
  filter->start(&control);
  control->release();
  filter->setProperty("mode", "6");
  if (smallFaces) {
    EXPECT_EQ(filter->setProperty("configs", "{\"small_faces\": true}"), 0);
  }
  std::vector<FoundBox> boxes;
  tBoxes = &boxes;
  for (const std::vector<uint8_t>& picture : clip) {
    tavri::FrameBuffer* frame = tavri::sim::createFrame(width, height, 0);
    std::copy(picture.begin(), picture.end(), tavri::sim::frameData(frame));
    const size_t before = boxes.size();
    const int32_t rc = runFrame(filter, frame);
    if (boxes.size() == before) boxes.push_back({rc, 0, 0, 0, 0, 0, 0.0f});
    if (rc != 0) boxes.back().result = rc;
    frame->release();
  }
  tBoxes = nullptr;
  filter->release();
  return boxes;
}

// A webcam picture (even sizes) in the top-left corner of a larger grey frame: its face becomes small in
// the whole frame's letterbox.
std::vector<uint8_t> pastedInto(const std::vector<uint8_t>& picture, int w, int h, int bigW, int bigH) {
  std::vector<uint8_t> big(size_t(bigW) * bigH * 3 / 2, 128);
  for (int y = 0; y < h; ++y) std::copy_n(&picture[size_t(y) * w], w, &big[size_t(y) * bigW]);
  for (int plane = 0; plane < 2; ++plane) {
    const uint8_t* from = &picture[size_t(w) * h + size_t(plane) * (w / 2) * (h / 2)];
    uint8_t* to = &big[size_t(bigW) * bigH + size_t(plane) * (bigW / 2) * (bigH / 2)];
    for (int y = 0; y < h / 2; ++y) std::copy_n(from + size_t(y) * (w / 2), w / 2, to + size_t(y) * (bigW / 2));
  }
  return big;
}

struct TwoFilters {
  bool smallFaces;
  // 0: the clips' own frames; else each picture pasted into the corner of a grey frame of this size.
  int frameW, frameH;
};

// Two filters in mode 6, each on a thread of its own (a host with two video tracks): each one finds on
// every frame the box it finds when it runs alone, and processes every frame. Each detector runs a
// network state of its own (the extra passes of small_faces too), so ThreadSanitizer finds nothing
// shared being written. (The pictures are not compared: a slow frame lowers the warps' quality, and
// running two at once makes frames slower.)
void twoFiltersOnTwoThreads(const TwoFilters& c) {
  const int live = tavri::sim::liveObjects();
  tavri::sim::setRecording(false);
  tavri::sim::setTimeMs(1000);
  const size_t frames = PR_CROSSCOMPILING ? 6 : 24;
  const std::string dir = std::string(PR_SHARED_DIR) + "/faces/clips/";
  const char* names[2] = {"asl_thanks.y4m", "asl_hungry.y4m"};
  int w[2] = {c.frameW, c.frameW}, h[2] = {c.frameH, c.frameH};
  std::vector<std::vector<uint8_t>> clips[2];
  bool clipsPresent = true;
  for (int k = 0; k < 2; ++k) {
    int cw = 0, ch = 0;
    std::vector<std::vector<uint8_t>> clip = readClip(dir + names[k], frames, cw, ch);
    clipsPresent = clipsPresent && !clip.empty();
    if (c.frameW == 0) {
      clips[k] = std::move(clip);
      w[k] = cw, h[k] = ch;
    } else {
      for (const std::vector<uint8_t>& picture : clip)
        if (cw % 2 == 0 && ch % 2 == 0 && cw <= c.frameW && ch <= c.frameH)
          clips[k].push_back(pastedInto(picture, cw, ch, c.frameW, c.frameH));
    }
    if (clips[k].empty() && c.frameW == 0) w[k] = 320, h[k] = 240;
    // No clips here: gradients, different for each filter (with small_faces the tile scan runs throughout).
    for (size_t f = clips[k].size(); f < frames; ++f) {
      std::vector<uint8_t> picture(size_t(w[k]) * h[k] * 3 / 2);
      for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * (k + 3) + f * 5);
      clips[k].push_back(std::move(picture));
    }
  }
  pr_set_frame_trace_hook(&recordBox);
  std::vector<FoundBox> alone[2], together[2];
  for (int k = 0; k < 2; ++k) alone[k] = faceModeRun(clips[k], w[k], h[k], c.smallFaces);
  std::atomic<int> ready{0};
  auto run = [&](int k) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    together[k] = faceModeRun(clips[k], w[k], h[k], c.smallFaces);
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  pr_set_frame_trace_hook(nullptr);
  int found = 0;
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(together[k].size(), frames);
    ASSERT_EQ(alone[k].size(), frames);
    for (size_t f = 0; f < frames; ++f) {
      EXPECT_EQ(alone[k][f].result, 0) << "filter " << k << " frame " << f;
      EXPECT_TRUE(together[k][f] == alone[k][f]) << "filter " << k << " frame " << f << ": box " << together[k][f].x0
                                                 << "," << together[k][f].y0 << " against " << alone[k][f].x0 << ","
                                                 << alone[k][f].y0;
      found += alone[k][f].found;
    }
  }
  if (clipsPresent) {
    EXPECT_GT(found, 0) << "no face in the clips";
  }
  tavri::sim::setRecording(true);
  EXPECT_EQ(tavri::sim::liveObjects(), live);
}

TEST(Threads, TwoFiltersInFaceModesOnTwoThreads) { twoFiltersOnTwoThreads({false, 0, 0}); }

// The faces small in 960 x 720 frames: the tiles while nobody is tracked, then crops around a small track.
TEST(Threads, TwoFiltersLookingForSmallFacesOnTwoThreads) { twoFiltersOnTwoThreads({true, 960, 720}); }

}  // namespace
