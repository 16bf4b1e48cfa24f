// Soak: runs many frames through one filter while another thread changes the mode, the tuning and the
// control at random; frame sizes and rotations change every few hundred frames, and the host refuses
// buffers on some of the frames that change them. At the end every host reference and buffer must have
// been released and the resident memory must not have grown past the most it reached between warm-up
// and half way.
//
//   portrait_rhythm_soak [--frames N] [--seed S] [--max-side N] [--detector] [--face-companion]
//
// --max-side keeps to the pictures whose width and height are at most N (for slow emulators).
// --detector uses the filter's own portrait detector; by default a scripted holder finds a face that
// moves around the frame, so the pulse and the framing run on every tracked frame.
// --face-companion runs a second filter with its own portrait detector on a thread of its own, in the
// face modes 6, 7 and 2 by turns, for as long as the first one runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "tavri/substitute_host.h"

namespace {

struct Size {
  int w, h;
};
const Size kSizes[] = {{64, 36}, {641, 361}, {320, 240}, {1, 1},    {33, 17},
                       {640, 360}, {180, 320}, {2, 2},   {1280, 720}, {97, 55}};
const int kRotations[] = {0, 90, 180, 270};

long residentKiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// A face that wanders around the frame, sometimes lost, sometimes reaching past the edges.
class WanderingFace : public pr::FaceDetector {
 public:
  pr::DetectStatus detect(const pr::I420View& d, int32_t, std::vector<pr::DetectionBox>& boxes) override {
    ++n_;
    boxes.clear();
    if (n_ % 17 == 0) return pr::DetectStatus::kDone;  // lost for a frame
    const int w = d.width, h = d.height;
    const int cx = static_cast<int>((n_ * 7) % (w + 40)) - 20, cy = static_cast<int>((n_ * 3) % (h + 40)) - 20;
    const int s = 1 + static_cast<int>(n_ % 97) * (w > h ? h : w) / 150;
    boxes.push_back({cx - s, cy - s, cx + s, cy + s, 0.9f});
    return pr::DetectStatus::kDone;
  }

 private:
  uint64_t n_ = 0;
};

uint32_t checksum(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  long frames = 100000;
  unsigned seed = 1;
  bool detector = false;
  bool companion = false;
  int maxSide = 1 << 30;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
      frames = std::strtol(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (!std::strcmp(argv[i], "--max-side") && i + 1 < argc) {
      maxSide = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (!std::strcmp(argv[i], "--detector")) {
      detector = true;
    } else if (!std::strcmp(argv[i], "--face-companion")) {
      companion = true;
    } else {
      std::fprintf(stderr, "usage: %s [--frames N] [--seed S] [--max-side N] [--detector] [--face-companion]\n",
                   argv[0]);
      return 2;
    }
  }
  if (frames < 1) frames = 1;
  std::vector<Size> sizes;
  for (const Size& s : kSizes)
    if (s.w <= maxSide && s.h <= maxSide) sizes.push_back(s);
  if (sizes.empty()) sizes.push_back({1, 1});

  tavri::sim::setRecording(false);
  const int liveAtStart = tavri::sim::liveObjects();
  auto* filter = detector ? new pr::RefCounted<pr::RhythmVideoFilter>()
                          : new pr::RefCounted<pr::RhythmVideoFilter>(std::make_unique<WanderingFace>());
  filter->addRef();
  {
    tavri::FilterControl* control = tavri::sim::createFilterControl();
    filter->start(&control);
    control->release();
  }
  filter->setProperty("mode", "2");

  std::atomic<bool> stop{false};
  std::atomic<long> propertyCalls{0}, controlSwaps{0};
  std::thread properties([&] {
    std::mt19937 rng(seed * 7919u + 1);
    const char* configs[] = {
        R"({"heart_scale1": 1.3, "lock_x_rate": 0.4})",
        R"({"front_back_scale2": 1.1, "lock_y_rate": 0.5})",
        R"({"LOCK_X_RATE": -3, "lock_y_rate": 9, "heart_scale2": 0})",
        R"({"front_back_scale1": 1e30, "heart_scale1": -1})",
        R"({"lock_x_rate": "x", "heart_scale1": null})",
        "not json",
        "",
    };
    while (!stop.load()) {
      const unsigned r = rng();
      switch (r % 8) {
        case 0: case 1: case 2: {
          const std::string m = std::to_string(static_cast<int>(rng() % 11) - 1);
          filter->setProperty("mode", m.c_str());
          break;
        }
        case 3: case 4:
          filter->setProperty("configs", configs[rng() % (sizeof configs / sizeof configs[0])]);
          break;
        case 5: {
          char text[96];
          std::snprintf(text, sizeof text, R"({"lock_x_rate": %g, "heart_scale1": %g})",
                        (rng() % 1000) / 500.0 - 0.5, (rng() % 1000) / 400.0);
          filter->setProperty("configs", text);
          break;
        }
        case 6: {
          tavri::FilterControl* fresh = (rng() % 50) ? tavri::sim::createFilterControl() : nullptr;
          filter->start(&fresh);
          if (fresh) fresh->release();
          controlSwaps.fetch_add(1);
          break;
        }
        default:
          filter->setProperty("volume", "3");
          break;
      }
      propertyCalls.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(50 + rng() % 400));
    }
    // Leave the filter with a control so that the last frames run.
    tavri::FilterControl* last = tavri::sim::createFilterControl();
    filter->start(&last);
    last->release();
  });

  // The companion: its own filter and detector, frames of its own, face modes only.
  std::atomic<long> companionFrames{0}, companionFailures{0};
  std::thread companionThread;
  if (companion) {
    companionThread = std::thread([&] {
      pr::RefCounted<pr::RhythmVideoFilter>* other = new pr::RefCounted<pr::RhythmVideoFilter>();
      other->addRef();
      tavri::FilterControl* control = tavri::sim::createFilterControl();
      other->start(&control);
      control->release();
      const char* modes[] = {"6", "7", "2"};
      std::mt19937 crng(seed * 31u + 7);
      Size csize = sizes[0];
      for (long j = 0; !stop.load(); ++j) {
        if (j % 100 == 0) {
          other->setProperty("mode", modes[(j / 100) % 3]);
          csize = sizes[crng() % sizes.size()];
        }
        tavri::FrameBuffer* frame = tavri::sim::createFrame(csize.w, csize.h, 0);
        uint8_t* d = tavri::sim::frameData(frame);
        const size_t n = tavri::sim::frameSize(frame);
        for (size_t k = 0; k < n; ++k) d[k] = static_cast<uint8_t>((k * 7 + static_cast<size_t>(j) * 3) >> 3);
        tavri::FrameBuffer* out = nullptr;
        const int32_t rc = other->processFrame(&frame, &out);
        // The first filter's refusals reach this one's buffers as well.
        if (out != frame || (rc != 0 && rc != -1)) companionFailures.fetch_add(1);
        if (out) out->release();
        frame->release();
        companionFrames.fetch_add(1);
      }
      other->release();
    });
  }

  std::mt19937 rng(seed);
  const auto begin = std::chrono::steady_clock::now();
  long baselineKiB = -1, failures = 0, processed = 0, passed = 0, refused = 0;
  Size size = sizes[0];
  int rotation = 0;
  uint64_t now = 1000;
  long warmup = frames / 20 < 2000 ? frames / 20 : 2000;
  if (warmup <= static_cast<long>(sizes.size()) * 4) warmup = static_cast<long>(sizes.size()) * 4 + 1;
  for (long i = 0; i < frames; ++i) {
    if (i % 300 == 0) {
      size = sizes[rng() % sizes.size()];
      rotation = kRotations[rng() % 4];
    }
    if (i < static_cast<long>(sizes.size()) * 4) {  // warm-up: every size and rotation
      size = sizes[static_cast<size_t>(i / 4)];
      rotation = kRotations[i % 4];
    }
    // The baseline: the most resident memory seen from warm-up to half way, every 100 frames. Buffers
    // that first appear late (the shared detector once a tracking mode comes up, a cheaper kernel's
    // tables after an overrun on a loaded machine) are not growth; a leak keeps growing after it.
    if (i >= warmup && i <= frames / 2 && (i == warmup || i % 100 == 0)) baselineKiB = std::max(baselineKiB, residentKiB());
    // Refusals come with a change of size to a rotated picture, a frame that asks for new buffers.
    const bool refuse = i > warmup && i % 500 == 0;
    if (refuse) {
      const Size previous = size;
      for (int k = 0; k < 8 && size.w == previous.w && size.h == previous.h; ++k) size = sizes[rng() % sizes.size()];
      rotation = 90;
    }
    tavri::sim::setRefuseAllocations(refuse);
    now += 20 + rng() % 30;
    tavri::sim::setTimeMs(now);

    tavri::FrameBuffer* frame = tavri::sim::createFrame(size.w, size.h, rotation);
    uint8_t* d = tavri::sim::frameData(frame);
    const size_t n = tavri::sim::frameSize(frame);
    for (size_t k = 0; k < n; ++k) d[k] = static_cast<uint8_t>((k * 13 + static_cast<size_t>(i)) >> 2);
    const uint32_t before = checksum(d, n);
    tavri::FrameBuffer* out = nullptr;
    const int32_t rc = filter->processFrame(&frame, &out);
    if (out != frame) ++failures;
    if (out) out->release();
    if (rc == 0) {
      ++processed;
    } else if (rc == 1 || (rc == -1 && refuse)) {
      passed += rc == 1;
      refused += rc == -1;
      if (checksum(d, n) != before) {
        std::fprintf(stderr, "frame %ld: result %d but the picture changed\n", i, rc);
        ++failures;
      }
    } else {
      std::fprintf(stderr, "frame %ld: unexpected result %d (%dx%d r%d)\n", i, rc, size.w, size.h, rotation);
      ++failures;
    }
    frame->release();
  }
  tavri::sim::setRefuseAllocations(false);
  stop = true;
  properties.join();
  if (companionThread.joinable()) companionThread.join();
  const long endKiB = residentKiB();
  filter->release();
  const int liveAtEnd = tavri::sim::liveObjects();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

  std::printf("soak: %ld frames in %.1f s (%ld processed, %ld passed through, %ld refused buffers)\n", frames,
              seconds, processed, passed, refused);
  std::printf("soak: %ld property calls, %ld control swaps from the other thread\n", propertyCalls.load(),
              controlSwaps.load());
  if (companion)
    std::printf("soak: %ld frames through the companion filter, %ld failures\n", companionFrames.load(),
                companionFailures.load());
  std::printf("soak: resident memory at most %ld KiB from warm-up (frame %ld) to half way, %ld KiB at the end\n",
              baselineKiB, warmup, endKiB);
  std::printf("soak: live host objects %d at start, %d at the end\n", liveAtStart, liveAtEnd);
  bool ok = failures == 0 && companionFailures.load() == 0;
  // Long enough for a refusal, and one frame that asked for a buffer got none.
  if (frames > warmup + 1000 && sizes.size() > 1 && refused == 0) {
    std::fprintf(stderr, "soak: no frame met a refused buffer\n");
    ok = false;
  }
  if (liveAtEnd != liveAtStart) {
    std::fprintf(stderr, "soak: %d host references or buffers left unreleased\n", liveAtEnd - liveAtStart);
    ok = false;
  }
  // Sanitizer builds keep freed memory in quarantine; their growth is not the filter's.
  const char* slack = std::getenv("PR_SOAK_RSS_SLACK_KIB");
  const long allowedKiB = slack ? std::strtol(slack, nullptr, 10) : 4096;
  if (baselineKiB > 0 && endKiB - baselineKiB > allowedKiB) {
    std::fprintf(stderr, "soak: resident memory grew by %ld KiB (allowed %ld)\n", endKiB - baselineKiB, allowedKiB);
    ok = false;
  }
  if (!ok || failures) std::fprintf(stderr, "soak: FAILED (%ld frame failures)\n", failures);
  return ok ? 0 : 1;
}
