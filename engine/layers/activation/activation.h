// Element-wise activation layer: rectifiers, sigmoid, tanh, the hard forms, clipping, and the fused
// swish / hard-swish forms produced by the graph optimisation.
//
//   code  kind         y = f(x)                                   parameters
//   1     Relu         max(x, 0)
//   2     BoundedRelu  min(max(x, 0), ceiling)                    ceiling  (node param 16)
//   3     PRelu        x < 0 ? x * slope[c] : x                   slope    (first weight tensor)
//   4     Tanh         tanh(x)
//   5     Sigmoid      1 / (1 + exp(-x))
//   6     LeakyRelu    max(x, 0) + leak * min(x, 0)               leak     (node param 16)
//   7     Swish        x / (1 + exp(-x))
//   8     HardSigmoid  min(max(alpha * x + beta, 0), 1)           alpha, beta (node params 16, 17)
//   9     HardSwish    x * min(max(x * 0.16666667 + 0.5, 0), 1)
//   10    Clip         min(max(x, low), high)                     low, high (node params 16, 17)
//   other identity (copy)
//
// Float parameters are read from the node's integer slots as float32 bit patterns.
#pragma once

#include <cstdint>

#include "engine/core/layer.h"

namespace face_roi {

enum class ActivationKind : int32_t {
  Identity = 0,
  Relu = 1,
  BoundedRelu = 2,
  PRelu = 3,
  Tanh = 4,
  Sigmoid = 5,
  LeakyRelu = 6,
  Swish = 7,
  HardSigmoid = 8,
  HardSwish = 9,
  Clip = 10,
};

// Fixed hard-swish constants: 1/6 and 1/2 in single precision, and their half-precision values.
constexpr float kHardSwishScale = 0.16666667f;   // 0x3e2aaaab
constexpr float kHardSwishOffset = 0.5f;
constexpr uint16_t kHardSwishScaleF16 = 0x3155;  // 0.16662598
constexpr uint16_t kHardSwishOffsetF16 = 0x3800;

// True for the kinds that producers may fold into their own output loop: Relu, BoundedRelu, LeakyRelu.
inline bool isRectifierKind(ActivationKind kind) {
  return kind == ActivationKind::Relu || kind == ActivationKind::BoundedRelu || kind == ActivationKind::LeakyRelu;
}

namespace core {

// Parameters, construction and graph wiring; forward is implemented by the simd and arm levels.
//
// Wiring: when input and output are different tensors the layer becomes the input's consumer and the
// output's producer; when they are the same tensor (in place) it appends itself to the
// `inplaceFollowers` of that tensor's producer. A producer that applies a rectifier kind inside its
// own kernel sets this layer's `skipOnce` (or `disabled`).
class Activation : public Layer {
 public:
  Activation(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);

  // The kind's formula for one value in single precision (expf / tanhf for the transcendental
  // kinds); `channel` selects the PRelu slope (1 when there is no slope tensor). Identity for
  // unknown kinds.
  float apply(float x, int channel = 0) const;

  ActivationKind kind = ActivationKind::Identity;
  float ceiling = 0.0f;  // BoundedRelu
  float leak = 0.0f;     // LeakyRelu
  float low = 0.0f;      // Clip
  float high = 0.0f;     // Clip
  float alpha = 0.0f;    // HardSigmoid
  float beta = 0.0f;     // HardSigmoid
  Tensor* slope = nullptr;  // PRelu: one value per channel, not owned; null when the node has no weight
  // Set when the producer applies this in-place activation to its own output (decided at its
  // prepare); forward then does nothing.
  bool appliedByProducer = false;
};

}  // namespace core

namespace simd {

// Forward for every kind, single and half precision, with portable vector kernels.
class Activation : public core::Activation {
 public:
  using core::Activation::Activation;
  bool forward(core::RunEnv& env) override;

 protected:
  // The skip test shared by both levels: true (nothing to do) when the producer applies the layer,
  // or when an in-place layer's skipOnce is set, which it clears.
  bool consumeSkip();
  // Elements one forward transforms: the input's, or fewer when a separate output holds fewer.
  int64_t elements() const;
  // Runs f32(in, out, elements) or f16(...) on the working-precision buffers of input and output.
  template <class F32, class F16>
  void runElementwise(const core::RunEnv& env, F32 f32, F16 f16) {
    if (env.fp16)
      f16(static_cast<const uint16_t*>(inputs[0]->ensureSlot(kFloat16)),
          static_cast<uint16_t*>(outputs[0]->ensureSlot(kFloat16)), elements());
    else
      f32(static_cast<const float*>(inputs[0]->ensureSlot(kFloat32)),
          static_cast<float*>(outputs[0]->ensureSlot(kFloat32)), elements());
  }
  void forwardF32(const float* in, float* out, int64_t len);
  void forwardF16(const uint16_t* in, uint16_t* out, int64_t len);
};

}  // namespace simd

namespace arm {

// Overrides forward for the sigmoid kind with 16-wide NEON kernels; other kinds use the simd level.
class Activation : public simd::Activation {
 public:
  using simd::Activation::Activation;
  bool forward(core::RunEnv& env) override;
};

}  // namespace arm
}  // namespace face_roi
