// Whether a test may force the half-precision arithmetic paths: always through the emulation on
// x86, only with the capability bit on arm64 (elsewhere the instructions trap).
#pragma once

#include <vector>

#include "engine/core/cpu_features.h"
#include "platform/system_info.h"

namespace face_roi {

inline bool halfArithmeticRunnable() {
#if defined(__aarch64__)
  return (pr::hardwareCapabilities() & kHwcapFphp) != 0;
#else
  return true;
#endif
}

// Replaces the decision of the test programs' capability record (tests/support; the library's record
// cannot be changed) and returns the previous value.
bool overrideFp16ArithmeticForTesting(bool enabled);

// Forces the capability seen by the kernels for the lifetime of the object, then restores it.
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
