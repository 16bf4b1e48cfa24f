// simdDirectConv and simdDilatedConv: any kernel, clipped-tap borders, interior tiles of 4 columns x
// one channel block, input channels one at a time. Weights in formats 9 - 12 ([ky][kx][i][B]).
#include "engine/layers/conv/conv_kernels.h"

namespace face_roi {
namespace conv_kernels {

namespace {

template <class VT, int B>
bool direct(core::Conv& layer, const ConvChoice& choice, const KernelOptions& options) {
  using T = typename VT::T;
  const Epilogue e = absorbFollower(layer, options.absorbs, options.mark);
  const T* w = weightData<T>(layer, choice.weightFormat, choice.padC4);
  const Operands<T> ops = operandsOf<T>(layer);
  const ConvGeometry g = geometryFor(layer, choice);
  // A block of bias is B values even when the layer has fewer output channels, so the buffer never
  // drops below B. With O = 5 and B = 8 it holds 8 elements and the last three stay at the zero
  // fill.
  Scratch<T> bias(std::max(g.O, B));
  if (w == nullptr || ops.in == nullptr || ops.out == nullptr || bias.get() == nullptr) return false;
  loadBias(layer, bias.get(), g.O);
  const T* in = ops.in;
  // Nothing is clipped here: with padT = 1, output row 0 and kernel row 0 give input row -1, so
  // blockedConv must ask only for kernel rows inside the input. The cast widens the row number
  // before it is multiplied by W and the channel count.
  auto rowOf = [&](int oy, int ky) {
    return in + int64_t(oy * g.sH - g.padT + ky * g.dH) * g.W * g.inStride;
  };
  blockedConv<VT, B>(g, rowOf, w, bias.get(), ops.out, e);
  return true;
}

bool run(core::Conv& layer, const ConvChoice& choice, bool fp16, const KernelOptions& o) {
  if (fp16) {
    switch (choice.block) {
      case 16: return direct<VecF16x8, 16>(layer, choice, o);
      case 8: return direct<VecF16x8, 8>(layer, choice, o);
      default: return direct<VecF16x4, 4>(layer, choice, o);
    }
  }
  switch (choice.block) {
    case 16: return direct<VecF32, 16>(layer, choice, o);
    case 8: return direct<VecF32, 8>(layer, choice, o);
    default: return direct<VecF32, 4>(layer, choice, o);
  }
}

}  // namespace

// Same path as simdDirectConv; the dilation reaches the loop through dH and dW of the geometry.
bool simdDilatedConv(core::Conv& layer, const ConvChoice& choice, bool fp16, const KernelOptions& options) {
  return run(layer, choice, fp16, options);
}

bool simdDirectConv(core::Conv& layer, const ConvChoice& choice, bool fp16, const KernelOptions& options) {
  return run(layer, choice, fp16, options);
}

}  // namespace conv_kernels
}  // namespace face_roi
