// Depthwise (grouped) convolution: the channels are split into groupCount groups and every output
// channel sees only the input channels of its group. Parameters, bias, shape, tag and operation count
// are the convolution layer's; node parameter 10 is the group count (0 reads as 1).
//
//   core::DepthwiseConv   adds the group count
//   simd::DepthwiseConv   generic vector kernels and their selection (the generic path)
//   arm::DepthwiseConv    specialised ARM rows first (purely depthwise, undilated), else the generic path
//
// Purely depthwise means G = O = I: output channel o reads input channel o only.
#pragma once

#include "engine/layers/conv/conv.h"

namespace face_roi {
namespace core {

class DepthwiseConv : public Conv {
 public:
  DepthwiseConv(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);

  bool pureDepthwise() const { return groupCount == outChannels() && groupCount == inChannels(); }
  // The groups split the output channels evenly; otherwise a kernel would leave channels unwritten
  // or read past the input channels of the last group.
  bool groupsSplitOutputs() const { return groupCount >= 1 && outChannels() % groupCount == 0; }

  int32_t groupCount = 1;
};

}  // namespace core

namespace simd {

class DepthwiseConv : public core::DepthwiseConv {
 public:
  using core::DepthwiseConv::DepthwiseConv;

  // Generic path: the generic fp16 or fp32 table.
  bool forward(core::RunEnv& env) override;

  ConvChoice selectGenericF16() const;
  ConvChoice selectGenericF32() const;
  ConvChoice selectGeneric(bool fp16) const { return fp16 ? selectGenericF16() : selectGenericF32(); }

  bool runGeneric(const ConvChoice& choice, bool fp16);
};

}  // namespace simd

namespace arm {

class DepthwiseConv : public simd::DepthwiseConv {
 public:
  using simd::DepthwiseConv::DepthwiseConv;

  bool forward(core::RunEnv& env) override;

  // The ARM path (none when it does not apply) and the kernel forward runs at a precision.
  ConvChoice selectSpecialised(bool fp16) const;
  ConvChoice select(bool fp16) const;

  bool runSpecialised(const ConvChoice& choice, bool fp16);
};

}  // namespace arm
}  // namespace face_roi
