// The frame path with arbitrary geometry (widths and heights 1 to 4096, odd sizes, non-positive sizes,
// rotations including invalid values), modes, tuning values (any float, NaN and infinities included)
// and portrait boxes (any corners), through the substitute host. Host buffers hold exactly the bytes of
// their picture, so AddressSanitizer sees any access past a plane. A frame the filter returns 0 for
// must have kept its geometry; one it returns 1 or -1 for must be untouched.
#include <memory>
#include <string>
#include <vector>

#include "effect/i420_layout.h"
#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "fuzz_input.h"
#include "tavri/substitute_host.h"

namespace {

// Largest picture area fuzzed, so one input stays fast (any width or height up to 4096 still occurs).
constexpr int64_t kMaxArea = int64_t{1} << 18;

class BoxHolder : public pr::FaceDetector {
 public:
  pr::DetectStatus detect(const pr::I420View&, int32_t, std::vector<pr::DetectionBox>& boxes) override {
    boxes = next;
    return pr::DetectStatus::kDone;
  }
  std::vector<pr::DetectionBox> next;
};

// A frame describing whatever geometry it was given, over a buffer of exactly its picture's bytes.
class FuzzFrame : public tavri::FrameBuffer {
 public:
  FuzzFrame(int32_t w, int32_t h, int32_t rotation, bool withData)
      : w_(w), h_(h), rotation_(rotation), pixels_(withData ? pr::i420Layout(w, h).bytes() : 0) {
    for (size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  }
  void addRef() override { ++count_; }
  bool release() override { return --count_ > 0; }
  bool hasSingleRef() const override { return count_ == 1; }
  void describe(tavri::VideoFrameDescription* d) override {
    d->data = pixels_.empty() ? nullptr : pixels_.data();
    d->width = w_;
    d->height = h_;
    d->rotation = rotation_;
  }
  std::vector<uint8_t> pixels_;

 private:
  int32_t w_, h_, rotation_;
  int count_ = 1;
};

tavri::FilterControl* gControl = nullptr;

float anyFloat(fuzz::Input& in) { return in.take<float>(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavri::sim::setRecording(false);
  gControl = tavri::sim::createFilterControl();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto holder = std::make_unique<BoxHolder>();
  BoxHolder* boxes = holder.get();
  auto* filter = new pr::RefCounted<pr::RhythmVideoFilter>(std::move(holder));
  filter->addRef();
  filter->start(&gControl);

  const uint8_t flags = in.take<uint8_t>();
  pr::FilterTuning tuning;
  if (flags & 1) {
    tuning.lockXRate = anyFloat(in);
    tuning.lockYRate = anyFloat(in);
  }
  if (flags & 2) {
    tuning.heartScale1 = anyFloat(in);
    tuning.heartScale2 = anyFloat(in);
    tuning.frontBackScale1 = anyFloat(in);
    tuning.frontBackScale2 = anyFloat(in);
  }
  filter->setTuning(tuning);
  filter->setQuality({flags & 4 ? 0 : 1, flags & 8 ? 0 : 1});
  filter->applyMode(static_cast<int8_t>(in.take<uint8_t>()) % 12);
  uint64_t now = 1000 + in.take<uint16_t>();

  const int frames = in.take<uint8_t>() % 4 + 1;
  for (int f = 0; f < frames; ++f) {
    int32_t w = in.take<uint16_t>() % 4096 + 1;
    int32_t h = in.take<uint16_t>() % 4096 + 1;
    while (int64_t{w} * h > kMaxArea) (w > h ? w : h) /= 2;
    const uint8_t shape = in.take<uint8_t>();
    if (shape & 1) w = -w;  // non-positive sizes
    if (shape & 2) h = (shape & 4) ? 0 : h;
    int32_t rotation = (shape & 8) ? in.take<int32_t>() : static_cast<int32_t>(in.take<uint8_t>() % 4) * 90;
    const bool withData = !(shape & 16) || (shape & 32);
    boxes->next.clear();
    const int n = in.take<uint8_t>() % 3;
    for (int b = 0; b < n; ++b) {
      pr::DetectionBox box{in.take<int32_t>(), in.take<int32_t>(), in.take<int32_t>(), in.take<int32_t>(), 1.0f};
      if (!(shape & 64)) {  // mostly boxes inside or near the frame
        box.x0 %= 8192;
        box.y0 %= 8192;
        box.x1 %= 8192;
        box.y1 %= 8192;
      }
      boxes->next.push_back(box);
    }
    now += in.take<uint16_t>();
    tavri::sim::setTimeMs(now);

    FuzzFrame frame(w, h, rotation, withData);
    const std::vector<uint8_t> before = frame.pixels_;
    tavri::FrameBuffer* inRef = &frame;
    tavri::FrameBuffer* out = nullptr;
    const int32_t rc = filter->processFrame(&inRef, &out);
    if (out != &frame) __builtin_trap();
    out->release();
    if (rc != 0 && rc != 1 && rc != -1) __builtin_trap();
    if (rc != 0 && frame.pixels_ != before) __builtin_trap();  // passed through or failed: untouched
  }
  filter->release();
  return 0;
}
