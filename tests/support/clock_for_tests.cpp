// The clock of the test programs, in place of the library's: the platform clock until a test sets
// another.
#include <atomic>
#include <ctime>

#include "platform/clock.h"

namespace pr {
namespace platform {

namespace {
std::atomic<MonotonicClockFn> gClockOverride{nullptr};
}  // namespace

int64_t monotonicNs() {
  if (MonotonicClockFn fn = gClockOverride.load(std::memory_order_relaxed)) return fn();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void setMonotonicClockForTest(MonotonicClockFn fn) { gClockOverride.store(fn, std::memory_order_relaxed); }

}  // namespace platform
}  // namespace pr
