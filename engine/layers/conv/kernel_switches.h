// Kernel switches, for side by side measurements. The library's are always on (kernel_switches.cpp);
// the setters exist only in the test programs and benchmarks (tests/support).
//   specialised kernels  off: the ARM layers skip their specialised rows and take the generic path
//   fused activations    off: convolutions prepared from now on leave a swish or sigmoid follower to
//                        run as its own layer
#pragma once

namespace face_roi {
namespace arm {

void setSpecialisedKernels(bool enabled);
bool specialisedKernels();
void setFusedActivations(bool enabled);
bool fusedActivations();

}  // namespace arm
}  // namespace face_roi
