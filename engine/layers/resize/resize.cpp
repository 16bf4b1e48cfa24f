// Resize, core level: parameters and output shape.
#include "engine/layers/resize/resize.h"

#include <cmath>

namespace face_roi {
namespace core {

// Reads the resize settings from the node and turns them, with the input's extents, into the
// output shape; no pixel is touched here. Reshape has to run before forward, which takes its
// output extents from the tensor filled in there.
Resize::Resize(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  initFromNode(node, activations, constants, -1, 1, true);
  mode = node.params[0];
  coordinateMode = node.params[1];
  outputWidth = node.params[2];
  outputHeight = node.params[3];
  widthScale = nodeFloatParam(node, kNodeFloatParam0);
  heightScale = nodeFloatParam(node, kNodeFloatParam1);
}

bool Resize::reshape() {
  if (inputs.empty() || outputs.empty()) return true;
  const Tensor& in = *inputs[0];
  Tensor& out = *outputs[0];
  int32_t outH, outW;
  if (outputHeight != 0 && outputWidth != 0) {
    outH = outputHeight;
    outW = outputWidth;
    heightScale = static_cast<float>(outH) / static_cast<float>(in.h);
    widthScale = static_cast<float>(outW) / static_cast<float>(in.w);
  } else {
    // With scale 0.5 and 5 input rows, 2.5 rounds to 3. One explicit size alone is ignored: both
    // axes then use their scales.
    outH = static_cast<int32_t>(std::round(heightScale * static_cast<float>(in.h)));
    outW = static_cast<int32_t>(std::round(widthScale * static_cast<float>(in.w)));
  }
  out.n = in.n;
  out.h = outH;
  out.w = outW;
  out.c = in.c;
  out.format = in.format;
  out.count = elementProduct(out.n, outH, outW, out.c);
  return true;
}

}  // namespace core
}  // namespace face_roi
