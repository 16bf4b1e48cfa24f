// Convolution and depthwise layers: shape, tag and operation count, the selection tables row by row,
// fused activations, the 8-bit first-layer input, the shared zero bias, weight packing, registry.
#include "conv_harness.h"
#include "engine/backend/layer_registry.h"
#include "engine/backend/arm_run_env.h"

namespace conv_test {
namespace {

// Only prepare runs here, so shape, tag and counters have to be ready before a forward. The extent
// follows (input + both paddings - kernel) / stride + 1 with integer division: (128 + 2 - 3) / 2 =
// 63, plus 1 gives 64 for both height and width.
TEST(ConvLayer, StemShapeTagAndOperationCount) {
  ConvHarness h(Shape(128, 128, 3, 8, 3).stride(2).pad(1), false, Level::kArm);
  arm::RunEnv env;
  ASSERT_TRUE(h.conv().prepare(env));
  const Tensor& y = h.acts["y"];
  EXPECT_EQ(y.n, 1);
  EXPECT_EQ(y.h, 64);
  EXPECT_EQ(y.w, 64);
  EXPECT_EQ(y.c, 8);
  EXPECT_EQ(y.count, 64 * 64 * 8);
  // The tag reads kernel, then strides, then output channels, output height, output width and
  // input channels.
  EXPECT_EQ(h.conv().tag, "3x3_s2x2_8x64x64x3");
  // Two operations are counted per kernel tap and input channel: 2 x 64 x 64 x 8 outputs x 3
  // inputs x 9 taps = 1769472. The bias and padded border pixels do not change the count.
  EXPECT_EQ(h.conv().operationCount, 1769472u);
  EXPECT_EQ(h.conv().outputBytes, uint64_t(64 * 64 * 8 * 4));
}

// With both strides 1 the tag has no stride part, as the pointwise case shows. The last number in
// the tag is the full input channel count even for a depthwise layer, although its operation count
// leaves that factor out.
TEST(ConvLayer, TagsOfPointwiseAndDepthwise) {
  ConvHarness pw(Shape(16, 16, 12, 24, 1), false, Level::kArm);
  arm::RunEnv env;
  pw.conv().prepare(env);
  EXPECT_EQ(pw.conv().tag, "1x1_24x16x16x12");
  EXPECT_EQ(pw.conv().operationCount, 2u * 16 * 16 * 24 * 12);

  ConvHarness dw(Shape(32, 32, 24, 24, 3).stride(2).pad(1).group(24), true, Level::kArm);
  dw.conv().prepare(env);
  EXPECT_EQ(dw.conv().tag, "3x3_s2x2_24x16x16x24");
  // A depthwise output channel reads a single input channel, so the factor after the output size
  // is just the 9 taps. Using the dense formula here would overstate the work 24 times.
  EXPECT_EQ(dw.conv().operationCount, 2u * 16 * 16 * 24 * 9);
  // The downcast is valid only because the harness was built with depthwise set to true; on a
  // dense harness it would be undefined behaviour.
  EXPECT_EQ(static_cast<core::DepthwiseConv&>(dw.conv()).groupCount, 24);
  EXPECT_EQ(dw.acts["y"].h, 16);
  EXPECT_EQ(dw.acts["y"].c, 24);

  // A non-square kernel with unequal strides: kernel height first, then the strides W, H.
  ConvHarness odd(Shape(9, 12, 4, 6, 1).kernel(5, 3).stride(2, 1), false, Level::kArm);
  // Height is (9 - 3) / 1 + 1 = 7 and width is (12 - 5) / 2 + 1 = 4, the remainder of 7 / 2 being
  // dropped. The unequal numbers expose a swap of width and height, which a square kernel with
  // equal strides would hide.
  odd.conv().prepare(env);
  EXPECT_EQ(odd.conv().tag, "3x5_s2x1_6x7x4x4");
}

TEST(ConvLayer, DilationParametersAndAsymmetricPadding) {
  arm::RunEnv env;
  // A dilation of 0 has to read as 1. Taken literally it would collapse the kernel to a single
  // position and give a taller output than the 9 + 2 - 3 + 1 = 9 rows expected below.
  for (int d : {0, 1}) {
    ConvHarness h(Shape(9, 7, 3, 4, 3).dilation(d).pad(1), false, Level::kArm);
    EXPECT_EQ(h.conv().dilationW, 1);
    EXPECT_EQ(h.conv().dilationH, 1);
    h.conv().prepare(env);
    EXPECT_EQ(h.acts["y"].h, 9);
    EXPECT_FALSE(h.conv().dilated());
  }
  // Dilation 2 spreads a 3-tap kernel over 2 x (3 - 1) + 1 = 5 pixels, so a padding of 2 on each
  // side keeps the size: 9 + 4 - 5 + 1 = 9 rows and 7 + 4 - 5 + 1 = 7 columns.
  ConvHarness d2(Shape(9, 7, 3, 4, 3).dilation(2).pad(2), false, Level::kArm);
  d2.conv().prepare(env);
  EXPECT_EQ(d2.acts["y"].h, 9);
  EXPECT_EQ(d2.acts["y"].w, 7);

  // padRight and padBottom only change the output size.
  Shape asym = Shape(6, 7, 3, 8, 3).pad(0, 2, 1, 0);
  // The paddings are given as left, right, top, bottom. Height is 6 + 1 + 0 - 3 + 1 = 5 and width
  // is 7 + 0 + 2 - 3 + 1 = 7. The check at the end also compares the values, because the left and
  // top paddings shift where the kernel starts while the other two do not.
  ConvHarness a(asym, false, Level::kSimd);
  a.conv().prepare(env);
  EXPECT_EQ(a.acts["y"].h, 5);
  EXPECT_EQ(a.acts["y"].w, 7);
  EXPECT_TRUE(a.check(false));
}

// One expected choice of the selection tables: the level and precision decide which table is
// searched, and the shape decides which row matches. The expected name is compared as a whole
// string, so renaming a kernel means updating its rows here as well as the coverage lists of the
// kernel tests.
struct SelectionRow {
  const char* what;
  Shape shape;
  bool depthwise;
  Level level;
  bool fp16;
  const char* kernel;
};

// One example per row of every table, in table order, plus the row-order examples.
std::vector<SelectionRow> selectionRows() {
  // A tries the specialised rows and falls through to the generic table when none fits; S goes
  // straight to the generic one. For example, a 1x1 kernel with 5 outputs gets armPointwise(4) on
  // a 4 x 10 input, whose 40 pixels divide by 8, but simdPointwise(4) on a 5 x 5 input with its 25
  // pixels. The rows labelled "before" fit more than one entry and pin down the table order, so
  // reordering a table breaks them.
  const Level A = Level::kArm, S = Level::kSimd;
  return {
      // specialised fp32 table
      {"fp32 1", Shape(9, 9, 3, 1, 3).kernel(3, 5), false, A, false, "armTinyConv(3->1)"},
      {"fp32 2", Shape(16, 16, 3, 32, 3).stride(2).pad(1), false, A, false, "armStemConv(16)"},
      {"fp32 3", Shape(16, 16, 1, 24, 3).stride(2).pad(1), false, A, false, "armStemConv(12)"},
      {"fp32 4", Shape(128, 128, 3, 8, 3).stride(2).pad(1), false, A, false, "armStemConv(8)"},
      {"fp32 5", Shape(9, 9, 4, 12, 3).stride(2).pad(1), false, A, false, "armConv3x3(16)"},
      {"fp32 5 before 6", Shape(8, 8, 16, 16, 3).pad(1), false, A, false, "armConv3x3(16)"},
      {"fp32 6", Shape(8, 8, 4, 8, 3).pad(1), false, A, false, "armConv3x3s1(8)"},
      {"fp32 7", Shape(8, 8, 3, 3, 3).pad(1), false, A, false, "armConv3x3s1(4)"},
      {"fp32 8", Shape(9, 9, 8, 8, 3).stride(2).pad(1), false, A, false, "armConv3x3(8)"},
      {"fp32 9", Shape(9, 9, 3, 5, 3).stride(2).pad(1), false, A, false, "armConv3x3(4)"},
      {"fp32 10", Shape(4, 4, 8, 32, 1), false, A, false, "armPointwise(16)"},
      {"fp32 11", Shape(4, 4, 4, 12, 1), false, A, false, "armPointwise(8)"},
      {"fp32 12", Shape(4, 10, 3, 5, 1), false, A, false, "armPointwise(4)"},
      {"fp32 12 misses", Shape(5, 5, 3, 5, 1), false, A, false, "simdPointwise(4)"},
      {"fp32 13", Shape(9, 9, 4, 16, 5), false, A, false, "armDirectConv(16)"},
      {"fp32 none", Shape(9, 9, 4, 8, 5), false, A, false, "simdDirectConv(8)"},
      // specialised fp16 table
      {"fp16 1", Shape(9, 9, 4, 3, 3).kernel(3, 1), false, A, true, "armTinyConv(4->3)"},
      {"fp16 2", Shape(9, 9, 3, 1, 3), false, A, true, "armTinyConv(3->1)"},
      {"fp16 3", Shape(16, 16, 3, 48, 3).stride(2).pad(1), false, A, true, "armStemConv(24)"},
      {"fp16 4", Shape(16, 16, 1, 32, 3).stride(2).pad(1), false, A, true, "armStemConv(16)"},
      {"fp16 5", Shape(16, 16, 3, 10, 3).stride(2).pad(1), false, A, true, "armStemConv(8)"},
      {"fp16 6 before 9", Shape(8, 8, 16, 16, 3).pad(1), false, A, true, "armConv3x3s1(16)"},
      {"fp16 7", Shape(8, 8, 2, 6, 3).pad(1), false, A, true, "armConv3x3s1(8)"},
      {"fp16 8", Shape(8, 8, 3, 3, 3).pad(1), false, A, true, "armConv3x3s1(4)"},
      {"fp16 9", Shape(9, 9, 4, 12, 3).stride(2).pad(1), false, A, true, "armConv3x3(16)"},
      {"fp16 10", Shape(9, 9, 8, 8, 3).stride(2).pad(1), false, A, true, "armConv3x3(8)"},
      {"fp16 11", Shape(9, 9, 3, 5, 3).stride(2).pad(1), false, A, true, "armConv3x3(4)"},
      {"fp16 12", Shape(4, 4, 4, 20, 1), false, A, true, "armPointwise(16)"},
      {"fp16 13", Shape(4, 4, 4, 8, 1), false, A, true, "armPointwise(8)"},
      {"fp16 14", Shape(4, 3, 3, 5, 1), false, A, true, "armPointwise(4)"},
      {"fp16 no direct", Shape(9, 9, 4, 16, 5), false, A, true, "simdDirectConv(16)"},
      // generic fp16 table
      {"g16 1", Shape(8, 8, 3, 16, 3).dilation(2), false, S, true, "simdDilatedConv(16)"},
      {"g16 2", Shape(8, 8, 3, 8, 3).dilation(2), false, S, true, "simdDilatedConv(8)"},
      {"g16 3", Shape(8, 8, 3, 12, 3).dilation(2), false, S, true, "simdDilatedConv(4)"},
      {"g16 4", Shape(8, 8, 3, 6, 3).dilation(2), false, S, true, "simdReferenceConv"},
      {"g16 5", Shape(8, 8, 3, 32, 3).pad(1), false, S, true, "simdConv3x3s1(16)"},
      {"g16 6", Shape(8, 8, 3, 9, 3).pad(1), false, S, true, "simdConv3x3s1(8)"},
      {"g16 7", Shape(8, 8, 3, 6, 3).pad(1), false, S, true, "simdConv3x3s1(8 narrow)"},
      {"g16 8", Shape(8, 8, 3, 2, 3).pad(1), false, S, true, "simdConv3x3s1(4)"},
      {"g16 9", Shape(16, 16, 1, 16, 3).stride(2).pad(1), false, S, true, "simdStemConv(8)"},
      {"g16 10", Shape(16, 16, 1, 6, 3).stride(2).pad(1), false, S, true, "simdStemConv(4)"},
      {"g16 11", Shape(16, 16, 3, 24, 3).stride(2).pad(1), false, S, true, "simdStemConv(8)"},
      {"g16 12", Shape(16, 16, 3, 12, 3).stride(2).pad(1), false, S, true, "simdStemConv(12)"},
      {"g16 13", Shape(16, 16, 3, 10, 3).stride(2).pad(1), false, S, true, "simdStemConv(8 narrow)"},
      {"g16 14", Shape(16, 16, 3, 5, 3).stride(2).pad(1), false, S, true, "simdStemConv(4)"},
      {"g16 15", Shape(8, 8, 1, 1, 1).kernel(3, 1), false, S, true, "simdSingleOutputConv(row)"},
      {"g16 16", Shape(8, 8, 1, 1, 1).kernel(1, 3), false, S, true, "simdSingleOutputConv(column)"},
      {"g16 17", Shape(8, 8, 8, 1, 3), false, S, true, "simdSingleOutputConv(wide input)"},
      {"g16 18", Shape(8, 8, 4, 1, 3), false, S, true, "simdSingleOutputConv(general)"},
      {"g16 18 1x1", Shape(8, 8, 1, 1, 1), false, S, true, "simdSingleOutputConv(general)"},
      {"g16 19", Shape(4, 4, 3, 16, 1), false, S, true, "simdPointwise(16)"},
      {"g16 20", Shape(4, 4, 3, 10, 1), false, S, true, "simdPointwise(8)"},
      {"g16 21", Shape(4, 4, 3, 5, 1), false, S, true, "simdPointwise(4)"},
      {"g16 22", Shape(9, 9, 3, 32, 5), false, S, true, "simdDirectConv(16)"},
      {"g16 23", Shape(9, 9, 3, 12, 5), false, S, true, "simdDirectConv(8)"},
      {"g16 24", Shape(9, 9, 3, 6, 5), false, S, true, "simdDirectConv(4)"},
      {"g16 24 O=2", Shape(4, 4, 3, 2, 1), false, S, true, "simdDirectConv(4)"},
      // generic fp32 table
      {"g32 2->1", Shape(8, 8, 2, 1, 3), false, S, false, "simdTwoToOne"},
      {"g32 2->1 dilated", Shape(8, 8, 2, 1, 3).dilation(2), false, S, false, "simdReferenceConv"},
      {"g32 1", Shape(8, 8, 3, 16, 3).dilation(2), false, S, false, "simdDilatedConv(8)"},
      {"g32 2", Shape(8, 8, 3, 12, 3).dilation(2), false, S, false, "simdDilatedConv(4)"},
      {"g32 3", Shape(8, 8, 3, 6, 3).dilation(2), false, S, false, "simdReferenceConv"},
      {"g32 4", Shape(8, 8, 3, 5, 3).pad(1), false, S, false, "simdConv3x3s1(8)"},
      {"g32 5", Shape(8, 8, 3, 4, 3).pad(1), false, S, false, "simdConv3x3s1(4)"},
      {"g32 3x3 s1 pad 0", Shape(8, 8, 3, 5, 3), false, S, false, "simdDirectConv(4)"},
      {"g32 6", Shape(16, 16, 1, 16, 3).stride(2).pad(1), false, S, false, "simdStemConv(4)"},
      {"g32 7", Shape(16, 16, 3, 24, 3).stride(2).pad(1), false, S, false, "simdStemConv(12)"},
      {"g32 8", Shape(16, 16, 3, 5, 3).stride(2).pad(1), false, S, false, "simdStemConv(4)"},
      {"g32 9", Shape(16, 16, 3, 8, 3).stride(2).pad(1), false, S, false, "simdStemConv(8)"},
      {"g32 10", Shape(8, 8, 1, 1, 1).kernel(3, 1), false, S, false, "simdSingleOutputConv(row)"},
      {"g32 11", Shape(8, 8, 1, 1, 1).kernel(1, 3), false, S, false, "simdSingleOutputConv(column)"},
      {"g32 12", Shape(8, 8, 8, 1, 3), false, S, false, "simdSingleOutputConv(general)"},
      {"g32 13", Shape(4, 4, 3, 24, 1), false, S, false, "simdPointwise(12)"},
      {"g32 14", Shape(4, 4, 3, 16, 1), false, S, false, "simdPointwise(8)"},
      {"g32 15", Shape(4, 4, 3, 6, 1), false, S, false, "simdPointwise(4)"},
      {"g32 16", Shape(9, 9, 3, 16, 5), false, S, false, "simdDirectConv(8)"},
      {"g32 17", Shape(9, 9, 3, 6, 5), false, S, false, "simdDirectConv(4)"},
      // depthwise ARM path
      {"dw fp32 s2 8x8", Shape(32, 32, 24, 24, 3).stride(2).pad(1).group(24), true, A, false, "armDepthwise(s2 8x8)"},
      {"dw fp32 s1 8x8", Shape(20, 20, 12, 12, 3).pad(1).group(12), true, A, false, "armDepthwise(s1 8x8)"},
      {"dw fp32 s2 4x16", Shape(11, 11, 16, 16, 3).stride(2).pad(1).group(16), true, A, false,
       "armDepthwise(s2 4x16)"},
      {"dw fp32 s1 4x16", Shape(6, 6, 16, 16, 3).pad(1).group(16), true, A, false, "armDepthwise(s1 4x16)"},
      {"dw fp32 padLeft 0", Shape(20, 20, 16, 16, 3).group(16), true, A, false, "simdDepthwise3x3s1(8 remainder)"},
      {"dw fp32 stride 3", Shape(20, 20, 16, 16, 3).stride(3).pad(1).group(16), true, A, false,
       "simdDepthwise(8)"},
      {"dw fp16 s2", Shape(16, 16, 16, 16, 3).stride(2).pad(1).group(16), true, A, true, "armDepthwise(s2 16)"},
      {"dw fp16 s1", Shape(8, 8, 24, 24, 3).pad(1).group(24), true, A, true, "armDepthwise(s1 16)"},
      {"dw fp16 C < 16", Shape(8, 8, 8, 8, 3).pad(1).group(8), true, A, true, "simdDepthwise3x3s1(8)"},
      {"dw fp16 stride 3", Shape(9, 9, 16, 16, 3).stride(3).pad(1).group(16), true, A, true, "simdDepthwise(16)"},
      {"dw dilated", Shape(9, 9, 16, 16, 3).dilation(2).pad(2).group(16), true, A, false,
       "simdDepthwiseReference(dilated)"},
      {"dw group 0", Shape(8, 8, 4, 8, 3).pad(1).group(0), true, A, false, "simdGroupConv(8)"},
      // depthwise generic fp16 table
      {"dw16 1", Shape(8, 8, 8, 8, 3).dilation(2).group(8), true, S, true, "simdDepthwiseReference(dilated)"},
      {"dw16 2", Shape(8, 8, 32, 32, 3).pad(1).group(32), true, S, true, "simdDepthwise3x3s1(16)"},
      {"dw16 3", Shape(8, 8, 24, 24, 3).pad(1).group(24), true, S, true, "simdDepthwise3x3s1(8)"},
      {"dw16 4", Shape(8, 8, 12, 12, 3).pad(1).group(12), true, S, true, "simdDepthwise3x3s1(12)"},
      {"dw16 5", Shape(8, 8, 20, 20, 3).pad(1).group(20), true, S, true, "simdDepthwise3x3s1(8 remainder)"},
      {"dw16 6", Shape(8, 8, 4, 4, 3).pad(1).group(4), true, S, true, "simdDepthwise3x3s1(4)"},
      {"dw16 7", Shape(8, 8, 16, 16, 3).stride(2).pad(1).group(16), true, S, true, "simdDepthwise(16)"},
      {"dw16 8", Shape(8, 8, 24, 24, 3).stride(2).pad(1).group(24), true, S, true, "simdDepthwise(8)"},
      {"dw16 9", Shape(8, 8, 36, 36, 3).stride(2).pad(1).group(36), true, S, true, "simdDepthwise(12)"},
      {"dw16 10", Shape(8, 8, 4, 4, 5).pad(2).group(4), true, S, true, "simdDepthwise(4)"},
      {"dw16 11", Shape(8, 8, 6, 6, 3).pad(1).group(6), true, S, true, "simdDepthwiseReference"},
      {"dw16 12", Shape(8, 8, 8, 32, 3).pad(1).group(2), true, S, true, "simdGroupConv(16)"},
      {"dw16 13", Shape(8, 8, 8, 16, 3).pad(1).group(2), true, S, true, "simdGroupConv(8)"},
      {"dw16 14", Shape(8, 8, 8, 8, 3).pad(1).group(2), true, S, true, "simdGroupConv(4)"},
      {"dw16 15", Shape(8, 8, 16, 4, 3).pad(1).group(2), true, S, true, "simdGroupConv(even m, 8|n)"},
      {"dw16 16", Shape(8, 8, 8, 4, 3).pad(1).group(2), true, S, true, "simdGroupConv(even m, 4|n)"},
      {"dw16 17", Shape(8, 8, 9, 9, 3).pad(1).group(3), true, S, true, "simdGroupConvReference"},
      // depthwise generic fp32 table
      {"dw32 1", Shape(8, 8, 8, 8, 3).dilation(2).group(8), true, S, false, "simdDepthwiseReference(dilated)"},
      {"dw32 2", Shape(8, 8, 24, 24, 3).pad(1).group(24), true, S, false, "simdDepthwise3x3s1(12)"},
      {"dw32 3", Shape(8, 8, 16, 16, 3).pad(1).group(16), true, S, false, "simdDepthwise3x3s1(8 remainder)"},
      {"dw32 4", Shape(8, 8, 4, 4, 3).pad(1).group(4), true, S, false, "simdDepthwise3x3s1(4)"},
      {"dw32 5", Shape(8, 8, 24, 24, 3).stride(2).pad(1).group(24), true, S, false, "simdDepthwise(12)"},
      {"dw32 6", Shape(8, 8, 16, 16, 3).stride(2).pad(1).group(16), true, S, false, "simdDepthwise(8)"},
      {"dw32 7", Shape(8, 8, 4, 4, 5).pad(2).group(4), true, S, false, "simdDepthwise(4)"},
      {"dw32 8", Shape(8, 8, 6, 6, 3).pad(1).group(6), true, S, false, "simdDepthwiseReference"},
      {"dw32 9", Shape(8, 8, 8, 16, 3).pad(1).group(2), true, S, false, "simdGroupConv(8)"},
      {"dw32 10", Shape(8, 8, 8, 8, 3).pad(1).group(2), true, S, false, "simdGroupConv(4)"},
      {"dw32 11", Shape(8, 8, 16, 4, 3).pad(1).group(2), true, S, false, "simdGroupConv(even m, 8|n)"},
      {"dw32 12", Shape(8, 8, 8, 4, 3).pad(1).group(2), true, S, false, "simdGroupConv(even m, 4|n)"},
      {"dw32 13", Shape(8, 8, 9, 9, 3).pad(1).group(3), true, S, false, "simdGroupConvReference"},
      // G = O with I != O is not purely depthwise: the grouped rows compute it
      {"dw G = O, I = 2 O", Shape(8, 8, 16, 8, 3).pad(1).group(8), true, A, false, "simdGroupConvReference"},
  };
}

// This asks for the selection without running a forward, which is why the half-precision rows are
// not skipped on a CPU that lacks half arithmetic. A failure prints the row label and the shape,
// since many rows expect the same kernel name.
TEST(ConvSelection, EveryRowPicksItsKernel) {
  for (const SelectionRow& row : selectionRows()) {
    ConvHarness h(row.shape, row.depthwise, row.level);
    EXPECT_EQ(h.selected(row.fp16), row.kernel) << row.what << ": " << row.shape.str();
  }
}

// The format is read from the weight tensor after a forward, because that is when the weights are
// brought into the layout the selected kernel reads. The padded armConv3x3(4) shape appears with
// and without plainWeights to show that both starting layouts end in the same packed format.
TEST(ConvSelection, RowsRequestTheirWeightFormat) {
  struct Case {
    Shape shape;
    bool depthwise;
    bool fp16;
    // Format expected on the weight tensor after the first forward, not the one it was loaded
    // with.
    uint32_t format;
  };
  const std::vector<Case> cases = {
      {Shape(16, 16, 3, 32, 3).stride(2).pad(1), false, false, 22},  // armStemConv(16)
      {Shape(9, 9, 3, 5, 3).stride(2).pad(1), false, false, 12},     // armConv3x3(4), padded
      {Shape(4, 4, 8, 32, 1), false, false, 9},                      // armPointwise(16)
      {Shape(16, 16, 3, 48, 3).stride(2).pad(1), false, true, 21},   // fp16 armStemConv(24)
      {Shape(8, 8, 3, 9, 3).pad(1).plainWeights(), false, false, 25},  // armConv3x3s1(4)
      {Shape(9, 9, 3, 5, 3).stride(2).pad(1).plainWeights(), false, false, 12},  // padded, from channels-last
      {Shape(9, 9, 3, 5, 3).stride(2).pad(1).plainWeights(), false, true, 12},
      {Shape(32, 32, 24, 24, 3).stride(2).pad(1).group(24), true, false, kFormatHWCN},
      {Shape(8, 8, 16, 16, 3).stride(2).group(16), true, false, 11},  // simdDepthwise(8), padLeft 0
  };
  for (const Case& c : cases) {
    ConvHarness h(c.shape, c.depthwise, Level::kArm);
    // Packing is observed through a real forward, so unlike the selection test the half-precision
    // cases need a CPU that can run them.
    if (c.fp16 && !halfRunsHere()) continue;
    ASSERT_TRUE(h.run(c.fp16));
    EXPECT_EQ(h.consts["w"].format, c.format) << c.shape.str();
    // The packed weights stay: a second forward computes the same.
    const std::vector<float> first = h.output(c.fp16);
    // By now the weights are already packed. If the layer packed them again, it would read the
    // packed layout as if it were the original and scramble the values, so the second output has
    // to equal the first exactly.
    ASSERT_TRUE(h.run(c.fp16));
    EXPECT_EQ(h.output(c.fp16), first) << c.shape.str();
    // Repeatability alone would also hold for weights packed wrongly in the same way twice, so the
    // result of the second run is compared with the reference too.
    EXPECT_TRUE(h.compare(c.fp16, RefActivation())) << c.shape.str();
  }
}

// One layer followed by an activation. The kind values used here are 1 for Relu, 2 for
// BoundedRelu, 5 for the sigmoid and 6 for LeakyRelu; param goes unchanged to both the follower
// and the reference. The kernel name is part of the case because whether a follower is absorbed
// depends on the kernel family as well as on the kind.
struct AbsorbCase {
  const char* what;
  Shape shape;
  bool depthwise;
  Level level;
  bool fp16;
  int kind;
  float param;
  const char* kernel;
  int flag;  // 0 not absorbed, 1 disabled, 2 skipOnce
};

// The same activation can be absorbed by one kernel and left alone by another: armPointwise(16)
// takes a Relu but not a LeakyRelu, while simdDepthwise(8) takes a LeakyRelu. A kernel that
// applies the activation must also mark the follower, and one that does not must leave both flags
// clear; otherwise the activation would run twice or not at all. A LeakyRelu applied twice would
// scale negative values by its slope a second time.
TEST(ConvFusion, FollowersAbsorbedAsEachFamilyStates) {
  const Level A = Level::kArm, S = Level::kSimd;
  const std::vector<AbsorbCase> cases = {
      {"arm pointwise Relu", Shape(5, 4, 16, 16, 1), false, A, false, 1, 0.0f, "armPointwise(16)", 1},
      {"arm pointwise LeakyRelu", Shape(5, 4, 16, 16, 1), false, A, false, 6, 0.1f, "armPointwise(16)", 0},
      {"arm pointwise fp16 Relu", Shape(5, 4, 16, 16, 1), false, A, true, 1, 0.0f, "armPointwise(16)", 1},
      {"arm stem BoundedRelu", Shape(9, 9, 3, 8, 3).stride(2).pad(1), false, A, false, 2, 0.5f, "armStemConv(8)", 0},
      {"arm tiny Relu", Shape(7, 8, 3, 1, 3).pad(1), false, A, false, 1, 0.0f, "armTinyConv(3->1)", 0},
      {"dilated BoundedRelu", Shape(11, 11, 3, 8, 5).dilation(2).pad(4), false, A, false, 2, 0.5f,
       "simdDilatedConv(8)", 1},
      {"dilated fp16 LeakyRelu", Shape(11, 11, 3, 16, 5).dilation(2).pad(4), false, A, true, 6, 0.25f,
       "simdDilatedConv(16)", 1},
      {"arm 3x3 dilated BoundedRelu", Shape(9, 9, 4, 8, 3).dilation(2).pad(2), false, A, false, 2, 0.5f,
       "armConv3x3(8)", 0},
      {"generic pointwise LeakyRelu", Shape(5, 5, 3, 12, 1), false, A, false, 6, 0.1f, "simdPointwise(12)", 2},
      {"generic pointwise fp16 BoundedRelu", Shape(5, 5, 3, 6, 1), false, A, true, 2, 0.75f, "simdPointwise(4)", 2},
      {"3x3s1 BoundedRelu", Shape(7, 9, 3, 5, 3).pad(1), false, S, false, 2, 0.3f, "simdConv3x3s1(8)", 1},
      {"stem LeakyRelu", Shape(13, 11, 3, 12, 3).stride(2).pad(1), false, S, false, 6, 0.2f, "simdStemConv(12)", 1},
      {"direct Relu", Shape(7, 7, 3, 6, 2), false, S, false, 1, 0.0f, "simdDirectConv(4)", 1},
      {"single row Relu", Shape(6, 9, 1, 1, 1).kernel(3, 1).pad(1, 1, 0, 0), false, S, false, 1, 0.0f,
       "simdSingleOutputConv(row)", 1},
      {"single general Relu", Shape(6, 9, 3, 1, 3), false, S, false, 1, 0.0f, "simdSingleOutputConv(general)", 0},
      {"reference Relu", Shape(9, 9, 3, 6, 3).dilation(2), false, S, false, 1, 0.0f, "simdReferenceConv", 0},
      {"2->1 Relu", Shape(7, 7, 2, 1, 3), false, S, false, 1, 0.0f, "simdTwoToOne", 0},
      {"sigmoid follower", Shape(5, 4, 16, 16, 1), false, A, false, 5, 0.0f, "armPointwise(16)", 0},
      {"arm depthwise Relu", Shape(16, 16, 16, 16, 3).stride(2).pad(1).group(16), true, A, false, 1, 0.0f,
       "armDepthwise(s2 8x8)", 1},
      {"arm depthwise LeakyRelu", Shape(16, 16, 16, 16, 3).stride(2).pad(1).group(16), true, A, false, 6, 0.1f,
       "armDepthwise(s2 8x8)", 0},
      {"depthwise LeakyRelu", Shape(8, 8, 16, 16, 3).stride(2).pad(1).group(16), true, S, false, 6, 0.1f,
       "simdDepthwise(8)", 1},
      {"group BoundedRelu", Shape(8, 8, 8, 16, 3).pad(1).group(2), true, S, false, 2, 0.4f, "simdGroupConv(8)", 1},
      {"group pairs Relu", Shape(8, 8, 8, 4, 3).pad(1).group(2), true, S, false, 1, 0.0f,
       "simdGroupConv(even m, 4|n)", 1},
      {"depthwise reference Relu", Shape(8, 8, 6, 6, 3).pad(1).group(6), true, S, false, 1, 0.0f,
       "simdDepthwiseReference", 0},
  };
  for (const AbsorbCase& c : cases) {
    ConvHarness h(c.shape, c.depthwise, c.level);
    Layer* act = h.addFollower(c.kind, c.param);
    // The follower has to be registered with the convolution before the first run, since that list
    // is where the convolution can find something to absorb.
    ASSERT_EQ(h.conv().inplaceFollowers.size(), 1u);
    // The selection is checked ahead of the half-precision skip, so a case whose shape no longer
    // reaches the intended family fails on CPUs without half arithmetic too.
    EXPECT_EQ(h.selected(c.fp16), c.kernel) << c.what;
    if (c.fp16 && !halfRunsHere()) continue;
    ASSERT_TRUE(h.run(c.fp16)) << c.what;
    // The two flags are checked separately because they are alternatives: a case with flag 1 must
    // leave skipOnce clear, and one with flag 2 must leave disabled clear.
    EXPECT_EQ(act->disabled, c.flag == 1) << c.what;
    EXPECT_EQ(act->skipOnce, c.flag == 2) << c.what;
    if (c.kind == 5) continue;  // not a rectifier: the follower's own function ran
    RefActivation ref;
    ref.kind = c.kind;
    ref.param = c.param;
    // The reference applies the activation whatever the flag says. An unabsorbed follower
    // therefore has to produce the same final values as a fused one, and the comparison does not
    // depend on which of the two did the work.
    EXPECT_TRUE(h.compare(c.fp16, ref)) << c.what;
  }
}

// The first run leaves the follower disabled, so on the second run nothing else would clamp the
// output. The kernel must go on applying the Relu even though it now finds the follower already
// disabled; if it fused enabled followers only, negative values would reappear in the second pass.
TEST(ConvFusion, AbsorbedReluKeepsApplyingOnLaterRuns) {
  ConvHarness h(Shape(5, 4, 16, 16, 1), false, Level::kArm);
  Layer* act = h.addFollower(1, 0.0f);
  RefActivation relu;
  relu.kind = 1;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(h.run(false));
    EXPECT_TRUE(act->disabled);
    EXPECT_TRUE(h.compare(false, relu));
  }
}

// Replaces the float input with 8-bit pixels (mean 0, scale 1/255) and returns the float values
// pixel x scale.
std::vector<float> useBytePixels(ConvHarness& h, std::vector<uint8_t>* bytes, uint32_t seed) {
  // The tensor is given a raw pointer into the caller's vector, so the vector is sized before it
  // is installed and should stay alive and keep its size while the harness is in use. The
  // generator has a fixed seed, which makes the pixels the same on each run.
  Tensor& x = h.acts["x"];
  std::mt19937 rng(seed);
  bytes->resize(size_t(x.count));
  std::vector<float> values(bytes->size());
  const float scale = 1.0f / 255.0f;
  for (size_t i = 0; i < bytes->size(); ++i) {
    (*bytes)[i] = uint8_t(rng() & 0xFF);
    // The value is pixel times scale rather than pixel divided by 255, because the two can round
    // differently in the last bit and the caller compares outputs exactly. A pixel of 51 becomes
    // about 0.2, and 255 becomes about 1.
    values[i] = float((*bytes)[i]) * scale;
  }
  // The float buffer is removed first, so the layer cannot pick up the harness's original float
  // input in place of the pixels.
  x.install(kFloat32, nullptr, false);
  x.install(kInt8, bytes->data(), true);
  // Three entries are filled even when the input has one channel; the single-channel case then
  // just uses the first.
  for (int i = 0; i < 3; ++i) {
    x.mean[i] = 0.0f;
    x.scale[i] = scale;
  }
  return values;
}

// The pixel path is tested in two ways: against the reference in both precisions, and in fp32
// against the same layer fed with converted floats. The second comparison is exact, so reading
// bytes must not change the order or the rounding of the arithmetic that follows.
TEST(ConvStem, BytePixelsMatchFloatInput) {
  struct Case {
    Shape shape;
    Level level;
    const char* kernel32;
  };
  const std::vector<Case> cases = {
      {Shape(20, 18, 3, 8, 3).stride(2).pad(1), Level::kArm, "armStemConv(8)"},
      {Shape(19, 21, 3, 16, 3).stride(2).pad(1, 0, 0, 1), Level::kArm, "armStemConv(16)"},
      {Shape(20, 18, 3, 8, 3).stride(2).pad(1), Level::kSimd, "simdStemConv(8)"},
      {Shape(17, 23, 1, 6, 3).stride(2).pad(1), Level::kSimd, "simdStemConv(4)"},
      {Shape(21, 16, 3, 12, 3).stride(2).pad(1, 1, 0, 0), Level::kSimd, "simdStemConv(12)"},
  };
  for (const Case& c : cases) {
    for (bool fp16 : precisionsHere()) {
      ConvHarness bytes(c.shape, false, c.level, 5);
      std::vector<uint8_t> pixels;
      const std::vector<float> values = useBytePixels(bytes, &pixels, 9);
      // The kernel name in the table holds for fp32; the fp16 table may choose a different block
      // size for the same shape, such as armStemConv(8) for one that gets armStemConv(12) in fp32.
      if (!fp16) {
        EXPECT_EQ(bytes.selected(false), c.kernel32);
      }
      EXPECT_TRUE(bytes.check(fp16)) << (fp16 ? "fp16 " : "fp32 ") << c.shape.str();
      if (fp16) continue;
      // The same layer on a float input holding pixel x scale gives the same output.
      ConvHarness floats(c.shape, false, c.level, 5);
      // Both harnesses use seed 5, so this layer matches the byte one apart from its input, which
      // is overwritten here with the converted pixels before the run.
      std::memcpy(floats.acts["x"].dataF32, values.data(), values.size() * sizeof(float));
      ASSERT_TRUE(floats.run(false));
      EXPECT_EQ(floats.output(false), bytes.output(false)) << c.shape.str();
    }
  }
}

// With an input of zeros the products vanish and each output pixel equals the bias of its channel.
// A kernel that followed the null pointer would crash instead.
TEST(ConvStem, InputWithoutAnyBufferComputesFromZeros) {
  for (Level level : {Level::kArm, Level::kSimd}) {
    ConvHarness h(Shape(9, 9, 3, 8, 3).stride(2).pad(1), false, level);
    h.acts["x"].install(kFloat32, nullptr, false);
    EXPECT_TRUE(h.check(false));  // the reference reads zeros as well
  }
}

TEST(ConvStem, ModelStemMatchesReference) {
  for (Level level : {Level::kArm, Level::kSimd}) {
    for (bool fp16 : precisionsHere()) {
      ConvHarness h(Shape(128, 128, 3, 8, 3).stride(2).pad(1), false, level);
      EXPECT_TRUE(h.check(fp16)) << h.selected(fp16);
    }
  }
}

// A node without a bias points to a shared tensor of zeros, so the kernels can read a bias without
// a special case. The address is compared, not just the contents, to show that the layer has no
// zero tensor of its own. The bias does not count as a weight either, which leaves one entry in
// the list.
TEST(ConvBias, SharedZeroTensorWhenTheNodeHasNoBias) {
  for (Level level : {Level::kArm, Level::kSimd}) {
    for (bool fp16 : precisionsHere()) {
      ConvHarness h(Shape(6, 7, 5, 12, 3).pad(1).noBias(), false, level);
      EXPECT_EQ(h.conv().bias, &h.consts[kZeroTensorName]);
      EXPECT_EQ(h.conv().weights.size(), 1u);
      EXPECT_TRUE(h.check(fp16));
    }
  }
  // 1,024 output channels still read only zeros; beyond the zero tensor's length the bias is zero too.
  for (int o : {1024, 1100}) {
    // The 1100 case has 76 channels past the 1,024 that the other case covers. The input is kept
    // at 2 x 3 pixels because the channel count is what matters here.
    ConvHarness h(Shape(2, 3, 4, o, 1).noBias(), false, Level::kArm);
    EXPECT_TRUE(h.check(false)) << o;
  }
}

TEST(ConvBias, MissingZeroTensorIsCreatedEmpty) {
  // A constants map without the shared zero tensor gets an empty entry; the bias then reads as zero.
  for (Level level : {Level::kArm, Level::kSimd}) {
    ConvHarness h(Shape(4, 5, 3, 6, 3).pad(1).noBias().noZeroTensor(), false, level);
    // The entry is looked up with count before the subscript on the next line, since subscripting
    // a map inserts a missing key and would make this test pass whatever the layer did.
    ASSERT_EQ(h.consts.count(kZeroTensorName), 1u);
    EXPECT_EQ(h.consts[kZeroTensorName].count, 0);
    EXPECT_TRUE(h.check(false));
  }
}

// A stride below 1 leaves the output extent undefined: shape and forward refuse it, nothing is written.
TEST(ConvLayer, StrideBelowOneIsRefused) {
  // The strides are given as width, then height, so the shapes cover a zero in either direction
  // and a negative value. Both layer classes are tried at both levels, because a check made in one
  // path alone would leave another to divide by zero while computing the extent.
  for (bool depthwise : {false, true})
    for (Level level : {Level::kArm, Level::kSimd})
      for (const Shape& s : {Shape(6, 5, 8, 8, 3).pad(1).stride(0, 1), Shape(6, 5, 8, 8, 1).stride(1, 0),
                             Shape(6, 5, 8, 8, 3).pad(1).stride(-1, 2)}) {
        SCOPED_TRACE(s.str() + (depthwise ? " depthwise" : " dense"));
        // The shape is copied because s is const and group changes the object it is called on.
        // Eight groups split the 8 channels evenly, so a refusal here comes from the stride and
        // not from the group count.
        ConvHarness h(depthwise ? Shape(s).group(8) : s, depthwise, level);
        arm::RunEnv env;
        EXPECT_FALSE(h.conv().prepare(env));
        EXPECT_EQ(h.acts["y"].count, 0);
        // Forward is called although prepare has already failed, so it has to refuse by itself
        // instead of trusting that the caller stopped.
        EXPECT_FALSE(h.conv().forward(env));
      }
}

// The node record is built by hand because the harness supplies weights. Shape and forward answer
// differently: prepare succeeds with zero output channels, as there is no weight to take the count
// from, and forward is the one that reports failure.
TEST(ConvLayer, NodeWithoutWeightsReportsFailure) {
  TensorMap acts, consts;
  ModelNodeRecord node;
  // Clearing the record leaves the tensor slots after x and y null, which is how the layer can
  // tell that the node names no weight. It has to come before the fields are set.
  std::memset(&node, 0, sizeof node);
  node.name = "Conv_bad";
  node.type = "Conv";
  const int p[10] = {1, 1, 0, 0, 0, 0, 1, 1, 1, 1};
  for (int i = 0; i < 10; ++i) node.params[i] = p[i];
  node.tensors[0] = "x";
  node.tensors[1] = "y";
  Tensor& x = acts["x"];
  // The fields are set directly, so count must be kept in step with the extents by hand: 1 x 2 x 2
  // x 3 = 12.
  x.n = 1, x.h = 2, x.w = 2, x.c = 3, x.count = 12;
  arm::Conv conv(node, acts, consts);
  arm::RunEnv env;
  EXPECT_EQ(conv.weight, nullptr);
  EXPECT_TRUE(conv.prepare(env));
  EXPECT_EQ(acts["y"].c, 0);
  EXPECT_FALSE(conv.forward(env));
}

// The links have to agree in both directions: the layer lists x as its input, x lists the layer as
// its consumer, and y names it as producer. Pointers are compared, so a layer holding copies of
// the tensors would fail.
TEST(ConvLayer, WiresItselfToItsTensors) {
  ConvHarness h(Shape(4, 4, 3, 8, 1), false, Level::kArm);
  EXPECT_EQ(h.conv().type, "Conv");
  EXPECT_EQ(h.conv().name, "Conv_test");
  // The size is asserted before the first element is read, because indexing an empty vector is
  // undefined behaviour.
  ASSERT_EQ(h.conv().inputs.size(), 1u);
  EXPECT_EQ(h.conv().inputs[0], &h.acts["x"]);
  EXPECT_EQ(h.acts["y"].producer, &h.layer());
  ASSERT_EQ(h.acts["x"].consumers.size(), 1u);
  EXPECT_EQ(h.acts["x"].consumers[0], &h.layer());
  EXPECT_EQ(h.conv().weight, &h.consts["w"]);
  EXPECT_EQ(h.conv().bias, &h.consts["b"]);
}

// Grouped examples: G = 2 keeps the halves apart; group count 0 is a dense convolution.
TEST(DepthwiseLayer, GroupsSeeOnlyTheirChannels) {
  // With 8 inputs, 8 outputs and 2 groups, outputs 0 - 3 read inputs 0 - 3 and outputs 4 - 7 read
  // inputs 4 - 7. The test disturbs the second half of the input and expects the first half of the
  // output to stay the same bit for bit.
  for (bool fp16 : precisionsHere()) {
    ConvHarness h(Shape(6, 5, 8, 8, 3).pad(1).group(2), true, Level::kArm);
    ASSERT_TRUE(h.run(fp16));
    const std::vector<float> before = h.output(fp16);
    // Changing input channels 4 - 7 leaves output channels 0 - 3 unchanged.
    Tensor& x = h.acts["x"];
    // The 30 pixels are 6 rows of 5, stored with their channels side by side, so channel c of
    // pixel p is at p * 8 + c; pixel 2, channel 5 is element 21.
    for (int p = 0; p < 30; ++p)
      for (int c = 4; c < 8; ++c) {
        if (fp16) {
          x.dataF16[p * 8 + c] = pr::f16Bits(pr::f16FromFloat(0.5f));
        } else {
          x.dataF32[p * 8 + c] = 0.5f;
        }
      }
    ASSERT_TRUE(h.run(fp16));
    const std::vector<float> after = h.output(fp16);
    for (int p = 0; p < 30; ++p)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(after[p * 8 + c], before[p * 8 + c]);
    // Unchanged channels alone would also pass if the second run did nothing, so the full output
    // is compared with the reference on the modified input, which covers channels 4 - 7.
    EXPECT_TRUE(h.compare(fp16, RefActivation()));
  }
  // Group count 0 is stored as 1 by the time the layer is built, so code reading groupCount can
  // divide by it.
  ConvHarness dense(Shape(6, 5, 4, 8, 3).pad(1).group(0), true, Level::kArm);
  EXPECT_EQ(static_cast<core::DepthwiseConv&>(dense.conv()).groupCount, 1);
  EXPECT_TRUE(dense.check(false));
}

// A group count that does not split the output channels is refused and nothing is written: more
// groups than outputs would leave every channel unwritten, an uneven split would read past the
// input channels of the last group.
TEST(DepthwiseLayer, GroupCountThatDoesNotSplitTheOutputsIsRefused) {
  // Sixteen groups over 8 outputs leave 8 / 16 = 0 outputs per group. Three groups give 8 / 3 = 2
  // with 2 channels left over: outputs 6 and 7 would fall into a fourth group, whose inputs would
  // start at channel 9 of a 9-channel input. In the last shape the 24 inputs divide evenly by 3,
  // which shows that the outputs are tested in their own right.
  for (const Shape& s : {Shape(5, 6, 16, 8, 3).pad(1).group(16), Shape(5, 6, 9, 8, 3).pad(1).group(3),
                         Shape(5, 6, 24, 8, 3).pad(1).group(3)}) {
    for (Level level : {Level::kArm, Level::kSimd}) {
      for (bool fp16 : precisionsHere()) {
        ConvHarness h(s, true, level);
        EXPECT_FALSE(h.run(fp16)) << s.str();
        // NaN is what the output buffer holds before a run, so finding it in each element shows
        // that the refusal came before the first write.
        for (float v : h.output(fp16)) ASSERT_TRUE(std::isnan(v)) << s.str();
      }
    }
  }
}

}  // namespace
}  // namespace conv_test
