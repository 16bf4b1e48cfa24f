// Zoom warp throughput: zoomPlanes with the bilinear and the nearest kernel against libyuv's bilinear
// I420Scale of the same window of the same planes to the full frame, on real frame sizes and a few
// window sizes (centred windows, as the templates produce them).
//
// Counters: "px/s" output pixels (frame width x height) per second; "vs_libyuv" (zoom cases) the time
// per frame divided by libyuv's time for the same frame and window, measured in the same run (below 1
// is faster than libyuv). A summary table is printed at the end.
//
// Then the warps of a turned picture: zoomTurnedPicture (bilinear, window 0.1, 0.1, 0.8) and
// pulseTurnedPicture (elliptical, the face box of bench_frame's scene) of the same upright picture
// stored turned by 0, 90 and 180; "vs_upright" is the time divided by the unturned one's in the same run.
#include <benchmark/benchmark.h>
#include <libyuv/scale.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "effect/plane_warp.h"

namespace {

struct Frame {
  int W, H;
};
const Frame kFrames[] = {{640, 360}, {1280, 720}, {1920, 1080}};
const float kSizes[] = {0.95f, 0.8f, 0.6f};

enum Kernel { kLibyuv = 0, kBilinear = 1, kNearest = 2 };
const char* const kKernelNames[] = {"libyuv_I420Scale_bilinear", "zoomPlanes_bilinear", "zoomPlanes_nearest"};

using Key = std::tuple<int, int, int>;  // W, H, size in thousandths
std::map<Key, double> gLibyuvSeconds;   // per frame, from the latest libyuv run of a case
std::map<std::tuple<int, int, int, int>, double> gSeconds;

std::vector<uint8_t> randomPicture(int W, int H) {
  std::vector<uint8_t> pic(pr::i420PictureBytes(W, H));
  std::mt19937 gen(42);
  for (auto& v : pic) v = static_cast<uint8_t>(gen());
  return pic;
}

void zoomBench(benchmark::State& state, Kernel kernel, int W, int H, float size) {
  auto work = randomPicture(W, H);
  std::vector<uint8_t> out(work.size());
  const float x = (1.0f - size) / 2.0f, y = (1.0f - size) / 2.0f;

  // libyuv takes an integral window: the same origin and extent truncated to even sample counts, so
  // that the chroma window is exactly half of it.
  const int x0 = static_cast<int>(W * x) & ~1, y0 = static_cast<int>(H * y) & ~1;
  const int cw = static_cast<int>(W * size) & ~1, ch = static_cast<int>(H * size) & ~1;
  const int cW = W / 2;
  const size_t luma = static_cast<size_t>(W) * H;
  uint8_t* Y = work.data();
  uint8_t* U = Y + luma;
  uint8_t* V = U + luma / 4;
  const size_t chromaOrigin = static_cast<size_t>(y0 / 2) * cW + x0 / 2;

  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (kernel == kLibyuv) {
      libyuv::I420Scale(Y + static_cast<size_t>(y0) * W + x0, W, U + chromaOrigin, cW, V + chromaOrigin, cW, cw, ch,
                        out.data(), W, out.data() + luma, cW, out.data() + luma + luma / 4, cW, W, H,
                        libyuv::kFilterBilinear);
    } else {
      pr::zoomPlanes(work.data(), out.data(), W, H, x, y, size, kernel == kBilinear);
    }
    benchmark::ClobberMemory();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / state.iterations();

  const Key key{W, H, static_cast<int>(size * 1000.0f + 0.5f)};
  gSeconds[{W, H, std::get<2>(key), kernel}] = seconds;
  state.counters["px/s"] = benchmark::Counter(static_cast<double>(luma) * state.iterations(),
                                              benchmark::Counter::kIsRate);
  if (kernel == kLibyuv) {
    gLibyuvSeconds[key] = seconds;
  } else if (gLibyuvSeconds.count(key)) {
    state.counters["vs_libyuv"] = seconds / gLibyuvSeconds[key];
  }
}

std::map<std::tuple<int, int, int, int>, double> gTurnedSeconds;  // warp (0 zoom, 1 pulse), W, H, rotation

void turnedBench(benchmark::State& state, int warp, int W, int H, int rotation) {
  const bool quarter = rotation == 90 || rotation == 270;
  const int w = quarter ? H : W, h = quarter ? W : H;  // as stored
  auto work = randomPicture(w, h);
  std::vector<uint8_t> scratch(work.size());
  pr::ResampleTables tables;
  tables.reserve(W > H ? W : H);
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (warp == 1)
      pr::pulseTurnedPicture(work.data(), scratch.data(), w, h, rotation, 0.5f, 0.42f, 0.24f * W, 0.44f * H, 1.1f, 0.5f,
                             true, tables);
    else
      pr::zoomTurnedPicture(work.data(), scratch.data(), w, h, rotation, 0.1f, 0.1f, 0.8f, true, tables);
    benchmark::ClobberMemory();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / state.iterations();
  gTurnedSeconds[{warp, W, H, rotation}] = seconds;
  const auto upright = gTurnedSeconds.find({warp, W, H, 0});
  if (rotation != 0 && upright != gTurnedSeconds.end()) state.counters["vs_upright"] = seconds / upright->second;
}

void registerAll() {
  for (const auto& f : kFrames)
    for (float size : kSizes)
      for (Kernel k : {kLibyuv, kBilinear, kNearest}) {  // libyuv first: the ratio needs its time
        char name[96];
        std::snprintf(name, sizeof name, "%s/%dx%d/size:%.2f", kKernelNames[k], f.W, f.H, size);
        benchmark::RegisterBenchmark(name, zoomBench, k, f.W, f.H, size)->Unit(benchmark::kMicrosecond);
      }
  for (int warp : {0, 1})
    for (const auto& f : kFrames)
      for (int rotation : {0, 90, 180}) {  // upright first: the ratio needs its time
        char name[96];
        std::snprintf(name, sizeof name, "%s/%dx%d/rotation:%d", warp ? "pulseTurnedPicture" : "zoomTurnedPicture",
                      f.W, f.H, rotation);
        benchmark::RegisterBenchmark(name, turnedBench, warp, f.W, f.H, rotation)->Unit(benchmark::kMicrosecond);
      }
}

void printTurnedSummary();

void printSummary() {
  printTurnedSummary();
  if (gSeconds.empty()) return;
  std::printf("\n%-10s %5s %12s %12s %12s %10s %10s\n", "frame", "size", "libyuv us", "bilinear us",
              "nearest us", "bil/yuv", "near/yuv");
  for (const auto& f : kFrames)
    for (float size : kSizes) {
      const int s = static_cast<int>(size * 1000.0f + 0.5f);
      auto get = [&](int k) {
        auto it = gSeconds.find({f.W, f.H, s, k});
        return it == gSeconds.end() ? -1.0 : it->second;
      };
      const double yuv = get(kLibyuv), bil = get(kBilinear), near = get(kNearest);
      if (yuv <= 0 && bil <= 0 && near <= 0) continue;
      char frame[24];
      std::snprintf(frame, sizeof frame, "%dx%d", f.W, f.H);
      auto ratio = [&](double t) { return (t > 0 && yuv > 0) ? t / yuv : 0.0; };
      std::printf("%-10s %5.2f %12.1f %12.1f %12.1f %10.3f %10.3f\n", frame, size, yuv * 1e6, bil * 1e6,
                  near * 1e6, ratio(bil), ratio(near));
    }
}

void printTurnedSummary() {
  if (gTurnedSeconds.empty()) return;
  std::printf("\n%-6s %-10s %12s %12s %12s %8s %8s\n", "warp", "frame", "upright us", "r90 us", "r180 us", "r90/up",
              "r180/up");
  for (int warp : {0, 1})
    for (const auto& f : kFrames) {
      auto get = [&](int r) {
        auto it = gTurnedSeconds.find({warp, f.W, f.H, r});
        return it == gTurnedSeconds.end() ? -1.0 : it->second;
      };
      const double up = get(0), r90 = get(90), r180 = get(180);
      if (up <= 0) continue;
      char frame[24];
      std::snprintf(frame, sizeof frame, "%dx%d", f.W, f.H);
      std::printf("%-6s %-10s %12.1f %12.1f %12.1f %8.3f %8.3f\n", warp ? "pulse" : "zoom", frame, up * 1e6, r90 * 1e6,
                  r180 * 1e6, r90 / up, r180 / up);
    }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
