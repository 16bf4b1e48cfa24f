// Properties and start on one thread while another processes frames: no data race (run under
// ThreadSanitizer), no crash, every reference released.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "extension/ref_counted.h"
#include "extension/rhythm_video_filter.h"
#include "extension/rhythm_video_filter_provider.h"
#include "tavri/substitute_host.h"

namespace {

TEST(Threads, PropertiesWhileFramesRun) {
  const int live = tavri::sim::liveObjects();
  tavri::sim::setTimeMs(1000);
  pr::RefCounted<pr::RhythmVideoFilterProvider> provider;
  tavri::VideoFilter* filter = provider.createVideoFilter("portrait_rhythm");
  tavri::FilterControl* control = tavri::sim::createFilterControl();
  filter->start(&control);
  filter->setProperty("mode", "1");

  std::atomic<bool> done{false};
  std::thread properties([&] {
    const char* modes[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "-1"};
    for (int i = 0; i < 400; ++i) {
      filter->setProperty("mode", modes[i % 11]);
      filter->setProperty("configs", i % 2 ? R"({"heart_scale1": 1.3, "lock_x_rate": 0.4})"
                                           : R"({"front_back_scale2": 1.1, "lock_y_rate": 0.5})");
      if (i % 50 == 0) filter->start(&control);
    }
    done = true;
  });
  int frames = 0;
  for (uint64_t now = 1000; !done || frames < 50; now += 33, ++frames) {
    tavri::sim::setTimeMs(now);
    tavri::FrameBuffer* frame = tavri::sim::createFrame(48, 32, frames % 4 * 90);
    tavri::FrameBuffer* out = nullptr;
    EXPECT_GE(filter->processFrame(&frame, &out), 0);
    if (out) out->release();
    frame->release();
  }
  properties.join();
  filter->release();
  control->release();
  EXPECT_EQ(tavri::sim::liveObjects(), live);
}

}  // namespace
