// Monotonic clock of the platform, used for measuring the cost of a frame.
#pragma once

#include <cstdint>

namespace pr {
namespace platform {

// Nanoseconds of a monotonic clock.
int64_t monotonicNs();

// Test seam: replaces the clock (null restores the platform clock).
using MonotonicClockFn = int64_t (*)();
void setMonotonicClockForTest(MonotonicClockFn fn);

}  // namespace platform
}  // namespace pr
