// The template timeline: the running template, the template clock, and the crop window and pulse
// evaluated at a template time.
#include <cmath>
#include <memory>
#include <utility>

#include "effect/template_timeline.h"

namespace pr {

// Half a cosine wave: 0 gives 0, 0.5 gives 0.5 and 1 gives 1, with no slope at either end, so
// joined movements meet without a jerk.
float ease(double u) { return static_cast<float>(0.5 - 0.5 * std::cos(M_PI * u)); }

namespace {

constexpr uint64_t kRestartGapMs = 20000;

// Finds the active keyframe of a list at template time t. start and index are the list's clock
// fields; they advance as keyframes elapse. Returns the active index and sets x to the time into it.
template <class Keyframe>
int32_t walkKeyframes(const std::vector<Keyframe>& list, uint64_t t, uint64_t& start, int32_t& index, float& x) {
  // The list must not be empty, or size() - 1 would wrap; both callers return early on an empty
  // list.
  const uint32_t last = static_cast<uint32_t>(list.size() - 1);
  uint64_t s = start;
  int32_t k = index;
  uint64_t e = t - s;  // wraps when t < s, forcing a restart below
  float ef = static_cast<float>(e);
  if (static_cast<uint32_t>(k) > last) k = 0;
  for (;;) {
    const float d = list[static_cast<size_t>(k)].durationMs;
    if (d >= ef) break;
    if (e >= kRestartGapMs || !(d < ef)) {
      s = t;
      k = 0;
      e = 0;
      ef = 0.0f;
      continue;
    }
    // The overshoot carries into the next keyframe: with start 0, a duration of 350 and t = 400,
    // the next one starts at 350 and is already 50 ms in.
    s = t - static_cast<uint64_t>(ef - d);
    k = k + 1;
    e = t - s;
    ef = static_cast<float>(e);
    if (static_cast<uint32_t>(k) > last) k = 0;
  }
  start = s;
  index = k;
  x = ef;
  return k;
}

}  // namespace

TemplateTimeline::~TemplateTimeline() { delete pending_.exchange(nullptr); }

void TemplateTimeline::applyMode(int32_t m, const TemplateScales& scales) {
  const TemplateDescription& d = describeMode(table_, m);
  auto fresh = std::make_unique<RunningTemplate>();  // freed here when building the lists fails
  fresh->mode = m;
  fresh->rules = d.rules;
  fresh->periodMs = d.periodMs;
  fresh->lists = d.rules.keepsLists ? applied_ : d.lists(scales);
  // Copied before publishing, because the video thread may take and delete the template as soon as
  // it is visible; a copy that throws also leaves pending_ and applied_ unchanged.
  KeyframeLists applied = fresh->lists;
  delete pending_.exchange(fresh.release(), std::memory_order_acq_rel);
  applied_ = std::move(applied);
}

const RunningTemplate& TemplateTimeline::begin() {
  if (pending_.load(std::memory_order_relaxed) == nullptr) return running_;
  RunningTemplate* fresh = pending_.exchange(nullptr, std::memory_order_acq_rel);
  if (!fresh) return running_;
  // The swap leaves the old template in fresh, so the delete below frees it. The new clock zeroes
  // the list starts and indices along with the template start.
  std::swap(running_, *fresh);
  clock_ = TemplateClock();
  clock_.periodMs = running_.periodMs;
  delete fresh;
  return running_;
}

uint64_t TemplateTimeline::advance(uint64_t now) {
  const uint64_t period = clock_.periodMs;
  uint64_t start = clock_.templateStartMs;
  if (!clock_.started || now < start) {
    // With period 1700 and start 0, a clock of 1720 moves the start to 1700 and gives t = 20.
    // After a stall t can still exceed the period. A period of 0 never moves the start, so t keeps
    // growing and the keyframe walk does the looping.
    start = now;
    clock_.started = true;
  } else if (now - start > period) {
    start += period;  // one period per frame: a stall is caught up over several frames
  }
  clock_.templateStartMs = start;
  return now - start;
}

// Each keyframe swings from 1 up to its peak at half its duration and back to 1, so neighbours
// join at 1. A peak of 1.2 gives 1.1 a quarter of the way in.
void TemplateTimeline::evaluateScale(uint64_t t, float& scale) {
  const auto& list = running_.lists.scaleList;
  if (list.empty()) return;
  float x = 0.0f;
  const ScaleKeyframe& kf = list[static_cast<size_t>(walkKeyframes(list, t, clock_.scaleListStartMs, clock_.scaleIndex, x))];
  const float d = kf.durationMs, p = kf.peak;
  if (0.5 * d > static_cast<double>(x)) {
    const float u = 2.0f * x / d;
    scale = (p - 1.0f) * ease(u) + 1.0f;
  } else {
    const float u = 2.0f * (x - 0.5f * d) / d;
    scale = p - (p - 1.0f) * ease(u);
  }
}

void TemplateTimeline::evaluateShift(uint64_t t, float& x, float& y, float& window) {
  const auto& list = running_.lists.shiftList;
  if (list.empty()) return;
  float pos = 0.0f;
  const ShiftKeyframe& kf = list[static_cast<size_t>(walkKeyframes(list, t, clock_.shiftListStartMs, clock_.shiftIndex, pos))];
  const float d = kf.durationMs;
  const float u = 0.5 * d > static_cast<double>(pos) ? 2.0f * pos / d : (pos - 0.5f * d) * -2.0f / d + 1.0f;
  const float c = ease(u);
  // base centres the window: a window of 0.8 starts at 0.1, and a full dy of 0.1 moves it to 0.2,
  // where it touches the bottom edge.
  const double base = 0.5 - 0.5 * static_cast<double>(kf.window);
  x = static_cast<float>(base + static_cast<double>(kf.dx * c));
  y = static_cast<float>(base + static_cast<double>(kf.dy * c));
  window = kf.window;
}

CropWindow TemplateTimeline::combineWindow(uint64_t t) {
  float x = 0.0f, y = 0.0f, window = 1.0f, scale = 1.0f;
  evaluateShift(t, x, y, window);
  evaluateScale(t, scale);
  const float size = window / scale;
  // Shrinking by the scale keeps the shifted window's centre: 0.84 at scale 1.2 becomes 0.7, moved
  // in by 0.07 on each side. With both lists empty the result is the whole frame.
  const double half = (static_cast<double>(window) - static_cast<double>(size)) * 0.5;
  return {static_cast<float>(x + half), static_cast<float>(y + half), size};
}

bool TemplateTimeline::pulseAt(uint64_t t, Pulse& pulse) const {
  const float T = static_cast<float>(t);
  for (const PulseKeyframe& kf : running_.lists.pulseList) {
    float P = T - kf.startMs;
    // A pulse may run over the end of the period: one starting at 4425 in a period of 4500 is 175
    // ms in at t = 100.
    if (kf.startMs > T) P += static_cast<float>(clock_.periodMs);
    if (!(P <= kf.lengthMs)) continue;
    const double u = static_cast<double>(P / kf.lengthMs);
    // Strength rises to 0.6 over the first 60% of the pulse and fades over the remaining 40%,
    // while the zoom eases across its whole length.
    const float U = static_cast<float>(u >= 0.0 && u <= 0.6 ? u / 0.6 : (1.0 - u) / 0.4);
    pulse.strength = ease(U) * 0.6f;
    pulse.zoom = kf.zoomFrom + (kf.zoomTo - kf.zoomFrom) * ease(u);
    return true;
  }
  return false;
}

}  // namespace pr
