// Helpers of the layer tests: node records with owned strings, tensors filled from vectors in either
// precision, seeded random data, run environments and comparisons that report the first mismatch.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/half_support.h"

#include "engine/core/cpu_features.h"
#include "engine/core/layer.h"
#include "engine/core/run_env.h"
#include "engine/core/tensor.h"
#include "engine/layers/shared/vector_math.h"
#include "engine/core/model_format.h"
#include "engine/backend/arm_run_env.h"

namespace face_roi {
namespace testing_util {

// A node record whose strings live as long as the builder.
class Node {
 public:
  Node(const std::string& type, std::initializer_list<std::string> tensors, std::initializer_list<int32_t> params = {},
       std::initializer_list<std::string> weights = {}, const std::string& name = "node") {
    std::memset(&record_, 0, sizeof record_);
    record_.name = keep(name);
    record_.type = keep(type);
    int i = 0;
    for (int32_t p : params) record_.params[i++] = p;
    i = 0;
    for (const std::string& t : tensors) record_.tensors[i++] = keep(t);
    i = 0;
    for (const std::string& w : weights) record_.weightNames[i++] = keep(w);
  }
  Node& param(int slot, int32_t value) {
    record_.params[slot] = value;
    return *this;
  }
  Node& floatParam(int slot, float value) {
    std::memcpy(&record_.params[slot], &value, sizeof value);
    return *this;
  }
  const ModelNodeRecord& record() const { return record_; }
  operator const ModelNodeRecord&() const { return record_; }

 private:
  const char* keep(const std::string& s) {
    strings_.push_back(s);
    return strings_.back().c_str();
  }
  ModelNodeRecord record_;
  std::deque<std::string> strings_;
};

// Values rounded to half precision, so both precisions see the same inputs.
inline std::vector<float> halfExact(std::vector<float> v) {
  for (float& x : v) x = vmath::roundHalf(x);
  return v;
}

inline std::vector<float> randomValues(size_t n, uint32_t seed, float lo = -4.0f, float hi = 4.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return halfExact(v);
}

// Writes values into the tensor's buffer of the working precision (allocating it).
inline void fill(Tensor& t, const std::vector<float>& values, bool fp16) {
  if (fp16) {
    uint16_t* p = static_cast<uint16_t*>(t.ensureSlot(kFloat16));
    for (size_t i = 0; i < values.size(); ++i) p[i] = vmath::floatToHalf(values[i]);
  } else {
    float* p = static_cast<float*>(t.ensureSlot(kFloat32));
    std::memcpy(p, values.data(), values.size() * sizeof(float));
  }
}

inline Tensor& makeTensor(TensorMap& map, const std::string& name, int n, int h, int w, int c,
                          const std::vector<float>& values, bool fp16) {
  Tensor& t = map[name];
  t.name = name;
  setDims(t, n, h, w, c);
  fill(t, values, fp16);
  return t;
}

// Pre-fills the output buffer with a poison value (NaN) so that an unwritten element fails.
inline void poison(Tensor& t, int64_t elements, bool fp16) {
  std::vector<float> v(static_cast<size_t>(elements), std::nanf(""));
  if (fp16) {
    uint16_t* p = static_cast<uint16_t*>(t.ensureSlot(kFloat16));
    for (int64_t i = 0; i < elements; ++i) p[i] = 0x7e00;
  } else {
    float* p = static_cast<float*>(t.ensureSlot(kFloat32));
    for (int64_t i = 0; i < elements; ++i) p[i] = v[size_t(i)];
  }
}

inline std::vector<float> read(const Tensor& t, bool fp16, int64_t elements = -1) {
  if (elements < 0) elements = int64_t(t.n) * t.h * t.w * t.c;
  std::vector<float> v(static_cast<size_t>(elements));
  for (int64_t i = 0; i < elements; ++i)
    v[size_t(i)] = fp16 ? vmath::halfToFloat(t.dataF16[i]) : t.dataF32[i];
  return v;
}

// |got - want| <= abs + rel * |want| for every element (NaN never matches); reports the first miss.
inline ::testing::AssertionResult near(const std::vector<float>& got, const std::vector<float>& want, double abs,
                                       double rel, const std::string& what = "") {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << what << ": size " << got.size() << " != " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    const double g = got[i], w = want[i];
    const bool ok = (std::isinf(w) && g == w) || std::fabs(g - w) <= abs + rel * std::fabs(w);
    if (!ok)
      return ::testing::AssertionFailure() << what << ": element " << i << " is " << g << ", expected " << w
                                           << " (abs " << abs << ", rel " << rel << ")";
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult exact(const std::vector<float>& got, const std::vector<float>& want,
                                        const std::string& what = "") {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << what << ": size " << got.size() << " != " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    uint32_t a, b;
    std::memcpy(&a, &got[i], 4);
    std::memcpy(&b, &want[i], 4);
    if (a != b && !(got[i] == 0.0f && want[i] == 0.0f))
      return ::testing::AssertionFailure() << what << ": element " << i << " is " << got[i] << ", expected "
                                           << want[i];
  }
  return ::testing::AssertionSuccess();
}

// Precisions a test runs in: fp32 always; fp16 where the half kernels can run (for real on an arm64
// CPU with half arithmetic, through the emulated intrinsics elsewhere; never where they would trap).
inline bool halfKernelsRunHere() { return face_roi::halfArithmeticRunnable(); }
inline std::vector<bool> precisions() { return face_roi::runnableHalfModes(); }

inline const char* precisionName(bool fp16) { return fp16 ? "fp16" : "fp32"; }

inline std::unique_ptr<arm::RunEnv> makeEnv(bool fp16) {
  std::unique_ptr<arm::RunEnv> env(new arm::RunEnv());
  env->fp16 = fp16;
  return env;
}

}  // namespace testing_util
}  // namespace face_roi
