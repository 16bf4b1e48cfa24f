// The template timeline: the running template (its description's rules and its keyframe lists), the
// template clock, and the crop window and pulse evaluated at a template time.
//
// Threads: applyMode runs on the host's property thread, everything else on the video thread. A new
// template (mode, rules, lists, period) is built whole on the property thread and published as one
// value through one atomic pointer; the video thread takes it over at the start of its next frame
// (begin()), where it also restarts the clock, and uses that one template for the whole frame. The clock
// and the running template belong to the video thread alone, so a frame running while the mode changes
// can neither see a half-built template nor mix two, and the new template starts at t = 0 on the first
// frame that begins after applyMode. No lock is taken on either side.
#pragma once

#include <atomic>
#include <cstdint>

#include "effect/keyframes.h"
#include "effect/templates.h"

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

// The template frames run: the mode as applied, its description's rules and period, and its lists.
struct RunningTemplate {
  int32_t mode = 0;
  TemplateRules rules;
  uint64_t periodMs = 0;
  KeyframeLists lists;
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
  // Templates from `table` (which outlives the timeline).
  explicit TemplateTimeline(const TemplateTable& table = rhythmTemplates()) : table_(table) {}
  ~TemplateTimeline();
  TemplateTimeline(const TemplateTimeline&) = delete;
  TemplateTimeline& operator=(const TemplateTimeline&) = delete;

  // Property thread. Builds the template of mode m from its description (one that keeps lists takes
  // those of the template applied before it) and publishes it; a template published before and not
  // yet taken over is dropped. May throw std::bad_alloc, in which case nothing is published.
  void applyMode(int32_t m, const TemplateScales& scales);

  // Video thread, at the start of every frame: takes over a newly applied template (clock reset) and
  // returns the template the frame runs.
  const RunningTemplate& begin();
  // Video thread, once per processed frame after begin(): steps the template clock. Returns t, the
  // milliseconds into the current period. The first frame starts the template at its clock, whatever
  // the value; a clock that goes back before the start restarts the template there.
  uint64_t advance(uint64_t now);
  // Write their outputs only when their list is not empty.
  void evaluateScale(uint64_t t, float& scale);
  void evaluateShift(uint64_t t, float& x, float& y, float& window);
  CropWindow combineWindow(uint64_t t);
  bool pulseAt(uint64_t t, Pulse& pulse) const;

  // Video thread: the running template.
  const RunningTemplate& running() const { return running_; }
  const KeyframeLists& lists() const { return running_.lists; }
  const TemplateClock& clock() const { return clock_; }
  TemplateClock& clock() { return clock_; }
  // Whether a template is waiting to be taken over.
  bool pending() const { return pending_.load(std::memory_order_acquire) != nullptr; }

 private:
  const TemplateTable& table_;
  KeyframeLists applied_;  // property thread: the lists of the template applied last
  std::atomic<RunningTemplate*> pending_{nullptr};
  RunningTemplate running_;
  TemplateClock clock_;
};

}  // namespace pr
