// Slice, simd level: per-pixel channel-range copies when H and W are whole and the channel step is 1;
// otherwise element by element with the ranges' steps (negative steps walk backwards).
#include <algorithm>

#include "engine/core/cpu_features.h"
#include "engine/layers/shared/vector_math.h"
#include "engine/layers/reshape/reshape.h"

namespace face_roi {
namespace simd {
namespace {

struct Geometry {
  int inH, inW, inC;
  int outH, outW, outC;
  core::Slice::Range h, w, c;
};

// Every index a range visits for `extent` outputs lies in [0, size).
bool inside(const core::Slice::Range& r, int extent, int size) {
  if (extent <= 0) return true;
  const int64_t first = r.start;
  const int64_t last = r.start + int64_t(extent - 1) * r.step;
  return first >= 0 && first < size && last >= 0 && last < size;
}

// Whole pixels: output C values from input channel start. Input and output apart: whole vectors per
// pixel, the last moved back. Otherwise the checked copies, 4 pixels per iteration when the output's
// channels are a whole number of 16-byte chunks.
template <typename T>
void channelRange(const Geometry& g, const T* in, T* out) {
  constexpr int kChunk = 16 / sizeof(T);
  const int64_t pixels = int64_t(g.outH) * g.outW;
  const T* src = in + g.c.start;
  int64_t p = 0;
  if (vmath::disjoint(out, in, std::max(pixels * g.outC, pixels * g.inC))) {
    for (; p < pixels; ++p) vmath::copyDisjoint(out + p * g.outC, src + p * g.inC, g.outC);
    return;
  }
  if (g.outC % kChunk == 0 && pixels >= 4) {
    for (; p + 4 <= pixels; p += 4)
      for (int k = 0; k < 4; ++k) vmath::copyRun(out + (p + k) * g.outC, src + (p + k) * g.inC, g.outC);
  }
  for (; p < pixels; ++p) vmath::copyRun(out + p * g.outC, src + p * g.inC, g.outC);
}

template <typename T>
void stepped(const Geometry& g, const T* in, T* out) {
  for (int y = 0; y < g.outH; ++y) {
    const int64_t iy = g.h.start + int64_t(y) * g.h.step;
    for (int x = 0; x < g.outW; ++x) {
      const int64_t ix = g.w.start + int64_t(x) * g.w.step;
      const T* src = in + (iy * g.inW + ix) * g.inC;
      T* dst = out + (int64_t(y) * g.outW + x) * g.outC;
      for (int c = 0; c < g.outC; ++c) dst[c] = src[g.c.start + int64_t(c) * g.c.step];
    }
  }
}

template <typename T>
void sliceAll(const Geometry& g, const T* in, T* out) {
  if (g.outH == g.inH && g.outW == g.inW && g.c.step == 1)
    channelRange(g, in, out);
  else
    stepped(g, in, out);
}

}  // namespace

// Ranges are used as given; one that reaches outside the input would read past its buffer, so such a
// layer writes nothing and fails.
bool Slice::forward(core::RunEnv& env) {
  Tensor& in = *inputs[0];
  Tensor& out = *outputs[0];
  Geometry g{in.h, in.w, in.c, out.h, out.w, out.c, resolved[1], resolved[2], resolved[3]};
  if (!inside(g.h, g.outH, g.inH) || !inside(g.w, g.outW, g.inW) || !inside(g.c, g.outC, g.inC)) return false;
  if (g.outH <= 0 || g.outW <= 0 || g.outC <= 0) return true;
  if (env.fp16) {
    // The 8-lane and 4-lane half variants move the same bytes.
    (void)cpuCapabilities();
    sliceAll(g, in.dataAs<uint16_t>(), out.dataAs<uint16_t>());
  } else {
    sliceAll(g, reinterpret_cast<const uint32_t*>(in.dataAs<float>()), reinterpret_cast<uint32_t*>(out.dataAs<float>()));
  }
  return true;
}

}  // namespace simd
}  // namespace face_roi
