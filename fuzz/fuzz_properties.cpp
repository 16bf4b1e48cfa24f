// setProperty with arbitrary keys and values: "mode" texts, "configs" JSON of any shape and size, other
// and empty keys, null pointers. The tuning must stay within the ranges "configs" accepts whatever the
// calls were. Then one small frame of the resulting mode and tuning, so the values reach the timeline,
// the framing and the warps.
#include <string>
#include <vector>

#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "fuzz_input.h"
#include "tavri/substitute_host.h"

namespace {

tavri::FilterControl* gControl = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavri::sim::setRecording(false);
  gControl = tavri::sim::createFilterControl();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto* filter = new pr::RefCounted<pr::RhythmVideoFilter>();
  filter->addRef();
  filter->start(&gControl);
  const uint8_t calls = in.take<uint8_t>() % 8 + 1;
  for (uint8_t i = 0; i < calls && in.left() > 0; ++i) {
    const uint8_t kind = in.take<uint8_t>();
    const std::string value = (kind & 0x80) ? in.rest() : in.text(1 << 16);
    std::string key;
    switch (kind & 3) {
      case 0: key = "mode"; break;
      case 1: key = "configs"; break;
      case 2: key = in.text(32); break;
      default: break;  // empty key
    }
    const int32_t rc = filter->setProperty((kind & 4) ? nullptr : key.c_str(), (kind & 8) ? nullptr : value.c_str());
    if (rc != 0 && rc != -1) __builtin_trap();
  }
  const auto within = [](float v, pr::TuningRange r) { return v >= r.min && v <= r.max; };
  const pr::FilterTuning t = filter->tuning();
  if (!within(t.lockXRate, pr::kLockRateRange) || !within(t.lockYRate, pr::kLockRateRange) ||
      !within(t.frontBackScale1, pr::kScaleRange) || !within(t.frontBackScale2, pr::kScaleRange) ||
      !within(t.heartScale1, pr::kScaleRange) || !within(t.heartScale2, pr::kScaleRange))
    __builtin_trap();
  tavri::sim::setTimeMs(1000 + in.take<uint16_t>());
  tavri::FrameBuffer* frame = tavri::sim::createFrame(24, 14, 0);
  tavri::FrameBuffer* out = nullptr;
  filter->processFrame(&frame, &out);
  if (out) out->release();
  frame->release();
  filter->release();
  return 0;
}
