// Convolution, core level: parameters, weight and bias binding, shape, tag and operation count.
#include "engine/layers/conv/conv.h"

#include <cstdio>

#include "engine/core/net.h"

namespace face_roi {
namespace core {

// Binds the tensors and copies the node's integer parameters; no shape is computed here. The
// second weight tensor, when there is one, becomes the bias, and without weight tensors the layer
// keeps a null weight, which reshape and arm::Conv::forward test for before they use it.
Conv::Conv(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  initFromNode(node, activations, constants, -1, 1, true);
  weight = weights.empty() ? nullptr : weights[0];
  if (weights.size() >= 2) {
    bias = weights[1];
  } else {
    // Layers without a bias of their own share the network's zero tensor (created if missing).
    Tensor& zero = constants[kZeroTensorName];
    // The subscript above inserts the entry on first use, so setting the name again for later
    // layers changes nothing. The layer keeps a plain pointer to the entry, which must therefore
    // stay in the map for as long as the layer is used.
    zero.name = kZeroTensorName;
    bias = &zero;
  }
  kernelW = node.params[0];
  kernelH = node.params[1];
  padLeft = node.params[2];
  padRight = node.params[3];
  padTop = node.params[4];
  padBottom = node.params[5];
  strideW = node.params[6];
  strideH = node.params[7];
  // Zero and negative values also become 1, so the extent formula in reshape never sees a dilation
  // below 1.
  dilationW = node.params[8] < 2 ? 1 : node.params[8];
  dilationH = node.params[9] < 2 ? 1 : node.params[9];
}

// The stride test comes first because both extents divide by a stride. A missing weight is not a
// failure here: the output then gets 0 channels and an operation count of 0.
bool Conv::reshape() {
  Tensor* x = inputs[0];
  Tensor* y = outputs[0];
  if (!stridesValid()) {
    setDims(*y, x->n, 0, 0, weight ? weight->n : 0, x->format);
    tag.clear();
    operationCount = 0;
    return false;
  }
  // A dilated kernel spans dilation * (kernel - 1) + 1 input rows. With height 224, padding 1 and
  // 1, kernel 3, dilation 1 and stride 2 this gives (1 + 224 + 1 - 2 - 1) / 2 + 1 = 223 / 2 + 1 =
  // 112.
  const int outH = (padTop + x->h + padBottom - dilationH * (kernelH - 1) - 1) / strideH + 1;
  const int outW = (padLeft + x->w + padRight - dilationW * (kernelW - 1) - 1) / strideW + 1;
  const int o = weight ? weight->n : 0;
  y->n = x->n;
  y->h = outH;
  y->w = outW;
  y->c = o;
  y->count = elementProduct(outH, outW, x->n, o);
  y->format = x->format;

  char text[128];
  // The 1x1 form leaves out the stride, so 1x1 layers that differ only in stride can share a tag.
  // The other form prints the kernel height first but the stride width first.
  if (kernelW == 1 && kernelH == 1) {
    std::snprintf(text, sizeof text, "%dx%d_%dx%dx%dx%d", 1, 1, o, outH, outW, x->c);
  } else {
    std::snprintf(text, sizeof text, "%dx%d_s%dx%d_%dx%dx%dx%d", kernelH, kernelW, strideW, strideH, o, outH,
                  outW, x->c);
  }
  tag = text;
  // Two operations, a multiply and an add, per weight and output pixel; batch size and bias are
  // not counted. A 112 x 112 output with 16 x 3 x 3 x 3 weights gives 2 * 12544 * 432 = 10838016.
  // The casts widen before multiplying, so large layers do not overflow 32 bits.
  operationCount = weight ? 2ull * uint64_t(int64_t(outH) * outW) *
                                uint64_t(int64_t(weight->n) * weight->h * weight->w * weight->c)
                          : 0;
  return true;
}

// Needs a non-null weight, and a finished reshape because HW comes from the output tensor.
Conv::Facts Conv::facts() const {
  Facts f;
  f.O = outChannels();
  f.I = inChannels();
  f.HW = outputs[0]->h * outputs[0]->w;
  f.dil = dilated();
  f.d11 = !f.dil;
  f.k33 = kernelW == 3 && kernelH == 3;
  f.k11 = kernelW == 1 && kernelH == 1;
  f.s11 = strideW == 1 && strideH == 1;
  f.s22 = strideW == 2 && strideH == 2;
  f.pads1 = padLeft == 1 && padRight == 1 && padTop == 1 && padBottom == 1;
  return f;
}

}  // namespace core

// Builds family(inner), leaving out the parentheses when there is neither a block nor a detail.
// Block 0 with kTiny3To1 gives "armTinyConv(3->1)".
std::string convChoiceName(const ConvChoice& choice) {
  const char* family = "none";
  switch (choice.kernel) {
    case ConvKernel::kNone: return "none";
    case ConvKernel::kArmTinyConv: family = "armTinyConv"; break;
    case ConvKernel::kArmStemConv: family = "armStemConv"; break;
    case ConvKernel::kArmConv3x3: family = "armConv3x3"; break;
    case ConvKernel::kArmConv3x3s1: family = "armConv3x3s1"; break;
    case ConvKernel::kArmPointwise: family = "armPointwise"; break;
    case ConvKernel::kArmDirectConv: family = "armDirectConv"; break;
    case ConvKernel::kArmDepthwise: family = "armDepthwise"; break;
    case ConvKernel::kSimdDilatedConv: family = "simdDilatedConv"; break;
    case ConvKernel::kSimdDirectConv: family = "simdDirectConv"; break;
    case ConvKernel::kSimdConv3x3s1: family = "simdConv3x3s1"; break;
    case ConvKernel::kSimdStemConv: family = "simdStemConv"; break;
    case ConvKernel::kSimdPointwise: family = "simdPointwise"; break;
    case ConvKernel::kSimdSingleOutputConv: family = "simdSingleOutputConv"; break;
    case ConvKernel::kSimdTwoToOne: family = "simdTwoToOne"; break;
    case ConvKernel::kSimdReferenceConv: family = "simdReferenceConv"; break;
    case ConvKernel::kSimdDepthwise3x3s1: family = "simdDepthwise3x3s1"; break;
    case ConvKernel::kSimdDepthwise: family = "simdDepthwise"; break;
    case ConvKernel::kSimdGroupConv: family = "simdGroupConv"; break;
    case ConvKernel::kSimdDepthwiseReference: family = "simdDepthwiseReference"; break;
    case ConvKernel::kSimdGroupConvReference: family = "simdGroupConvReference"; break;
  }
  std::string name = family;
  std::string detail;
  // The spaces inside the texts matter: " narrow" and " remainder" follow the block number, while
  // "s1 " and "s2 " precede the tile size.
  switch (choice.variant) {
    case ConvVariant::kPlain: break;
    case ConvVariant::kNarrow: detail = " narrow"; break;
    case ConvVariant::kRow: detail = "row"; break;
    case ConvVariant::kColumn: detail = "column"; break;
    case ConvVariant::kWideInput: detail = "wide input"; break;
    case ConvVariant::kGeneral: detail = "general"; break;
    case ConvVariant::kTiny3To1: detail = "3->1"; break;
    case ConvVariant::kTiny4To3: detail = "4->3"; break;
    case ConvVariant::kDilated: detail = "dilated"; break;
    case ConvVariant::kWithRemainder: detail = " remainder"; break;
    case ConvVariant::kEvenMDiv8: detail = "even m, 8|n"; break;
    case ConvVariant::kEvenMDiv4: detail = "even m, 4|n"; break;
    case ConvVariant::kStride1: detail = "s1 "; break;
    case ConvVariant::kStride2: detail = "s2 "; break;
  }
  std::string inner;
  if (choice.kernel == ConvKernel::kArmDepthwise) {
    inner = detail + (choice.columns > 0 ? std::to_string(choice.columns) + "x" : std::string()) +
            std::to_string(choice.block);
  } else if (choice.block > 0) {
    inner = std::to_string(choice.block) + detail;
  } else {
    inner = detail;
  }
  if (!inner.empty()) name += "(" + inner + ")";
  return name;
}

}  // namespace face_roi
