// Split, simd level: output j at pixel p receives input channels j * c ... j * c + c - 1.
#include <vector>

#include "engine/layers/shared/vector_math.h"
#include "engine/layers/reshape/reshape.h"

namespace face_roi {
namespace simd {
namespace {

template <typename T>
void splitTwo(const T* in, T* out0, T* out1, int64_t pixels, int inC, int c) {
  for (int64_t p = 0; p < pixels; ++p) {
    const T* src = in + p * inC;
    vmath::copyRun(out0 + p * c, src, c);
    vmath::copyRun(out1 + p * c, src + c, c);
  }
}

// A 3-channel image into three planes.
void splitPlanes3(const uint32_t* in, uint32_t* o0, uint32_t* o1, uint32_t* o2, int64_t pixels, int inC) {
  int64_t p = 0;
  if (inC == 3)
    for (; p + 4 <= pixels; p += 4) {
      const uint32x4x3_t v = vld3q_u32(in + 3 * p);
      vst1q_u32(o0 + p, v.val[0]);
      vst1q_u32(o1 + p, v.val[1]);
      vst1q_u32(o2 + p, v.val[2]);
    }
  for (; p < pixels; ++p) {
    o0[p] = in[p * inC];
    o1[p] = in[p * inC + 1];
    o2[p] = in[p * inC + 2];
  }
}

void splitPlanes3(const uint16_t* in, uint16_t* o0, uint16_t* o1, uint16_t* o2, int64_t pixels, int inC) {
  int64_t p = 0;
  if (inC == 3)
    for (; p + 4 <= pixels; p += 4) {
      const uint16x4x3_t v = vld3_u16(in + 3 * p);
      vst1_u16(o0 + p, v.val[0]);
      vst1_u16(o1 + p, v.val[1]);
      vst1_u16(o2 + p, v.val[2]);
    }
  for (; p < pixels; ++p) {
    o0[p] = in[p * inC];
    o1[p] = in[p * inC + 1];
    o2[p] = in[p * inC + 2];
  }
}

// Output buffers of one forward: a node names at most 8 tensors, so a split has at most 7 outputs.
constexpr size_t kMaxSplitOutputs = 7;

template <typename T>
void splitAny(const T* in, T* const* outs, size_t k, int64_t pixels, int inC, int c) {
  for (int64_t p = 0; p < pixels; ++p)
    for (size_t j = 0; j < k; ++j) vmath::copyRun(outs[j] + p * c, in + p * inC + j * c, c);
}

template <typename T>
void splitAll(const T* in, T* const* outs, size_t k, int64_t pixels, int inC, int c) {
  if (k == 2)
    splitTwo(in, outs[0], outs[1], pixels, inC, c);
  else if (k == 3 && c == 1)
    splitPlanes3(in, outs[0], outs[1], outs[2], pixels, inC);
  else
    splitAny(in, outs, k, pixels, inC, c);
}

// The input and output buffers of word type T; false when one is missing (memory exhausted).
template <typename T>
bool splitTensors(Tensor& in, const std::vector<Tensor*>& outputs, T* (*data)(Tensor&), int64_t pixels, int c) {
  if (outputs.size() > kMaxSplitOutputs) return false;
  T* outs[kMaxSplitOutputs];
  for (size_t j = 0; j < outputs.size(); ++j) {
    outs[j] = data(*outputs[j]);
    if (outs[j] == nullptr) return false;
  }
  const T* src = data(in);
  if (src == nullptr) return false;
  splitAll(src, outs, outputs.size(), pixels, in.c, c);
  return true;
}

uint16_t* halvesOf(Tensor& t) { return t.dataAs<uint16_t>(); }
uint32_t* wordsOf(Tensor& t) { return reinterpret_cast<uint32_t*>(t.dataAs<float>()); }

}  // namespace

bool Split::forward(core::RunEnv& env) {
  if (inputs.empty() || outputs.empty()) return true;
  Tensor& in = *inputs[0];
  const int c = outputs[0]->c;
  const int64_t pixels = int64_t(in.h) * in.w;
  if (c <= 0 || pixels <= 0) return true;
  return env.fp16 ? splitTensors<uint16_t>(in, outputs, halvesOf, pixels, c)
                  : splitTensors<uint32_t>(in, outputs, wordsOf, pixels, c);
}

}  // namespace simd
}  // namespace face_roi
