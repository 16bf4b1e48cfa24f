// Whole frame path of the filter: processFrame through the substitute host (detector, timeline, warps,
// reports) for every mode at 640x360, 1280x720 and 1920x1080, upright and rotated 90 (180 and 270 on
// request), each frame timed on its own: median and 95th percentile against the 30 ms budget, in wall
// time and in the thread's processor time (which leaves out the spells a loaded host runs others).
// Then the shares: the detector's stages (pre-processing, network, decoding, tracking) and the warps
// on the same picture sizes, and a hash of the last output frame of every case (to compare builds).
//
//   bench_frame [--frames N] [--modes "0 1 ..."] [--size WxH] [--rotation R] [--no-shares] [--small-faces]
//
// --size picks one of the three sizes, or runs any other (e.g. 1080x1920, the upright picture of a
// turned 1920x1080 frame, to set a turned frame beside the same picture upright).
// --small-faces times each case with the "configs" member small_faces off and on, frames alternating
// between the two filters, and prints both medians and their ratio; then the same pair on two scenes
// where the small-face passes do run, at 1280x720 and 1920x1080 in modes 2, 6 and 7: "far", a webcam
// clip played on a plain background so the face is 8 px wide in the letterbox (the crop around its
// track), and "empty", the background alone (nobody tracked: the tile scan). There a frame's cost
// varies with the passes it runs, so the mean and the 95th percentile are compared, in the thread's
// processor time (the spells a loaded host runs others left out), with the same frames through the
// detector alone, the network runs per frame and the share of frames with a face.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <libyuv/rotate.h>
#include <libyuv/scale.h>

#include "bench/bench_common.h"
#include "host/runner/y4m.h"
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

// The scene of the tracking modes: the first picture of a webcam clip (a person facing the camera),
// cropped about its centre to the upright picture's aspect ratio and scaled to it; then turned into
// the camera's orientation, so that the frame turned by its rotation shows the person upright. Without the
// clip (../shared missing) the synthetic scene, as the camera delivers it.
const char* const kClip = PR_SOURCE_DIR "/../shared/faces/clips/asl_thanks.y4m";

struct Clip {
  int w = 0, h = 0;
  std::vector<uint8_t> pixels;
};

const Clip& clipPicture() {
  static const Clip clip = [] {
    Clip c;
    FILE* f = std::fopen(kClip, "rb");
    if (!f) return c;
    runner::Y4mReader reader(f);
    runner::Y4mHeader header;
    std::string error;
    std::vector<uint8_t> pixels;
    if (reader.readHeader(header, error) && reader.readFrame(header, pixels, error) == 1) {
      c.w = header.width;
      c.h = header.height;
      c.pixels = std::move(pixels);
    }
    std::fclose(f);
    return c;
  }();
  return clip;
}

bool sceneFromClip() { return !clipPicture().pixels.empty(); }

void makeScene(uint8_t* camera, int w, int h, int rotation) {
  const Clip& clip = clipPicture();
  if (clip.pixels.empty()) {
    fillScene(camera, w, h);
    return;
  }
  const bool quarter = rotation == 90 || rotation == 270;
  const int W = quarter ? h : w, H = quarter ? w : h;  // upright size
  int cw = clip.w, ch = clip.h;
  if (int64_t(W) * clip.h > int64_t(H) * clip.w)
    ch = int(int64_t(clip.w) * H / W) & ~1;
  else
    cw = int(int64_t(clip.h) * W / H) & ~1;
  const int x0 = ((clip.w - cw) / 2) & ~1, y0 = ((clip.h - ch) / 2) & ~1;
  const uint8_t* y = clip.pixels.data();
  const uint8_t* u = y + size_t(clip.w) * clip.h;
  const uint8_t* v = u + size_t(clip.w / 2) * (clip.h / 2);
  std::vector<uint8_t> upright(pr::i420PictureBytes(W, H));
  uint8_t* dy = upright.data();
  uint8_t* du = dy + size_t(W) * H;
  uint8_t* dv = du + size_t(W / 2) * (H / 2);
  libyuv::I420Scale(y + size_t(y0) * clip.w + x0, clip.w, u + size_t(y0 / 2) * (clip.w / 2) + x0 / 2, clip.w / 2,
                    v + size_t(y0 / 2) * (clip.w / 2) + x0 / 2, clip.w / 2, cw, ch, dy, W, du, W / 2, dv, W / 2, W, H,
                    libyuv::kFilterBilinear);
  if (rotation != 90 && rotation != 180 && rotation != 270) {
    std::memcpy(camera, upright.data(), upright.size());
    return;
  }
  // The filter turns the camera picture by `rotation` to make it upright: the camera holds the upright
  // picture turned back by 360 - rotation.
  uint8_t* cy = camera;
  uint8_t* cu = cy + size_t(w) * h;
  uint8_t* cv = cu + size_t(w / 2) * (h / 2);
  libyuv::I420Rotate(dy, W, du, W / 2, dv, W / 2, cy, w, cu, w / 2, cv, w / 2, W, H,
                     static_cast<libyuv::RotationMode>(360 - rotation));
}

struct FrameFigures {
  double median, p95, min;
  double cpuMedian, cpuP95;
  uint64_t hash;
};

// Processor time of the calling thread, ms.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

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
  makeScene(scene.data(), w, h, rotation);
  uint64_t now = 1000;
  std::vector<double> ms, cpu;
  uint64_t hash = 0;
  for (int i = 0; i < frames + 5; ++i) {
    std::memcpy(tavri::sim::frameData(frame), scene.data(), scene.size());  // the filter works in place
    tavri::sim::setTimeMs(now += 33);
    tavri::FrameBuffer* out = nullptr;
    const double c0 = threadCpuMs();
    const double t0 = prbench::nowMs();
    filter->processFrame(&frame, &out);
    const double t = prbench::nowMs() - t0;
    const double c = threadCpuMs() - c0;
    if (i >= 5) {  // the first frames allocate the host buffers
      ms.push_back(t);
      cpu.push_back(c);
    }
    if (i == frames + 4) hash = prbench::fnv1a(tavri::sim::frameData(out), tavri::sim::frameSize(out));
    out->release();
    if (i % 90 == 0) tavri::sim::clearRecords();  // keep the host's records small
  }
  frame->release();
  filter->release();
  control->release();
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {prbench::sortedQuantile(ms, 0.5), prbench::sortedQuantile(ms, 0.95), prbench::sortedQuantile(ms, 0.0),
          prbench::sortedQuantile(cpu, 0.5), prbench::sortedQuantile(cpu, 0.95), hash};
}

// The same frames through two filters, one with "small_faces" on, alternately (so both see the same
// machine load): medians of each and the last output frames' hashes.
struct PairFigures {
  double off, on;
  uint64_t offHash, onHash;
};

// Two started filters in one mode, "small_faces" off (filters[0]) and on (filters[1]).
struct OffOnFilters {
  explicit OffOnFilters(int mode) {
    for (tavri::VideoFilter*& f : filters) {
      f = provider.createVideoFilter("portrait_rhythm");
      f->start(&control);
    }
    filters[1]->setProperty("configs", "{\"small_faces\": true}");
    for (tavri::VideoFilter* f : filters) f->setProperty("mode", std::to_string(mode).c_str());
  }
  ~OffOnFilters() {
    for (tavri::VideoFilter* f : filters) f->release();
    control->release();
  }
  OffOnFilters(const OffOnFilters&) = delete;
  OffOnFilters& operator=(const OffOnFilters&) = delete;

  pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
  tavri::FilterControl* control = tavri::sim::createFilterControl();
  tavri::VideoFilter* filters[2] = {nullptr, nullptr};
};

PairFigures timeSmallFaces(int mode, Size size, int rotation, int frames) {
  OffOnFilters pair(mode);
  tavri::VideoFilter* const* filters = pair.filters;
  const int w = size.w, h = size.h;
  tavri::FrameBuffer* frame = tavri::sim::createFrame(w, h, rotation);
  std::vector<uint8_t> scene(tavri::sim::frameSize(frame));
  makeScene(scene.data(), w, h, rotation);
  uint64_t now = 1000;
  std::vector<double> ms[2];
  uint64_t hash[2] = {0, 0};
  for (int i = 0; i < frames + 5; ++i) {
    tavri::sim::setTimeMs(now += 33);
    for (int k = 0; k < 2; ++k) {
      std::memcpy(tavri::sim::frameData(frame), scene.data(), scene.size());
      tavri::FrameBuffer* out = nullptr;
      const double t0 = prbench::nowMs();
      filters[k]->processFrame(&frame, &out);
      const double t = prbench::nowMs() - t0;
      if (i >= 5) ms[k].push_back(t);
      if (i == frames + 4) hash[k] = prbench::fnv1a(tavri::sim::frameData(out), tavri::sim::frameSize(out));
      out->release();
    }
    if (i % 90 == 0) tavri::sim::clearRecords();
  }
  frame->release();
  for (auto& v : ms) std::sort(v.begin(), v.end());
  return {prbench::sortedQuantile(ms[0], 0.5), prbench::sortedQuantile(ms[1], 0.5), hash[0], hash[1]};
}

// Scenes of the small-face passes: the frames of a webcam clip (a person facing the camera, face about
// 67 px wide in 640x480) scaled so the face is kFarFacePx wide in the whole frame's letterbox, pasted on
// a plain background and drifting 2 px a frame each way, played forward and back; or the background
// alone.
constexpr float kFarFacePx = 8.0f;
constexpr float kClipFaceWidth = 67.0f;
const char* const kFarClip = PR_SOURCE_DIR "/../shared/faces/clips/asl_hungry.y4m";

const std::vector<std::vector<uint8_t>>& farClipFrames() {
  static const std::vector<std::vector<uint8_t>> frames = [] {
    std::vector<std::vector<uint8_t>> out;
    FILE* f = std::fopen(kFarClip, "rb");
    if (!f) return out;
    runner::Y4mReader reader(f);
    runner::Y4mHeader header;
    std::string error;
    std::vector<uint8_t> pixels;
    if (reader.readHeader(header, error) && header.width == 640 && header.height == 480)
      while (reader.readFrame(header, pixels, error) == 1) out.push_back(pixels);
    std::fclose(f);
    return out;
  }();
  return frames;
}

// Gradients and grain, nothing face-like.
void fillBackground(uint8_t* d, int w, int h) {
  uint32_t s = 54321;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      d[size_t(y) * w + x] = uint8_t(60 + (x * 80) / w + (y * 40) / h + int(s >> 29));
    }
  uint8_t* u = d + size_t(w) * h;
  std::memset(u, 120, size_t(w / 2) * (h / 2));
  std::memset(u + size_t(w / 2) * (h / 2), 136, size_t(w / 2) * (h / 2));
}

class FarFaceScene {
 public:
  // W x H upright; withFace false: the background alone.
  FarFaceScene(int W, int H, bool withFace) : W_(W), H_(H), face_(withFace && !farClipFrames().empty()) {
    background_.resize(pr::i420PictureBytes(W, H));
    fillBackground(background_.data(), W, H);
    const float s = kFarFacePx / (kClipFaceWidth * std::min(128.0f / W, 128.0f / H));
    pw_ = std::min(int(640 * s) & ~1, W);
    ph_ = std::min(int(480 * s) & ~1, H);
    px_ = ((W - pw_) / 2) & ~1;
    py_ = ((H - ph_) / 2) & ~1;
    upright_.resize(background_.size());
  }
  bool hasFace() const { return face_; }
  // Frame k as the camera delivers it (turned back by 360 - rotation), w x h.
  void frame(int k, uint8_t* camera, int rotation) {
    std::memcpy(upright_.data(), background_.data(), background_.size());
    uint8_t* dy = upright_.data();
    uint8_t* du = dy + size_t(W_) * H_;
    uint8_t* dv = du + size_t(W_ / 2) * (H_ / 2);
    if (face_) {
      const auto& clip = farClipFrames();
      const int n = int(clip.size()), period = n > 1 ? 2 * n - 2 : 1, j = k % period;
      const uint8_t* y = clip[size_t(j < n ? j : period - j)].data();
      const uint8_t* u = y + 640 * 480;
      const uint8_t* v = u + 320 * 240;
      const int x = px_ + bounce(2 * k, std::min(px_, W_ - pw_ - px_));
      const int yy = py_ + bounce(2 * k, std::min(py_, H_ - ph_ - py_));
      libyuv::I420Scale(y, 640, u, 320, v, 320, 640, 480, dy + size_t(yy) * W_ + x, W_,
                        du + size_t(yy / 2) * (W_ / 2) + x / 2, W_ / 2, dv + size_t(yy / 2) * (W_ / 2) + x / 2,
                        W_ / 2, pw_, ph_, libyuv::kFilterBilinear);
    }
    if (rotation != 90 && rotation != 180 && rotation != 270) {
      std::memcpy(camera, upright_.data(), upright_.size());
      return;
    }
    const bool quarter = rotation == 90 || rotation == 270;
    const int w = quarter ? H_ : W_, h = quarter ? W_ : H_;
    uint8_t* cy = camera;
    uint8_t* cu = cy + size_t(w) * h;
    uint8_t* cv = cu + size_t(w / 2) * (h / 2);
    libyuv::I420Rotate(dy, W_, du, W_ / 2, dv, W_ / 2, cy, w, cu, w / 2, cv, w / 2, W_, H_,
                       static_cast<libyuv::RotationMode>(360 - rotation));
  }

 private:
  // Offset t moving back and forth over [-room, room], even.
  static int bounce(int t, int room) {
    if (room <= 0) return 0;
    const int p = t % (4 * room);
    const int o = p < 2 * room ? p - room : 3 * room - p;
    return o & ~1;
  }
  int W_, H_;
  bool face_;
  int pw_ = 0, ph_ = 0, px_ = 0, py_ = 0;
  std::vector<uint8_t> background_, upright_;
};

struct FarFigures {
  double offMean, onMean, offP95, onP95;  // processFrame
  // The detector alone on the same frames (-1: no detector in this build): mean ms, network runs per
  // frame with the member on, shares of frames with a tracked face.
  double detOff = -1, detOn = -1, runsPerFrame = -1, trackedOff = -1, trackedOn = -1;
};

double meanOf(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0.0 : sum / double(v.size());
}

FarFigures timeFarFace(int mode, Size size, int rotation, bool withFace, int frames) {
  OffOnFilters pair(mode);
  tavri::VideoFilter* const* filters = pair.filters;
  const bool quarter = rotation == 90 || rotation == 270;
  FarFaceScene scene(quarter ? size.h : size.w, quarter ? size.w : size.h, withFace);
  tavri::FrameBuffer* frame = tavri::sim::createFrame(size.w, size.h, rotation);
  std::vector<uint8_t> picture(tavri::sim::frameSize(frame));
  uint64_t now = 1000;
  std::vector<double> ms[2], det[2];
#ifdef PR_BENCH_DETECTOR
  pr::PortraitDetector detectors[2];
  bool detecting = true;
  for (pr::PortraitDetector& d : detectors) detecting = d.init(pr::kFilterScoreThreshold) && detecting;
  detectors[1].lookForSmallFaces(true);
  const pr::I420View view = pr::contiguousI420(picture.data(), size.w, size.h, size.w / 2, size.h / 2);
  std::vector<pr::DetectionBox> boxes;
  uint64_t runs0 = 0;
  int tracked[2] = {0, 0};
#endif
  for (int i = 0; i < frames + 5; ++i) {
    scene.frame(i, picture.data(), rotation);
    tavri::sim::setTimeMs(now += 33);
    for (int k = 0; k < 2; ++k) {
      std::memcpy(tavri::sim::frameData(frame), picture.data(), picture.size());
      tavri::FrameBuffer* out = nullptr;
      const double t0 = threadCpuMs();
      filters[k]->processFrame(&frame, &out);
      const double t = threadCpuMs() - t0;
      if (i >= 5) ms[k].push_back(t);
      out->release();
    }
#ifdef PR_BENCH_DETECTOR
    if (i == 5) runs0 = detectors[1].smallFaceRuns();
    for (int k = 0; detecting && k < 2; ++k) {
      const double t0 = threadCpuMs();
      detectors[k].detect(view, rotation, boxes);
      const double t = threadCpuMs() - t0;
      if (i >= 5) {
        det[k].push_back(t);
        tracked[k] += !boxes.empty();
      }
    }
#endif
    if (i % 90 == 0) tavri::sim::clearRecords();
  }
  FarFigures f{meanOf(ms[0]), meanOf(ms[1]), 0, 0};
#ifdef PR_BENCH_DETECTOR
  if (detecting) {
    f.detOff = meanOf(det[0]);
    f.detOn = meanOf(det[1]);
    f.runsPerFrame = double(detectors[1].smallFaceRuns() - runs0) / frames;
    f.trackedOff = double(tracked[0]) / frames;
    f.trackedOn = double(tracked[1]) / frames;
  }
#endif
  frame->release();
  for (auto& v : ms) std::sort(v.begin(), v.end());
  f.offP95 = prbench::sortedQuantile(ms[0], 0.95);
  f.onP95 = prbench::sortedQuantile(ms[1], 0.95);
  return f;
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
    makeScene(pic.data(), s.w, s.h, 0);
    double pre = -1, netMs = -1, dec = -1, trk = -1;
#ifdef PR_BENCH_DETECTOR
    pr::Letterboxer letterboxer(128, 128);
    face_roi::Net* net = pr::sharedPortraitNetwork();
    if (net && letterboxer.allocate()) {
      const pr::I420View view = pr::contiguousI420(pic.data(), s.w, s.h, s.w / 2, s.h / 2);
      std::vector<uint8_t> input(128 * 128 * 3);
      pr::Letterbox g;
      float* rows = nullptr;
      std::vector<pr::Candidate> work, kept;
      std::vector<pr::DetectionBox> boxes, result, unmatched;
      std::vector<pr::FaceTrack> tracks;
      pre = medianMs(runs, [&] { g = letterboxer.run(view, 0, input.data()); });
      netMs = medianMs(runs, [&] { net->runImage(input.data(), &rows); });
      dec = medianMs(runs, [&] {
        pr::decode(rows, pr::kCandidateRows, g.padLeft, g.padTop, g.scale, pr::kFilterScoreThreshold, work, kept);
        pr::toDetectionBoxes(kept, boxes);
      });
      trk = medianMs(runs, [&] { pr::updateTracks(tracks, boxes, result, unmatched); });
    }
#endif
    const double zoom = medianMs(runs, [&] {
      pr::zoomPlanes(pic.data(), scratch.data(), s.w, s.h, 0.1f, 0.1f, 0.8f, true);
    });
    makeScene(pic.data(), s.w, s.h, 0);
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
  std::string onlySize;  // "WxH": that size alone
  int onlyRotation = -1;
  bool withShares = true;
  bool smallFaces = false;  // each case with "small_faces" off and on, alternately
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--modes") && i + 1 < argc) {
      modes.clear();
      std::istringstream in(argv[++i]);
      for (int m; in >> m;) modes.push_back(m);
    } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
      onlySize = argv[++i];
    } else if (!std::strcmp(argv[i], "--rotation") && i + 1 < argc) {
      onlyRotation = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--no-shares")) {
      withShares = false;
    } else if (!std::strcmp(argv[i], "--small-faces")) {
      smallFaces = true;
    } else {
      std::fprintf(stderr, "usage: %s [--frames N] [--modes \"0 1 ...\"] [--size WxH] [--rotation 0|90|180|270] [--no-shares] [--small-faces]\n",
                   argv[0]);
      return 2;
    }
  }
  if (smallFaces) {
    std::printf("processFrame, %d frames per case, median ms with \"small_faces\" off and on, frames alternating\n",
                frames);
    std::printf("  %-4s %-10s %-4s %8s %8s %6s  %s\n", "mode", "size", "rot", "off", "on", "ratio", "last frames");
    for (int mode : modes)
      for (Size s : kSizes)
        for (int rotation : {0, 90}) {
          char label[32];
          std::snprintf(label, sizeof label, "%dx%d", s.w, s.h);
          if ((!onlySize.empty() && onlySize != label) || (onlyRotation >= 0 && onlyRotation != rotation)) continue;
          const PairFigures f = timeSmallFaces(mode, s, rotation, frames);
          std::printf("  %-4d %-10s %-4d %8.3f %8.3f %6.2f  %016llx %016llx\n", mode, label, rotation, f.off, f.on,
                      f.on / f.off, static_cast<unsigned long long>(f.offHash), static_cast<unsigned long long>(f.onHash));
          std::fflush(stdout);
        }
    std::printf("\nfar face (%s, %.0f px in the letterbox) and empty scene, %d frames a case: processFrame mean "
                "and p95 ms off and on, processor time;\ndetector: the detector alone on the same frames, mean ms "
                "off and on, network runs per frame on, frames with a face off / on\n",
                farClipFrames().empty() ? "clip missing: background alone" : "asl_hungry.y4m", kFarFacePx, frames);
    std::printf("  %-4s %-10s %-4s %-6s %7s %7s %6s %7s %7s %6s | %7s %7s %6s %5s %9s\n", "mode", "size", "rot",
                "scene", "off", "on", "ratio", "off p95", "on p95", "ratio", "det off", "det on", "ratio", "runs",
                "faces");
    for (bool withFace : {true, false})
      for (int mode : modes) {
        if (mode != 2 && mode != 6 && mode != 7) continue;
        for (Size s : {Size{1280, 720}, Size{1920, 1080}})
          for (int rotation : {0, 90}) {
            char label[32];
            std::snprintf(label, sizeof label, "%dx%d", s.w, s.h);
            if ((!onlySize.empty() && onlySize != label) || (onlyRotation >= 0 && onlyRotation != rotation)) continue;
            const FarFigures f = timeFarFace(mode, s, rotation, withFace, frames);
            std::printf("  %-4d %-10s %-4d %-6s %7.3f %7.3f %6.2f %7.3f %7.3f %6.2f | %7.3f %7.3f %6.2f %5.2f "
                        "%3.0f / %3.0f%%\n",
                        mode, label, rotation, withFace ? "far" : "empty", f.offMean, f.onMean, f.onMean / f.offMean,
                        f.offP95, f.onP95, f.onP95 / f.offP95, f.detOff, f.detOn, f.detOn / f.detOff, f.runsPerFrame,
                        100.0 * f.trackedOff, 100.0 * f.trackedOn);
            std::fflush(stdout);
          }
      }
    return 0;
  }
  std::printf("processFrame, %d frames per case, ms: median / p95 (share of the %.0f ms budget at the median);\n"
              "cpu: the same in the thread's processor time\n",
              frames, kBudgetMs);
  std::printf("scene: %s\n", sceneFromClip() ? "first picture of asl_thanks.y4m (a person facing the camera), scaled"
                                             : "synthetic (../shared/faces/clips missing)");
  std::printf("  %-4s %-10s %-4s %8s %8s %8s %7s %8s %8s  %s\n", "mode", "size", "rot", "median", "p95", "min",
              "budget", "cpu med", "cpu p95", "last frame");
  // A size of another shape (1080x1920: the upright picture of a turned 1920x1080 frame) runs alone.
  std::vector<Size> sizes(std::begin(kSizes), std::end(kSizes));
  int ow = 0, oh = 0;
  if (std::sscanf(onlySize.c_str(), "%dx%d", &ow, &oh) == 2 && ow > 1 && oh > 1 &&
      std::none_of(sizes.begin(), sizes.end(), [&](Size s) { return s.w == ow && s.h == oh; }))
    sizes = {{ow, oh}};
  for (int mode : modes)
    for (Size s : sizes)
      for (int rotation : {0, 90, 180, 270}) {
        char label[32];
        std::snprintf(label, sizeof label, "%dx%d", s.w, s.h);
        // 180 and 270 only when asked for: the default cases are upright and 90.
        const bool asked = onlyRotation >= 0 ? onlyRotation == rotation : rotation == 0 || rotation == 90;
        if ((!onlySize.empty() && onlySize != label) || !asked) continue;
        const FrameFigures f = timeFrames(mode, s, rotation, frames);
        std::printf("  %-4d %-10s %-4d %8.3f %8.3f %8.3f %6.1f%% %8.3f %8.3f  %016llx\n", mode, label, rotation, f.median,
                    f.p95, f.min, 100.0 * f.median / kBudgetMs, f.cpuMedian, f.cpuP95,
                    static_cast<unsigned long long>(f.hash));
        std::fflush(stdout);
      }
  if (withShares) shares(std::max(10, frames / 2));
  return 0;
}
