// Shared fixture: a filter created through the provider, started with a substitute FilterControl, a
// controllable cost clock and host clock, and a check that every host reference is released. Also a
// detector holder that returns chosen boxes, for filters made with one.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "effect/i420_layout.h"

#include "extension/rhythm_video_filter.h"
#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter_provider.h"
#include "platform/clock.h"
#include "tavri/substitute_host.h"

namespace prtest {

// Cost clock: every reading advances by stepNs, so a frame costs exactly stepNs.
inline int64_t& fakeNowNs() { static int64_t v = 0; return v; }
inline int64_t& fakeStepNs() { static int64_t v = 0; return v; }
inline int64_t fakeClock() { return fakeNowNs() += fakeStepNs(); }

// Finds the boxes in `next` on every call (no allocation once boxes has room for them), or reports
// `status` without boxes.
class FakeDetector : public pr::FaceDetector {
 public:
  pr::DetectStatus detect(const pr::I420View& view, int32_t rotation, std::vector<pr::DetectionBox>& boxes) override {
    ++calls;
    lastView = view;
    lastRotation = rotation;
    boxes.clear();
    if (status == pr::DetectStatus::kDone) boxes = next;
    smallFacesAtLastCall = smallFaces;
    return status;
  }
  void lookForSmallFaces(bool on) override { smallFaces = on; }
  std::vector<pr::DetectionBox> next;
  pr::DetectStatus status = pr::DetectStatus::kDone;
  pr::I420View lastView;
  int32_t lastRotation = -1;
  int calls = 0;
  bool smallFaces = false, smallFacesAtLastCall = false;
};

// A frame that describes itself with the given geometry (data may be null), for inputs the substitute
// host would not make.
class DescribedFrame : public tavri::FrameBuffer {
 public:
  explicit DescribedFrame(const tavri::VideoFrameDescription& d) : d_(d) {}
  void addRef() override { ++count_; }
  bool release() override { return --count_ > 0; }  // lives on the test's stack
  bool hasSingleRef() const override { return count_ == 1; }
  void describe(tavri::VideoFrameDescription* d) override {
    d->data = d_.data;
    d->width = d_.width;
    d->height = d_.height;
    d->rotation = d_.rotation;
  }

 private:
  tavri::VideoFrameDescription d_;
  int count_ = 1;
};

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavri::sim::clearRecords();
    liveBefore_ = tavri::sim::liveObjects();
    fakeNowNs() = 0;
    fakeStepNs() = 1000000;  // 1 ms a frame
    pr::platform::setMonotonicClockForTest(&fakeClock);
    tavri::sim::setTimeMs(1000);
    pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
    raw_ = provider.createVideoFilter(pr::kFilterName);
    filter_ = static_cast<pr::RhythmVideoFilter*>(raw_);
    control_ = tavri::sim::createFilterControl();
    filter_->start(&control_);
  }
  // Replaces the filter by one built around a fake detector, started with the same control.
  FakeDetector* useFakeDetector() {
    auto holder = std::make_unique<FakeDetector>();
    FakeDetector* fake = holder.get();
    raw_->release();
    auto* f = new pr::RefCounted<pr::RhythmVideoFilter>(std::move(holder));
    f->addRef();
    raw_ = f;
    filter_ = f;
    filter_->start(&control_);
    return fake;
  }

  void TearDown() override {
    if (raw_) raw_->release();
    if (control_) control_->release();
    pr::platform::setMonotonicClockForTest(nullptr);
    EXPECT_EQ(tavri::sim::liveObjects(), liveBefore_) << "host references left unreleased";
  }

  // A frame with a deterministic pattern.
  static tavri::FrameBuffer* patternFrame(int w, int h, int rotation, uint32_t seed = 1) {
    tavri::FrameBuffer* f = tavri::sim::createFrame(w, h, rotation);
    uint8_t* d = tavri::sim::frameData(f);
    uint32_t s = seed;
    for (size_t i = 0; i < tavri::sim::frameSize(f); ++i) {
      s = s * 1664525u + 1013904223u;
      d[i] = static_cast<uint8_t>(s >> 24);
    }
    return f;
  }
  // A frame whose Y, U and V samples lie in the disjoint ranges [16, 100], [120, 140] and [200, 230].
  static tavri::FrameBuffer* bandedFrame(int w, int h, int rotation, uint32_t seed = 1) {
    tavri::FrameBuffer* f = tavri::sim::createFrame(w, h, rotation);
    uint8_t* d = tavri::sim::frameData(f);
    const pr::I420Layout l = pr::i420Layout(w, h);
    uint32_t s = seed;
    for (size_t i = 0; i < l.bytes(); ++i) {
      s = s * 1664525u + 1013904223u;
      const uint32_t r = s >> 24;
      d[i] = static_cast<uint8_t>(i < l.uOffset ? 16 + r % 85 : i < l.vOffset ? 120 + r % 21 : 200 + r % 31);
    }
    return f;
  }
  // Whether every sample of each plane still lies in its band (a blend may truncate one below it).
  static ::testing::AssertionResult staysInBands(tavri::FrameBuffer* f) {
    tavri::VideoFrameDescription d{};
    f->describe(&d);
    const pr::I420Layout l = pr::i420Layout(d.width, d.height);
    if (tavri::sim::frameSize(f) != l.bytes()) return ::testing::AssertionFailure() << "frame size";
    for (size_t i = 0; i < l.bytes(); ++i) {
      const int v = d.data[i];
      const bool ok = i < l.uOffset ? v >= 15 && v <= 100 : i < l.vOffset ? v >= 119 && v <= 140 : v >= 199 && v <= 230;
      if (!ok) return ::testing::AssertionFailure() << "byte " << i << " of " << l.bytes() << " is " << v;
    }
    return ::testing::AssertionSuccess();
  }
  static std::vector<uint8_t> pixels(tavri::FrameBuffer* f) {
    const uint8_t* d = tavri::sim::frameData(f);
    return std::vector<uint8_t>(d, d + tavri::sim::frameSize(f));
  }
  // Runs one frame; returns processFrame's result. The output reference is released.
  int32_t run(tavri::FrameBuffer* frame) {
    tavri::FrameBuffer* out = nullptr;
    const int32_t rc = filter_->processFrame(&frame, &out);
    if (out) out->release();
    return rc;
  }
  // What `frames` frames of one size and rotation allocate on this thread (operator new, malloc, calloc,
  // realloc) after a first frame that may allocate buffers and tables; 97 ms apart, through pulses,
  // keyframe changes and period wraps. Each frame must be processed.
  int64_t steadyFrameAllocations(int w, int h, int rotation, int frames) {
    tavri::FrameBuffer* frame = patternFrame(w, h, rotation);
    uint64_t now = 1000;
    tavri::sim::setTimeMs(now);
    run(frame);
    int64_t allocations = 0;
    for (int i = 0; i < frames; ++i) {
      tavri::sim::setTimeMs(now += 97);
      tavri::FrameBuffer* in = frame;
      tavri::FrameBuffer* out = frame;
      CountAllocations counting(0, Counted::kAll);
      EXPECT_EQ(filter_->processFrame(&in, &out), 0) << "frame " << i + 1 << " after the first";
      allocations += counting.count();
    }
    frame->release();
    return allocations;
  }
  std::vector<std::string> logTexts() const {
    std::vector<std::string> texts;
    for (const auto& l : tavri::sim::logLines()) texts.push_back(l.text);
    return texts;
  }
  int countLogs(const std::string& prefix) const {
    int n = 0;
    for (const auto& t : logTexts()) n += t.rfind(prefix, 0) == 0;
    return n;
  }

  tavri::VideoFilter* raw_ = nullptr;
  pr::RhythmVideoFilter* filter_ = nullptr;
  tavri::FilterControl* control_ = nullptr;
  int liveBefore_ = 0;
};

}  // namespace prtest
