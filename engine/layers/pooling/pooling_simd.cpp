// Pooling, simd level: kernel selection and the vectorised and scalar maximum-pooling kernels.
//
// The vector families work on channel blocks of one to four vectors and assume dilation 1; layers
// outside a family's assumptions are routed to one that computes the reference result (see
// choosePoolingKernel).
#include <algorithm>
#include <cfloat>
#include <limits>
#include <type_traits>

#include "engine/core/cpu_features.h"
#include "engine/layers/shared/vector_math.h"
#include "engine/layers/shared/vector_traits.h"
#include "engine/layers/pooling/pooling.h"

namespace face_roi {
namespace {

constexpr float kStartF32 = -FLT_MAX;     // 0xff7fffff
constexpr uint16_t kStartF16 = 0xfc00;  // -infinity

// Starting value of a maximum: the lowest finite float, negative infinity in half precision.
template <typename E>
E lowest();
template <>
float lowest<float>() { return kStartF32; }
template <>
pr::f16 lowest<pr::f16>() { return pr::f16FromBits(kStartF16); }

// Channel blocks: N vectors of the trait VT (vector_traits.h), kLanes = N * VT::L channels, read and
// written as floats or as half-precision bit patterns.
template <class VT, int N>
struct Block {
  using E = typename VT::T;
  using T = typename std::conditional<std::is_same<E, float>::value, float, uint16_t>::type;
  static constexpr int kLanes = N * VT::L;
  struct V {
    typename VT::V v[N];
  };
  static V start() {
    V r;
    for (int i = 0; i < N; ++i) r.v[i] = VT::dup(lowest<E>());
    return r;
  }
  static V load(const T* p) {
    V r;
    for (int i = 0; i < N; ++i) r.v[i] = VT::load(reinterpret_cast<const E*>(p) + i * VT::L);
    return r;
  }
  static void store(T* p, const V& x) {
    for (int i = 0; i < N; ++i) VT::store(reinterpret_cast<E*>(p) + i * VT::L, x.v[i]);
  }
  static V max(const V& x, const V& y) {
    V r;
    for (int i = 0; i < N; ++i) r.v[i] = VT::max(x.v[i], y.v[i]);
    return r;
  }
};

// f(Block<...>()) with the block of `channelsPerStep` channels of the precision of T.
template <class F>
void withBlock(int channelsPerStep, const float*, F&& f) {
  if (channelsPerStep == 8)
    f(Block<VecF32, 2>());
  else
    f(Block<VecF32, 1>());
}
template <class F>
void withBlock(int channelsPerStep, const uint16_t*, F&& f) {
  if (channelsPerStep == 16)
    f(Block<VecF16x8, 2>());
  else if (channelsPerStep == 8)
    f(Block<VecF16x8, 1>());
  else
    f(Block<VecF16x4, 1>());
}

int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int ceilDiv(int a, int b) { return -floorDiv(-a, b); }

// ---- simdMaxPool -----------------------------------------------------------------------------------
// One output row at a time. Columns whose window lies inside the input are computed 4 at a time
// without bounds tests; the others (left and right borders, interior leftovers) by the clipping
// border routine.
template <typename B>
void maxPoolGeneric(const PoolingParams& p, const PoolingShape& s, const typename B::T* in, typename B::T* out) {
  using T = typename B::T;
  using V = typename B::V;
  const int H = s.h, W = s.w, C = s.c;
  const int kH = p.kernelH, kW = p.kernelW, sH = p.strideH, sW = p.strideW;
  // Columns [interiorBegin, interiorEnd) have x0 >= 0 and x0 + kW <= W.
  const int interiorBegin = std::min(s.outW, std::max(0, ceilDiv(p.padLeft, sW)));
  const int interiorEnd = std::max(interiorBegin, std::min(s.outW, floorDiv(W - kW + p.padLeft, sW) + 1));
  const int interior4End = interiorBegin + (interiorEnd - interiorBegin) / 4 * 4;

  for (int oy = 0; oy < s.outH; ++oy) {
    const int y0 = oy * sH - p.padTop;
    const int ky0 = std::max(0, -y0);
    const int ky1 = std::min(kH, H - y0);
    T* orow = out + int64_t(oy) * s.outW * C;

    auto border = [&](int ox) {
      const int x0 = ox * sW - p.padLeft;
      const int kx0 = std::max(0, -x0);
      const int kx1 = std::min(kW, W - x0);
      for (int cb = 0; cb < C; cb += B::kLanes) {
        V acc = B::start();
        for (int ky = ky0; ky < ky1; ++ky) {
          const T* row = in + (int64_t(y0 + ky) * W + x0) * C + cb;
          for (int kx = kx0; kx < kx1; ++kx) acc = B::max(acc, B::load(row + int64_t(kx) * C));
        }
        B::store(orow + int64_t(ox) * C + cb, acc);
      }
    };

    int ox = 0;
    for (; ox < interiorBegin; ++ox) border(ox);
    for (; ox < interior4End; ox += 4) {
      const int x0 = ox * sW - p.padLeft;
      for (int cb = 0; cb < C; cb += B::kLanes) {
        V a0 = B::start(), a1 = B::start(), a2 = B::start(), a3 = B::start();
        for (int ky = ky0; ky < ky1; ++ky) {
          const T* row = in + (int64_t(y0 + ky) * W + x0) * C + cb;
          for (int kx = 0; kx < kW; ++kx) {
            const T* q = row + int64_t(kx) * C;
            a0 = B::max(a0, B::load(q));
            a1 = B::max(a1, B::load(q + int64_t(sW) * C));
            a2 = B::max(a2, B::load(q + int64_t(2 * sW) * C));
            a3 = B::max(a3, B::load(q + int64_t(3 * sW) * C));
          }
        }
        T* o = orow + int64_t(ox) * C + cb;
        B::store(o, a0);
        B::store(o + C, a1);
        B::store(o + 2 * C, a2);
        B::store(o + 3 * C, a3);
      }
    }
    for (; ox < s.outW; ++ox) border(ox);
  }
}

// ---- simdMaxPool3x3s2 ------------------------------------------------------------------------------
// 3 x 3 windows, stride 2, top and left padding 1: tiles of 2 output rows x 4 output columns cover
// 5 input rows x 9 input columns; every loaded vector serves each window of the tile containing it.
// The last tile of a row (column) is moved back to end at the last output row (column); its
// overlapping outputs are recomputed with the same values. Input rows and columns outside the
// input (the top / left padding, and any bottom / right overhang) are left out.
template <typename B>
void maxPoolTile3x3s2(const PoolingParams& p, const PoolingShape& s, const typename B::T* in, typename B::T* out) {
  using T = typename B::T;
  using V = typename B::V;
  const int H = s.h, W = s.w, C = s.c;
  for (int ty = 0; ty < s.outH; ty += 2) {
    const int oy0 = std::min(ty, s.outH - 2);
    for (int tx = 0; tx < s.outW; tx += 4) {
      const int ox0 = std::min(tx, s.outW - 4);
      const int iy0 = 2 * oy0 - 1;
      const int ix0 = 2 * ox0 - 1;
      int q0 = 0, q1 = 9;
      if (ix0 < 0) q0 = -ix0;
      if (ix0 + q1 > W) q1 = W - ix0;
      for (int cb = 0; cb < C; cb += B::kLanes) {
        V acc[2][4];
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 4; ++b) acc[a][b] = B::start();
        for (int r = 0; r < 5; ++r) {
          const int iy = iy0 + r;
          if (iy < 0 || iy >= H) continue;
          const T* row = in + (int64_t(iy) * W + ix0) * C + cb;
          for (int q = q0; q < q1; ++q) {
            const V v = B::load(row + int64_t(q) * C);
            // Row r belongs to output rows a with 2a <= r <= 2a + 2, column q to columns b likewise.
            for (int a = 0; a < 2; ++a) {
              if (r < 2 * a || r > 2 * a + 2) continue;
              for (int b = 0; b < 4; ++b) {
                if (q < 2 * b || q > 2 * b + 2) continue;
                acc[a][b] = B::max(acc[a][b], v);
              }
            }
          }
        }
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 4; ++b) B::store(out + (int64_t(oy0 + a) * s.outW + ox0 + b) * C + cb, acc[a][b]);
      }
    }
  }
}

// ---- simdMaxPoolReference --------------------------------------------------------------------------
template <typename T, typename Load, typename Store>
void maxPoolReference(const PoolingParams& p, const PoolingShape& s, const T* in, T* out, float start, Load load,
                      Store store) {
  const int dH = p.dilationH, dW = p.dilationW;
  for (int oy = 0; oy < s.outH; ++oy) {
    const int y0 = oy * p.strideH - p.padTop;
    const int ky0 = std::max(0, (dH - 1 - y0) / dH);
    const int ky1 = std::min(p.kernelH, (dH + s.h - y0 - 1) / dH);
    for (int ox = 0; ox < s.outW; ++ox) {
      const int x0 = ox * p.strideW - p.padLeft;
      const int kx0 = std::max(0, (dW - 1 - x0) / dW);
      const int kx1 = std::min(p.kernelW, (dW + s.w - x0 - 1) / dW);
      for (int ch = 0; ch < s.c; ++ch) {
        float m = start;
        for (int ky = ky0; ky < ky1; ++ky) {
          const int64_t row = int64_t(y0 + ky * dH) * s.w;
          for (int kx = kx0; kx < kx1; ++kx) m = std::max(m, load(in[(row + x0 + kx * dW) * s.c + ch]));
        }
        out[(int64_t(oy) * s.outW + ox) * s.c + ch] = store(m);
      }
    }
  }
}

}  // namespace

void simdMaxPoolReference(const PoolingParams& p, const PoolingShape& s, const float* in, float* out) {
  maxPoolReference(p, s, in, out, kStartF32, [](float v) { return v; }, [](float v) { return v; });
}

void simdMaxPoolReference(const PoolingParams& p, const PoolingShape& s, const uint16_t* in, uint16_t* out) {
  maxPoolReference(p, s, in, out, -std::numeric_limits<float>::infinity(), vmath::halfToFloat,
                   vmath::floatToHalf);
}

template <typename T>
void simdMaxPool(const PoolingParams& p, const PoolingShape& s, int channelsPerStep, const T* in, T* out) {
  withBlock(channelsPerStep, in, [&](auto block) { maxPoolGeneric<decltype(block)>(p, s, in, out); });
}
template void simdMaxPool<float>(const PoolingParams&, const PoolingShape&, int, const float*, float*);
template void simdMaxPool<uint16_t>(const PoolingParams&, const PoolingShape&, int, const uint16_t*, uint16_t*);

template <typename T>
void simdMaxPool3x3s2(const PoolingParams& p, const PoolingShape& s, int channelsPerStep, const T* in, T* out) {
  withBlock(channelsPerStep, in, [&](auto block) { maxPoolTile3x3s2<decltype(block)>(p, s, in, out); });
}
template void simdMaxPool3x3s2<float>(const PoolingParams&, const PoolingShape&, int, const float*, float*);
template void simdMaxPool3x3s2<uint16_t>(const PoolingParams&, const PoolingShape&, int, const uint16_t*,
                                         uint16_t*);

// Decision lists (first row that holds). 3x3/2/1 means kernelH = kernelW = 3, strideW = 2, padLeft = 1.
//
//   single precision                       half precision
//   3x3/2/1, 8 | C   simdMaxPool3x3s2  8    3x3/2/1, 16 | C  simdMaxPool3x3s2  16
//   3x3/2/1, 4 | C   simdMaxPool3x3s2  4    3x3/2/1, 8 | C   simdMaxPool3x3s2   8
//   8 | C            simdMaxPool       8    3x3/2/1, 4 | C   simdMaxPool3x3s2   4
//   4 | C            simdMaxPool       4    16 | C           simdMaxPool       16
//   otherwise        reference         1    8 | C            simdMaxPool        8
//                                           4 | C            simdMaxPool        4
//                                           otherwise        reference          1
//
// The vector families address windows without dilation, and the tiles also rely on strideH = 2,
// padTop = 1 and at least 2 x 4 outputs: a dilated layer runs the reference, and a 3x3/2/1 layer
// outside the tile's assumptions runs simdMaxPool with the same channels per step.
PoolingChoice choosePoolingKernel(const PoolingParams& p, const PoolingShape& s, bool fp16) {
  const int C = s.c;
  const bool tile = p.kernelH == 3 && p.kernelW == 3 && p.strideW == 2 && p.padLeft == 1;
  PoolingChoice choice{PoolingKernel::Reference, 1};
  if (fp16) {
    if (tile && C % 16 == 0) choice = {PoolingKernel::Tile3x3s2, 16};
    else if (tile && C % 8 == 0) choice = {PoolingKernel::Tile3x3s2, 8};
    else if (tile && C % 4 == 0) choice = {PoolingKernel::Tile3x3s2, 4};
    else if (C % 16 == 0) choice = {PoolingKernel::Generic, 16};
    else if (C % 8 == 0) choice = {PoolingKernel::Generic, 8};
    else if (C % 4 == 0) choice = {PoolingKernel::Generic, 4};
  } else {
    if (tile && C % 8 == 0) choice = {PoolingKernel::Tile3x3s2, 8};
    else if (tile && C % 4 == 0) choice = {PoolingKernel::Tile3x3s2, 4};
    else if (C % 8 == 0) choice = {PoolingKernel::Generic, 8};
    else if (C % 4 == 0) choice = {PoolingKernel::Generic, 4};
  }
  if (choice.kernel == PoolingKernel::Reference) return choice;
  if (p.dilationH != 1 || p.dilationW != 1 || C <= 0) return {PoolingKernel::Reference, 1};
  if (choice.kernel == PoolingKernel::Tile3x3s2 &&
      (p.strideH != 2 || p.padTop != 1 || s.outH < 2 || s.outW < 4))
    choice.kernel = PoolingKernel::Generic;
  return choice;
}

namespace simd {

bool Pooling::forward(core::RunEnv& env) {
  (void)cpuCapabilities();
  const Tensor& x = *inputs[0];
  Tensor& y = *outputs[0];
  PoolingShape s;
  s.h = x.h;
  s.w = x.w;
  s.c = y.c;
  s.outH = y.h;
  s.outW = y.w;
  if (s.outH <= 0 || s.outW <= 0 || s.c <= 0) return true;
  const PoolingChoice choice = choosePoolingKernel(params, s, env.fp16);
  if (env.fp16) {
    const uint16_t* in = inputs[0]->dataAs<uint16_t>();
    uint16_t* out = y.dataAs<uint16_t>();
    switch (choice.kernel) {
      case PoolingKernel::Tile3x3s2: simdMaxPool3x3s2(params, s, choice.channelsPerStep, in, out); break;
      case PoolingKernel::Generic: simdMaxPool(params, s, choice.channelsPerStep, in, out); break;
      default: simdMaxPoolReference(params, s, in, out); break;
    }
  } else {
    const float* in = inputs[0]->dataAs<float>();
    float* out = y.dataAs<float>();
    switch (choice.kernel) {
      case PoolingKernel::Tile3x3s2: simdMaxPool3x3s2(params, s, choice.channelsPerStep, in, out); break;
      case PoolingKernel::Generic: simdMaxPool(params, s, choice.channelsPerStep, in, out); break;
      default: simdMaxPoolReference(params, s, in, out); break;
    }
  }
  return true;
}

}  // namespace simd
}  // namespace face_roi
