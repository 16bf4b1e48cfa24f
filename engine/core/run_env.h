// Execution environment: the precision decision and the hooks a network calls while it is
// optimised, prepared and run. The concrete environment is a backend's (engine/backend/arm_run_env.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace face_roi {

class Net;
class Tensor;

// Opaque record handed from planConfig() to finishPrepare(); the ARM environment leaves it zero.
struct PlanConfig {
  uint8_t bytes[64] = {};
};

namespace core {

class RunEnv {
 public:
  virtual ~RunEnv() = default;
  virtual int kind() const = 0;                // registry map of the layer implementations
  virtual void flush() {}                      // after every eighth layer of a run
  virtual void sync() {}                       // after a profiled layer, before the clock is read
  virtual void beginPrepare() {}               // first step of Net::prepare
  virtual PlanConfig planConfig() { return PlanConfig(); }
  virtual int reserved7() { return 0; }
  virtual bool optimizeGraph(Net& net) = 0;    // graph rewrites, once, by the builder
  virtual bool finishRun(Net& net, int options) { return true; }
  virtual bool finishPrepare(Net& net, std::map<std::string, Tensor>& activations, const PlanConfig& config) {
    return true;
  }
  virtual int reserved11() { return 0; }

  bool fp16 = false;  // run every layer in half precision; set by the builder from the CPU probe
};

}  // namespace core
}  // namespace face_roi
