// Every convolution kernel family against the reference loop over a table of shapes, in both
// precisions. The families that accumulate in half arithmetic in the reference order are compared
// exactly with the reference rounded to half at every step; the others within the worst-case error of
// recursive summation in the working precision plus the output rounding (conv_harness.h).
#include <set>

#include "conv_harness.h"

namespace conv_test {
namespace {

bool startsWithAny(const std::string& kernel, std::initializer_list<const char*> families) {
  for (const char* family : families)
    if (kernel.rfind(family, 0) == 0) return true;
  return false;
}

bool channelsBeforeColumns(const std::string& kernel) {
  return startsWithAny(kernel, {"simdConv3x3s1", "armConv3x3s1"});
}

// Families that accumulate in half arithmetic tap by tap (blocked direct and dilated, pointwise,
// depthwise rows; the 3x3 stride-1 rows with the input channels before the kernel columns): in half
// precision they must equal the reference rounded to half at every step.
bool roundsStepByStep(const std::string& kernel) {
  return startsWithAny(kernel, {"simdDirectConv", "simdDilatedConv", "simdPointwise", "simdDepthwise(",
                                "simdDepthwise3x3s1", "armConv3x3(", "armDirectConv", "armPointwise", "armDepthwise"}) ||
         channelsBeforeColumns(kernel);
}

// Runs every shape at the level's selection in one precision; returns the kernels that ran.
std::set<std::string> runTable(const std::vector<Shape>& shapes, bool depthwise, Level level, bool fp16) {
  std::set<std::string> seen;
  uint32_t seed = 11;
  for (const Shape& s : shapes) {
    ConvHarness h(s, depthwise, level, seed++);
    const std::string kernel = h.selected(fp16);
    seen.insert(kernel);
    if (fp16 && roundsStepByStep(kernel))
      EXPECT_TRUE(h.checkHalfSteps(channelsBeforeColumns(kernel))) << "kernel " << kernel;
    else
      EXPECT_TRUE(h.check(fp16)) << "kernel " << kernel;
  }
  return seen;
}

void expectCovered(const std::set<std::string>& seen, const std::vector<std::string>& expected) {
  for (const std::string& name : expected) EXPECT_EQ(seen.count(name), 1u) << name << " was not exercised";
}

// Shapes for the generic convolution tables: block sizes, shifted-back and partial blocks, odd
// sizes, strides 1 and 2, paddings 0 to 2, dilation 1 and 2.
std::vector<Shape> genericShapes() {
  return {
      // 2 -> 1 channels
      Shape(9, 11, 2, 1, 3).pad(1),
      Shape(7, 13, 2, 1, 3).kernel(5, 2).stride(2, 1).pad(2, 0, 1, 0),
      // dilated
      Shape(11, 9, 5, 8, 3).dilation(2).pad(2),
      Shape(10, 13, 3, 16, 3).dilation(2, 1).pad(1, 2, 0, 1),
      Shape(9, 9, 4, 12, 3).dilation(2).stride(2).pad(1),
      Shape(12, 7, 3, 4, 3).dilation(1, 2).pad(0, 1, 2, 2),
      Shape(9, 8, 3, 6, 3).dilation(2).pad(2),
      Shape(8, 8, 2, 1, 3).dilation(2).pad(2),
      // 3x3 stride 1, all paddings 1
      Shape(7, 9, 3, 5, 3).pad(1),
      Shape(6, 10, 7, 8, 3).pad(1),
      Shape(5, 11, 4, 13, 3).pad(1),
      Shape(9, 5, 3, 16, 3).pad(1),
      Shape(8, 9, 5, 7, 3).pad(1),
      Shape(5, 6, 3, 2, 3).pad(1),
      Shape(7, 3, 5, 3, 3).pad(1),
      Shape(4, 4, 2, 4, 3).pad(1),
      // 3x3 stride 2, padLeft 1, 1 or 3 input channels
      Shape(17, 15, 1, 5, 3).stride(2).pad(1),
      Shape(16, 16, 1, 8, 3).stride(2).pad(1, 0, 0, 1),
      Shape(17, 15, 3, 12, 3).stride(2).pad(1),
      Shape(18, 21, 3, 24, 3).stride(2).pad(1, 1, 0, 0),
      Shape(15, 17, 3, 4, 3).stride(2).pad(1),
      Shape(19, 16, 3, 5, 3).stride(2).pad(1, 0, 1, 1),
      Shape(16, 18, 3, 8, 3).stride(2).pad(1),
      Shape(17, 17, 3, 14, 3).stride(2).pad(1),
      Shape(15, 15, 3, 6, 3).stride(2).pad(1),
      Shape(15, 15, 3, 16, 3).stride(2).pad(1),
      Shape(13, 14, 3, 7, 3).stride(2).pad(1),
      // single output channel
      Shape(6, 19, 1, 1, 1).kernel(3, 1).pad(1, 1, 0, 0),
      Shape(7, 11, 1, 1, 1).kernel(3, 1).stride(1, 2).pad(0, 2, 1, 1),
      Shape(17, 6, 1, 1, 1).kernel(1, 3).pad(0, 0, 1, 1),
      Shape(11, 13, 1, 1, 1).kernel(1, 3).stride(2, 1).pad(1, 1, 2, 0),
      Shape(9, 9, 8, 1, 3).pad(1),
      Shape(7, 8, 13, 1, 3).stride(2).pad(0, 1, 1, 0),
      Shape(7, 9, 5, 1, 3).stride(2).pad(1),
      Shape(6, 6, 3, 1, 2),
      // 1x1 stride 1
      Shape(5, 7, 3, 12, 1),
      Shape(6, 5, 13, 24, 1),
      Shape(3, 5, 4, 8, 1),
      Shape(7, 3, 5, 9, 1),
      Shape(4, 5, 6, 16, 1),
      Shape(5, 5, 7, 20, 1),
      Shape(3, 3, 9, 4, 1),
      Shape(5, 3, 2, 7, 1),
      Shape(4, 6, 3, 2, 1),
      Shape(5, 4, 3, 3, 1),
      Shape(5, 6, 4, 12, 1).pad(1, 2, 0, 1),
      // any other kernel
      Shape(9, 10, 3, 16, 5).kernel(5, 3).stride(2, 1).pad(2, 1, 1, 0),
      Shape(8, 9, 4, 32, 2).stride(2),
      Shape(7, 8, 3, 8, 3).stride(2).pad(0),
      Shape(9, 7, 5, 10, 3).stride(1, 2).pad(2, 0, 0, 2),
      Shape(6, 7, 3, 6, 2).pad(1, 0, 1, 0),
      Shape(7, 7, 2, 2, 3).stride(2).pad(1, 0, 0, 0),
      Shape(5, 5, 3, 3, 3),
      Shape(5, 8, 6, 4, 4).kernel(4, 1).pad(2),
  };
}

TEST(ConvKernels, GenericFp32FamiliesMatchReference) {
  const std::set<std::string> seen = runTable(genericShapes(), false, Level::kSimd, false);
  expectCovered(seen, {"simdTwoToOne", "simdDilatedConv(8)", "simdDilatedConv(4)", "simdReferenceConv",
                       "simdConv3x3s1(8)", "simdConv3x3s1(4)", "simdStemConv(4)", "simdStemConv(12)",
                       "simdStemConv(8)", "simdSingleOutputConv(row)", "simdSingleOutputConv(column)",
                       "simdSingleOutputConv(general)", "simdPointwise(12)", "simdPointwise(8)", "simdPointwise(4)",
                       "simdDirectConv(8)", "simdDirectConv(4)"});
}

TEST(ConvKernels, GenericFp16FamiliesMatchReference) {
  if (!halfRunsHere()) GTEST_SKIP() << "no half-precision arithmetic on this CPU";
  const std::set<std::string> seen = runTable(genericShapes(), false, Level::kSimd, true);
  expectCovered(seen, {"simdDilatedConv(16)", "simdDilatedConv(8)", "simdDilatedConv(4)", "simdReferenceConv",
                       "simdConv3x3s1(16)", "simdConv3x3s1(8)", "simdConv3x3s1(8 narrow)", "simdConv3x3s1(4)",
                       "simdStemConv(8)", "simdStemConv(4)", "simdStemConv(12)", "simdStemConv(8 narrow)",
                       "simdSingleOutputConv(row)", "simdSingleOutputConv(column)",
                       "simdSingleOutputConv(wide input)", "simdSingleOutputConv(general)", "simdPointwise(16)",
                       "simdPointwise(8)", "simdPointwise(4)", "simdDirectConv(16)", "simdDirectConv(8)",
                       "simdDirectConv(4)"});
}

// Shapes that reach the specialised ARM rows (weights in the row's packed format), plus some that
// fall through to the generic path.
std::vector<Shape> armShapes() {
  return {
      Shape(7, 10, 3, 1, 3).pad(1),                        // tiny 3 -> 1
      Shape(6, 9, 3, 1, 3).kernel(3, 2).pad(1, 1, 0, 1),   // tiny, any kernel height
      Shape(8, 9, 4, 3, 3).pad(1),                         // tiny 4 -> 3 (fp16)
      Shape(17, 16, 3, 16, 3).stride(2).pad(1),            // stem 16
      Shape(16, 15, 1, 12, 3).stride(2).pad(1, 0, 1, 0),   // stem 12 / fp16 stem 8
      Shape(15, 17, 3, 8, 3).stride(2).pad(1),             // stem 8
      Shape(14, 14, 3, 24, 3).stride(2).pad(1),            // fp16 stem 24
      Shape(9, 8, 3, 10, 3).stride(2).pad(0, 1, 0, 1),     // fp16 stem 8 (O >= 8), padding 0
      Shape(9, 7, 16, 16, 3).pad(1),                       // conv3x3 16 (fp32) / 3x3s1 16 (fp16)
      Shape(9, 9, 4, 12, 3).stride(2).pad(1),              // conv3x3 16 with O = 12
      Shape(7, 11, 4, 8, 3).pad(1, 0, 1, 1),               // 3x3s1 8
      Shape(6, 9, 6, 7, 3).pad(1, 1, 0, 0),                // fp16 3x3s1 8 (O >= 6, 2 | I)
      Shape(7, 6, 3, 3, 3).pad(1),                         // 3x3s1 4
      Shape(9, 9, 8, 8, 3).stride(2).pad(1),               // conv3x3 8
      Shape(9, 9, 3, 5, 3).stride(2).pad(1),               // conv3x3 4, input channels padded
      Shape(9, 9, 3, 5, 3).stride(2).pad(1).plainWeights(),
      Shape(8, 7, 5, 6, 3).dilation(2).pad(2),             // conv3x3 4, dilated
      Shape(4, 6, 4, 16, 1),                               // pointwise 16
      Shape(5, 3, 8, 9, 1),                                // pointwise 8
      Shape(4, 4, 3, 5, 1),                                // pointwise 4 (8 | HW), padded
      Shape(4, 4, 3, 5, 1).plainWeights(),
      Shape(3, 4, 8, 20, 1),                               // fp16 pointwise 16 (O >= 16)
      Shape(8, 9, 4, 16, 5).stride(2).pad(2),              // direct 16
      Shape(7, 8, 8, 12, 2).kernel(2, 4).pad(0, 1, 2, 1),  // direct 16, O = 12
      Shape(5, 5, 3, 6, 1),                                // generic pointwise
      Shape(6, 6, 3, 6, 5).pad(2),                         // generic direct
      Shape(16, 16, 12, 24, 1),                            // model-like 1x1
      Shape(16, 16, 24, 48, 1),                            // detection head
      Shape(8, 8, 16, 24, 3).pad(1),                       // model-like 3x3 stride 1
      Shape(16, 16, 16, 24, 3).stride(2).pad(1),           // model-like 3x3 stride 2
  };
}

TEST(ConvKernels, ArmFp32RowsMatchReference) {
  const std::set<std::string> seen = runTable(armShapes(), false, Level::kArm, false);
  expectCovered(seen, {"armTinyConv(3->1)", "armStemConv(16)", "armStemConv(12)", "armStemConv(8)", "armConv3x3(16)",
                       "armConv3x3s1(8)", "armConv3x3s1(4)", "armConv3x3(8)", "armConv3x3(4)", "armPointwise(16)",
                       "armPointwise(8)", "armPointwise(4)", "armDirectConv(16)"});
}

TEST(ConvKernels, ArmFp16RowsMatchReference) {
  if (!halfRunsHere()) GTEST_SKIP() << "no half-precision arithmetic on this CPU";
  const std::set<std::string> seen = runTable(armShapes(), false, Level::kArm, true);
  expectCovered(seen, {"armTinyConv(4->3)", "armTinyConv(3->1)", "armStemConv(24)", "armStemConv(16)",
                       "armStemConv(8)", "armConv3x3s1(16)", "armConv3x3s1(8)", "armConv3x3s1(4)", "armConv3x3(16)",
                       "armConv3x3(8)", "armConv3x3(4)", "armPointwise(16)", "armPointwise(8)",
                       "armPointwise(4)"});
}

// Depthwise and grouped shapes: the model's 3x3 depthwise layers, channel counts around each block,
// odd sizes, other kernels and strides, dilation, and grouped layouts.
std::vector<Shape> depthwiseShapes() {
  return {
      Shape(32, 32, 24, 24, 3).stride(2).pad(1).group(24),  // the model's shape
      Shape(9, 6, 16, 16, 3).pad(1).group(16),
      Shape(11, 11, 16, 16, 3).stride(2).pad(1).group(16),
      Shape(10, 20, 12, 12, 3).pad(1).group(12),
      Shape(9, 11, 24, 24, 3).pad(1).group(24),
      Shape(7, 9, 20, 20, 3).pad(1).group(20),
      Shape(6, 7, 4, 4, 3).pad(1).group(4),
      Shape(5, 9, 8, 8, 3).pad(0, 1, 1, 0).group(8),
      Shape(7, 5, 6, 6, 3).pad(1).group(6),
      Shape(8, 9, 32, 32, 3).pad(2, 0, 0, 2).group(32),
      Shape(11, 9, 24, 24, 5).stride(2).pad(2).group(24),
      Shape(9, 10, 16, 16, 3).stride(2).pad(0, 1, 0, 1).group(16),
      Shape(9, 7, 8, 8, 5).kernel(5, 3).pad(2, 2, 1, 1).group(8),
      Shape(8, 8, 4, 4, 2).stride(2).group(4),
      Shape(9, 11, 36, 36, 3).stride(2).pad(1).group(36),
      Shape(7, 7, 5, 5, 3).stride(2).pad(1).group(5),
      Shape(9, 9, 8, 8, 3).dilation(2).pad(2).group(8),
      Shape(9, 9, 16, 16, 3).dilation(2, 1).pad(2, 2, 1, 1).group(16),
      Shape(8, 9, 8, 8, 3).pad(1).group(2),       // m = 4
      Shape(7, 8, 8, 16, 3).pad(1).group(1),      // dense through the grouped kernels, m = 16
      Shape(7, 8, 4, 8, 3).pad(1).group(0),       // group count 0 reads as 1
      Shape(6, 7, 32, 64, 3).stride(2).pad(1).group(4),
      Shape(6, 5, 16, 4, 3).pad(1).group(2),      // m = 2, n = 8
      Shape(6, 5, 8, 4, 3).pad(1).group(2),       // m = 2, n = 4
      Shape(6, 5, 9, 6, 3).pad(1).group(3),       // m = 2, n = 3
      Shape(6, 5, 9, 9, 3).pad(1).group(3),       // m = 3
  };
}

TEST(DepthwiseKernels, GenericFamiliesMatchReference) {
  const std::set<std::string> f32 = runTable(depthwiseShapes(), true, Level::kSimd, false);
  expectCovered(f32, {"simdDepthwiseReference(dilated)", "simdDepthwise3x3s1(12)", "simdDepthwise3x3s1(8 remainder)",
                      "simdDepthwise3x3s1(4)", "simdDepthwise(12)", "simdDepthwise(8)", "simdDepthwise(4)",
                      "simdDepthwiseReference", "simdGroupConv(8)", "simdGroupConv(4)",
                      "simdGroupConv(even m, 8|n)", "simdGroupConv(even m, 4|n)", "simdGroupConvReference"});
  if (!halfRunsHere()) return;
  const std::set<std::string> f16 = runTable(depthwiseShapes(), true, Level::kSimd, true);
  expectCovered(f16, {"simdDepthwiseReference(dilated)", "simdDepthwise3x3s1(16)", "simdDepthwise3x3s1(8)",
                      "simdDepthwise3x3s1(12)", "simdDepthwise3x3s1(8 remainder)", "simdDepthwise3x3s1(4)",
                      "simdDepthwise(16)", "simdDepthwise(8)", "simdDepthwise(12)", "simdDepthwise(4)",
                      "simdDepthwiseReference", "simdGroupConv(16)", "simdGroupConv(8)", "simdGroupConv(4)",
                      "simdGroupConv(even m, 8|n)", "simdGroupConv(even m, 4|n)", "simdGroupConvReference"});
}

TEST(DepthwiseKernels, ArmPathMatchesReference) {
  const std::set<std::string> f32 = runTable(depthwiseShapes(), true, Level::kArm, false);
  expectCovered(f32, {"armDepthwise(s2 8x8)", "armDepthwise(s1 8x8)", "armDepthwise(s2 4x16)",
                      "armDepthwise(s1 4x16)"});
  if (!halfRunsHere()) return;
  const std::set<std::string> f16 = runTable(depthwiseShapes(), true, Level::kArm, true);
  expectCovered(f16, {"armDepthwise(s2 16)", "armDepthwise(s1 16)"});
}

}  // namespace
}  // namespace conv_test
