#include "engine/backend/network_builder.h"

#include <cstdio>
#include <memory>
#include <new>

#include "engine/backend/arm_run_env.h"
#include "engine/backend/layer_registry.h"
#include "engine/core/cpu_features.h"

namespace face_roi {

namespace {

// t becomes a view of src: the same dims, layout and buffers, none of them owned.
void viewOf(const Tensor& src, Tensor& t) {
  t.release();
  t.n = src.n;
  t.h = src.h;
  t.w = src.w;
  t.c = src.c;
  t.count = src.count;
  t.storageCount = src.storageCount;
  t.format = src.format;
  t.name = src.name;
  for (int k = 0; k < 3; ++k) {
    t.mean[k] = src.mean[k];
    t.scale[k] = src.scale[k];
  }
  for (int type = 0; type < kTensorSlotCount; ++type) t.install(type, src.slot(type), true);
}

// The graph over a network's constants: input "input" (1 x 128 x 128 x 3), output "output", one layer
// per registered node, then the environment's rewrites.
void addGraph(const ModelTables& model, Net& net) {
  net.addInputName("input");
  net.addOutputName("output");
  Tensor& input = net.activations["input"];
  input.name = "input";
  setDims(input, 1, kNetInputSide, kNetInputSide, kNetInputChannels);

  net.layers.reserve(net.layers.size() + static_cast<size_t>(model.nodeCount > 0 ? model.nodeCount : 0));
  for (int j = 0; j < model.nodeCount; ++j) {
    Layer* layer = createLayer(net.env->kind(), model.nodes[j], net.activations, net.constants);
    if (layer == nullptr) continue;
    layer->index = j;
    net.layers.push_back(layer);
  }

  net.env->optimizeGraph(net);
}

}  // namespace

Net* buildNetwork(const ModelTables& model) { return buildNetwork(model, new arm::RunEnv()); }

// A build that runs out of memory (a null buffer or std::bad_alloc from the maps) frees what it made,
// the environment included, before it returns null or the exception reaches the caller.
Net* buildNetwork(const ModelTables& model, core::RunEnv* env) {
  std::unique_ptr<core::RunEnv> ownedEnv(env);
  env->fp16 = cpuCapabilities().fp16Arithmetic;
  std::printf("fp 16 is %d\n", env->fp16 ? 1 : 0);
  std::unique_ptr<Net> net(new Net(ownedEnv.get()));
  ownedEnv.release();  // the network owns it now
  net->model = &model;

  for (int i = 0; i < model.tensorCount; ++i) {
    const ModelTensorRecord& record = model.tensors[i];
    if (record.name == nullptr) continue;
    Tensor& t = net->constants[record.name];
    t.name = record.name;
    t.loadFromRecord(record, nullptr, true);
  }

  // Anchor grids: 3 x H x W x 2 channels-last becomes 1 x H x W x 6, channel = coordinate * 3 + anchor.
  // The packed grid goes into a buffer of the constant's own: the embedded storage stays as it was,
  // so building again (tests do) reads the original layout.
  static const int kOrder[4] = {0, 1, 2, 3};
  for (int g = 0; g < model.gridCount; ++g) {
    auto it = net->constants.find(model.gridNames[g]);
    if (it == net->constants.end()) continue;
    Tensor& grid = it->second;
    const float* data = grid.dataAs<float>(kFormatNHWC);
    if (data == nullptr || grid.count <= 0) continue;
    float* packed = static_cast<float*>(alignedCalloc(static_cast<size_t>(grid.count) * sizeof(float), 64, -1));
    if (packed == nullptr) {
      // A grid left in its stored layout would decode wrong boxes for the network's whole life.
      return nullptr;
    }
    packTiles(false, kOrder, 4, data, packed, grid.n, grid.h, grid.w, grid.c, grid.n);
    grid.install(kFloat32, packed, false);
    setDims(grid, 1, grid.h, grid.w, grid.c * grid.n);
  }

  addGraph(model, *net);
  return net.release();
}

Net* buildRunState(Net& shared) {
  if (shared.model == nullptr || shared.env == nullptr || shared.env->kind() != arm::RunEnv::kKind) return nullptr;
  if (!shared.settle()) return nullptr;
  try {
    std::unique_ptr<Net> state(new Net(new arm::RunEnv()));
    state->env->fp16 = shared.env->fp16;
    state->model = shared.model;
    for (const auto& entry : shared.constants) viewOf(entry.second, state->constants[entry.first]);
    addGraph(*shared.model, *state);
    if (state->runImage(nullptr, nullptr) != 0) return nullptr;
    return state.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}


}  // namespace face_roi
