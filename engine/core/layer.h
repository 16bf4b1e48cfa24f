// Base of every network operation: identity strings, the tensors read and written, and the flags
// the optimiser, the planner and the runner use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/core/run_env.h"
#include "engine/core/tensor.h"
#include "engine/core/model_format.h"

namespace face_roi {

using TensorMap = std::map<std::string, Tensor>;

class Layer {
 public:
  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  virtual ~Layer() = default;

  // Copies n, h, w, c and format of inputs[0] to outputs[0] and sets its count.
  virtual bool reshape();
  // Adds n * h * w * c * (2 or 4) of every output to outputBytes.
  virtual bool computeOutputBytes(bool fp16);
  virtual bool forward(core::RunEnv& env) = 0;
  // reshape() then computeOutputBytes(env.fp16); false when the shape could not be computed.
  virtual bool prepare(core::RunEnv& env);

  // Wires the layer to its tensors from a node record. numInputs -1 means all names but numOutputs
  // are inputs; otherwise the names after the inputs are outputs. Inputs are looked up among the
  // constants first, then found or created among the activations; outputs are found or created among
  // the activations. With `link` the layer becomes its inputs' consumer and its outputs' producer.
  // Weights are the leading weight names present in the constants.
  void initFromNode(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants, int numInputs,
                    int numOutputs, bool link);

  std::vector<Layer*> inplaceFollowers;  // layers running in place on this layer's output
  bool skipOnce = false;                 // another kernel already applied this layer; pass it over
  bool visited = false;                  // optimiser mark; cleared by Net::prepare
  bool disabled = false;                 // removed from execution (fused into another layer)
  int32_t index = 0;                     // node position, list position, then active-layer number
  uint64_t operationCount = 0;           // arithmetic operations of one forward (2 per multiply-add)
  uint64_t outputBytes = 0;              // bytes of all outputs at the working precision
  std::string type;
  std::string name = "Unknown";
  std::string tag;                       // free text shown in profiling labels
  std::vector<Tensor*> inputs;
  std::vector<Tensor*> outputs;
  std::vector<Tensor*> weights;
};

// Every layer that reads t's buffer: its consumers; for a consumer that is a reshape (its output is a
// view of the same buffer) the readers of that view instead, to the end of a chain of reshapes; and the
// layers running in place on t or on one of its views (their producer's `inplaceFollowers`), unless
// disabled. The reshape outputs met on the way are appended to `views` when given.
void collectReaders(const Tensor& t, std::vector<const Layer*>& readers, std::vector<const Tensor*>* views = nullptr);

// The first in-place follower of `producer` when it runs on producer's first output and no reader of
// that output is numbered between the two (such a reader must see the value before the follower
// changes it); null otherwise. Producers fold only such a follower into their own kernel.
Layer* absorbableFollower(const Layer& producer);

}  // namespace face_roi
