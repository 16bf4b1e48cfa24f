// The network: execution environment, layers in execution order and the two tensor maps.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/layer.h"
#include "engine/core/run_env.h"
#include "engine/core/tensor.h"
#include "engine/core/workspace.h"
#include "engine/core/model_format.h"

namespace face_roi {

// Input of runImage: 128 x 128 interleaved R, G, B bytes.
constexpr int kNetInputSide = 128;
constexpr int kNetInputChannels = 3;

// Name of the shared zero bias (1 x 1 x 1 x 1024 floats) created with every network.
extern const char* const kZeroTensorName;
constexpr int kZeroTensorChannels = 1024;

// One output of the network as the last runImage left it: its float values in the plain layout, their
// count, and whether that run succeeded. Empty (null, 0, false) for an unknown name or an output
// without plain float values.
struct NetOutput {
  const float* data = nullptr;
  int64_t count = 0;
  bool ok = false;
};

class Net {
 public:
  // Takes ownership of env.
  explicit Net(core::RunEnv* env);
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;
  virtual ~Net();

  // One forward pass over all active layers; options go to env->finishRun only. False when the
  // network is not ready or any layer failed. A network that is not ready prints "Not ready to run!"
  // on its first refused run and counts the later ones in refusedRuns.
  virtual bool run(int options);
  // One-time setup: constant conversion, layer shapes, memory plan. Later calls return true.
  virtual bool prepare();
  // Deletes every layer and releases and removes every tensor (the zero tensor too). Always true.
  virtual bool clear();
  virtual bool verify() { return true; }
  virtual void finish() {}

  // Prepares the network and runs it once on a blank picture, once for the life of the network: the
  // first run converts the weights into the layouts the kernels read, after which runs only read the
  // constants. Thread-safe; true when that run succeeded.
  bool settle();

  void addInputName(const std::string& name);
  void addOutputName(const std::string& name);

  // Runs on 128 x 128 interleaved R, G, B bytes (null runs again on the values normalised by the last
  // call, without reading its bytes); stores the
  // float output of outputNames[0] in *outRows (valid until the next run). 0 on success; -1 when the
  // network could not be prepared, a layer failed or the output has no buffer (*outRows is then null).
  int runImage(const uint8_t* pixels, float** outRows);
  NetOutput output(const std::string& name) const;

  bool profiling = false;   // print the cost of every layer during run
  bool dumping = false;     // print and write to "dump_node.bin" the outputs of the layers in dumpNames
  bool ready = false;       // prepare succeeded
  bool prepared = false;    // prepare has run
  bool lastRunOk = false;   // the last runImage prepared and ran every layer
  uint64_t operationTotal = 0;
  uint64_t outputBytesTotal = 0;
  uint64_t refusedRuns = 0;  // runs refused because the network is not ready
  core::RunEnv* env = nullptr;
  int32_t labelFields = 7;  // profiling label: bit 0 name, bit 1 type, bit 2 tag
  int32_t dumpRowBegin = 0;
  int32_t dumpRowEnd = 1;
  std::vector<std::string> dumpNames;
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  std::vector<Layer*> layers;
  TensorMap activations;
  TensorMap constants;
  Workspace workspace;  // scratch memory of the kernels during run
  const ModelTables* model = nullptr;  // tables the network was built from; null for one built by hand

 private:
  std::once_flag settleOnce_;
  bool settled_ = false;
  bool buffersFound_ = false;  // a run found the buffers of every layer

  bool prepareOnce();
  bool buffersPresent(Layer& layer) const;
  std::string layerLabel(const Layer& layer) const;
  void dumpLayer(const Layer& layer, const std::string& label);
  void deleteAll();
};

}  // namespace face_roi
