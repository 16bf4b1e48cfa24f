// Whole frame path of the filter: processFrame per mode, frame size and rotation, through the
// substitute host (upright copy, timeline, warps, rotation back, reports).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "extension/rhythm_video_filter_provider.h"
#include "tavri/substitute_host.h"

namespace {

void BM_processFrame(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
  const int rotation = static_cast<int>(state.range(3));
  pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
  tavri::VideoFilter* filter = provider.createVideoFilter("portrait_rhythm");
  tavri::FilterControl* control = tavri::sim::createFilterControl();
  filter->start(&control);
  filter->setProperty("mode", std::to_string(mode).c_str());
  tavri::FrameBuffer* frame = tavri::sim::createFrame(w, h, rotation);
  uint8_t* d = tavri::sim::frameData(frame);
  for (size_t i = 0; i < tavri::sim::frameSize(frame); ++i) d[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
  uint64_t now = 1000;
  for (auto _ : state) {
    tavri::sim::setTimeMs(now += 33);
    tavri::FrameBuffer* out = nullptr;
    filter->processFrame(&frame, &out);
    out->release();
    if (now % 3000 < 33) tavri::sim::clearRecords();  // keep the host's records small
  }
  state.counters["px/s"] = benchmark::Counter(static_cast<double>(w) * h, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("mode " + std::to_string(mode) + " " + std::to_string(w) + "x" + std::to_string(h) + " r" +
                 std::to_string(rotation));
  frame->release();
  filter->release();
  control->release();
}

void frameArgs(benchmark::internal::Benchmark* b) {
  for (int mode : {1, 2, 4})
    for (auto size : {std::make_pair(640, 360), std::make_pair(1280, 720)})
      for (int rotation : {0, 90}) b->Args({mode, size.first, size.second, rotation});
}

BENCHMARK(BM_processFrame)->Apply(frameArgs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
