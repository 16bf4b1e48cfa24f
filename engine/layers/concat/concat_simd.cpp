// Concatenation, simd level: per-pixel copies for the channel axis, row copies for the others.
#include <algorithm>
#include <cstring>

#include "engine/layers/shared/vector_math.h"
#include "engine/layers/concat/concat.h"

namespace face_roi {
namespace simd {
namespace {

template <typename T>
void interleave3x3(T* out, const T* a, const T* b, int64_t pixels) {
  for (int64_t p = 0; p < pixels; ++p) {
    T* o = out + 6 * p;
    const T* x = a + 3 * p;
    const T* y = b + 3 * p;
    o[0] = x[0];
    o[1] = x[1];
    o[2] = x[2];
    o[3] = y[0];
    o[4] = y[1];
    o[5] = y[2];
  }
}

template <typename T>
const T* at(const void* const* src, size_t i) {
  return static_cast<const T*>(src[i]);
}

// n elements, a multiple of 4, as 4-element vectors front to back (what copyRun does for them when
// the ranges overlap, without its per-call checks).
template <typename T>
inline void copyQuads(T* d, const T* s, int n) {
  for (int i = 0; i < n; i += 4) vmath::copy4(d + i, s + i);
}

// Input i has cs[i] channels per pixel; the output pixels hold the inputs' channels side by side.
template <typename T>
void concatChannels(T* out, const void* const* src, const int64_t* cs, size_t k, int64_t pixels) {
  int64_t outC = 0;
  bool quads = true;
  for (size_t i = 0; i < k; ++i) {
    outC += cs[i];
    quads = quads && cs[i] % 4 == 0;
  }
  if (k == 2 && quads) {
    // The network's channel concatenations: 4 to 48 channels a side, a few hundred pixels.
    const int c0 = int(cs[0]), c1 = int(cs[1]);
    const T* a = at<T>(src, 0);
    const T* b = at<T>(src, 1);
    for (int64_t p = 0; p < pixels; ++p) {
      T* o = out + p * outC;
      copyQuads(o, a + p * c0, c0);
      copyQuads(o + c0, b + p * c1, c1);
    }
  } else if (k == 2 && cs[0] == 3 && cs[1] == 3) {
    interleave3x3(out, at<T>(src, 0), at<T>(src, 1), pixels);
  } else {
    // Any count: with every input apart from the output (the heads' 3 to 30 channels a side) whole
    // vectors, the last moved back; otherwise the checked copies.
    bool separate = true;
    for (size_t i = 0; i < k; ++i)
      separate = separate && vmath::disjoint(out, at<T>(src, i), pixels * std::max(outC, cs[i]));
    for (int64_t p = 0; p < pixels; ++p) {
      T* o = out + p * outC;
      for (size_t i = 0; i < k; ++i) {
        const int c = int(cs[i]);
        if (separate)
          vmath::copyDisjoint(o, at<T>(src, i) + p * c, c);
        else
          vmath::copyRun(o, at<T>(src, i) + p * c, c);
        o += c;
      }
    }
  }
}

// Input k is H rows of rowLen[k] values; the output rows are the inputs' rows side by side.
template <typename T>
void concatRows(T* out, const void* const* src, const int64_t* rowLen, size_t k, int64_t rows) {
  for (int64_t r = 0; r < rows; ++r)
    for (size_t i = 0; i < k; ++i) {
      std::memcpy(out, at<T>(src, i) + r * rowLen[i], size_t(rowLen[i]) * sizeof(T));
      out += rowLen[i];
    }
}

// One output pixel (channel axis) or row (other axes): input i is the run of runLen[i] values that
// follows input i - 1's. A run already in its place (its producer wrote it there) is not copied.
template <typename T>
void concatRuns(T* out, const void* const* src, const int64_t* runLen, size_t k) {
  for (size_t i = 0; i < k; ++i) {
    const T* s = at<T>(src, i);
    if (s != out) std::memmove(out, s, size_t(runLen[i]) * sizeof(T));
    out += runLen[i];
  }
}

}  // namespace

// An input that holds fewer values than the output's pixels (channel axis) or rows (other axes)
// need, or an output too small for all of them (an axis whose shape is left unchanged), would be read
// or written past its buffer: such a layer writes nothing and its forward fails.
bool Concat::gather(bool fp16, void*& dst) {
  sources_.clear();
  if (inputs.empty() || outputs.empty()) return false;
  Tensor& out = *outputs[0];
  int64_t needOut = 0;
  for (Tensor* t : inputs) {
    const int64_t need = axis == 3 ? int64_t(out.h) * out.w * t->c : int64_t(out.h) * t->w * t->c;
    if (t->elementCount() < need) return false;
    needOut += need;
  }
  if (out.elementCount() < needOut) return false;
  for (Tensor* t : inputs) {
    const void* p = fp16 ? static_cast<const void*>(t->dataAs<uint16_t>()) : static_cast<const void*>(t->dataAs<float>());
    if (p == nullptr) return false;
    sources_.push_back(p);
  }
  dst = fp16 ? static_cast<void*>(out.dataAs<uint16_t>()) : static_cast<void*>(out.dataAs<float>());
  return dst != nullptr;
}

bool Concat::forward(core::RunEnv& env) {
  void* dst = nullptr;
  if (!gather(env.fp16, dst)) return false;
  const Tensor& out = *outputs[0];
  extents_.clear();
  for (const Tensor* t : inputs) extents_.push_back(axis == 3 ? int64_t(t->c) : int64_t(t->w) * t->c);
  const void* const* src = sources_.data();
  const size_t k = sources_.size();
  if (axis == 3 ? int64_t(out.h) * out.w == 1 : out.h == 1) {
    if (env.fp16)
      concatRuns(static_cast<uint16_t*>(dst), src, extents_.data(), k);
    else
      concatRuns(static_cast<uint32_t*>(dst), src, extents_.data(), k);
  } else if (axis == 3) {
    const int64_t pixels = int64_t(out.h) * out.w;
    if (env.fp16)
      concatChannels(static_cast<uint16_t*>(dst), src, extents_.data(), k, pixels);
    else
      concatChannels(static_cast<uint32_t*>(dst), src, extents_.data(), k, pixels);
  } else {
    if (env.fp16)
      concatRows(static_cast<uint16_t*>(dst), src, extents_.data(), k, out.h);
    else
      concatRows(static_cast<uint32_t*>(dst), src, extents_.data(), k, out.h);
  }
  return true;
}

}  // namespace simd
}  // namespace face_roi
