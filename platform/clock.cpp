#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace pr {
namespace platform {
namespace {
std::atomic<MonotonicClockFn> gClockOverride{nullptr};
}

int64_t monotonicNs() {
  if (MonotonicClockFn fn = gClockOverride.load(std::memory_order_relaxed)) return fn();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void setMonotonicClockForTest(MonotonicClockFn fn) { gClockOverride.store(fn, std::memory_order_relaxed); }

}  // namespace platform
}  // namespace pr
