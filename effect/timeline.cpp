// Templates and their timelines: keyframe lists per mode, the template clock, and the crop window and
// pulse evaluated at a template time.
#include <cmath>
#include <memory>
#include <utility>

#include "effect/template_timeline.h"

namespace pr {

float ease(double u) { return static_cast<float>(0.5 - 0.5 * std::cos(M_PI * u)); }

namespace {

constexpr uint64_t kRestartGapMs = 20000;

// Fills the lists of modes 1 to 5; returns the period (0 for every other mode, lists left empty).
uint64_t fillTemplate(int32_t m, float h1, float h2, float f1, float f2, KeyframeLists& k) {
  switch (m) {
    case 1:
      k.scaleList = {{350, h1}, {350, h2}, {1000, 1.0f}};
      return 1700;
    case 2:
      k.scaleList = {{1750, f1}, {2750, f2}};
      k.shiftList = {{1600, 0, 0, 0.84f}, {150, 0, -0.08f, 0.84f}, {2600, 0, 0, 0.84f}, {150, 0, -0.08f, 0.84f}};
      k.pulseList = {{1675, 500, 1.5f, 2.5f}, {4425, 500, 1.5f, 2.5f}};
      return 4500;
    case 3:
      k.scaleList = {{1950, f1}, {2950, f2}};
      return 4900;
    case 4:
      k.shiftList = {{1000, 0, 0.1f, 0.8f}, {1300, 0, 0, 0.8f}, {1000, 0, -0.1f, 0.8f}, {1500, 0, 0, 0.8f}};
      return 4800;
    case 5:
      k.shiftList = {{1000, 0.1f, 0, 0.8f}, {1300, 0, 0, 0.8f}, {1000, -0.1f, 0, 0.8f}, {1500, 0, 0, 0.8f}};
      return 4800;
    default:
      return 0;
  }
}

// Finds the active keyframe of a list at template time t. start and index are the list's clock
// fields; they advance as keyframes elapse. Returns the active index and sets x to the time into it.
template <class Keyframe>
int32_t walkKeyframes(const std::vector<Keyframe>& list, uint64_t t, uint64_t& start, int32_t& index, float& x) {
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
  auto fresh = std::make_unique<Published>();  // freed here when filling the lists fails
  if (m == 8) {
    fresh->keepLists = true;  // the lists keep their content and run on
  } else {
    fresh->periodMs = fillTemplate(m, scales.heart1, scales.heart2, scales.frontBack1, scales.frontBack2, fresh->lists);
  }
  delete pending_.exchange(fresh.release(), std::memory_order_acq_rel);
}

void TemplateTimeline::takeOver() {
  Published* fresh = pending_.exchange(nullptr, std::memory_order_acq_rel);
  if (!fresh) return;
  if (!fresh->keepLists) std::swap(lists_, fresh->lists);
  clock_ = TemplateClock();
  clock_.periodMs = fresh->periodMs;
  delete fresh;
}

uint64_t TemplateTimeline::advance(uint64_t now) {
  if (pending_.load(std::memory_order_relaxed)) takeOver();
  const uint64_t period = clock_.periodMs;
  uint64_t start = clock_.templateStartMs;
  if (!clock_.started || now < start) {
    start = now;
    clock_.started = true;
  } else if (now - start > period) {
    start += period;  // one period per frame: a stall is caught up over several frames
  }
  clock_.templateStartMs = start;
  return now - start;
}

void TemplateTimeline::evaluateScale(uint64_t t, float& scale) {
  const auto& list = lists_.scaleList;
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
  const auto& list = lists_.shiftList;
  if (list.empty()) return;
  float pos = 0.0f;
  const ShiftKeyframe& kf = list[static_cast<size_t>(walkKeyframes(list, t, clock_.shiftListStartMs, clock_.shiftIndex, pos))];
  const float d = kf.durationMs;
  const float u = 0.5 * d > static_cast<double>(pos) ? 2.0f * pos / d : (pos - 0.5f * d) * -2.0f / d + 1.0f;
  const float c = ease(u);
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
  const double half = (static_cast<double>(window) - static_cast<double>(size)) * 0.5;
  return {static_cast<float>(x + half), static_cast<float>(y + half), size};
}

bool TemplateTimeline::pulseAt(uint64_t t, Pulse& pulse) const {
  const float T = static_cast<float>(t);
  for (const PulseKeyframe& kf : lists_.pulseList) {
    float P = T - kf.startMs;
    if (kf.startMs > T) P += static_cast<float>(clock_.periodMs);
    if (!(P <= kf.lengthMs)) continue;
    const double u = static_cast<double>(P / kf.lengthMs);
    const float U = static_cast<float>(u >= 0.0 && u <= 0.6 ? u / 0.6 : (1.0 - u) / 0.4);
    pulse.strength = ease(U) * 0.6f;
    pulse.zoom = kf.zoomFrom + (kf.zoomTo - kf.zoomFrom) * ease(u);
    return true;
  }
  return false;
}

}  // namespace pr
