// Shared fixture: a filter created through the provider, started with a substitute FilterControl, a
// controllable cost clock and host clock, and a check that every host reference is released.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
