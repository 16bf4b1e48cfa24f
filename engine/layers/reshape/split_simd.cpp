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

template <typename T>
void splitAny(const T* in, const std::vector<T*>& outs, int64_t pixels, int inC, int c) {
  for (int64_t p = 0; p < pixels; ++p)
    for (size_t j = 0; j < outs.size(); ++j) vmath::copyRun(outs[j] + p * c, in + p * inC + j * c, c);
}

template <typename T>
void splitAll(const T* in, const std::vector<T*>& outs, int64_t pixels, int inC, int c) {
  if (outs.size() == 2)
    splitTwo(in, outs[0], outs[1], pixels, inC, c);
  else if (outs.size() == 3 && c == 1)
    splitPlanes3(in, outs[0], outs[1], outs[2], pixels, inC);
  else
    splitAny(in, outs, pixels, inC, c);
}

}  // namespace

bool Split::forward(core::RunEnv& env) {
  if (inputs.empty() || outputs.empty()) return true;
  Tensor& in = *inputs[0];
  const int c = outputs[0]->c;
  const int64_t pixels = int64_t(in.h) * in.w;
  if (c <= 0 || pixels <= 0) return true;
  if (env.fp16) {
    std::vector<uint16_t*> outs;
    for (Tensor* t : outputs) outs.push_back(t->dataAs<uint16_t>());
    splitAll(in.dataAs<uint16_t>(), outs, pixels, in.c, c);
  } else {
    std::vector<uint32_t*> outs;
    for (Tensor* t : outputs) outs.push_back(reinterpret_cast<uint32_t*>(t->dataAs<float>()));
    splitAll(reinterpret_cast<const uint32_t*>(in.dataAs<float>()), outs, pixels, in.c, c);
  }
  return true;
}

}  // namespace simd
}  // namespace face_roi
