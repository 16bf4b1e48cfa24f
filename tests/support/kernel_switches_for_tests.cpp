// The kernel switches of the test programs and benchmarks, in place of the library's: on until set.
#include <atomic>

#include "engine/layers/conv/kernel_switches.h"

namespace face_roi {
namespace arm {

namespace {
std::atomic<bool> gSpecialised{true};
std::atomic<bool> gFused{true};
}  // namespace

void setSpecialisedKernels(bool enabled) { gSpecialised.store(enabled, std::memory_order_relaxed); }
bool specialisedKernels() { return gSpecialised.load(std::memory_order_relaxed); }
void setFusedActivations(bool enabled) { gFused.store(enabled, std::memory_order_relaxed); }
bool fusedActivations() { return gFused.load(std::memory_order_relaxed); }

}  // namespace arm
}  // namespace face_roi
