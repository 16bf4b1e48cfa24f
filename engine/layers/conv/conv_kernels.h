// Shared pieces of the convolution kernels: the fused activation epilogue, the geometry of one convolution, operand access and the weight layouts.
//
// Weight layouts (B = block of output channels; the last block starts at O - B when B does not
// divide O, and a single block is padded with zero channels when O < B):
//
//   format        order inside a block                    used by
//   0             plain (o, ky, kx, i)                    reference and single-output kernels
//   9, 10, 11, 12 [ky][kx][i][B]   B = 16, 12, 8, 4       direct, dilated, pointwise, stem, depthwise
//   21 ... 25     [ky][i][kx][B]   B = 24, 16, 12, 8, 4   3x3 stride-1 kernels, ARM stem
//   35            [ky][kx][i][o]   all channels at once   depthwise reference, armDepthwise
//
// With padC4 the input channels of each tap of formats 9 - 12 are padded with zeros to a multiple of 4.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/core/tensor.h"
#include "engine/core/workspace.h"
#include "engine/layers/conv/conv.h"
#include "engine/layers/shared/rectifier.h"
#include "engine/layers/shared/vector_traits.h"
#include "platform/neon.h"

namespace face_roi {
namespace conv_kernels {

// ---- fused activation ----------------------------------------------------------------------------

// Activation applied before the store: the absorbed rectifier (Identity when none).
using Epilogue = Rectifier;
template <class VT>
using VecEpilogue = VecRectifier<VT>;

// Which followers a kernel family applies itself, and how it marks them.
enum class Absorbs { kNothing, kReluOnly, kReluBoundedLeaky };
enum class AbsorbMark { kDisabled, kSkipOnce };

// Looks at the layer's absorbable follower (absorbableFollower: no layer reads the output between the
// two); when it is an activation of a kind the family absorbs, marks it (so the runner passes it over)
// and returns its epilogue, else a no-op epilogue.
Epilogue absorbFollower(Layer& layer, Absorbs absorbs, AbsorbMark mark);

// A layer's fused Swish or Sigmoid over its whole output, as the activation layer's vector loops
// compute it (the element count is a multiple of their step, so no element takes a scalar tail): for
// the kernels that do not apply it on their accumulators.
void applyFusedActivation(ActivationKind kind, Tensor* out, bool fp16);

// ---- geometry ------------------------------------------------------------------------------------

struct ConvGeometry {
  int H = 0, W = 0, I = 0;           // input rows, columns, channels (channels read per group)
  int outH = 0, outW = 0, O = 0;     // output rows, columns, channels (channels written per group)
  int kH = 0, kW = 0;
  int sH = 1, sW = 1;
  int dH = 1, dW = 1;
  int padT = 0, padL = 0;
  int inStride = 0;                  // elements between input pixels (the input's channel count)
  int outStride = 0;                 // elements between output pixels
  int weightI = 0;                   // input channels per tap in the weight blocks (I, or padded); 0: I
  bool inputChannelMajor = false;    // weight blocks ordered [ky][i][kx][B] instead of [ky][kx][i][B]

  int weightChannels() const { return weightI > 0 ? weightI : I; }
};

ConvGeometry geometryOf(const core::Conv& layer);

inline int ceilDiv(int a, int b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// Kernel rows [begin, end) whose input row lies inside the input, for output row oy.
inline void validTaps(int o, int stride, int pad, int dilation, int k, int extent, int* begin, int* end) {
  const int first = o * stride - pad;
  int b = first < 0 ? ceilDiv(-first, dilation) : 0;
  int e = (extent - 1 - first) >= 0 ? (extent - 1 - first) / dilation + 1 : 0;
  if (e > k) e = k;
  if (b > e) b = e;
  *begin = b;
  *end = e;
}

// The kernel rows [ky0, ky1) and columns [kx0, kx1) of an output pixel's window inside the input.
struct Window {
  int ky0, ky1, kx0, kx1;
};

// f(oy, ox, window) for every output pixel, row by row.
template <class F>
inline void forEachWindow(const ConvGeometry& g, F&& f) {
  Window win;
  for (int oy = 0; oy < g.outH; ++oy) {
    validTaps(oy, g.sH, g.padT, g.dH, g.kH, g.H, &win.ky0, &win.ky1);
    for (int ox = 0; ox < g.outW; ++ox) {
      validTaps(ox, g.sW, g.padL, g.dW, g.kW, g.W, &win.kx0, &win.kx1);
      f(oy, ox, win);
    }
  }
}

// f(ky, kx, pixel) for every tap of the window, pixel being the input row * W + column it reads.
template <class F>
inline void forEachTap(const ConvGeometry& g, int oy, int ox, const Window& win, F&& f) {
  for (int ky = win.ky0; ky < win.ky1; ++ky) {
    const int y = oy * g.sH - g.padT + ky * g.dH;
    for (int kx = win.kx0; kx < win.kx1; ++kx) f(ky, kx, int64_t(y) * g.W + (ox * g.sW - g.padL + kx * g.dW));
  }
}

// Output columns [left, right) whose whole window lies inside the input horizontally.
inline void interiorColumns(const ConvGeometry& g, int* left, int* right) {
  int l = ceilDiv(g.padL, g.sW);
  if (l > g.outW) l = g.outW;
  const int span = g.W - 1 + g.padL - g.dW * (g.kW - 1);
  int r = span >= 0 ? span / g.sW + 1 : 0;
  if (r > g.outW) r = g.outW;
  if (r < l) r = l;
  *left = l;
  *right = r;
}

// ---- blocks --------------------------------------------------------------------------------------

inline int blockCount(int channels, int block) { return (channels + block - 1) / block; }
// First channel of block b: the last block is moved back to end at `channels` when channels >= block.
inline int blockStart(int b, int channels, int block) {
  if (channels < block) return 0;
  const int start = b * block;
  return start + block > channels ? channels - block : start;
}
inline int blockValid(int channels, int block) { return channels < block ? channels : block; }

// Block size of a blocked weight format (9 - 12, 21 - 25); 0 otherwise.
int weightFormatBlock(uint32_t format);

// Position of weight (o, ky, kx, i) in a buffer of the given format; icStride is the per-tap input
// channel count of the buffer (padded when the format was requested with padC4).
struct WeightIndex {
  uint32_t format = 0;
  int O = 0, kH = 0, kW = 0, I = 0, icStride = 0;
  int64_t operator()(int o, int ky, int kx, int i) const;
};

// ---- operands ------------------------------------------------------------------------------------

template <typename T>
T* tensorData(Tensor* t, uint32_t format = kFormatNHWC, bool padC4 = false);
template <>
inline float* tensorData<float>(Tensor* t, uint32_t format, bool padC4) {
  return t->dataAs<float>(format, padC4);
}
template <>
inline pr::f16* tensorData<pr::f16>(Tensor* t, uint32_t format, bool padC4) {
  return reinterpret_cast<pr::f16*>(t->dataAs<uint16_t>(format, padC4));
}

// Weights of a layer in the requested format. A padded request on channels-last weights first goes
// through the channels-first form, which is the source that carries the per-tap padding.
template <typename T>
T* weightData(const core::Conv& layer, uint32_t format, bool padC4);

// Zero-filled scratch buffer of elements, released on scope exit; from the running network's
// workspace. get() is null when memory is exhausted.
template <typename T>
using Scratch = ScratchBuffer<T>;

// Bias copied into a zero-filled scratch vector of at least `count` elements; values past the bias
// tensor's own length read as zero.
template <typename T>
void loadBias(const core::Conv& layer, T* dst, int count);

// Input and output buffers of a layer at one precision (format 0).
template <typename T>
struct Operands {
  const T* in;
  T* out;
};
template <typename T>
Operands<T> operandsOf(const core::Conv& layer);

// Stores `valid` of the B lanes held in acc (B / L vectors).
template <class VT, int B>
inline void storeBlock(typename VT::T* dst, const typename VT::V* acc, int valid) {
  constexpr int NV = B / VT::L;
  if (valid == B) {
    for (int v = 0; v < NV; ++v) VT::store(dst + v * VT::L, acc[v]);
    return;
  }
  typename VT::T tmp[B];
  for (int v = 0; v < NV; ++v) VT::store(tmp + v * VT::L, acc[v]);
  std::memcpy(dst, tmp, sizeof(typename VT::T) * valid);
}

// ---- reference loop ------------------------------------------------------------------------------

// The reference convolution over any weight format, accumulating in single precision:
// rows, columns, output channels, then the clipped kernel rows and columns and the input channels.
// `groups` splits the channels (1 for a dense convolution); `input` is the buffer read as the input.
// False when a buffer is missing (memory exhausted).
template <typename T>
bool referenceConv(const core::Conv& layer, const T* input, const T* weights, const WeightIndex& index,
                   int groups, const Epilogue& epilogue);

// The reference loop on the layer's input with its weights in a plain format (0, or 35 channel-last),
// absorbing nothing: the reference families and armTinyConv 4 -> 3.
bool plainReference(core::Conv& layer, uint32_t weightFormat, int groups, bool fp16);

// ---- kernel families -----------------------------------------------------------------------------

// How a blocked family treats a following activation. The generic families absorb Relu,
// BoundedRelu and LeakyRelu (simdPointwise marks them skipOnce); the ARM rows that share their
// vector code absorb Relu only.
struct KernelOptions {
  Absorbs absorbs = Absorbs::kReluBoundedLeaky;
  AbsorbMark mark = AbsorbMark::kDisabled;
};
inline KernelOptions armRowOptions() {
  KernelOptions o;
  o.absorbs = Absorbs::kReluOnly;
  return o;
}

// Geometry of a layer with the weight layout of a choice (padded channels, channel-major blocks).
ConvGeometry geometryFor(const core::Conv& layer, const ConvChoice& choice);

bool simdDilatedConv(core::Conv& layer, const ConvChoice& choice, bool fp16,
                     const KernelOptions& options = KernelOptions());
bool simdDirectConv(core::Conv& layer, const ConvChoice& choice, bool fp16,
                    const KernelOptions& options = KernelOptions());
bool simdConv3x3s1(core::Conv& layer, const ConvChoice& choice, bool fp16,
                   const KernelOptions& options = KernelOptions());
bool simdStemConv(core::Conv& layer, const ConvChoice& choice, bool fp16,
                  const KernelOptions& options = KernelOptions());
bool simdPointwise(core::Conv& layer, const ConvChoice& choice, bool fp16,
                   const KernelOptions& options = KernelOptions());
bool simdSingleOutputConv(core::Conv& layer, const ConvChoice& choice, bool fp16);
bool simdTwoToOne(core::Conv& layer, const ConvChoice& choice, bool fp16);
bool simdReferenceConv(core::Conv& layer, const ConvChoice& choice, bool fp16);

// Rows of the specialised ARM tables: the hand-scheduled kernel of the row (arm_kernels.h).
bool armConvRow(core::Conv& layer, const ConvChoice& choice, bool fp16);

// The blocked broadcast-input kernel behind the direct, dilated, stem and grouped kernels: for every
// output row, kernel rows clipped, left and right border columns one at a time over the clipped
// window, interior columns in tiles of 4; each tap broadcasts one input value per column against
// the B weights of the block. `rowOf(oy, ky)` gives the start of the input row read by kernel row
// ky of output row oy (asked only for rows inside the input). Weights in formats 9 - 12 ([ky][kx][i][B]), or 21 - 25
// ([ky][i][kx][B]) with inputChannelMajor.
template <class VT, int B, class RowOf>
void blockedConv(const ConvGeometry& g, RowOf rowOf, const typename VT::T* weights, const typename VT::T* bias,
                 typename VT::T* out, const Epilogue& epilogue);

}  // namespace conv_kernels
}  // namespace face_roi

#include "engine/layers/conv/conv_blocked.inl"
