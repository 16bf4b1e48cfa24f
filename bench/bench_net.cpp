// One forward of the embedded network on a 128 x 128 picture, single thread: this engine (single
// precision, and half precision where the processor has it) against OpenCV's dnn module and ONNX
// Runtime, both running the network's ONNX export (tools/train/portrait_net.onnx), after checking
// that each gives the same rows, and beside them the same network with every swish as its own layer
// (what the convolutions' swish epilogue saves). Also the forward's operation count against this
// machine's 128-bit fused multiply-add peak, and with --profile the cost of each layer type (the
// network's own profiling switch).
//
//   bench_net [--runs N] [--onnx PATH] [--ort-lib PATH] [--profile] [--profile-layers] [--profile-first]
//             [--engine-only]
//
// ONNX Runtime is loaded at run time from --ort-lib (default: where scripts/bench.sh installs it);
// without the library that comparison is skipped.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_common.h"
#include "engine/core/cpu_features.h"
#include "engine/core/net.h"
#include "engine/layers/conv/arm_kernels.h"
#include "engine/layers/conv/conv.h"
#include "engine/model/embedded_model.h"
#include "platform/neon.h"
#include "engine/model/embedded_network.h"

#ifdef PR_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#endif

namespace {

// One forward yields 1008 rows of 16 floats, 16128 values in all. The output size of the other
// engines is checked against this product before rowsDistance indexes their buffers.
constexpr int kSide = 128, kRows = 1008, kValues = 16;

// ONNX Runtime's C API, only what this program calls: opaque handles, the entry point and the
// positions of the functions in the OrtApi table, which grows only at its end, so the positions of
// API version 13 hold in every later library.
namespace ort {

// Left incomplete on purpose of use: the program only passes pointers to these, so it needs no
// layouts, and the distinct types let the compiler reject a session handed over where an
// environment is expected.
struct Status;
struct Env;
struct Session;
struct SessionOptions;
struct MemoryInfo;
struct Value;
struct TensorInfo;
using Fn = void (*)();
// The member order is the library's binary layout, so it must not change. The table getApi returns
// is read as a plain array of function pointers, indexed by Slot.
struct ApiBase {
  const Fn* (*getApi)(uint32_t version);
  const char* (*getVersionString)();
};
constexpr uint32_t kApiVersion = 13;
// Each number is an index into that table, not a free label. A wrong one still compiles and calls
// some other function through the wrong signature.
enum Slot {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionExecutionMode = 13,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorInfo = 99,
  kReleaseSessionOptions = 100,
};
// The C API declares these as enums; here they travel as int, so the values have to equal those of
// the library's header.
constexpr int kLoggingWarning = 2, kSequential = 0, kEnableAll = 99, kArenaAllocator = 1, kMemTypeDefault = 0;
constexpr int kFloat = 1;

// One session on one thread, sequential, every graph optimisation; input and output bound to
// buffers of this program.
class Peer {
 public:
  // A null api_ means open() failed before anything was created. Otherwise the tensors and the
  // session go first and the environment last, because the session was created from it.
  ~Peer() {
    if (!api_) return;
    call<void (*)(Value*)>(kReleaseValue)(input_);
    call<void (*)(Value*)>(kReleaseValue)(output_);
    call<void (*)(Session*)>(kReleaseSession)(session_);
    call<void (*)(SessionOptions*)>(kReleaseSessionOptions)(options_);
    call<void (*)(MemoryInfo*)>(kReleaseMemoryInfo)(memory_);
    call<void (*)(Env*)>(kReleaseEnv)(env_);
  }

  // Loads the library and the model; false with the reason in why.
  bool open(const std::string& lib, const std::string& model, float* input, const int64_t* inShape, size_t inDims,
            std::string* why) {
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a run, and
    // RTLD_LOCAL keeps the library's symbols from serving other libraries. The handle is never
    // closed, so api_ and version_ stay valid until the program ends.
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return *why = dlerror(), false;
    const auto getBase = reinterpret_cast<const ApiBase* (*)()>(dlsym(handle, "OrtGetApiBase"));
    if (!getBase) return *why = "no OrtGetApiBase in " + lib, false;
    const ApiBase* base = getBase();
    version_ = base->getVersionString();
    // Null when the library does not offer this version of the table. The destructor relies on
    // that null to know that there is nothing to release.
    api_ = base->getApi(kApiVersion);
    if (!api_) return *why = "library refuses API version 13", false;
    using Setter = Status* (*)(SessionOptions*, int);
    // The chain stops at the first call that fails, with its message already in why. The order
    // matters: the options must be complete before the session is created, since they are read at
    // that point.
    if (!ok(call<Status* (*)(int, const char*, Env**)>(kCreateEnv)(kLoggingWarning, "bench_net", &env_), why) ||
        !ok(call<Status* (*)(SessionOptions**)>(kCreateSessionOptions)(&options_), why) ||
        !ok(call<Setter>(kSetIntraOpNumThreads)(options_, 1), why) ||
        !ok(call<Setter>(kSetInterOpNumThreads)(options_, 1), why) ||
        !ok(call<Setter>(kSetSessionExecutionMode)(options_, kSequential), why) ||
        !ok(call<Setter>(kSetSessionGraphOptimizationLevel)(options_, kEnableAll), why) ||
        !ok(call<Status* (*)(Env*, const char*, SessionOptions*, Session**)>(kCreateSession)(env_, model.c_str(),
                                                                                           options_, &session_),
            why) ||
        !ok(call<Status* (*)(int, int, MemoryInfo**)>(kCreateCpuMemoryInfo)(kArenaAllocator, kMemTypeDefault,
                                                                              &memory_),
            why))
      return false;
    // For the shape 1 x 3 x 128 x 128 this gives 49152 floats. The tensor refers to the caller's
    // buffer without copying it, so that buffer has to outlive this object.
    size_t count = 1;
    for (size_t d = 0; d < inDims; ++d) count *= size_t(inShape[d]);
    if (!ok(tensor(input, count, inShape, inDims, &input_), why)) return false;
    // The first run lets the session allocate the output, which gives its shape.
    Value* first = nullptr;
    if (!ok(runInto(&first), why)) return false;
    TensorInfo* info = nullptr;
    size_t dims = 0;
    // Room for eight dimensions; the dims <= 8 test stands before the call that fills the array,
    // so a larger rank never writes past its end.
    int64_t shape[8] = {};
    const bool shaped =
        ok(call<Status* (*)(const Value*, TensorInfo**)>(kGetTensorTypeAndShape)(first, &info), why) &&
        ok(call<Status* (*)(const TensorInfo*, size_t*)>(kGetDimensionsCount)(info, &dims), why) && dims <= 8 &&
        ok(call<Status* (*)(const TensorInfo*, int64_t*, size_t)>(kGetDimensions)(info, shape, dims), why);
    // Released whether or not the shape could be read. By now dims and shape hold copies, so
    // nothing below needs the two handles.
    call<void (*)(TensorInfo*)>(kReleaseTensorInfo)(info);
    call<void (*)(Value*)>(kReleaseValue)(first);
    // ok() writes a message for each failed call, so an empty why can only mean that the rank test
    // stopped the chain. This requires the caller to pass in an empty string.
    if (!shaped) return why->empty() ? (*why = "output of more than 8 dimensions", false) : false;
    count = 1;
    for (size_t d = 0; d < dims; ++d) count *= size_t(shape[d]);
    // output_ is bound to this storage on the next line. Resizing out_ afterwards could move it
    // and leave the session writing to freed memory.
    out_.assign(count, 0.0f);
    return ok(tensor(out_.data(), count, shape, dims, &output_), why);
  }

  // One forward into the bound output; null on failure (the message goes to standard output).
  const std::vector<float>* run() {
    // output_ is not null here, so the session writes into out_ instead of allocating a result.
    // Every call returns the same vector, and the next run overwrites its contents.
    std::string why;
    if (!ok(runInto(&output_), &why)) {
      std::printf("ONNX Runtime run failed: %s\n", why.c_str());
      return nullptr;
    }
    return &out_;
  }

  const char* version() const { return version_; }

 private:
  // The cast is unchecked: F has to spell the exact signature of the function at slot s, as the
  // compiler cannot compare the two.
  template <typename F>
  F call(Slot s) const {
    return reinterpret_cast<F>(api_[s]);
  }

  // A null status means success. Otherwise the status belongs to the caller: its text is copied
  // into why first, because releasing the status frees the text.
  bool ok(Status* status, std::string* why) const {
    if (!status) return true;
    *why = call<const char* (*)(const Status*)>(kGetErrorMessage)(status);
    call<void (*)(Status*)>(kReleaseStatus)(status);
    return false;
  }

  // The library takes the length in bytes, hence count * sizeof(float). Needs memory_, so it can
  // only be called after open() has created it.
  Status* tensor(float* data, size_t count, const int64_t* shape, size_t dims, Value** out) const {
    return call<Status* (*)(const MemoryInfo*, void*, size_t, const int64_t*, size_t, int, Value**)>(
        kCreateTensorWithDataAsOrtValue)(memory_, data, count * sizeof(float), shape, dims, kFloat, out);
  }

  // The two names must match the graph's input and output in the ONNX export. A null *output asks
  // the library to allocate the result; a non-null one is written in place. The null second
  // argument means default run options.
  Status* runInto(Value** output) const {
    const char* inName = "input";
    const char* outName = "output";
    const Value* in = input_;
    return call<Status* (*)(Session*, const void*, const char* const*, const Value* const*, size_t,
                            const char* const*, size_t, Value**)>(kRun)(session_, nullptr, &inName, &in, 1,
                                                                        &outName, 1, output);
  }

  // All handles start null, so the destructor can tell what it has after an open() that stopped
  // halfway.
  const Fn* api_ = nullptr;
  const char* version_ = "";
  Env* env_ = nullptr;
  SessionOptions* options_ = nullptr;
  Session* session_ = nullptr;
  MemoryInfo* memory_ = nullptr;
  Value* input_ = nullptr;
  Value* output_ = nullptr;
  std::vector<float> out_;
};

}  // namespace ort

// Twelve independent chains of 128-bit fused multiply-adds (enough to fill two pipes of latency up
// to six, few enough to stay in the sixteen vector registers of x86-64). Returns single-precision
// operations per second (2 per lane and instruction), the best of seven rounds.
__attribute__((noinline)) double fmaPeakOpsPerSecond() {
  // Only enters the operation count below, so it has to equal the number of c variables in the
  // loop.
  constexpr int kChains = 12;
  float32x4_t c0 = vdupq_n_f32(0.0f), c1 = vdupq_n_f32(0.1f), c2 = vdupq_n_f32(0.2f), c3 = vdupq_n_f32(0.3f);
  float32x4_t c4 = vdupq_n_f32(0.4f), c5 = vdupq_n_f32(0.5f), c6 = vdupq_n_f32(0.6f), c7 = vdupq_n_f32(0.7f);
  float32x4_t c8 = vdupq_n_f32(0.8f), c9 = vdupq_n_f32(0.9f), c10 = vdupq_n_f32(1.0f), c11 = vdupq_n_f32(1.1f);
  // Each step computes c * a + b, which settles near b / (1 - a) = 1e-7 / 1e-6 = 0.1. The chains
  // therefore never overflow or sink into denormals, which could slow the loop and falsify the
  // peak.
  const float32x4_t a = vdupq_n_f32(0.999999f), b = vdupq_n_f32(1e-7f);
  double best = 0;
  for (int rep = 0; rep < 7; ++rep) {
    const long iters = 4000000;
    const double t0 = prbench::nowMs();
    for (long k = 0; k < iters; ++k) {
      // Each chain waits for its own previous result, while the other eleven fill the latency in
      // between. Sharing a variable between chains would measure latency, not throughput.
      c0 = vfmaq_f32(b, c0, a), c1 = vfmaq_f32(b, c1, a), c2 = vfmaq_f32(b, c2, a), c3 = vfmaq_f32(b, c3, a);
      c4 = vfmaq_f32(b, c4, a), c5 = vfmaq_f32(b, c5, a), c6 = vfmaq_f32(b, c6, a), c7 = vfmaq_f32(b, c7, a);
      c8 = vfmaq_f32(b, c8, a), c9 = vfmaq_f32(b, c9, a), c10 = vfmaq_f32(b, c10, a), c11 = vfmaq_f32(b, c11, a);
    }
    const double ms = prbench::nowMs() - t0;
    // Four lanes times two operations give the 8. A round is 4,000,000 * 12 * 8 = 384 million
    // operations; in 10 ms that is 38.4 GFLOP/s. The best round counts because interruptions can
    // only slow one down.
    best = std::max(best, iters * kChains * 8.0 / (ms * 1e-3));
  }
  const float32x4_t all = vaddq_f32(vaddq_f32(vaddq_f32(c0, c1), vaddq_f32(c2, c3)),
                                    vaddq_f32(vaddq_f32(vaddq_f32(c4, c5), vaddq_f32(c6, c7)),
                                              vaddq_f32(vaddq_f32(c8, c9), vaddq_f32(c10, c11))));
  // The sum of twelve values of at most about 1.1 cannot reach 12345, so nothing is printed, but
  // the compiler has to keep the loop to evaluate the test.
  if (vgetq_lane_f32(all, 0) == 12345.0f) std::printf(" ");
  return best;
}

// Worst error of got against want in units of the allowed error (box values: 1e-3 + 1e-4 |want|;
// scores: 1e-4).
double rowsDistance(const float* got, const float* want) {
  double worst = 0;
  for (int r = 0; r < kRows; ++r)
    for (int v = 0; v < kValues; ++v) {
      const float a = got[r * kValues + v], b = want[r * kValues + v];
      const bool score = v == 4 || v == 15;
      // A box value of 100 may be off by 0.001 + 0.01 = 0.011, so an error of 0.0055 counts as
      // 0.5. A result up to 1 is within tolerance.
      const double allowed = score ? 1e-4 : 1e-3 + 1e-4 * std::fabs(b);
      const double e = std::fabs(double(a) - b) / allowed;
      worst = std::max(worst, std::isfinite(e) ? e : 1e30);
    }
  return worst;
}

// The network's profiling lines (label = layer type, cost) for a few runs, summed per type.
// With byLayer the costliest single layers (name:type) instead.
void profileByType(face_roi::Net& net, const uint8_t* pixels, int runs, bool byLayer = false) {
  // The engine prints its profiling lines to standard output, so descriptor 1 is pointed at a
  // temporary file during the runs. Text still buffered has to leave first, or it would land in
  // that file.
  std::fflush(stdout);
  char path[] = "/tmp/bench_net_profileXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  const int saved = dup(1);
  dup2(fd, 1);
  net.profiling = true;
  // Kept so that the caller's net gets its own label setting back after the runs.
  const int fields = net.labelFields;
  net.labelFields = byLayer ? 3 : 2;  // "name:Type" or ":Type"
  float* rows = nullptr;
  for (int i = 0; i < runs; ++i) net.runImage(pixels, &rows);
  net.profiling = false;
  net.labelFields = fields;
  // Must come before descriptor 1 is restored: lines still buffered would otherwise reach the
  // terminal and be missing from the sums.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  // Milliseconds and line count per label, both summed over all runs; the report divides them by
  // runs.
  std::map<std::string, std::pair<double, int>> byType;
  FILE* f = std::fopen(path, "r");
  char line[512];
  double total = 0;
  while (f && std::fgets(line, sizeof line, f)) {
    char label[128];
    double ms = 0;
    // Lines of any other form are skipped. The width 127 leaves room for the terminator in label.
    if (std::sscanf(line, "%127s cost: %lfms", label, &ms) == 2) {
      // ":Type" loses its colon, while "name:Type" stays whole and so matches the keys of named
      // below.
      auto& e = byType[label[0] == ':' ? label + 1 : label];
      e.first += ms;
      e.second += 1;
      total += ms;
    }
  }
  if (f) std::fclose(f);
  unlink(path);
  std::printf("\nper layer %s (profiling switch, %d runs, mean per forward; the clock reads add a little):\n",
              byLayer ? "(costliest 60)" : "type", runs);
  std::vector<std::pair<double, std::string>> order;
  for (auto& e : byType) order.push_back({e.second.first, e.first});
  // Reverse iterators put the largest total first.
  std::sort(order.rbegin(), order.rend());
  // BENCH_ALL_LAYERS in the environment lifts the limit. The percentages still refer to all
  // layers, since total was summed before the cut.
  if (byLayer && order.size() > 60 && !std::getenv("BENCH_ALL_LAYERS")) order.resize(60);
  // By layer: its input and output shapes, the convolution kernel it runs and its arithmetic rate
  // (layer counts over its mean time).
  std::map<std::string, const face_roi::Layer*> named;
  if (byLayer)
    for (const face_roi::Layer* l : net.layers) named[l->name + ":" + l->type] = l;
  for (auto& o : order) {
    std::printf("  %-14s %8.4f ms  %5.1f %%  (%d layers)", o.second.c_str(), o.first / runs, 100.0 * o.first / total,
                byType[o.second].second / runs);
    // By type, named is empty, so the lookup fails and the shapes are left out.
    const auto it = named.find(o.second);
    if (it != named.end() && !it->second->inputs.empty() && !it->second->outputs.empty()) {
      const face_roi::Layer& l = *it->second;
      for (size_t k = 0; k < l.inputs.size(); ++k)
        std::printf("%s%dx%dx%d", k == 0 ? "  " : ", ", l.inputs[k]->h, l.inputs[k]->w, l.inputs[k]->c);
      std::printf(" -> %dx%dx%d", l.outputs[0]->h, l.outputs[0]->w, l.outputs[0]->c);
      if (const auto* conv = dynamic_cast<const face_roi::arm::Conv*>(&l))
        std::printf("  k%dx%d s%d %s", conv->kernelH, conv->kernelW, conv->strideW,
                    face_roi::convChoiceName(conv->select(false)).c_str());
      // 2 million operations in a mean of 0.1 ms print as 20 GFLOP/s.
      if (l.operationCount > 0 && o.first > 0)
        std::printf("  %.2f GFLOP/s", double(l.operationCount) / (o.first / runs * 1e-3) * 1e-9);
    }
    std::printf("\n");
  }
}

}  // namespace

// The rows of the first single-precision run are the reference for everything after. Exits with 2
// on bad arguments, and with 1 when a comparison engine that loaded disagrees, when OpenCV cannot
// load the model or when repeated runs differ; the half-precision and separate-swish results are
// only reported.
int main(int argc, char** argv) {
  int runs = 300;
  // Despite its name, withOpenCv also decides whether ONNX Runtime is loaded.
  bool profile = false, profileLayers = false, firstRunProfile = false, withOpenCv = true;
  std::string onnx = std::string(PR_SOURCE_DIR) + "/tools/train/portrait_net.onnx";
  std::string ortLib = PR_ONNXRUNTIME_LIB;
  for (int i = 1; i < argc; ++i) {
    // An option lacking its value fails the i + 1 < argc test and ends in the usage message. Text
    // that is not a number reads as 0 and is raised to one run.
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--onnx") && i + 1 < argc) onnx = argv[++i];
    else if (!std::strcmp(argv[i], "--ort-lib") && i + 1 < argc) ortLib = argv[++i];
    else if (!std::strcmp(argv[i], "--profile")) profile = true;
    else if (!std::strcmp(argv[i], "--profile-layers")) profileLayers = true;
    else if (!std::strcmp(argv[i], "--profile-first")) firstRunProfile = true;
    else if (!std::strcmp(argv[i], "--engine-only")) withOpenCv = false;  // e.g. under perf
    else {
      std::fprintf(stderr,
                   "usage: %s [--runs N] [--onnx PATH] [--ort-lib PATH] [--profile] [--profile-layers] "
                   "[--profile-first] [--engine-only]\n",
                   argv[0]);
      return 2;
    }
  }
  if (face_roi::embeddedModelTables().nodeCount == 0) {
    std::printf("no embedded model tables in this build\n");
    return 1;
  }
  std::vector<uint8_t> pixels(kSide * kSide * 3);
  prbench::syntheticPicture(pixels.data(), kSide, kSide, 7);

  const double tb = prbench::nowMs();
  std::unique_ptr<face_roi::Net> net(face_roi::buildNetwork());
  const double buildMs = prbench::nowMs() - tb;
  // Set ahead of prepare() and the first run, so that the reference rows are single precision.
  net->env->fp16 = false;
  float* rows = nullptr;
  const double tp = prbench::nowMs();
  net->prepare();
  const double prepareMs = prbench::nowMs() - tp;
  if (firstRunProfile) net->profiling = true;
  net->runImage(pixels.data(), &rows);
  net->profiling = false;
  // tp was taken before prepare(), so its time is subtracted again.
  const double firstMs = prbench::nowMs() - tp - prepareMs;
  // A copy, because later runImage calls point rows at other results.
  std::vector<float> ours(rows, rows + kRows * kValues);
  std::printf("network: %zu layers, %.3f ms build (rewrites included), %.3f ms prepare, %.3f ms first run\n",
              net->layers.size(), buildMs, prepareMs, firstMs);

  // The same network with every swish as its own layer (the convolutions prepared without taking
  // them over): what the swish epilogue saves, side by side.
  face_roi::arm::setFusedActivations(false);
  std::unique_ptr<face_roi::Net> separate(face_roi::buildNetwork());
  separate->env->fp16 = false;
  separate->runImage(pixels.data(), &rows);
  // The switch is global. It may go back on only once the separate network has run, and must do so
  // before half is built below, or that one would lose its fused swishes too.
  face_roi::arm::setFusedActivations(true);
  const bool separateSame = std::memcmp(rows, ours.data(), ours.size() * sizeof(float)) == 0;

  std::vector<double> tOurs, tCv, tHalf, tSeparate;
  std::unique_ptr<face_roi::Net> half;
  // Without the processor feature half stays null, which the timing loop and the report test for.
  if (face_roi::cpuCapabilities().fp16Arithmetic) {
    half.reset(face_roi::buildNetwork());
    half->env->fp16 = true;
    half->runImage(pixels.data(), &rows);
    std::printf("fp16 against fp32 rows: worst %.3g of the single-precision tolerance\n",
                rowsDistance(rows, ours.data()));
  }

  // The export's input: 1 x 3 x 128 x 128 planes of pixel / 255.
  std::vector<float> planes(3 * kSide * kSide);
  // Interleaved bytes become planes: channel 2 of pixel 1 moves from pixels[5] to planes[2 * 16384
  // + 1] = planes[32769].
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < kSide * kSide; ++i) planes[c * kSide * kSide + i] = pixels[i * 3 + c] * (1.0f / 255.0f);
  // The other engine's rows are passed as the wanted ones, so the tolerance grows with their box
  // values.
  auto sameRows = [&](const char* who, const float* theirs) {
    const double dist = rowsDistance(ours.data(), theirs);
    std::printf("rows against %s: worst %.3g of the tolerance (1e-3 + 1e-4|v| boxes, 1e-4 scores) -> %s\n", who,
                dist, dist <= 1.0 ? "same" : "DIFFERENT");
    return dist <= 1.0;
  };

  // Declared after planes and hence destroyed before it, while the input buffer it is bound to
  // still exists.
  std::unique_ptr<ort::Peer> onnxRuntime;
  std::vector<double> tOrt;
  if (withOpenCv) {
    onnxRuntime.reset(new ort::Peer);
    const int64_t shape[4] = {1, 3, kSide, kSide};
    std::string why;
    // A library that does not load only drops this comparison: the reset pointer makes the timing
    // loop skip it.
    if (!onnxRuntime->open(ortLib, onnx, planes.data(), shape, 4, &why)) {
      std::printf("ONNX Runtime not loaded (%s): no comparison (scripts/bench.sh installs it)\n", why.c_str());
      onnxRuntime.reset();
    } else {
      const std::vector<float>* out = onnxRuntime->run();
      if (!out) return 1;
      if (out->size() != size_t(kRows) * kValues) {
        std::printf("ONNX Runtime output has %zu values, expected %d\n", out->size(), kRows * kValues);
        return 1;
      }
      const std::string who = std::string("ONNX Runtime ") + onnxRuntime->version();
      if (!sameRows(who.c_str(), out->data())) return 1;
    }
  }

#ifdef PR_BENCH_OPENCV
  cv::setNumThreads(1);
  cv::dnn::Net cvNet;
  const int dims[4] = {1, 3, kSide, kSide};
  // Wraps planes without copying, so planes must stay alive and unchanged for as long as blob is
  // used.
  cv::Mat blob(4, dims, CV_32F, planes.data());
  auto cvForward = [&]() {
    cvNet.setInput(blob);
    return cvNet.forward();
  };
  if (withOpenCv) {
    try {
      cvNet = cv::dnn::readNetFromONNX(onnx);
    } catch (const cv::Exception& e) {
      std::printf("OpenCV could not load %s: %s\n", onnx.c_str(), e.what());
      return 1;
    }
    cvNet.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    cvNet.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    cv::Mat out = cvForward();
    if (out.total() != size_t(kRows) * kValues) {
      std::printf("OpenCV output has %zu values, expected %d\n", out.total(), kRows * kValues);
      return 1;
    }
    if (!sameRows("OpenCV dnn " CV_VERSION, out.ptr<float>())) return 1;
  }
#else
  std::printf("OpenCV dnn not found at build time: no comparison (scripts/bench.sh installs it)\n");
#endif

  // Interleaved rounds so that a change in machine load hits every engine alike.
  for (int i = 0; i < 20; ++i) net->runImage(pixels.data(), &rows);
  // The engine gets the raw bytes in each run, while the other two get planes already scaled, so
  // that conversion is not part of their times.
  for (int i = 0; i < runs; ++i) {
    double t0 = prbench::nowMs();
    net->runImage(pixels.data(), &rows);
    tOurs.push_back(prbench::nowMs() - t0);
#ifdef PR_BENCH_OPENCV
    if (withOpenCv) {
      t0 = prbench::nowMs();
      cvForward();
      tCv.push_back(prbench::nowMs() - t0);
    }
#endif
    t0 = prbench::nowMs();
    separate->runImage(pixels.data(), &rows);
    tSeparate.push_back(prbench::nowMs() - t0);
    if (onnxRuntime) {
      t0 = prbench::nowMs();
      onnxRuntime->run();
      tOrt.push_back(prbench::nowMs() - t0);
    }
    if (half) {
      t0 = prbench::nowMs();
      half->runImage(pixels.data(), &rows);
      tHalf.push_back(prbench::nowMs() - t0);
    }
  }
  // Compared byte for byte with the very first run, after all the rounds with the other networks
  // in between, so state carried from run to run would show.
  net->runImage(pixels.data(), &rows);
  const bool stable = std::memcmp(rows, ours.data(), ours.size() * sizeof(float)) == 0;

  const double peak = fmaPeakOpsPerSecond();
  const double mOurs = prbench::median(tOurs);
  std::printf("\nforward, single thread, %d runs each (median / p95 / min ms):\n", runs);
  std::printf("  engine fp32      %8.3f %8.3f %8.3f\n", mOurs, prbench::quantile(tOurs, 0.95),
              prbench::quantile(tOurs, 0));
  std::printf("  swish separate   %8.3f %8.3f %8.3f  (rows %s)\n", prbench::median(tSeparate),
              prbench::quantile(tSeparate, 0.95), prbench::quantile(tSeparate, 0), separateSame ? "identical" : "DIFFER");
  if (half)
    std::printf("  engine fp16      %8.3f %8.3f %8.3f\n", prbench::median(tHalf), prbench::quantile(tHalf, 0.95),
                prbench::quantile(tHalf, 0));
  else
    std::printf("  engine fp16      (no half-precision arithmetic on this processor)\n");
  if (!tCv.empty()) {
    const double mCv = prbench::median(tCv);
    std::printf("  OpenCV dnn       %8.3f %8.3f %8.3f\n", mCv, prbench::quantile(tCv, 0.95), prbench::quantile(tCv, 0));
    // Below 1 the engine is faster: 2 ms against 4 ms prints 0.5.
    std::printf("  engine / OpenCV  %8.3f  (min / min %.3f)\n", mOurs / mCv,
                prbench::quantile(tOurs, 0) / prbench::quantile(tCv, 0));
  }
  if (!tOrt.empty()) {
    const double mOrt = prbench::median(tOrt);
    std::printf("  ONNX Runtime     %8.3f %8.3f %8.3f\n", mOrt, prbench::quantile(tOrt, 0.95),
                prbench::quantile(tOrt, 0));
    std::printf("  engine / ONNX Runtime %8.3f  (min / min %.3f)\n", mOurs / mOrt,
                prbench::quantile(tOurs, 0) / prbench::quantile(tOrt, 0));
  }
  // As an example, 100 million operations in a 5 ms median are 20 GFLOP/s, or 50 % of a 40 GFLOP/s
  // peak.
  const double ops = static_cast<double>(net->operationTotal);
  std::printf("\noperations per forward (layer counts, 2 per multiply-add): %.3f M\n", ops * 1e-6);
  std::printf("128-bit FMA peak, one core: %.2f GFLOP/s; forward at median: %.2f GFLOP/s = %.1f %% of peak\n",
              peak * 1e-9, ops / (mOurs * 1e-3) * 1e-9, 100.0 * ops / (mOurs * 1e-3) / peak);
  std::printf("rows of repeated runs byte-identical: %s; rows hash %016llx\n", stable ? "yes" : "NO",
              static_cast<unsigned long long>(prbench::fnv1a(ours.data(), ours.size() * sizeof(float))));
  // Profiling runs last, so its clock reads and redirected output touch none of the times above.
  if (profile) profileByType(*net, pixels.data(), std::min(runs, 100));
  if (profileLayers) profileByType(*net, pixels.data(), std::min(runs, 100), true);
  return stable ? 0 : 1;
}
