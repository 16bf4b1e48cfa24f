// A convolution whose only reader is an in-place swish (or sigmoid) applies it before the store: the
// output equals the same kernel's output run through the activation layer bit for bit, and the
// reference convolution followed by the exact function within the summation bound; the activation
// layer becomes a no-op. Element counts that the activation's vector loops would finish one element
// at a time are left to the activation layer.
#include "conv_harness.h"
#include "engine/layers/conv/conv_kernels.h"

namespace conv_test {
namespace {

struct FusedCase {
  Shape shape;
  bool fuses;  // at both precisions; see fusesAt
};

// Model shapes (stem, pointwise blocks 16 / 8 / 4, the O = 12 merged tile, 3x3 stride 1 and 2) and
// odd ones (channel counts off the blocks, the padded pointwise border, a tiny 3 -> 1 kernel, a
// dilated one on the generic path, a 5x5 direct kernel).
std::vector<FusedCase> fusedCases() {
  return {
      {Shape(32, 32, 3, 8, 3).stride(2).pad(1), true},    // armStemConv(8)
      {Shape(16, 16, 3, 16, 3).stride(2).pad(1), true},   // armStemConv(16)
      {Shape(16, 16, 8, 8, 1), true},                     // armPointwise(8)
      {Shape(8, 8, 12, 12, 1), true},                     // armPointwise(8), O = 12
      {Shape(8, 8, 24, 48, 1), true},                     // armPointwise(16)
      {Shape(16, 16, 8, 4, 1), true},                     // armPointwise(4)
      {Shape(8, 8, 5, 13, 1), true},                      // odd channels
      {Shape(6, 6, 8, 8, 1).pad(1), true},                // outputs that see only the bias
      {Shape(8, 8, 12, 12, 3).pad(1), true},              // 3x3 stride 1
      {Shape(16, 16, 24, 24, 3).stride(2).pad(1), true},  // 3x3 stride 2
      {Shape(6, 8, 7, 9, 3).pad(1), true},                // 3x3 odd channels
      {Shape(8, 8, 4, 16, 5).pad(2), true},               // 5x5
      {Shape(8, 8, 3, 1, 3).pad(1), true},                // armTinyConv: applied after the kernel
      {Shape(8, 8, 8, 8, 3).pad(2).dilation(2), true},    // generic path: applied after the kernel
      {Shape(11, 12, 3, 16, 3).stride(2).pad(1).dilation(2), true},  // dilated stem: the generic stem
      {Shape(5, 7, 4, 5, 1), false},                      // 175 elements
      {Shape(5, 5, 4, 3, 3).pad(1), false},               // 75 elements
  };
}

// Swish steps 4 values in single and 8 in half precision.
bool fusesAt(const FusedCase& c, bool fp16) {
  const int64_t len = int64_t(c.shape.outH()) * c.shape.outW() * c.shape.O;
  return c.fuses && len % (fp16 ? 8 : 4) == 0;
}

double swishOf(double x) { return x / (1.0 + std::exp(-x)); }

TEST(ConvFusedActivation, SwishMatchesTheActivationLayer) {
  for (const FusedCase& c : fusedCases())
    for (bool fp16 : precisionsHere()) {
      SCOPED_TRACE(c.shape.str() + (fp16 ? " fp16" : " fp32"));
      ConvHarness fused(c.shape, false, Level::kArm, 7);
      auto* act = static_cast<core::Activation*>(fused.addFollower(int(ActivationKind::Swish), 0.0f));
      ASSERT_TRUE(fused.run(fp16));
      const bool fuses = fusesAt(c, fp16);
      EXPECT_EQ(fused.conv().fusedActivation == ActivationKind::Swish, fuses);
      EXPECT_EQ(act->appliedByProducer, fuses);
      EXPECT_FALSE(act->disabled);
      const std::vector<float> got = fused.output(fp16);

      // The same kernel without the follower, then the activation layer on its own.
      ConvHarness plain(c.shape, false, Level::kArm, 7);
      auto* later = static_cast<core::Activation*>(plain.addFollower(int(ActivationKind::Identity), 0.0f));
      ASSERT_TRUE(plain.run(fp16));
      arm::RunEnv env;
      env.fp16 = fp16;
      later->kind = ActivationKind::Swish;
      ASSERT_TRUE(later->forward(env));
      const std::vector<float> want = plain.output(fp16);
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(float)), 0)
            << "element " << i << ": fused " << got[i] << ", activation layer " << want[i];

      // Against the reference convolution and the exact function: the sum's bound (the swish's slope
      // stays below 1.1), the vector exponential's residual and, in half precision, the rounding of
      // the sum before the function.
      std::vector<double> ref, bound;
      fused.reference(fp16, RefActivation(), &ref, &bound);
      const double u = fp16 ? std::ldexp(1.0, -11) : 0.0;
      for (size_t i = 0; i < ref.size(); ++i) {
        const double s = swishOf(ref[i]);
        const double tol = 1.1 * bound[i] + (2e-5 + 1.1 * u) * std::fabs(ref[i]) + u * std::fabs(s) + 1e-6;
        ASSERT_LE(std::fabs(got[i] - s), tol) << "element " << i << ": got " << got[i] << ", swish of the sum " << s;
      }
    }
}

// Sigmoid is taken over from the ARM-level activation (16 per step) and matches it: the O = 12
// merged pointwise tile and 16-channel blocks.
TEST(ConvFusedActivation, SigmoidMatchesTheArmActivation) {
  for (const Shape& shape : {Shape(8, 8, 12, 12, 1), Shape(8, 8, 8, 16, 1)})
  for (bool fp16 : precisionsHere()) {
    SCOPED_TRACE(shape.str() + (fp16 ? " fp16" : " fp32"));
    ConvHarness fused(shape, false, Level::kArm, 3);
    ModelNodeRecord n;
    std::memset(&n, 0, sizeof n);
    n.name = "Sigmoid_test";
    n.type = "Sigmoid";
    n.params[0] = int(ActivationKind::Sigmoid);
    n.tensors[0] = "y";
    n.tensors[1] = "y";
    arm::Activation sigmoid(n, fused.acts, fused.consts);
    ASSERT_TRUE(fused.run(fp16));
    EXPECT_EQ(fused.conv().fusedActivation, ActivationKind::Sigmoid);
    EXPECT_TRUE(sigmoid.appliedByProducer);
    arm::RunEnv env;
    env.fp16 = fp16;
    ASSERT_TRUE(sigmoid.forward(env));  // a no-op
    const std::vector<float> got = fused.output(fp16);

    ConvHarness plain(shape, false, Level::kArm, 3);
    ASSERT_TRUE(plain.run(fp16));
    n.tensors[1] = "z";  // out of place: the convolution does not take it over
    arm::Activation alone(n, plain.acts, plain.consts);
    alone.reshape();
    ASSERT_TRUE(alone.forward(env));
    const Tensor& z = plain.acts["z"];
    for (size_t i = 0; i < got.size(); ++i) {
      const float want = fp16 ? pr::floatFromF16(pr::f16FromBits(z.dataF16[i])) : z.dataF32[i];
      ASSERT_EQ(std::memcmp(&got[i], &want, sizeof(float)), 0) << "element " << i;
    }
  }
}

// A reader between the convolution and the swish (here a second in-place follower listed first)
// keeps the swish a layer of its own.
TEST(ConvFusedActivation, NotTakenOverBehindAnotherFollower) {
  ConvHarness h(Shape(8, 8, 8, 8, 1), false, Level::kArm, 5);
  Layer* relu = h.addFollower(int(ActivationKind::LeakyRelu), 0.1f);
  ModelNodeRecord n;
  std::memset(&n, 0, sizeof n);
  n.name = "Swish_test";
  n.type = "Swish";
  n.params[0] = int(ActivationKind::Swish);
  n.tensors[0] = "y";
  n.tensors[1] = "y";
  simd::Activation swish(n, h.acts, h.consts);
  ASSERT_EQ(h.conv().inplaceFollowers.size(), 2u);
  ASSERT_EQ(h.conv().inplaceFollowers[0], relu);
  ASSERT_TRUE(h.run(false));
  EXPECT_EQ(h.conv().fusedActivation, ActivationKind::Identity);
  EXPECT_FALSE(swish.appliedByProducer);
}

// The single-precision epilogue over the whole float range (a sweep, the clamp bounds, zeros,
// infinities, NaN, subnormals) gives the activation's vector function bit for bit, whatever vector
// width the build runs it in; a length off the vector widths ends in the four-value loop.
TEST(ConvFusedActivation, SwishEpilogueOverTheFloatRange) {
  std::vector<float> values;
  for (float x = -120.0f; x <= 120.0f; x += 0.0137f) values.push_back(x);
  for (float x : {0.0f, -0.0f, 88.37626f, -88.37626f, 88.5f, -88.5f, 1e-40f, -1e-40f, 3e38f, -3e38f})
    values.push_back(x);
  values.push_back(INFINITY);
  values.push_back(-INFINITY);
  values.push_back(NAN);
  while (values.size() % 4 != 0 || values.size() % 8 == 0) values.push_back(0.5f);
  Tensor t;
  t.n = 1;
  t.h = 1;
  t.w = 1;
  t.c = static_cast<int>(values.size());
  float* data = static_cast<float*>(t.ensureSlot(face_roi::kFloat32));
  ASSERT_NE(data, nullptr);
  std::memcpy(data, values.data(), values.size() * sizeof(float));
  face_roi::conv_kernels::applyFusedActivation(face_roi::ActivationKind::Swish, &t, false);
  for (size_t i = 0; i < values.size(); i += 4) {
    float want[4];
    vst1q_f32(want, face_roi::vmath::swish4<false>(vld1q_f32(values.data() + i)));
    for (int k = 0; k < 4; ++k) {
      if (std::isnan(want[k])) {
        EXPECT_TRUE(std::isnan(data[i + k])) << values[i + k];
        continue;
      }
      uint32_t a, b;
      std::memcpy(&a, &want[k], 4);
      std::memcpy(&b, &data[i + k], 4);
      ASSERT_EQ(a, b) << "x = " << values[i + k];
    }
  }
}

}  // namespace
}  // namespace conv_test
