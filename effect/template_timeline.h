// The template timeline: a template's period and keyframe lists, the template clock, and the crop
// window and pulse evaluated at a template time.
//
// Threads: applyMode runs on the host's property thread, everything else on the video thread. A new
// template is built whole on the property thread and published through one atomic pointer; the video
// thread takes it over at its next advance(), where it also restarts the clock. The clock and the
// lists the video thread evaluates belong to it alone, so a frame running while the mode changes can
// neither see a half-built list nor write an old clock over the new template's: the new template starts
// at t = 0 on the first frame that begins after applyMode. No lock is taken on either side.
#pragma once

#include <atomic>
#include <cstdint>

#include "effect/keyframes.h"

namespace pr {

// Crop window: top-left corner and side, as fractions of the frame's width and height.
struct CropWindow {
  float x;
  float y;
  float size;
};

struct Pulse {
  float zoom;
  float strength;
};

// Scale peaks copied into the lists of modes 1 to 3 when a template is applied.
struct TemplateScales {
  float heart1 = 1.08f, heart2 = 1.06f;
  float frontBack1 = 1.2f, frontBack2 = 1.5f;
};

// Clock of the running template (video thread).
struct TemplateClock {
  uint64_t periodMs = 0;
  bool started = false;  // templateStartMs holds the first frame's clock
  uint64_t templateStartMs = 0;
  uint64_t scaleListStartMs = 0;
  uint64_t shiftListStartMs = 0;
  int32_t shiftIndex = 0;
  int32_t scaleIndex = 0;
};

class TemplateTimeline {
 public:
  TemplateTimeline() = default;
  ~TemplateTimeline();
  TemplateTimeline(const TemplateTimeline&) = delete;
  TemplateTimeline& operator=(const TemplateTimeline&) = delete;

  // Property thread. Builds the template of mode m (mode 8 keeps the running lists) and publishes it;
  // a template published before and not yet taken over is dropped. May throw std::bad_alloc, in which
  // case nothing is published.
  void applyMode(int32_t m, const TemplateScales& scales);

  // Video thread, once per processed frame: takes over a newly applied template (clock reset), then
  // steps the template clock. Returns t, the milliseconds into the current period. The first frame
  // starts the template at its clock, whatever the value; a clock that goes back before the start
  // restarts the template there.
  uint64_t advance(uint64_t now);
  // Write their outputs only when their list is not empty.
  void evaluateScale(uint64_t t, float& scale);
  void evaluateShift(uint64_t t, float& x, float& y, float& window);
  CropWindow combineWindow(uint64_t t);
  bool pulseAt(uint64_t t, Pulse& pulse) const;

  // Video thread: the running template.
  const KeyframeLists& lists() const { return lists_; }
  const TemplateClock& clock() const { return clock_; }
  TemplateClock& clock() { return clock_; }
  // Whether a template is waiting to be taken over.
  bool pending() const { return pending_.load(std::memory_order_acquire) != nullptr; }

 private:
  struct Published {
    KeyframeLists lists;
    uint64_t periodMs = 0;
    bool keepLists = false;  // mode 8
  };
  void takeOver();

  std::atomic<Published*> pending_{nullptr};
  KeyframeLists lists_;
  TemplateClock clock_;
};

}  // namespace pr
