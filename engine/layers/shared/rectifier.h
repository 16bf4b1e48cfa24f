// The rectifiers a producer folds into its own output loop (Relu, BoundedRelu, LeakyRelu; see
// isRectifierKind), with the activation layer's formulas, in scalar form and in the vector form of a
// trait of vector_traits.h. One definition serves the activation layer and the convolution and
// binary-operator kernels that absorb it.
#pragma once

#include "engine/layers/activation/activation.h"
#include "engine/layers/shared/vector_traits.h"

namespace face_roi {

struct Rectifier {
  ActivationKind kind = ActivationKind::Identity;  // Identity: nothing applied
  float ceiling = 0.0f;                            // BoundedRelu
  float leak = 0.0f;                               // LeakyRelu

  // The rectifier of an activation layer of a rectifier kind, Identity for any other kind.
  static Rectifier of(const core::Activation& act) {
    Rectifier r;
    if (isRectifierKind(act.kind)) r = Rectifier{act.kind, act.ceiling, act.leak};
    return r;
  }

  bool active() const { return kind != ActivationKind::Identity; }

  float apply(float x) const {
    switch (kind) {
      case ActivationKind::Relu: return x > 0.0f ? x : 0.0f;
      case ActivationKind::BoundedRelu: {
        const float r = x > 0.0f ? x : 0.0f;
        return r < ceiling ? r : ceiling;
      }
      case ActivationKind::LeakyRelu: return (x > 0.0f ? x : 0.0f) + leak * (x < 0.0f ? x : 0.0f);
      default: return x;
    }
  }
};

// The rectifier on vectors of trait VT, its constants broadcast once.
template <class VT>
struct VecRectifier {
  using V = typename VT::V;
  ActivationKind kind;
  V zero, ceiling, leak;
  explicit VecRectifier(const Rectifier& r)
      : kind(r.kind),
        zero(VT::zero()),
        ceiling(VT::dup(fromFloat<typename VT::T>(r.ceiling))),
        leak(VT::dup(fromFloat<typename VT::T>(r.leak))) {}
  V apply(V x) const {
    switch (kind) {
      case ActivationKind::Relu: return VT::max(x, zero);
      case ActivationKind::BoundedRelu: return VT::min(VT::max(x, zero), ceiling);
      case ActivationKind::LeakyRelu: return VT::add(VT::max(x, zero), VT::mul(VT::min(x, zero), leak));
      default: return x;
    }
  }
};

}  // namespace face_roi
