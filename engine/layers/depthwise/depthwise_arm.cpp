// Depthwise convolution, ARM level: the armDepthwise rows for purely depthwise, undilated layers,
// then the generic path.
//
// The rows read channel-last weights (format 35: one tap's weights contiguous across channels, like
// the input pixels, so any channel block, shifted back or not, reads them directly) and run the
// hand-scheduled armDepthwise kernel (arm_depthwise.cpp), which absorbs a following Relu only.
#include "engine/layers/conv/arm_kernels.h"
#include "engine/layers/depthwise/depthwise_kernels.h"

namespace face_roi {
namespace arm {

namespace {

ConvChoice row(ConvVariant stride, int columns, int channels) {
  ConvChoice c;
  c.kernel = ConvKernel::kArmDepthwise;
  c.block = channels;
  c.columns = columns;
  c.variant = stride;
  c.weightFormat = kFormatHWCN;
  return c;
}

}  // namespace

ConvChoice DepthwiseConv::selectSpecialised(bool fp16) const {
  using Var = ConvVariant;
  if (!pureDepthwise() || dilated()) return ConvChoice();
  const int C = outChannels();
  const int outW = outputs[0]->w;
  if (fp16) {
    //      condition                                         kernel
    if (C >= 16 && kernelW == 3 && strideW == 2) return row(Var::kStride2, 0, 16);
    if (C >= 16 && kernelW == 3 && strideW == 1) return row(Var::kStride1, 0, 16);
    return ConvChoice();
  }
  if (C >= 8 && outW >= 8 && kernelW == 3 && padLeft == 1 && strideW == 2) return row(Var::kStride2, 8, 8);
  if (C >= 8 && outW >= 8 && kernelW == 3 && padLeft == 1 && strideW == 1) return row(Var::kStride1, 8, 8);
  if (C % 16 == 0 && outW >= 4 && kernelW == 3 && padLeft == 1 && strideW == 2) return row(Var::kStride2, 4, 16);
  if (C % 16 == 0 && outW >= 4 && kernelW == 3 && padLeft == 1 && strideW == 1) return row(Var::kStride1, 4, 16);
  return ConvChoice();
}

ConvChoice DepthwiseConv::select(bool fp16) const {
  const ConvChoice specialised = selectSpecialised(fp16);
  return specialised ? specialised : selectGeneric(fp16);
}

bool DepthwiseConv::forward(core::RunEnv& env) {
  if (weight == nullptr || !stridesValid()) return false;
  const ConvChoice choice = specialisedKernels() ? select(env.fp16) : selectGeneric(env.fp16);
  if (isArmKernel(choice.kernel)) return runSpecialised(choice, env.fp16);
  return groupsSplitOutputs() && runGeneric(choice, env.fp16);
}

bool DepthwiseConv::runSpecialised(const ConvChoice& choice, bool fp16) {
  return conv_kernels::armDepthwise(*this, choice, fp16);
}

}  // namespace arm
}  // namespace face_roi
