// Depthwise convolution, core level: the convolution layer's construction plus the group count.
#include "engine/layers/depthwise/depthwise.h"

namespace face_roi {
namespace core {

DepthwiseConv::DepthwiseConv(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants)
    : Conv(node, activations, constants) {
  groupCount = node.params[10] == 0 ? 1 : node.params[10];
}

}  // namespace core
}  // namespace face_roi
