// Activation layer, core level: parameters, construction and graph wiring.
#include "engine/layers/activation/activation.h"

#include <algorithm>
#include <cmath>

namespace face_roi {
namespace core {

Activation::Activation(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  // The code is not range-checked; a value outside the enum reaches the default case of apply()
  // and acts as identity.
  kind = static_cast<ActivationKind>(node.params[0]);
  const float p0 = nodeFloatParam(node, kNodeFloatParam0);
  const float p1 = nodeFloatParam(node, kNodeFloatParam1);
  // The same two parameters fill the fields of all kinds, and only those belonging to the current
  // kind have meaning.
  ceiling = p0;
  leak = p0;
  low = p0;
  high = p1;
  alpha = p0;
  beta = p1;
  slope = nullptr;

  // Must come before the wiring and the slope lookup, which read the inputs, outputs and weights.
  initFromNode(node, activations, constants, -1, 1, false);

  if (!inputs.empty() && !outputs.empty()) {
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    if (in != out) {
      in->consumers.push_back(this);
      out->producer = this;
    } else if (in->producer != nullptr) {
      std::vector<Layer*>& followers = in->producer->inplaceFollowers;
      if (std::find(followers.begin(), followers.end(), this) == followers.end()) followers.push_back(this);
    }
  }
  if (!weights.empty()) slope = weights[0];
}

float Activation::apply(float x, int channel) const {
  switch (kind) {
    case ActivationKind::Relu:
      return std::max(x, 0.0f);
    case ActivationKind::BoundedRelu:
      return std::min(std::max(x, 0.0f), ceiling);
    case ActivationKind::PRelu: {
      // Without float slope data the factor is 1 and the input passes unchanged. The channel is
      // not checked here, so it must lie within the slope's elements.
      const float s = (slope != nullptr && slope->dataF32 != nullptr) ? slope->dataF32[channel] : 1.0f;
      return x < 0.0f ? x * s : x;
    }
    case ActivationKind::Tanh:
      return std::tanh(x);
    case ActivationKind::Sigmoid:
      return 1.0f / (1.0f + std::exp(-x));
    case ActivationKind::LeakyRelu:
      // One of the two terms is always zero for ordinary numbers: with leak 0.1, -2 gives 0 + 0.1
      // * -2 = -0.2.
      return std::max(x, 0.0f) + leak * std::min(x, 0.0f);
    case ActivationKind::Swish:
      return x / (1.0f + std::exp(-x));
    case ActivationKind::HardSigmoid:
      return std::min(std::max(alpha * x + beta, 0.0f), 1.0f);
    case ActivationKind::HardSwish:
      return x * std::min(std::max(x * kHardSwishScale + kHardSwishOffset, 0.0f), 1.0f);
    case ActivationKind::Clip:
      // The upper bound is applied last, so high wins if low exceeds it.
      return std::min(std::max(x, low), high);
    default:
      return x;
  }
}

}  // namespace core
}  // namespace face_roi
