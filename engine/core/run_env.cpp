/*
 * Forwards the ARM graph rewrite hook to optimizeArmGraph and reports success unconditionally.
 */
#include "engine/core/run_env.h"

#include "engine/core/graph_optimizer.h"

namespace face_roi {
namespace arm {

bool RunEnv::optimizeGraph(Net& net) {
  optimizeArmGraph(net);
  return true;
}

}  // namespace arm
}  // namespace face_roi
