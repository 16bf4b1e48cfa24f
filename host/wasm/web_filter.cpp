// The page's end of the WebAssembly build: plays the host as the runner does (the provider registered
// itself at start-up through the substitute host, which is linked into the same module), and exports
// plain C functions for the page's script.
//
// One filter at a time. A frame goes: pr_web_input (the host frame to fill, as I420 or from RGBA),
// pr_web_process (host clock, then processFrame), then the output's pixels, RGBA, hash and trace
// record until the next input.
#include <emscripten/emscripten.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_trace.h"
#include "overlay.h"
#include "tavri/substitute_host.h"

namespace {

tavri::VideoFilter* gFilter = nullptr;
tavri::FilterControl* gControl = nullptr;
tavri::FrameBuffer* gInput = nullptr;
tavri::FrameBuffer* gOutput = nullptr;
int32_t gWidth = 0, gHeight = 0;
std::vector<uint8_t> gRgba;
// The last frame's record, and the same as numbers for the page (see pr_web_trace).
PrFrameTrace gRecord{};
double gTrace[32];

void releaseFrames() {
  if (gOutput) gOutput->release();
  if (gInput) gInput->release();
  gOutput = gInput = nullptr;
}

uint32_t gInputHash = 0;

uint32_t fnv1a(const uint8_t* p, int32_t width, int32_t height) {
  uint32_t h = 2166136261u;
  for (size_t i = 0, n = tavri::sim::i420Size(width, height); i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

uint8_t* outputData() { return tavri::sim::frameData(gOutput ? gOutput : gInput); }

}  // namespace

extern "C" {

// The stack protector the build compiles with; this emscripten's C library has neither symbol.
// WebAssembly keeps return addresses outside linear memory, so it guards the frames' arrays only.
uintptr_t __stack_chk_guard = 0x5e9a3c71u;
[[noreturn]] void __stack_chk_fail(void) { std::abort(); }

// A new "portrait_rhythm" filter, started with a new control (the previous one is released).
// 1 on success, 0 when the provider or the filter is missing.
EMSCRIPTEN_KEEPALIVE int pr_web_create() {
  releaseFrames();
  if (gFilter) gFilter->release();
  if (gControl) gControl->release();
  gFilter = nullptr;
  gControl = nullptr;
  tavri::sim::setRecording(false);
  tavri::sim::setTimeMs(0);
  static bool entriesRun = false;
  if (!entriesRun) {
    tavri::sim::runProviderEntries();
    pr_set_frame_trace_hook(tavri::sim::frameTraceHook());
    entriesRun = true;
  }
  tavri::ExtensionProvider* provider = tavri::sim::acceptedProvider("tavri_video_filters_portrait_rhythm");
  if (!provider) return 0;
  gFilter = provider->createVideoFilter("portrait_rhythm");
  provider->release();
  if (!gFilter) return 0;
  gControl = tavri::sim::createFilterControl();
  gFilter->start(&gControl);
  return 1;
}

// setProperty's result, or -2 without a filter.
EMSCRIPTEN_KEEPALIVE int pr_web_set_property(const char* key, const char* value) {
  return gFilter ? gFilter->setProperty(key, value) : -2;
}

// The I420 pixels of a new w x h input frame (host layout, zeros), or null for a size the host refuses.
EMSCRIPTEN_KEEPALIVE uint8_t* pr_web_input(int32_t width, int32_t height) {
  releaseFrames();
  gInput = tavri::sim::createFrame(width, height, 0);
  if (!gInput) return nullptr;
  gWidth = width;
  gHeight = height;
  return tavri::sim::frameData(gInput);
}

// A buffer of w x h RGBA pixels (canvas byte order) for pr_web_input_from_rgba and pr_web_output_rgba.
EMSCRIPTEN_KEEPALIVE uint8_t* pr_web_rgba(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return nullptr;
  gRgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  return gRgba.data();
}

// Fills the input frame from the RGBA buffer (BT.601 limited range, as a camera's I420). 0 on success.
EMSCRIPTEN_KEEPALIVE int pr_web_input_from_rgba() {
  if (!gInput || gRgba.size() != static_cast<size_t>(gWidth) * gHeight * 4) return -1;
  uint8_t* y = tavri::sim::frameData(gInput);
  uint8_t* u = y + gWidth * gHeight;
  uint8_t* v = u + (gWidth / 2) * (gHeight / 2);
  return libyuv::ABGRToI420(gRgba.data(), gWidth * 4, y, gWidth, u, gWidth / 2, v, gWidth / 2, gWidth, gHeight);
}

// Converts the input frame into the RGBA buffer (before processing: the filter may work in place). 0 on success.
EMSCRIPTEN_KEEPALIVE int pr_web_input_rgba() {
  if (!gInput || gRgba.size() != static_cast<size_t>(gWidth) * gHeight * 4) return -1;
  const uint8_t* y = tavri::sim::frameData(gInput);
  const uint8_t* u = y + gWidth * gHeight;
  const uint8_t* v = u + (gWidth / 2) * (gHeight / 2);
  return libyuv::I420ToABGR(y, gWidth, u, gWidth / 2, v, gWidth / 2, gRgba.data(), gWidth * 4, gWidth, gHeight);
}

// Runs the input frame through the filter at host time ms. Returns processFrame's status.
EMSCRIPTEN_KEEPALIVE int pr_web_process(double ms) {
  std::memset(gTrace, 0, sizeof gTrace);
  if (!gFilter || !gInput) return -2;
  if (gOutput) gOutput->release();
  gOutput = nullptr;
  gInputHash = fnv1a(tavri::sim::frameData(gInput), gWidth, gHeight);
  tavri::sim::setTimeMs(static_cast<uint64_t>(ms));
  PrFrameTrace& record = gRecord;
  record = PrFrameTrace{};
  tavri::sim::takeFrameTrace(record);
  const auto t0 = std::chrono::steady_clock::now();
  const int32_t status = gFilter->processFrame(&gInput, &gOutput);
  const auto t1 = std::chrono::steady_clock::now();
  const bool have = tavri::sim::takeFrameTrace(record);
  if (!have) record = PrFrameTrace{};
  const double costUs = std::chrono::duration<double, std::micro>(t1 - t0).count();
  const double fields[] = {have ? 1.0 : 0.0, double(status), costUs, double(record.mode), double(record.hostMs),
                           double(record.templateMs), double(record.width), double(record.height),
                           record.windowX, record.windowY, record.windowSize, double(record.pulse),
                           record.pulseZoom, record.pulseStrength, double(record.tracked), double(record.boxFound),
                           double(record.boxX0), double(record.boxY0), double(record.boxX1), double(record.boxY1),
                           record.boxScore, record.smoothX, record.smoothY, double(record.ellipseQuality),
                           double(record.bilinearQuality), record.costMs};
  static_assert(sizeof fields <= sizeof gTrace, "trace fields");
  std::memcpy(gTrace, fields, sizeof fields);
  return status;
}

// The last frame's numbers: have record, status, cost around processFrame (us), mode, host ms,
// template ms, width, height, window x, y, size, pulse, pulse zoom, pulse strength, tracked, box found,
// box x0, y0, x1, y1, box score, smoothed x, y, ellipse quality, bilinear quality, the filter's cost (ms).
EMSCRIPTEN_KEEPALIVE const double* pr_web_trace() { return gTrace; }

// The output frame's I420 pixels (the input frame when the filter passed it through) and their size.
EMSCRIPTEN_KEEPALIVE uint8_t* pr_web_output() { return gInput ? outputData() : nullptr; }
EMSCRIPTEN_KEEPALIVE int pr_web_output_size() {
  return gInput ? static_cast<int>(tavri::sim::i420Size(gWidth, gHeight)) : 0;
}

// 32-bit FNV-1a of the output frame's I420 bytes, and of the input frame's as it went in.
EMSCRIPTEN_KEEPALIVE uint32_t pr_web_output_hash() { return gInput ? fnv1a(outputData(), gWidth, gHeight) : 0; }
EMSCRIPTEN_KEEPALIVE uint32_t pr_web_input_hash() { return gInputHash; }

// Draws the runner's marks (detector box, smoothed centre) of the last record into the output frame.
EMSCRIPTEN_KEEPALIVE void pr_web_draw_marks() {
  if (!gInput || gTrace[0] == 0.0) return;
  runner::drawTraceMarks(gRecord, outputData(), gWidth, gHeight);
}

// Converts the output frame into the RGBA buffer. 0 on success.
EMSCRIPTEN_KEEPALIVE int pr_web_output_rgba() {
  if (!gInput || gRgba.size() != static_cast<size_t>(gWidth) * gHeight * 4) return -1;
  const uint8_t* y = outputData();
  const uint8_t* u = y + gWidth * gHeight;
  const uint8_t* v = u + (gWidth / 2) * (gHeight / 2);
  return libyuv::I420ToABGR(y, gWidth, u, gWidth / 2, v, gWidth / 2, gRgba.data(), gWidth * 4, gWidth, gHeight);
}

// Host objects still referenced (controls, allocators, frames).
EMSCRIPTEN_KEEPALIVE int pr_web_live_objects() { return tavri::sim::liveObjects(); }

}  // extern "C"
