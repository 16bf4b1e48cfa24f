// Pooling, ARM level: maximum pooling runs the simd level's kernels.
#include "engine/layers/pooling/pooling.h"

namespace face_roi {
namespace arm {

bool Pooling::forward(core::RunEnv& env) { return simd::Pooling::forward(env); }

}  // namespace arm
}  // namespace face_roi
