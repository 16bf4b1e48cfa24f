// Activation layer, ARM level: 16-wide sigmoid kernels (range reduction in two parts); every other
// kind runs the simd forward.
#include <cmath>

#include "engine/layers/activation/activation.h"
#include "engine/layers/shared/vector_math.h"

namespace face_roi {
namespace arm {
namespace {

inline float sigmoidScalar(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// 16 per iteration, then single elements with expf.
void sigmoidF32(const float* in, float* out, int64_t len) {
  int64_t i = 0;
  for (; i + 16 <= len; i += 16) {
    const float32x4_t x0 = vld1q_f32(in + i);
    const float32x4_t x1 = vld1q_f32(in + i + 4);
    const float32x4_t x2 = vld1q_f32(in + i + 8);
    const float32x4_t x3 = vld1q_f32(in + i + 12);
    vst1q_f32(out + i, vmath::sigmoid4<true>(x0));
    vst1q_f32(out + i + 4, vmath::sigmoid4<true>(x1));
    vst1q_f32(out + i + 8, vmath::sigmoid4<true>(x2));
    vst1q_f32(out + i + 12, vmath::sigmoid4<true>(x3));
  }
  for (; i < len; ++i) out[i] = sigmoidScalar(in[i]);
}

// Halves widened to single precision, 16 per iteration, narrowed back.
void sigmoidF16(const uint16_t* in, uint16_t* out, int64_t len) {
  int64_t i = 0;
  for (; i + 16 <= len; i += 16) {
    const float32x4_t x0 = vmath::loadHalf4(in + i);
    const float32x4_t x1 = vmath::loadHalf4(in + i + 4);
    const float32x4_t x2 = vmath::loadHalf4(in + i + 8);
    const float32x4_t x3 = vmath::loadHalf4(in + i + 12);
    vmath::storeHalf4(out + i, vmath::sigmoid4<true>(x0));
    vmath::storeHalf4(out + i + 4, vmath::sigmoid4<true>(x1));
    vmath::storeHalf4(out + i + 8, vmath::sigmoid4<true>(x2));
    vmath::storeHalf4(out + i + 12, vmath::sigmoid4<true>(x3));
  }
  for (; i < len; ++i) out[i] = vmath::floatToHalf(sigmoidScalar(vmath::halfToFloat(in[i])));
}

}  // namespace

bool Activation::forward(core::RunEnv& env) {
  if (consumeSkip()) return true;
  if (kind != ActivationKind::Sigmoid) return simd::Activation::forward(env);
  runElementwise(env, sigmoidF32, sigmoidF16);
  return true;
}

}  // namespace arm
}  // namespace face_roi
