#include "platform/clock.h"

#include <ctime>

#if defined(__EMSCRIPTEN__)
#include <emscripten/emscripten.h>
#endif

namespace pr {
namespace platform {

int64_t monotonicNs() {
#if defined(__EMSCRIPTEN__)
  // The page's high-resolution clock (milliseconds as a double; browsers coarsen it to 5-100 us).
  return static_cast<int64_t>(emscripten_get_now() * 1000000.0);
#else
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
#endif
}

}  // namespace platform
}  // namespace pr
