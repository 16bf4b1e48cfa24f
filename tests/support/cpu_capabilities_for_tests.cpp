// The capability record of the test programs, in place of the library's: detected the same way on
// first use, and switchable so that a test can force the half-precision or the single-precision paths
// (Fp16Override in engine/half_support.h). Tests switch it only while no kernel runs on another thread.
#include "engine/core/cpu_features.h"

namespace face_roi {

namespace {

CpuCapabilities& record() {
  static CpuCapabilities r{detectFp16Arithmetic(systemCpuProbeSources())};
  return r;
}

}  // namespace

const CpuCapabilities& cpuCapabilities() { return record(); }

bool overrideFp16ArithmeticForTesting(bool enabled) {
  const bool previous = record().fp16Arithmetic;
  record().fp16Arithmetic = enabled;
  return previous;
}

}  // namespace face_roi
