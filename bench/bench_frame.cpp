// Whole frame path of the filter: processFrame through the substitute host (upright copy, detector,
// timeline, warps, rotation back, reports) for every mode at 640x360, 1280x720 and 1920x1080, upright
// and rotated 90, each frame timed on its own: median and 95th percentile against the 30 ms budget.
// Then the shares: the detector's stages (pre-processing, network, decoding, tracking) and the warps
// on the same picture sizes, and a hash of the last output frame of every case (to compare builds).
//
//   bench_frame [--frames N] [--modes "0 1 ..."]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "effect/plane_warp.h"
#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "extension/rhythm_video_filter_provider.h"
#include "tavri/substitute_host.h"

#if __has_include("detector/portrait_detector.h")
#include "detector/letterbox.h"
#include "detector/portrait_detector.h"
#include "engine/core/net.h"
#define PR_BENCH_DETECTOR 1
#endif

namespace {

constexpr double kBudgetMs = 30.0;
struct Size {
  int w, h;
};
const Size kSizes[] = {{640, 360}, {1280, 720}, {1920, 1080}};

// An I420 scene: gradients, a bright face-like oval a little above the centre, grain.
void fillScene(uint8_t* d, int w, int h) {
  uint32_t s = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      const float dx = (x - 0.5f * w) / (0.12f * w), dy = (y - 0.42f * h) / (0.22f * h);
      const int v = 30 + (x * 100) / w + (y * 50) / h + (dx * dx + dy * dy < 1.0f ? 100 : 0) + int(s >> 29);
      d[size_t(y) * w + x] = uint8_t(v > 255 ? 255 : v);
    }
  uint8_t* u = d + size_t(w) * h;
  uint8_t* v = u + size_t(w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      u[size_t(y) * (w / 2) + x] = uint8_t(110 + (x * 20) / (w / 2));
      v[size_t(y) * (w / 2) + x] = uint8_t(150 - (y * 20) / (h / 2));
    }
}

struct FrameFigures {
  double median, p95, min;
  uint64_t hash;
};

FrameFigures timeFrames(int mode, Size size, int rotation, int frames) {
  pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
  tavri::VideoFilter* filter = provider.createVideoFilter("portrait_rhythm");
  tavri::FilterControl* control = tavri::sim::createFilterControl();
  filter->start(&control);
  filter->setProperty("mode", std::to_string(mode).c_str());
  // The frame as the camera delivers it (w x h); with rotation 90 the upright picture is h x w.
  const int w = size.w, h = size.h;
  tavri::FrameBuffer* frame = tavri::sim::createFrame(w, h, rotation);
  std::vector<uint8_t> scene(tavri::sim::frameSize(frame));
  fillScene(scene.data(), w, h);
  uint64_t now = 1000;
  std::vector<double> ms;
  uint64_t hash = 0;
  for (int i = 0; i < frames + 5; ++i) {
    std::memcpy(tavri::sim::frameData(frame), scene.data(), scene.size());  // the filter works in place
    tavri::sim::setTimeMs(now += 33);
    tavri::FrameBuffer* out = nullptr;
    const double t0 = prbench::nowMs();
    filter->processFrame(&frame, &out);
    const double t = prbench::nowMs() - t0;
    if (i >= 5) ms.push_back(t);  // the first frames allocate the host buffers
    if (i == frames + 4) hash = prbench::fnv1a(tavri::sim::frameData(out), tavri::sim::frameSize(out));
    out->release();
    if (i % 90 == 0) tavri::sim::clearRecords();  // keep the host's records small
  }
  frame->release();
  filter->release();
  control->release();
  std::sort(ms.begin(), ms.end());
  return {prbench::sortedQuantile(ms, 0.5), prbench::sortedQuantile(ms, 0.95), prbench::sortedQuantile(ms, 0.0), hash};
}

// Median of `runs` calls of f, in milliseconds.
template <typename F>
double medianMs(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const double t0 = prbench::nowMs();
    f();
    ms.push_back(prbench::nowMs() - t0);
  }
  return prbench::median(ms);
}

void shares(int runs) {
  std::printf("\nshares on an upright picture (median ms of %d runs):\n", runs);
  std::printf("  %-10s %9s %9s %9s %9s %9s | %9s %9s %9s\n", "size", "preproc", "network", "decode", "tracking",
              "detector", "zoom", "pulse", "pulse-low");
  for (Size s : kSizes) {
    std::vector<uint8_t> pic(pr::i420PictureBytes(s.w, s.h)), scratch(pic.size());
    fillScene(pic.data(), s.w, s.h);
    double pre = -1, netMs = -1, dec = -1, trk = -1;
#ifdef PR_BENCH_DETECTOR
    pr::PortraitDetector* det = pr::PortraitDetector::create();
    if (det && det->init(pr::kFilterScoreThreshold)) {
      pr::I420View view;
      view.y = pic.data();
      view.u = pic.data() + size_t(s.w) * s.h;
      view.v = view.u + size_t(s.w / 2) * (s.h / 2);
      view.width = s.w;
      view.height = s.h;
      view.yStride = s.w;
      view.chromaStride = s.w / 2;
      pr::Letterbox g;
      face_roi::Net* net = pr::sharedPortraitNetwork();
      float* rows = nullptr;
      std::vector<pr::Candidate> work, kept;
      std::vector<pr::DetectionBox> boxes, result, unmatched;
      pre = medianMs(runs, [&] { g = pr::letterbox(*det, view); });
      netMs = medianMs(runs, [&] { net->runImage(det->letterboxBuffer, &rows); });
      dec = medianMs(runs, [&] {
        pr::decode(rows, pr::kCandidateRows, g.padLeft, g.padTop, g.scale, det->scoreThreshold, work, kept);
        pr::toDetectionBoxes(kept, boxes);
      });
      trk = medianMs(runs, [&] { pr::updateTracks(det->tracks, boxes, result, unmatched); });
    }
    if (det) pr::PortraitDetector::destroy(det);
#endif
    const double zoom = medianMs(runs, [&] {
      pr::zoomPlanes(pic.data(), scratch.data(), s.w, s.h, 0.1f, 0.1f, 0.8f, true);
    });
    fillScene(pic.data(), s.w, s.h);
    // The face box of the scene; elliptical blend (full quality) and full-plane blend (lowered quality).
    auto pulse = [&](bool ellipse) {
      return medianMs(runs, [&] {
        pr::pulsePlanes(pic.data(), scratch.data(), s.w, s.h, 0.5f, 0.42f, 0.24f * s.w, 0.44f * s.h, 1.1f, 0.5f,
                        ellipse);
      });
    };
    const double pulseEllipse = pulse(true), pulseFull = pulse(false);
    char label[32];
    std::snprintf(label, sizeof label, "%dx%d", s.w, s.h);
    if (pre < 0)
      std::printf("  %-10s %9s %9s %9s %9s %9s | %9.3f %9.3f %9.3f\n", label, "-", "-", "-", "-", "-", zoom,
                  pulseEllipse, pulseFull);
    else
      std::printf("  %-10s %9.3f %9.3f %9.3f %9.3f %9.3f | %9.3f %9.3f %9.3f\n", label, pre, netMs, dec, trk,
                  pre + netMs + dec + trk, zoom, pulseEllipse, pulseFull);
  }
#ifndef PR_BENCH_DETECTOR
  std::printf("  (no detector in this build: modes 2, 6 and 7 run without it and the detector columns are empty)\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 100;
  std::vector<int> modes = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--modes") && i + 1 < argc) {
      modes.clear();
      std::istringstream in(argv[++i]);
      for (int m; in >> m;) modes.push_back(m);
    } else {
      std::fprintf(stderr, "usage: %s [--frames N] [--modes \"0 1 ...\"]\n", argv[0]);
      return 2;
    }
  }
  std::printf("processFrame, %d frames per case, ms: median / p95 (share of the %.0f ms budget at the median)\n",
              frames, kBudgetMs);
  std::printf("  %-4s %-10s %-4s %8s %8s %8s %7s  %s\n", "mode", "size", "rot", "median", "p95", "min", "budget",
              "last frame");
  for (int mode : modes)
    for (Size s : kSizes)
      for (int rotation : {0, 90}) {
        const FrameFigures f = timeFrames(mode, s, rotation, frames);
        char label[32];
        std::snprintf(label, sizeof label, "%dx%d", s.w, s.h);
        std::printf("  %-4d %-10s %-4d %8.3f %8.3f %8.3f %6.1f%%  %016llx\n", mode, label, rotation, f.median, f.p95,
                    f.min, 100.0 * f.median / kBudgetMs, static_cast<unsigned long long>(f.hash));
        std::fflush(stdout);
      }
  shares(std::max(10, frames / 2));
  return 0;
}
