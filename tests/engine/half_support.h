// Whether a test may force the half-precision arithmetic paths: always through the emulation on
// x86, only with the capability bit on arm64 (elsewhere the instructions trap).
#pragma once

#include "engine/core/cpu_features.h"
#include <vector>

#include "platform/system_info.h"

namespace face_roi {

inline bool halfArithmeticRunnable() {
#if defined(__aarch64__)
  return (pr::hardwareCapabilities() & kHwcapFphp) != 0;
#else
  return true;
#endif
}

// Restores the half-arithmetic decision at the end of a scope.
struct Fp16Override {
  explicit Fp16Override(bool enabled) : previous(overrideFp16ArithmeticForTesting(enabled)) {}
  ~Fp16Override() { overrideFp16ArithmeticForTesting(previous); }
  bool previous;
};

// The precisions a test can run here.
inline std::vector<bool> runnableHalfModes() {
  if (halfArithmeticRunnable()) return {false, true};
  return {false};
}

}  // namespace face_roi
