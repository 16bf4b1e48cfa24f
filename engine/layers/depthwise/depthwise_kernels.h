// Kernel families of the depthwise layer (internal to engine/layers/depthwise), written with the
// convolution kernels' shared pieces (conv_kernels.h: geometry, weight layouts, epilogue, blocking).
#pragma once

#include "engine/layers/conv/conv_kernels.h"
#include "engine/layers/depthwise/depthwise.h"

namespace face_roi {
namespace depthwise_kernels {

using namespace conv_kernels;

bool simdDepthwise3x3s1(core::Conv& layer, const ConvChoice& choice, bool fp16);
bool simdDepthwise(core::Conv& layer, const ConvChoice& choice, bool fp16);
bool simdGroupConv(core::DepthwiseConv& layer, const ConvChoice& choice, bool fp16);
bool simdDepthwiseReference(core::DepthwiseConv& layer, const ConvChoice& choice, bool fp16);
bool simdGroupConvReference(core::DepthwiseConv& layer, const ConvChoice& choice, bool fp16);


}  // namespace depthwise_kernels
}  // namespace face_roi
