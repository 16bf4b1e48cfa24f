// Monotonic clock of the platform, used for measuring the cost of a frame.
#pragma once

#include <cstdint>

namespace pr {
namespace platform {

// Nanoseconds of a monotonic clock.
int64_t monotonicNs();

// Test seam: replaces the clock (null restores the platform clock). Defined only in the test
// programs (tests/support), which link their clock in place of the library's.
using MonotonicClockFn = int64_t (*)();
void setMonotonicClockForTest(MonotonicClockFn fn);

}  // namespace platform
}  // namespace pr
