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

// Several inputs shuffled as their concatenation (input i has cs[i] channels per pixel, C in all).
// Two halves with 2 groups interleave straight from the inputs: out[2k] = A[k], out[2k + 1] = B[k].
// Otherwise blocks of `blockPixels` pixels are concatenated into `block` and shuffled from there.
template <typename T>
void shuffleGathered(const void* const* src, const int* cs, size_t k, T* out, int64_t pixels, int C, int g,
                     T* block, int64_t blockPixels) {
  if (k == 2 && g == 2 && cs[0] == cs[1] && 2 * cs[0] == C) {
    constexpr int L = Pairs<T>::kLanes;
    const int half = cs[0];
    const T* a = static_cast<const T*>(src[0]);
    const T* b = static_cast<const T*>(src[1]);
    for (int64_t p = 0; p < pixels; ++p) {
      const T* pa = a + p * half;
      const T* pb = b + p * half;
      T* d = out + p * C;
      int j = 0;
      for (; j + L <= half; j += L) Pairs<T>::zip(pa + j, pb + j, d + 2 * j);
      for (; j < half; ++j) {
        d[2 * j] = pa[j];
        d[2 * j + 1] = pb[j];
      }
    }
    return;
  }
  for (int64_t p0 = 0; p0 < pixels; p0 += blockPixels) {
    const int64_t n = std::min(blockPixels, pixels - p0);
    for (int64_t p = 0; p < n; ++p) {
      T* d = block + p * C;
      for (size_t i = 0; i < k; ++i) {
        vmath::copyDisjoint(d, static_cast<const T*>(src[i]) + (p0 + p) * cs[i], cs[i]);
        d += cs[i];
      }
    }
    shuffleAll(block, out + p0 * C, n, C, g);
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

bool Shuffle::forwardGathered(bool fp16) {
  Tensor& out = *outputs[0];
  const int C = out.c;
  const int64_t pixels = int64_t(out.h) * out.w;
  if (C <= 0 || pixels <= 0) return true;
  sources_.clear();
  channels_.clear();
  int64_t sum = 0;
  for (Tensor* t : inputs) {
    if (t == nullptr || t->c < 0 || t->elementCount() < pixels * t->c) return false;
    const void* p = fp16 ? static_cast<const void*>(t->dataAs<uint16_t>()) : static_cast<const void*>(t->dataAs<float>());
    if (p == nullptr) return false;
    sources_.push_back(p);
    channels_.push_back(t->c);
    sum += t->c;
  }
  if (sum != C || out.elementCount() < pixels * C) return false;
  const int64_t blockPixels = std::max<int64_t>(1, kGatherBlockValues / C);
  block_.resize(size_t(blockPixels * C));  // whole words: enough for half-precision values too
  if (fp16)
    shuffleGathered(sources_.data(), channels_.data(), sources_.size(), halvesOf(out), pixels, C, groups,
                    reinterpret_cast<uint16_t*>(block_.data()), blockPixels);
  else
    shuffleGathered(sources_.data(), channels_.data(), sources_.size(), wordsOf(out), pixels, C, groups,
                    block_.data(), blockPixels);
  return true;
}

bool Shuffle::forward(core::RunEnv& env) {
  if (groups < 1) return false;
  if (inputs.size() > 1) return forwardGathered(env.fp16);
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
