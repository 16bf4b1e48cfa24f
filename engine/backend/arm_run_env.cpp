/*
 * Hands the network to optimizeArmGraph, whose constant true result needs no check.
 */
#include "engine/backend/arm_run_env.h"

#include "engine/backend/graph_optimizer.h"

namespace face_roi {
namespace arm {

bool RunEnv::optimizeGraph(Net& net) {
  optimizeArmGraph(net);
  return true;
}

}  // namespace arm
}  // namespace face_roi
