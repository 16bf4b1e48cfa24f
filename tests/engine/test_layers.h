// Small layers for engine tests, registered for the ARM kind under type strings of their own.
#pragma once

#include <string>

#include "engine/core/layer.h"
#include "engine/backend/layer_registry.h"
#include "engine/core/run_env.h"
#include "platform/neon.h"

namespace face_roi {
namespace testing_layers {

inline float loadHalf(uint16_t bits) { return pr::floatFromF16(pr::f16FromBits(bits)); }
inline uint16_t storeHalf(float v) { return pr::f16Bits(pr::f16FromFloat(v)); }

// Element i of a tensor in the working precision, plain layout.
inline float elementAt(Tensor& t, bool fp16, int64_t i) {
  return fp16 ? loadHalf(t.dataAs<uint16_t>()[i]) : t.dataAs<float>()[i];
}
inline void setElement(Tensor& t, bool fp16, int64_t i, float v) {
  if (fp16)
    t.dataAs<uint16_t>()[i] = storeHalf(v);
  else
    t.dataAs<float>()[i] = v;
}

// out = in * scale[channel] + bias[channel] (weights 0 and 1, 1 x 1 x 1 x C).
class TestAffine : public Layer {
 public:
  TestAffine(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
    initFromNode(node, activations, constants, -1, 1, true);
  }
  bool reshape() override {
    Layer::reshape();
    tag = "affine" + std::to_string(outputs[0]->c);
    operationCount = 2 * static_cast<uint64_t>(outputs[0]->count);
    return true;
  }
  bool forward(core::RunEnv& env) override {
    Tensor& in = *inputs[0];
    Tensor& out = *outputs[0];
    const int c = in.c;
    for (int64_t i = 0; i < in.count; ++i) {
      const float s = elementAt(*weights[0], env.fp16, i % c);
      const float b = elementAt(*weights[1], env.fp16, i % c);
      setElement(out, env.fp16, i, elementAt(in, env.fp16, i) * s + b);
    }
    ++forwards;
    return true;
  }
  int forwards = 0;
};

// out = a + b, b repeated when it has fewer elements (a constant scalar, say).
class TestAdd : public Layer {
 public:
  TestAdd(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
    initFromNode(node, activations, constants, -1, 1, true);
  }
  bool forward(core::RunEnv& env) override {
    Tensor& a = *inputs[0];
    Tensor& b = *inputs[1];
    Tensor& out = *outputs[0];
    for (int64_t i = 0; i < a.count; ++i)
      setElement(out, env.fp16, i, elementAt(a, env.fp16, i) + elementAt(b, env.fp16, i % b.count));
    return true;
  }
};

// Typed "Reshape": its output borrows the input's buffer after every forward.
class TestAlias : public Layer {
 public:
  TestAlias(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
    initFromNode(node, activations, constants, -1, 1, true);
    type = "Reshape";
  }
  bool forward(core::RunEnv& env) override {
    Tensor& in = *inputs[0];
    Tensor& out = *outputs[0];
    const int slot = env.fp16 ? kFloat16 : kFloat32;
    out.install(slot, in.ensureSlot(slot), true);
    return true;
  }
};

// A layer whose forward reports failure.
class TestFail : public Layer {
 public:
  TestFail(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
    initFromNode(node, activations, constants, -1, 1, true);
  }
  bool forward(core::RunEnv&) override { return false; }
};

inline void registerTestLayers() {
  static const bool done = [] {
    LayerRegistry::registerCreator(2, "TestAffine", createLayerOf<TestAffine>);
    LayerRegistry::registerCreator(2, "TestAdd", createLayerOf<TestAdd>);
    LayerRegistry::registerCreator(2, "TestAlias", createLayerOf<TestAlias>);
    LayerRegistry::registerCreator(2, "TestFail", createLayerOf<TestFail>);
    return true;
  }();
  (void)done;
}

}  // namespace testing_layers
}  // namespace face_roi
