// Channel shuffle and shuffle-split, simd level (plain layout; 4-byte elements in single precision,
// 2-byte in half precision).
#include <algorithm>

#include "engine/layers/shared/vector_math.h"
#include "engine/layers/shuffle/shuffle.h"

namespace face_roi {
namespace simd {
namespace {

// ---- element-size helpers: de-interleave / interleave one vector pair --------------------------------
// Lanes per vector of T.
template <typename T>
struct Pairs;

template <>
struct Pairs<uint32_t> {
  static constexpr int kLanes = 4;
  // even[k] = src[2k], odd[k] = src[2k + 1] for k < kLanes
  static void unzip(const uint32_t* src, uint32_t* even, uint32_t* odd) {
    const uint32x4x2_t v = vld2q_u32(src);
    vst1q_u32(even, v.val[0]);
    vst1q_u32(odd, v.val[1]);
  }
  // dst[2k] = a[k], dst[2k + 1] = b[k]
  static void zip(const uint32_t* a, const uint32_t* b, uint32_t* dst) {
    uint32x4x2_t v;
    v.val[0] = vld1q_u32(a);
    v.val[1] = vld1q_u32(b);
    vst2q_u32(dst, v);
  }
};

// Three runs interleaved / de-interleaved (single precision only; half precision takes the reference).
// dst[3k + r] = run r's k-th value, for k < 4.
inline void zip3(const uint32_t* r0, const uint32_t* r1, const uint32_t* r2, uint32_t* dst) {
  uint32x4x3_t v;
  v.val[0] = vld1q_u32(r0);
  v.val[1] = vld1q_u32(r1);
  v.val[2] = vld1q_u32(r2);
  vst3q_u32(dst, v);
}
// run r's k-th value = src[3k + r], for k < 4.
inline void unzip3(const uint32_t* src, uint32_t* r0, uint32_t* r1, uint32_t* r2) {
  const uint32x4x3_t v = vld3q_u32(src);
  vst1q_u32(r0, v.val[0]);
  vst1q_u32(r1, v.val[1]);
  vst1q_u32(r2, v.val[2]);
}

template <>
struct Pairs<uint16_t> {
  static constexpr int kLanes = 8;
  static void unzip(const uint16_t* src, uint16_t* even, uint16_t* odd) {
    const uint16x8x2_t v = vld2q_u16(src);
    vst1q_u16(even, v.val[0]);
    vst1q_u16(odd, v.val[1]);
  }
  static void zip(const uint16_t* a, const uint16_t* b, uint16_t* dst) {
    uint16x8x2_t v;
    v.val[0] = vld1q_u16(a);
    v.val[1] = vld1q_u16(b);
    vst2q_u16(dst, v);
  }
};

// ---- shuffle ---------------------------------------------------------------------------------------
// out[j] = in[cpg * (j % g) + j / g]. When g divides C, j = a * g + b is walked in increasing order
// without divisions (the same reads and writes in the same order).
template <typename T>
void shuffleReference(const T* in, T* out, int64_t pixels, int C, int g) {
  const int cpg = C / g;
  const bool even = cpg * g == C;
  for (int64_t p = 0; p < pixels; ++p) {
    const T* s = in + p * C;
    T* d = out + p * C;
    if (even) {
      for (int a = 0; a < cpg; ++a, d += g)
        for (int b = 0; b < g; ++b) d[b] = s[cpg * b + a];
    } else {
      for (int j = 0; j < C; ++j) d[j] = s[cpg * (j % g) + j / g];
    }
  }
}

// cpg = 2 (C = 2 g): out[j] = in[2j], out[g + j] = in[2j + 1].
template <typename T>
void shuffleCpg2(const T* in, T* out, int64_t pixels, int g) {
  constexpr int L = Pairs<T>::kLanes;  // 2 L channels per step
  const int C = 2 * g;
  const bool vec = vmath::disjoint(in, out, pixels * C);
  for (int64_t p = 0; p < pixels; ++p) {
    const T* s = in + p * C;
    T* d = out + p * C;
    int j = 0;
    if (vec)
      for (; j + L <= g; j += L) Pairs<T>::unzip(s + 2 * j, d + j, d + g + j);
    for (; j < g; ++j) {
      d[j] = s[2 * j];
      d[g + j] = s[2 * j + 1];
    }
  }
}

// g = 2 (even C): out[2k] = in[k], out[2k + 1] = in[C/2 + k].
template <typename T>
void shuffleGroups2(const T* in, T* out, int64_t pixels, int C) {
  constexpr int L = Pairs<T>::kLanes;
  const int half = C / 2;
  const bool vec = vmath::disjoint(in, out, pixels * C);
  for (int64_t p = 0; p < pixels; ++p) {
    const T* s = in + p * C;
    T* d = out + p * C;
    int k = 0;
    if (vec)
      for (; k + L <= half; k += L) Pairs<T>::zip(s + k, s + half + k, d + 2 * k);
    for (; k < half; ++k) {
      d[2 * k] = s[k];
      d[2 * k + 1] = s[half + k];
    }
  }
}

// Single precision, g = 3 (C = 3 cpg): out[3a + b] = in[cpg * b + a], the three runs interleaved.
void shuffleGroups3(const uint32_t* in, uint32_t* out, int64_t pixels, int C) {
  const int cpg = C / 3;
  for (int64_t p = 0; p < pixels; ++p) {
    const uint32_t* s = in + p * C;
    uint32_t* d = out + p * C;
    int a = 0;
    for (; a + 4 <= cpg; a += 4) zip3(s + a, s + cpg + a, s + 2 * cpg + a, d + 3 * a);
    for (; a < cpg; ++a)
      for (int b = 0; b < 3; ++b) d[3 * a + b] = s[cpg * b + a];
  }
}

// Single precision, cpg = 3 (C = 3 g): out[g * a + b] = in[3b + a], the input de-interleaved by three.
void shuffleCpg3(const uint32_t* in, uint32_t* out, int64_t pixels, int g) {
  const int C = 3 * g;
  for (int64_t p = 0; p < pixels; ++p) {
    const uint32_t* s = in + p * C;
    uint32_t* d = out + p * C;
    int b = 0;
    for (; b + 4 <= g; b += 4) unzip3(s + 3 * b, d + b, d + g + b, d + 2 * g + b);
    for (; b < g; ++b)
      for (int a = 0; a < 3; ++a) d[g * a + b] = s[3 * b + a];
  }
}

template <typename T>
void shuffleAll(const T* in, T* out, int64_t pixels, int C, int g) {
  const int cpg = C / g;
  constexpr bool words = sizeof(T) == 4;
  if (cpg == 2 && C == 2 * g) {
    shuffleCpg2(in, out, pixels, g);
  } else if (g == 2 && C % 2 == 0) {
    shuffleGroups2(in, out, pixels, C);
  } else if (words && g == 3 && C % 3 == 0 && vmath::disjoint(in, out, pixels * C)) {
    shuffleGroups3(reinterpret_cast<const uint32_t*>(in), reinterpret_cast<uint32_t*>(out), pixels, C);
  } else if (words && cpg == 3 && C == 3 * g && vmath::disjoint(in, out, pixels * C)) {
    shuffleCpg3(reinterpret_cast<const uint32_t*>(in), reinterpret_cast<uint32_t*>(out), pixels, g);
  } else {
    shuffleReference(in, out, pixels, C, g);
  }
}

// Two whole halves with 2 groups, straight from the inputs: out[2k] = A[k], out[2k + 1] = B[k].
template <typename T>
void interleaveHalves(const T* a, const T* b, T* out, int64_t pixels, int half) {
  constexpr int L = Pairs<T>::kLanes;
  for (int64_t p = 0; p < pixels; ++p) {
    const T* pa = a + p * half;
    const T* pb = b + p * half;
    T* d = out + p * 2 * half;
    int j = 0;
    for (; j + L <= half; j += L) Pairs<T>::zip(pa + j, pb + j, d + 2 * j);
    for (; j < half; ++j) {
      d[2 * j] = pa[j];
      d[2 * j + 1] = pb[j];
    }
  }
}

// Where a shuffle with runs reads and writes: per input its pixel stride and first channel read, per
// output its pixel stride and first shuffled channel taken; counts are the runs'.
struct RunPlan {
  const void* const* src;
  const core::Shuffle::ChannelRun* in;  // start: first channel read; count: channels read
  const int* inStride;
  size_t inputs;
  void* const* dst;
  const core::Shuffle::ChannelRun* out;  // start: first shuffled channel; count: channels written
  size_t outputs;
};

// Blocks of `blockPixels` pixels: the inputs' runs are concatenated into `gathered` (unless a single
// whole input can be read where it is), shuffled into `shuffled` (or straight into a single whole
// output) and the outputs' runs copied out.
template <typename T>
void shuffleRuns(const RunPlan& plan, int64_t pixels, int C, int g, T* gathered, T* shuffled, int64_t blockPixels) {
  const bool directIn = plan.inputs == 1 && plan.in[0].start == 0 && plan.inStride[0] == C;
  const bool directOut = plan.outputs == 1 && plan.out[0].start == 0 && plan.out[0].count == C;
  for (int64_t p0 = 0; p0 < pixels; p0 += blockPixels) {
    const int64_t n = std::min(blockPixels, pixels - p0);
    const T* in = directIn ? static_cast<const T*>(plan.src[0]) + p0 * C : gathered;
    if (!directIn)
      for (int64_t p = 0; p < n; ++p) {
        T* d = gathered + p * C;
        for (size_t i = 0; i < plan.inputs; ++i) {
          const int count = plan.in[i].count;
          vmath::copyDisjoint(d, static_cast<const T*>(plan.src[i]) + (p0 + p) * plan.inStride[i] + plan.in[i].start, count);
          d += count;
        }
      }
    T* out = directOut ? static_cast<T*>(plan.dst[0]) + p0 * C : shuffled;
    shuffleAll(in, out, n, C, g);
    if (directOut) continue;
    for (size_t k = 0; k < plan.outputs; ++k) {
      const int count = plan.out[k].count;
      T* d = static_cast<T*>(plan.dst[k]) + p0 * count;
      for (int64_t p = 0; p < n; ++p) vmath::copyDisjoint(d + p * count, shuffled + p * C + plan.out[k].start, count);
    }
  }
}

// ---- shuffle-split ---------------------------------------------------------------------------------
// Y = shuffle(A | B) with g groups, written to lo = Y[0, C) and hi = Y[C, 2C).
template <typename T>
void shuffleSplitReference(const T* a, const T* b, T* lo, T* hi, int64_t pixels, int C, int g) {
  const int total = 2 * C;
  const int cpg = total / g;
  for (int64_t p = 0; p < pixels; ++p) {
    const T* pa = a + p * C;
    const T* pb = b + p * C;
    T* dl = lo + p * C;
    T* dh = hi + p * C;
    for (int j = 0; j < total; ++j) {
      const int src = cpg * (j % g) + j / g;
      const T v = src < C ? pa[src] : pb[src - C];
      if (j < C)
        dl[j] = v;
      else
        dh[j - C] = v;
    }
  }
}

// g = 2, even C: lo[2k] = A[k], lo[2k + 1] = B[k]; hi[2k] = A[C/2 + k], hi[2k + 1] = B[C/2 + k].
template <typename T>
void shuffleSplitGroups2(const T* a, const T* b, T* lo, T* hi, int64_t pixels, int C) {
  const int half = C / 2;
  for (int64_t p = 0; p < pixels; ++p) {
    const T* pa = a + p * C;
    const T* pb = b + p * C;
    T* dl = lo + p * C;
    T* dh = hi + p * C;
    for (int k = 0; k < half; ++k) {
      dl[2 * k] = pa[k];
      dl[2 * k + 1] = pb[k];
      dh[2 * k] = pa[half + k];
      dh[2 * k + 1] = pb[half + k];
    }
  }
}

// g = C, even C: lo[k] = A[2k], hi[k] = A[2k + 1]; lo[C/2 + k] = B[2k], hi[C/2 + k] = B[2k + 1].
template <typename T>
void shuffleSplitGroupsC(const T* a, const T* b, T* lo, T* hi, int64_t pixels, int C) {
  constexpr int L = Pairs<T>::kLanes;
  const int half = C / 2;
  const bool vec = vmath::disjoint(a, lo, pixels * C) && vmath::disjoint(a, hi, pixels * C) &&
                   vmath::disjoint(b, lo, pixels * C) && vmath::disjoint(b, hi, pixels * C);
  for (int64_t p = 0; p < pixels; ++p) {
    const T* pa = a + p * C;
    const T* pb = b + p * C;
    T* dl = lo + p * C;
    T* dh = hi + p * C;
    int k = 0;
    if (vec)
      for (; k + 2 * L <= half; k += 2 * L) {  // 8 pairs (single) / 16 pairs (half) per step
        Pairs<T>::unzip(pa + 2 * k, dl + k, dh + k);
        Pairs<T>::unzip(pa + 2 * k + 2 * L, dl + k + L, dh + k + L);
        Pairs<T>::unzip(pb + 2 * k, dl + half + k, dh + half + k);
        Pairs<T>::unzip(pb + 2 * k + 2 * L, dl + half + k + L, dh + half + k + L);
      }
    for (; k < half; ++k) {
      dl[k] = pa[2 * k];
      dh[k] = pa[2 * k + 1];
      dl[half + k] = pb[2 * k];
      dh[half + k] = pb[2 * k + 1];
    }
  }
}

template <typename T>
void shuffleSplitAll(const T* a, const T* b, T* lo, T* hi, int64_t pixels, int C, int g) {
  if (g == 2 && C >= 2 && C % 2 == 0)
    shuffleSplitGroups2(a, b, lo, hi, pixels, C);
  else if (g == C && C % 2 == 0)
    shuffleSplitGroupsC(a, b, lo, hi, pixels, C);
  else
    shuffleSplitReference(a, b, lo, hi, pixels, C, g);
}

// One output of 2C channels: pixel p's halves are out[p * 2C, + C) and out[p * 2C + C, + C), so the
// kernels run one pixel at a time.
template <typename T>
void shuffleSplitOne(const T* a, const T* b, T* out, int64_t pixels, int C, int g) {
  for (int64_t p = 0; p < pixels; ++p) {
    T* d = out + p * 2 * C;
    shuffleSplitAll(a + p * C, b + p * C, d, d + C, 1, C, g);
  }
}

template <typename T>
bool shuffleSplitForward(Tensor& A, Tensor& B, std::vector<Tensor*>& outputs, T* (*data)(Tensor&), int g) {
  const int C = A.c;
  const int64_t pixels = int64_t(A.h) * A.w;
  if (C <= 0 || pixels <= 0) return true;
  const T* a = data(A);
  const T* b = data(B);
  if (outputs.size() >= 2)
    shuffleSplitAll(a, b, data(*outputs[0]), data(*outputs[1]), pixels, C, g);
  else
    shuffleSplitOne(a, b, data(*outputs[0]), pixels, C, g);
  return true;
}

uint32_t* wordsOf(Tensor& t) { return reinterpret_cast<uint32_t*>(t.dataAs<float>()); }
uint16_t* halvesOf(Tensor& t) { return t.dataAs<uint16_t>(); }

}  // namespace

// Values of one block of concatenated pixels (4 KB of single-precision values).
constexpr int64_t kGatherBlockValues = 1024;

bool Shuffle::forwardRuns(bool fp16) {
  if (inputs.empty() || outputs.empty() || inputs[0] == nullptr) return false;
  if (!inputRuns.empty() && inputRuns.size() != inputs.size()) return false;
  if (!outputRuns.empty() && outputRuns.size() != outputs.size()) return false;
  const int C = shuffledChannels();
  const int64_t pixels = int64_t(inputs[0]->h) * inputs[0]->w;
  if (C <= 0 || pixels <= 0) return true;
  sources_.clear();
  inRuns_.clear();
  inStrides_.clear();
  targets_.clear();
  outRuns_.clear();
  for (size_t i = 0; i < inputs.size(); ++i) {
    Tensor* t = inputs[i];
    if (t == nullptr) return false;
    const ChannelRun run = inputRuns.empty() ? ChannelRun{0, t->c} : inputRuns[i];
    if (run.start < 0 || run.count < 0 || run.start + run.count > t->c || t->elementCount() < pixels * t->c) return false;
    const void* p = fp16 ? static_cast<const void*>(t->dataAs<uint16_t>()) : static_cast<const void*>(t->dataAs<float>());
    if (p == nullptr) return false;
    sources_.push_back(p);
    inRuns_.push_back(run);
    inStrides_.push_back(t->c);
  }
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (outputRuns.empty() && k > 0) break;
    Tensor* t = outputs[k];
    if (t == nullptr) return false;
    const ChannelRun run = outputRuns.empty() ? ChannelRun{0, C} : outputRuns[k];
    if (run.start < 0 || run.count < 0 || run.start + run.count > C || t->c != run.count ||
        t->elementCount() < pixels * run.count)
      return false;
    void* p = fp16 ? static_cast<void*>(t->dataAs<uint16_t>()) : static_cast<void*>(t->dataAs<float>());
    if (p == nullptr) return false;
    targets_.push_back(p);
    outRuns_.push_back(run);
  }
  const bool halves = sources_.size() == 2 && groups == 2 && inStrides_[0] == inStrides_[1] &&
                      2 * inStrides_[0] == C && inRuns_[0].count == inStrides_[0] && inRuns_[1].count == inStrides_[1] &&
                      targets_.size() == 1 && outRuns_[0].count == C;
  if (halves) {
    if (fp16)
      interleaveHalves(static_cast<const uint16_t*>(sources_[0]), static_cast<const uint16_t*>(sources_[1]),
                       static_cast<uint16_t*>(targets_[0]), pixels, C / 2);
    else
      interleaveHalves(static_cast<const uint32_t*>(sources_[0]), static_cast<const uint32_t*>(sources_[1]),
                       static_cast<uint32_t*>(targets_[0]), pixels, C / 2);
    return true;
  }
  const int64_t blockPixels = std::max<int64_t>(1, kGatherBlockValues / C);
  // Whole words: enough for half-precision values too.
  gathered_.resize(size_t(blockPixels * C));
  shuffled_.resize(size_t(blockPixels * C));
  const RunPlan plan{sources_.data(), inRuns_.data(), inStrides_.data(), sources_.size(),
                     targets_.data(), outRuns_.data(), targets_.size()};
  if (fp16)
    shuffleRuns(plan, pixels, C, groups, reinterpret_cast<uint16_t*>(gathered_.data()),
                reinterpret_cast<uint16_t*>(shuffled_.data()), blockPixels);
  else
    shuffleRuns(plan, pixels, C, groups, gathered_.data(), shuffled_.data(), blockPixels);
  return true;
}

bool Shuffle::forward(core::RunEnv& env) {
  if (groups < 1) return false;
  if (inputs.size() > 1 || !plain()) return forwardRuns(env.fp16);
  Tensor& in = *inputs[0];
  Tensor& out = *outputs[0];
  const int C = out.c;
  const int64_t pixels = int64_t(out.h) * out.w;
  if (C <= 0 || pixels <= 0) return true;
  if (env.fp16)
    shuffleAll(halvesOf(in), halvesOf(out), pixels, C, groups);
  else
    shuffleAll(wordsOf(in), wordsOf(out), pixels, C, groups);
  return true;
}

bool ShuffleSplit2::forward(core::RunEnv& env) {
  if (groups < 1) return false;
  if (inputs.size() < 2 || outputs.empty()) return true;
  if (env.fp16) return shuffleSplitForward<uint16_t>(*inputs[0], *inputs[1], outputs, halvesOf, groups);
  return shuffleSplitForward<uint32_t>(*inputs[0], *inputs[1], outputs, wordsOf, groups);
}

}  // namespace simd
}  // namespace face_roi
