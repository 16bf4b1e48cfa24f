// The process-wide capability record of the library: detected once, on first use, then constant.
#include "engine/core/cpu_features.h"

namespace face_roi {

const CpuCapabilities& cpuCapabilities() {
  static const CpuCapabilities record{detectFp16Arithmetic(systemCpuProbeSources())};
  return record;
}

}  // namespace face_roi
