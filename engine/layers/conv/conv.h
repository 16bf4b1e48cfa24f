// Convolution layer: 2-D cross-correlation of an N, H, W, C activation with an O x kH x kW x I weight
// tensor, plus a per-output-channel bias and, where the next in-place layer allows it, that layer's
// activation applied in the same pass.
//
//   core::Conv   parameters, weight and bias binding, shape, tag, operation count
//   simd::Conv   generic vector kernels and their selection (the generic path)
//   arm::Conv    specialised ARM rows first, the generic path when none applies
//
// Node integer parameters: 0 kernelW, 1 kernelH, 2 padLeft, 3 padRight, 4 padTop, 5 padBottom,
// 6 strideW, 7 strideH, 8 dilationW, 9 dilationH (values below 2 read as 1); 10 (group count) is read
// by the depthwise layer only.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/layer.h"
#include "engine/layers/activation/activation.h"

namespace face_roi {

// Kernel families named by the selection tables.
enum class ConvKernel : int {
  kNone = 0,
  // specialised ARM rows
  kArmTinyConv,
  kArmStemConv,
  kArmConv3x3,
  kArmConv3x3s1,
  kArmPointwise,
  kArmDirectConv,
  kArmDepthwise,
  // generic convolution
  kSimdDilatedConv,
  kSimdDirectConv,
  kSimdConv3x3s1,
  kSimdStemConv,
  kSimdPointwise,
  kSimdSingleOutputConv,
  kSimdTwoToOne,
  kSimdReferenceConv,
  // generic depthwise / grouped
  kSimdDepthwise3x3s1,
  kSimdDepthwise,
  kSimdGroupConv,
  kSimdDepthwiseReference,
  kSimdGroupConvReference,
};

// True for the specialised ARM rows (run by the arm level), false for the generic families.
inline bool isArmKernel(ConvKernel kernel) {
  return kernel >= ConvKernel::kArmTinyConv && kernel <= ConvKernel::kArmDepthwise;
}

// Member of a family, where the block alone does not say it.
enum class ConvVariant : int {
  kPlain = 0,
  kNarrow,         // fp16 with 4-lane instead of 8-lane vectors
  kRow,            // simdSingleOutputConv: 3 wide, 1 high, stride 1 along W
  kColumn,         // simdSingleOutputConv: 1 wide, 3 high, stride 1 along H
  kWideInput,      // simdSingleOutputConv: I >= 8, vector dot product over the channels
  kGeneral,        // simdSingleOutputConv: any other single-output case
  kTiny3To1,       // armTinyConv 3 -> 1 channels
  kTiny4To3,       // armTinyConv 4 -> 3 channels
  kDilated,        // simdDepthwiseReference over a dilated window
  kWithRemainder,  // depthwise block whose last channel block is shifted back
  kEvenMDiv8,      // simdGroupConv pairs of output channels, 8 | input channels per group
  kEvenMDiv4,      // simdGroupConv pairs of output channels, 4 | input channels per group
  kStride1,        // armDepthwise
  kStride2,        // armDepthwise
};

// One row of a selection table: the kernel, its block (output channels per register tile; for
// armDepthwise the channels of a tile, with `columns` output columns), the TensorFormat in which it
// reads the weights, and whether that format pads the input channels to a multiple of 4.
struct ConvChoice {
  ConvKernel kernel = ConvKernel::kNone;
  int block = 0;
  ConvVariant variant = ConvVariant::kPlain;
  uint32_t weightFormat = 0;
  bool padC4 = false;
  int columns = 0;

  explicit operator bool() const { return kernel != ConvKernel::kNone; }
};

// One row of a selection table: kernel, block, weight format, variant.
inline ConvChoice genericRow(ConvKernel kernel, int block, uint32_t weights,
                             ConvVariant variant = ConvVariant::kPlain) {
  ConvChoice c;
  c.kernel = kernel;
  c.block = block;
  c.variant = variant;
  c.weightFormat = weights;
  return c;
}

// Printable name of a choice, e.g. "simdConv3x3s1(8 narrow)", "armDepthwise(s2 8x8)".
std::string convChoiceName(const ConvChoice& choice);

namespace core {

class Conv : public Layer {
 public:
  Conv(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);

  // Output n, h, w, c and format; tag; operation count. False, with an empty output, when a stride
  // is below 1 (the output extent is undefined).
  bool reshape() override;

  int inChannels() const { return inputs[0]->c; }
  int outChannels() const { return weight->n; }
  bool dilated() const { return dilationW > 1 || dilationH > 1; }
  bool stridesValid() const { return strideW >= 1 && strideH >= 1; }

  // The quantities the selection tables test: output and input channels, output pixels, and the
  // kernel (k33, k11), stride (s11, s22), dilation (dil, d11) and padding (pads1: 1 on every side).
  struct Facts {
    int O, I, HW;
    bool dil, d11, k33, k11, s11, s22, pads1;
  };
  Facts facts() const;

  int32_t kernelW = 0;
  int32_t kernelH = 0;
  int32_t padLeft = 0;
  int32_t padRight = 0;
  int32_t padTop = 0;
  int32_t padBottom = 0;
  int32_t strideW = 0;
  int32_t strideH = 0;
  int32_t dilationW = 1;
  int32_t dilationH = 1;
  Tensor* weight = nullptr;  // weights[0]
  Tensor* bias = nullptr;    // weights[1], or the network's shared zero tensor

  // Swish or Sigmoid that the layer applies to its output in place of its in-place follower (which
  // alone reads the output and becomes a no-op); Identity when none. Decided by arm::Conv::prepare.
  ActivationKind fusedActivation = ActivationKind::Identity;
  core::Activation* fusedFollower = nullptr;
};

}  // namespace core

namespace simd {

class Conv : public core::Conv {
 public:
  using core::Conv::Conv;

  // Generic path: the generic fp16 or fp32 table.
  bool forward(core::RunEnv& env) override;

  // Generic tables (the fp32 one starts with the 2 -> 1 channel test).
  ConvChoice selectGenericF16() const;
  ConvChoice selectGenericF32() const;
  ConvChoice selectGeneric(bool fp16) const { return fp16 ? selectGenericF16() : selectGenericF32(); }

  // Runs a generic kernel; the choice's preconditions are those of its table row.
  bool runGeneric(const ConvChoice& choice, bool fp16);
};

}  // namespace simd

namespace arm {

class Conv : public simd::Conv {
 public:
  using simd::Conv::Conv;

  // Runs the kernel select() names; false without weights or with a stride below 1. The fused
  // activation is applied on the accumulators by the ARM rows, over the output by the others.
  bool forward(core::RunEnv& env) override;

  // Shape and output bytes, then the fused activation: an in-place Swish (or Sigmoid) follower that
  // alone reads the output is taken over when the output's element count is a multiple of the
  // follower's vector step at this precision (4 or 8 for Swish, 16 for the ARM-level Sigmoid), so that
  // every element gets the follower's vector result. The follower stays in the layer list as a no-op.
  bool prepare(core::RunEnv& env) override;

  ConvChoice selectSpecialisedF32() const;
  ConvChoice selectSpecialisedF16() const;
  // The kernel forward runs at the given precision.
  ConvChoice select(bool fp16) const;

  bool runSpecialised(const ConvChoice& choice, bool fp16);
};

}  // namespace arm
}  // namespace face_roi
