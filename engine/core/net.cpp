#include "engine/core/net.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "engine/core/memory_planner.h"

namespace face_roi {

const char* const kZeroTensorName = "__dummy_zero_tensor__";

namespace {

constexpr int kInputSide = kNetInputSide;
constexpr int kInputChannels = kNetInputChannels;
constexpr int kInputCount = kInputSide * kInputSide * kInputChannels;
constexpr size_t kLabelMax = 80;

float inverse255() {
  const uint32_t bits = 0x3B808081u;
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Copy of a tensor's dims and buffers, owned by the copy.
void copyTensor(const Tensor& src, Tensor& dst) {
  dst.n = src.n;
  dst.h = src.h;
  dst.w = src.w;
  dst.c = src.c;
  dst.count = src.count;
  dst.storageCount = src.storageCount;
  dst.format = src.format;
  dst.name = src.name;
  const int64_t elements = src.elementCount();
  for (int type = 0; type < kTensorSlotCount; ++type) {
    const void* from = src.slot(type);
    if (from == nullptr) continue;
    void* to = dst.ensureSlot(type);
    if (to != nullptr) std::memcpy(to, from, static_cast<size_t>(elements) * tensorElementBytes(type));
  }
}

}  // namespace

Net::Net(core::RunEnv* environment) : env(environment) {
  Tensor& zero = constants[kZeroTensorName];
  zero.name = kZeroTensorName;
  setDims(zero, 1, 1, 1, kZeroTensorChannels);
  zero.dataAs<float>();
}

void Net::deleteAll() {
  for (Layer* layer : layers) delete layer;
  layers.clear();
  for (auto& entry : activations) entry.second.release();
  activations.clear();
  for (auto& entry : constants) entry.second.release();
  constants.clear();
}

Net::~Net() {
  deleteAll();
  delete env;
}

bool Net::clear() {
  deleteAll();
  return true;
}

void Net::addInputName(const std::string& tensorName) {
  if (std::find(inputNames.begin(), inputNames.end(), tensorName) == inputNames.end())
    inputNames.push_back(tensorName);
}

void Net::addOutputName(const std::string& tensorName) {
  if (std::find(outputNames.begin(), outputNames.end(), tensorName) == outputNames.end())
    outputNames.push_back(tensorName);
}

bool Net::prepare() {
  if (prepared) return true;
  prepared = true;
  ready = false;
  // Allocation failures (a container of the planner, a layer's shape text) fail the preparation.
  try {
    ready = prepareOnce();
  } catch (const std::bad_alloc&) {
    ready = false;
  }
  return ready;
}

bool Net::prepareOnce() {
  env->beginPrepare();
  for (Layer* layer : layers) layer->visited = false;

  // A constant left without a buffer in the working precision would be read as zeros.
  bool ok = true;
  for (auto& entry : constants) {
    Tensor& t = entry.second;
    if (env->fp16) {
      if (t.dataF16 == nullptr) t.toF16();
      ok &= t.dataF32 == nullptr || t.dataF16 != nullptr;
    } else {
      if (t.dataF32 == nullptr) t.toF32();
      ok &= t.dataF16 == nullptr || t.dataF32 != nullptr;
    }
  }

  operationTotal = 0;
  outputBytesTotal = 0;
  for (Layer* layer : layers) {
    if (layer->disabled) continue;
    ok &= layer->prepare(*env);
    operationTotal += layer->operationCount;
    outputBytesTotal += layer->outputBytes;
  }

  MemoryPlanner planner(this, env->fp16);
  const bool planned = planner.run();
  ok &= planned;
  if (!planned)
    std::printf("%s\n",
                "\n*********************************Memomy Plan Failed"
                "************************************************");

  const PlanConfig config = env->planConfig();
  ok &= env->finishPrepare(*this, activations, config);
  return ok;
}

// Every input another layer writes holds a buffer in the working precision, and every output has one
// (allocated here when absent; a reshape's output gets its input's buffer from the reshape).
bool Net::buffersPresent(Layer& layer) const {
  const int type = env->fp16 ? kFloat16 : kFloat32;
  for (Tensor* t : layer.inputs)
    if (t != nullptr && t->producer != nullptr && t->slot(type) == nullptr) return false;
  if (layer.type == "Reshape") return true;
  for (Tensor* t : layer.outputs)
    if (t != nullptr && t->ensureSlot(type) == nullptr) return false;
  return true;
}

bool Net::settle() {
  std::call_once(settleOnce_, [this] { settled_ = runImage(nullptr, nullptr) == 0; });
  return settled_;
}

std::string Net::layerLabel(const Layer& layer) const {
  std::string label;
  if (labelFields & 1) label += layer.name;
  if (labelFields & 2) label += ":" + layer.type;
  if (labelFields & 4) label += "_" + layer.tag;
  return label;
}

void Net::dumpLayer(const Layer& layer, const std::string& label) {
  if (std::find(dumpNames.begin(), dumpNames.end(), layer.name) == dumpNames.end()) return;
  for (size_t i = 0; i < layer.outputs.size(); ++i) {
    Tensor* out = layer.outputs[i];
    if (out == nullptr) continue;
    // The float view is made on the copy: an output may be a planned view, which owns nothing.
    Tensor temp;
    copyTensor(*out, temp);
    if (env->fp16) temp.toF32();
    std::printf("%s output%d(n:%d, c:%d, h:%d, w:%d):\n", label.c_str(), static_cast<int>(i), out->n, out->c,
                out->h, out->w);
    const void* data;
    size_t elementBytes;
    if (layer.type == "Quantize") {
      data = temp.dataAs<int8_t>(kFormatNCHW);
      elementBytes = 1;
    } else if (env->fp16) {
      std::printf("fp16 tensor format: %d\n", static_cast<int>(out->format));
      data = temp.dataAs<uint16_t>(kFormatNHWC);
      elementBytes = 2;
    } else {
      std::printf("fp32 tensor format: %d\n", static_cast<int>(out->format));
      data = temp.dataAs<float>(kFormatNCHW);
      elementBytes = 4;
    }
    const int64_t elements = static_cast<int64_t>(out->n) * out->h * out->w * out->c;
    if (FILE* f = std::fopen("dump_node.bin", "wb")) {
      if (data != nullptr && elements > 0) std::fwrite(data, elementBytes, static_cast<size_t>(elements), f);
      std::fclose(f);
    }
    const float* rowsData = temp.dataAs<float>(kFormatNCHW);
    // Rows of the channels-first view: n * c * h rows of w values; rows outside it are not printed.
    const int64_t rowCount = static_cast<int64_t>(temp.n) * temp.c * temp.h;
    for (int64_t r = std::max<int64_t>(dumpRowBegin, 0); r < dumpRowEnd && r < rowCount; ++r) {
      for (int x = 0; x < temp.w; ++x) std::printf("%f,", rowsData[r * temp.w + x]);
      std::printf("\n");
    }
  }
  std::printf("\n");
}

bool Net::run(int options) {
  if (!ready) {
    if (refusedRuns++ == 0) {
      std::printf("Not ready to run!\n");
      std::fflush(stdout);
    }
    return false;
  }
  bool ok = true;
  // Once a run has found every buffer, later runs find them too: nothing frees them.
  const bool check = !buffersFound_;
  ScopedWorkspace scope(&workspace);
  for (size_t i = 0; i < layers.size(); ++i) {
    Layer* layer = layers[i];
    if (layer->disabled || layer->skipOnce) continue;
    std::string label;
    if (profiling || dumping) label = layerLabel(*layer);
    // The profiling record keeps at most 80 characters of the label; the dump prints all of it.
    std::string recordLabel;
    std::chrono::steady_clock::time_point start;
    if (profiling) {
      recordLabel = label.substr(0, kLabelMax);
      start = std::chrono::steady_clock::now();
    }
    // A layer without its buffers (memory exhausted) is not run; one that runs out of memory fails.
    try {
      ok = (!check || buffersPresent(*layer)) && layer->forward(*env) && ok;
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    if (profiling) {
      env->sync();
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-80s cost:  %-10fms\n", recordLabel.c_str(), static_cast<double>(ns) / 1e6);
    }
    if (dumping) dumpLayer(*layer, label);
    if (i > 0 && i % 8 == 0) env->flush();
  }
  if (check && ok) buffersFound_ = true;
  env->finishRun(*this, options);
  // Pieces that came from the heap in this run come from the block in the next.
  workspace.grow();
  return ok;
}

int Net::runImage(const uint8_t* pixels, float** outRows) {
  const std::string inputName = inputNames.empty() ? std::string("input") : inputNames[0];
  Tensor& input = activations[inputName];
  input.name = inputName;
  setDims(input, 1, kInputSide, kInputSide, kInputChannels);
  if (pixels != nullptr) {
    input.install(kInt8, const_cast<uint8_t*>(pixels), true);
    input.storageCount = 0;
  }
  const float scale = inverse255();
  for (int k = 0; k < 3; ++k) {
    input.mean[k] = 0.0f;
    input.scale[k] = scale;
  }
  // Without new pixels the working buffer keeps the values of the last call: the bytes installed then
  // belong to the caller and may be gone.
  void* working = input.ensureSlot(env->fp16 ? kFloat16 : kFloat32);
  if (pixels != nullptr && working != nullptr) {
    if (env->fp16) {
      normalizeBytesToF16(pixels, static_cast<uint16_t*>(working), kInputCount, 0.0f, scale);
    } else {
      normalizeBytesToF32(pixels, static_cast<float*>(working), kInputCount, 0.0f, scale);
    }
  }
  if (outRows != nullptr) *outRows = nullptr;
  lastRunOk = false;
  if (working == nullptr) return -1;
  bool ok = prepare();
  ok = run(0) && ok;
  const std::string outputName = outputNames.empty() ? std::string("output") : outputNames[0];
  Tensor& output = activations[outputName];
  if (env->fp16) {
    output.toF32();
    ok = ok && output.dataF32 != nullptr;
  }
  float* rows = ok ? output.dataAs<float>(kFormatNHWC) : nullptr;
  if (!ok || rows == nullptr) return -1;
  if (outRows != nullptr) *outRows = rows;
  lastRunOk = true;
  return 0;
}

NetOutput Net::output(const std::string& name) const {
  const auto it = activations.find(name);
  if (it == activations.end() || it->second.dataF32 == nullptr || it->second.format != kFormatNHWC) return {};
  return {it->second.dataF32, it->second.elementCount(), lastRunOk};
}

}  // namespace face_roi
