// Half-precision multiply-adds of the ARM kernels where NEON is emulated (x86 test builds): the
// compatibility header's correctly rounded operations, called out of line.
#include "engine/layers/conv/arm_kernels.h"

#if !PR_NATIVE_NEON

namespace face_roi {
namespace conv_kernels {
namespace armk {

float16x8_t emulatedFma(float16x8_t a, float16x8_t w, float16x8_t x) { return vfmaq_f16(a, w, x); }
float16x4_t emulatedFma(float16x4_t a, float16x4_t w, float16x4_t x) { return vfma_f16(a, w, x); }
float16x8_t emulatedFmaLane(float16x8_t a, float16x8_t w, float16x8_t x, int lane) {
  return vfmaq_laneq_f16(a, w, x, lane);
}
float16x8_t emulatedFmaLane(float16x8_t a, float16x8_t w, float16x4_t x, int lane) {
  return vfmaq_lane_f16(a, w, x, lane);
}
float16x4_t emulatedFmaLane(float16x4_t a, float16x4_t w, float16x8_t x, int lane) {
  return vfma_laneq_f16(a, w, x, lane);
}
float16x4_t emulatedFmaLane(float16x4_t a, float16x4_t w, float16x4_t x, int lane) {
  return vfma_lane_f16(a, w, x, lane);
}

}  // namespace armk
}  // namespace conv_kernels
}  // namespace face_roi

#endif  // !PR_NATIVE_NEON
