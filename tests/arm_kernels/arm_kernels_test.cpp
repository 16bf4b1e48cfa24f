// The hand-scheduled ARM kernels against the reference loop over a table of shapes: every family and
// block of both selection tables, the detector's own shapes, widths just above and below each tile
// width, channel counts whose last block is moved back, the paddings and strides each kernel takes.
// Each row names the kernel the layer must select, so a table edit cannot silently move a shape to
// another kernel. Half precision runs where the CPU has half arithmetic (emulated on x86); on a CPU
// without it (Cortex-A53) only the fp32 rows run, which is the path the network takes there.
#include <cmath>

#include "conv/conv_harness.h"
#include "engine/layers/conv/arm_kernels.h"

namespace conv_test {
namespace {

struct Case {
  Shape shape;
  bool depthwise;
  const char* kernel;  // convChoiceName of the selected kernel
};

Case dense(const Shape& s, const char* kernel) { return {s, false, kernel}; }
Case dw(const Shape& s, const char* kernel) { return {s, true, kernel}; }

void runCases(const std::vector<Case>& cases, bool fp16) {
  uint32_t seed = 101;
  for (const Case& c : cases) {
    ConvHarness h(c.shape, c.depthwise, Level::kArm, seed++);
    EXPECT_EQ(h.selected(fp16), c.kernel) << c.shape.str();
    EXPECT_TRUE(h.check(fp16)) << c.kernel;
  }
}

std::vector<Case> f32Cases() {
  return {
      // armTinyConv 3 -> 1: 8-column tiles with border columns on both sides, any kernel height
      dense(Shape(9, 21, 3, 1, 3).pad(1), "armTinyConv(3->1)"),
      dense(Shape(6, 12, 3, 1, 3).kernel(3, 2).pad(0, 0, 1, 0), "armTinyConv(3->1)"),
      dense(Shape(5, 9, 3, 1, 3).pad(2), "armTinyConv(3->1)"),
      // armStemConv: the model's stem, column tiles moved back, an output narrower than a tile,
      // one input channel, no padding
      dense(Shape(128, 128, 3, 8, 3).stride(2).pad(1), "armStemConv(8)"),
      dense(Shape(17, 27, 3, 16, 3).stride(2).pad(1), "armStemConv(16)"),
      dense(Shape(16, 30, 1, 32, 3).stride(2).pad(1), "armStemConv(16)"),
      dense(Shape(15, 33, 3, 12, 3).stride(2).pad(1), "armStemConv(12)"),
      dense(Shape(14, 20, 3, 24, 3).stride(2), "armStemConv(12)"),
      dense(Shape(19, 29, 1, 8, 3).stride(2).pad(1, 0, 1, 0), "armStemConv(8)"),
      dense(Shape(9, 13, 3, 8, 3).stride(2).pad(1), "armStemConv(8)"),
      dense(Shape(7, 6, 3, 8, 3).stride(2).pad(1), "armStemConv(8)"),
      dense(Shape(8, 7, 1, 16, 3).stride(2).pad(1), "armStemConv(16)"),
      dense(Shape(11, 12, 3, 16, 3).stride(2).pad(1).dilation(2), "armStemConv(16)"),
      // armConv3x3 (16): O = 16 at stride 1 comes here before armConv3x3s1; O = 12 stores 12 of 16;
      // a 9-wide input at stride 2 has one left border column, then tiles of 4; dilation
      dense(Shape(7, 11, 4, 16, 3).pad(1), "armConv3x3(16)"),
      dense(Shape(9, 9, 8, 12, 3).stride(2).pad(1), "armConv3x3(16)"),
      dense(Shape(6, 17, 4, 12, 3).pad(1), "armConv3x3(16)"),
      dense(Shape(10, 12, 4, 32, 3).dilation(2).pad(2), "armConv3x3(16)"),
      // armConv3x3s1 (8): the neck's 3x3 24 -> 24, widths 7, 9, 13 around the tiles of 8 and 4,
      // a shifted-back last block (O = 20), bottom and right padding beyond 1
      dense(Shape(16, 16, 24, 24, 3).pad(1), "armConv3x3s1(8)"),
      dense(Shape(5, 7, 8, 24, 3).pad(1), "armConv3x3s1(8)"),
      dense(Shape(6, 13, 8, 20, 3).pad(1), "armConv3x3s1(8)"),
      dense(Shape(4, 9, 4, 8, 3).pad(1, 2, 0, 2), "armConv3x3s1(8)"),
      // armConv3x3s1 (4): few outputs or channels not a multiple of 4
      dense(Shape(7, 9, 3, 5, 3).pad(1), "armConv3x3s1(4)"),
      dense(Shape(5, 12, 6, 2, 3).pad(1, 0, 0, 1), "armConv3x3s1(4)"),
      dense(Shape(6, 11, 5, 9, 3).pad(1), "armConv3x3s1(4)"),
      // armConv3x3 (8): the model's 3x3 stride 2 4 -> 8 and the neck's 24 -> 24 at stride 2
      dense(Shape(64, 64, 4, 8, 3).stride(2).pad(1), "armConv3x3(8)"),
      dense(Shape(16, 16, 24, 24, 3).stride(2).pad(1), "armConv3x3(8)"),
      dense(Shape(9, 19, 8, 8, 3).pad(0, 1, 2, 0), "armConv3x3(8)"),
      // O a multiple of 24: on x86 three blocks per tile; three such groups, border columns on both
      // sides, a clipped window at stride 1
      dense(Shape(7, 10, 4, 72, 3).stride(2).pad(1), "armConv3x3(8)"),
      dense(Shape(6, 11, 12, 24, 3).pad(0, 1, 2, 0), "armConv3x3(8)"),
      // armConv3x3 (4): input channels padded to 4, O below and above 4
      dense(Shape(9, 10, 5, 6, 3).stride(2).pad(1), "armConv3x3(4)"),
      dense(Shape(8, 9, 3, 3, 3), "armConv3x3(4)"),
      // armPointwise (16): 6-pixel tiles and single pixels (HW = 35), the heads' 24 -> 48
      dense(Shape(5, 7, 8, 32, 1), "armPointwise(16)"),
      dense(Shape(16, 16, 24, 48, 1), "armPointwise(16)"),
      dense(Shape(4, 4, 24, 48, 1), "armPointwise(16)"),
      // armPointwise (8): 8 -> 4 is below, 16 -> 8 and 12 -> 24 are the model's, O = 12 overlaps
      dense(Shape(32, 32, 16, 8, 1), "armPointwise(8)"),
      dense(Shape(8, 8, 12, 24, 1), "armPointwise(8)"),
      dense(Shape(5, 5, 4, 12, 1), "armPointwise(8)"),
      dense(Shape(3, 7, 40, 12, 1), "armPointwise(8)"),
      dense(Shape(1, 17, 36, 8, 1), "armPointwise(8)"),
      dense(Shape(6, 7, 4, 8, 1).pad(1, 0, 0, 1), "armPointwise(8)"),
      // armPointwise (4): the model's 8 -> 4 at 64 x 64, HW = 40 in five tiles, O = 7 overlapping
      dense(Shape(64, 64, 8, 4, 1), "armPointwise(4)"),
      dense(Shape(5, 8, 3, 4, 1), "armPointwise(4)"),
      dense(Shape(4, 6, 6, 4, 1), "armPointwise(4)"),
      dense(Shape(4, 6, 6, 7, 1), "armPointwise(4)"),
      // armDirectConv: 5 x 5, 1 x 1 at stride 2, 3 x 1; tiles of 5 and 2 and border columns
      dense(Shape(9, 14, 4, 16, 5).pad(2), "armDirectConv(16)"),
      dense(Shape(9, 11, 8, 12, 1).stride(2), "armDirectConv(16)"),
      dense(Shape(7, 13, 4, 16, 1).kernel(3, 1).pad(1, 1, 0, 0), "armDirectConv(16)"),
      // armDepthwise: the 32 x 32 x 24 stride 2 case, channels 0-7 and 4-11 of 12, column tiles
      // moved back, 4 x 16 tiles on widths 6, other kernel heights and vertical strides
      dw(Shape(32, 32, 24, 24, 3).stride(2).pad(1).group(24), "armDepthwise(s2 8x8)"),
      dw(Shape(16, 16, 16, 16, 3).pad(1).group(16), "armDepthwise(s1 8x8)"),
      dw(Shape(5, 20, 12, 12, 3).pad(1).group(12), "armDepthwise(s1 8x8)"),
      dw(Shape(8, 8, 24, 24, 3).pad(1).group(24), "armDepthwise(s1 8x8)"),
      dw(Shape(7, 6, 16, 16, 3).pad(1).group(16), "armDepthwise(s1 4x16)"),
      dw(Shape(9, 11, 32, 32, 3).stride(2).pad(1).group(32), "armDepthwise(s2 4x16)"),
      dw(Shape(9, 10, 8, 8, 1).kernel(3, 5).pad(1, 1, 2, 2).group(8), "armDepthwise(s1 8x8)"),
      dw(Shape(7, 17, 8, 8, 3).stride(2, 1).pad(1).group(8), "armDepthwise(s2 8x8)"),
      dw(Shape(10, 18, 9, 9, 3).stride(1, 2).pad(1, 0, 0, 1).group(9), "armDepthwise(s1 8x8)"),
  };
}

std::vector<Case> f16Cases() {
  return {
      // armTinyConv
      dense(Shape(7, 19, 4, 3, 3).pad(1), "armTinyConv(4->3)"),
      dense(Shape(6, 20, 3, 1, 3).kernel(3, 2).pad(1, 1, 0, 1), "armTinyConv(3->1)"),
      // armStemConv
      dense(Shape(128, 128, 3, 8, 3).stride(2).pad(1), "armStemConv(8)"),
      dense(Shape(15, 36, 3, 24, 3).stride(2).pad(1), "armStemConv(24)"),
      dense(Shape(13, 30, 3, 32, 3).stride(2).pad(1), "armStemConv(16)"),
      dense(Shape(12, 56, 3, 12, 3).stride(2).pad(1), "armStemConv(8)"),
      dense(Shape(10, 21, 1, 8, 3).stride(2), "armStemConv(8)"),
      // armConv3x3s1
      dense(Shape(6, 13, 8, 16, 3).pad(1), "armConv3x3s1(16)"),
      dense(Shape(16, 16, 24, 24, 3).pad(1), "armConv3x3s1(8)"),
      dense(Shape(5, 9, 2, 6, 3).pad(1), "armConv3x3s1(8)"),
      dense(Shape(7, 11, 10, 12, 3).pad(1, 2, 1, 0), "armConv3x3s1(8)"),
      dense(Shape(6, 9, 3, 3, 3).pad(1), "armConv3x3s1(4)"),
      // armConv3x3
      dense(Shape(9, 9, 4, 12, 3).stride(2).pad(1), "armConv3x3(16)"),
      dense(Shape(16, 16, 24, 24, 3).stride(2).pad(1), "armConv3x3(8)"),
      dense(Shape(64, 64, 4, 8, 3).stride(2).pad(1), "armConv3x3(8)"),
      dense(Shape(9, 10, 5, 6, 3).stride(2).pad(1), "armConv3x3(4)"),
      // armPointwise: O = 24 in blocks 0-15 and 8-23, 12 channels (8, then 4 at a time), 3 channels
      dense(Shape(5, 7, 12, 24, 1), "armPointwise(16)"),
      dense(Shape(16, 16, 24, 48, 1), "armPointwise(16)"),
      dense(Shape(6, 6, 8, 12, 1), "armPointwise(8)"),
      dense(Shape(32, 32, 16, 8, 1), "armPointwise(8)"),
      dense(Shape(3, 4, 3, 5, 1), "armPointwise(4)"),
      dense(Shape(64, 64, 8, 4, 1), "armPointwise(4)"),
      // armDepthwise: 16-channel blocks (8-23 of 24), outputs narrower than a tile, left padding 0
      dw(Shape(6, 10, 16, 16, 3).pad(1).group(16), "armDepthwise(s1 16)"),
      dw(Shape(9, 21, 24, 24, 3).stride(2).pad(1).group(24), "armDepthwise(s2 16)"),
      dw(Shape(5, 5, 16, 16, 3).pad(1).group(16), "armDepthwise(s1 16)"),
      dw(Shape(6, 12, 16, 16, 3).pad(0, 2, 1, 1).group(16), "armDepthwise(s1 16)"),
  };
}

TEST(ArmKernels, SinglePrecisionAgreesWithReference) { runCases(f32Cases(), false); }

TEST(ArmKernels, HalfPrecisionAgreesWithReference) {
  if (!halfRunsHere()) GTEST_SKIP() << "no half-precision arithmetic on this CPU";
  runCases(f16Cases(), true);
}

// A following in-place Relu is applied by the kernel and disabled; a LeakyRelu runs on its own.
TEST(ArmKernels, AbsorbReluOnly) {
  const std::vector<Case> cases = {
      dense(Shape(5, 7, 8, 32, 1), "armPointwise(16)"),
      dense(Shape(16, 16, 3, 8, 3).stride(2).pad(1), "armStemConv(8)"),
      dense(Shape(6, 13, 8, 20, 3).pad(1), "armConv3x3s1(8)"),
      dense(Shape(9, 9, 8, 12, 3).stride(2).pad(1), "armConv3x3(16)"),
      dense(Shape(9, 14, 4, 16, 5).pad(2), "armDirectConv(16)"),
      dw(Shape(9, 17, 8, 8, 3).stride(2).pad(1).group(8), "armDepthwise(s2 8x8)"),
      dw(Shape(9, 17, 16, 16, 3).stride(2).pad(1).group(16), "armDepthwise(s2 8x8)"),
  };
  for (bool fp16 : precisionsHere())
    for (const Case& c : cases) {
      for (int kind : {1, 6}) {
        ConvHarness h(c.shape, c.depthwise, Level::kArm, 7);
        const std::string kernel = h.selected(fp16);
        if (!fp16) {
          EXPECT_EQ(kernel, c.kernel);
        }
        if (kernel.compare(0, 3, "arm") != 0) continue;  // a generic kernel in this precision
        Layer* act = h.addFollower(kind, 0.25f);
        RefActivation ref;
        ref.kind = kind;
        ref.param = kind == 6 ? 0.25f : 0.0f;
        EXPECT_TRUE(h.check(fp16, ref)) << c.kernel << " kind " << kind;
        EXPECT_EQ(act->disabled, kind == 1) << c.kernel << " kind " << kind;
      }
    }
}

// armTinyConv absorbs nothing: the Relu keeps running as its own layer.
TEST(ArmKernels, TinyConvLeavesReluToItsLayer) {
  ConvHarness h(Shape(9, 21, 3, 1, 3).pad(1), false, Level::kArm, 3);
  Layer* act = h.addFollower(1, 0.0f);
  RefActivation relu;
  relu.kind = 1;
  EXPECT_TRUE(h.check(false, relu));
  EXPECT_FALSE(act->disabled);
}

// The stem on a tensor holding only 8-bit pixels (mean 0, scale 1/255) computes what it computes on
// a float input holding pixel x scale.
TEST(ArmKernels, StemEightBitInputEqualsFloatInput) {
  const Shape shapes[] = {Shape(128, 128, 3, 8, 3).stride(2).pad(1), Shape(19, 35, 3, 16, 3).stride(2).pad(1),
                          Shape(14, 27, 1, 24, 3).stride(2).pad(1, 1, 0, 1)};
  for (bool fp16 : precisionsHere())
    for (const Shape& s : shapes) {
      ConvHarness bytes(s, false, Level::kArm, 5), floats(s, false, Level::kArm, 5);
      Tensor& xb = bytes.acts["x"];
      Tensor& xf = floats.acts["x"];
      xb.release();
      uint8_t* px = reinterpret_cast<uint8_t*>(xb.dataAs<int8_t>());
      float* fx = xf.dataAs<float>();
      const float scale = 1.0f / 255.0f;
      for (int i = 0; i < xb.count; ++i) {
        px[i] = uint8_t((i * 37 + i / 7) % 256);
        fx[i] = float(px[i]) * scale;
      }
      xb.mean[0] = 0.0f;
      xb.scale[0] = scale;
      EXPECT_TRUE(bytes.check(fp16)) << s.str();
      ASSERT_TRUE(floats.run(fp16));
      const std::vector<float> a = bytes.output(fp16), b = floats.output(fp16);
      ASSERT_EQ(a.size(), b.size());
      // fp16: the pixel conversions round once each way, well inside half-precision accumulation.
      const float tolerance = fp16 ? 0.02f : 0.0f;
      for (size_t i = 0; i < a.size(); ++i)
        ASSERT_LE(std::fabs(a[i] - b[i]), tolerance * (1.0f + std::fabs(b[i]))) << s.str() << " at " << i;
    }
}

// With the specialised rows switched off the ARM layer runs the generic kernel (simdPointwise, which
// marks an absorbed Relu skipOnce where armPointwise disables it), with the same results.
TEST(ArmKernels, GenericSwitchTakesGenericPath) {
  ConvHarness h(Shape(8, 8, 12, 24, 1), false, Level::kArm, 9);
  Layer* act = h.addFollower(1, 0.0f);
  RefActivation relu;
  relu.kind = 1;
  arm::setSpecialisedKernels(false);
  const bool generic = h.check(false, relu);
  arm::setSpecialisedKernels(true);
  EXPECT_TRUE(generic);
  EXPECT_TRUE(act->skipOnce);
  EXPECT_FALSE(act->disabled);
}

}  // namespace
}  // namespace conv_test
