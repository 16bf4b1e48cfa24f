// Pooling, core level: parameters, output shape and tag.
#include "engine/layers/pooling/pooling.h"

#include <cstdio>

namespace face_roi {
namespace core {

Pooling::Pooling(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  initFromNode(node, activations, constants, -1, 1, true);
  params.kernelW = node.params[0];
  params.kernelH = node.params[1];
  params.padLeft = node.params[2];
  params.padRight = node.params[3];
  params.padTop = node.params[4];
  params.padBottom = node.params[5];
  params.strideW = node.params[6];
  params.strideH = node.params[7];
  // Values below 2, zero included, become 1, which keeps the reference kernel's divisions by
  // dilation valid.
  params.dilationW = node.params[8] < 2 ? 1 : node.params[8];
  params.dilationH = node.params[9] < 2 ? 1 : node.params[9];
}

// With no inputs or outputs bound, this succeeds and leaves the shape and tag untouched.
bool Pooling::reshape() {
  if (inputs.empty() || outputs.empty()) return true;
  const Tensor& x = *inputs[0];
  Tensor& out = *outputs[0];
  const PoolingParams& p = params;
  // Integer division drops a partial last step: height 224, kernel 3, stride 2, padding 1 and 1
  // give 223 / 2 + 1 = 112. Bottom and right padding matter only here, since the kernels clip
  // windows at the input edge.
  const int32_t outH = (p.padTop + x.h + p.padBottom - p.dilationH * (p.kernelH - 1) - 1) / p.strideH + 1;
  const int32_t outW = (p.padLeft + x.w + p.padRight - p.dilationW * (p.kernelW - 1) - 1) / p.strideW + 1;
  out.n = x.n;
  out.h = outH;
  out.w = outW;
  out.c = x.c;
  out.count = elementProduct(x.n, outH, outW, x.c);
  out.format = x.format;

  char text[96];
  // The longer tag prints kernel height first but stride width first, and omits padding and
  // dilation.
  if (p.kernelW == 1 && p.kernelH == 1)
    std::snprintf(text, sizeof text, "%dx%d_%dx%dx%dx%d", 1, 1, out.c, outH, outW, x.c);
  else
    std::snprintf(text, sizeof text, "%dx%d_s%dx%d_%dx%dx%dx%d", p.kernelH, p.kernelW, p.strideW, p.strideH, out.c,
                  outH, outW, x.c);
  tag = text;
  return true;
}

}  // namespace core
}  // namespace face_roi
