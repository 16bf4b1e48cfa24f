// The ARM execution environment: NEON kernels (registry kind 2) and the graph rewrites.
#pragma once

#include "engine/core/run_env.h"

namespace face_roi {
namespace arm {

// The only concrete environment: NEON kernels, kind 2.
class RunEnv : public core::RunEnv {
 public:
  static constexpr int kKind = 2;
  int kind() const override { return kKind; }
  bool optimizeGraph(Net& net) override;
};

}  // namespace arm
}  // namespace face_roi
