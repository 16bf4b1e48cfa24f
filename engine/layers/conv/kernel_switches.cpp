// The library's kernel switches: always on (the test programs link settable ones instead).
#include "engine/layers/conv/kernel_switches.h"

namespace face_roi {
namespace arm {

bool specialisedKernels() { return true; }
bool fusedActivations() { return true; }

}  // namespace arm
}  // namespace face_roi
