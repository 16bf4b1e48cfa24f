#include "platform/clock.h"

#include <atomic>
#include <ctime>

#if defined(__EMSCRIPTEN__)
#include <emscripten/emscripten.h>
#endif

namespace pr {
namespace platform {
namespace {
std::atomic<MonotonicClockFn> gClockOverride{nullptr};
}

int64_t monotonicNs() {
  if (MonotonicClockFn fn = gClockOverride.load(std::memory_order_relaxed)) return fn();
#if defined(__EMSCRIPTEN__)
  // The page's high-resolution clock (milliseconds as a double; browsers coarsen it to 5-100 us).
  return static_cast<int64_t>(emscripten_get_now() * 1000000.0);
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
#endif
}

void setMonotonicClockForTest(MonotonicClockFn fn) { gClockOverride.store(fn, std::memory_order_relaxed); }

}  // namespace platform
}  // namespace pr
