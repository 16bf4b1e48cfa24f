// Element-wise binary operators: every path and family against a clamped-index reference in both
// precisions, division accuracy, the relu flag and the absorbed rectifiers.
#include <algorithm>
#include <cmath>

#include "engine/backend/layer_registry.h"
#include "engine/layers/activation/activation.h"
#include "engine/layers/binary/binary_op.h"
#include "tests/layers/layer_test_util.h"

namespace face_roi {
namespace {

using namespace testing_util;

// Extents of one operand. The batch is fixed at 1 wherever tensors are made from it.
struct Shape {
  int h, w, c;
};

// out[h, w, c] = a[clamped] op b[clamped]: the semantics every path shares, computed in float (the
// single rounding of each operation) and rounded to half for the fp16 runs.
std::vector<float> reference(int kind, const std::vector<float>& a, Shape sa, const std::vector<float>& b, Shape sb,
                             bool fp16) {
  // Each output extent is the larger of the two, so neither operand needs to have the full output
  // shape.
  const Shape so{std::max(sa.h, sb.h), std::max(sa.w, sb.w), std::max(sa.c, sb.c)};
  std::vector<float> out;
  for (int y = 0; y < so.h; ++y)
    for (int x = 0; x < so.w; ++x)
      for (int c = 0; c < so.c; ++c) {
        // Clamping each index is what broadcasts. An extent of 1 gives index 0 everywhere: for a
        // {1, 1, 24} operand, y = 3, x = 2, c = 5 reads element 5. An operand with 4 channels
        // against 8 repeats its channel 3 for channels 4 to 7.
        const float va = a[(size_t(std::min(y, sa.h - 1)) * sa.w + std::min(x, sa.w - 1)) * sa.c + std::min(c, sa.c - 1)];
        const float vb = b[(size_t(std::min(y, sb.h - 1)) * sb.w + std::min(x, sb.w - 1)) * sb.c + std::min(c, sb.c - 1)];
        float r = kind == 0 ? va + vb : kind == 1 ? va - vb : kind == 2 ? va * vb : va / vb;
        if (fp16) r = vmath::roundHalf(r);
        out.push_back(r);
      }
  return out;
}

struct Result {
  bool ok;
  std::vector<float> out;
};

// Builds, prepares and runs one operator on fresh tensors. The output is read back even when
// forward fails, so that callers can check whether anything was written.
Result runBinary(const char* type, int kindParam, const std::vector<float>& a, Shape sa, const std::vector<float>& b,
                 Shape sb, bool fp16, int reluFlag = 0) {
  TensorMap acts, consts;
  makeTensor(acts, "a", 1, sa.h, sa.w, sa.c, a, fp16);
  makeTensor(acts, "b", 1, sb.h, sb.w, sb.c, b, fp16);
  simd::BinaryOp layer(Node(type, {"a", "b", "out"}, {kindParam, reluFlag}), acts, consts);
  auto env = makeEnv(fp16);
  layer.prepare(*env);
  Tensor& out = acts["out"];
  // Comes after prepare, since the element count is taken from the output tensor itself. Elements
  // that forward misses stay NaN and fail any comparison with a number.
  poison(out, out.count, fp16);
  const bool ok = layer.forward(*env);
  return {ok, read(out, fp16)};
}

// Divisors kept away from zero so relative errors stay meaningful.
std::vector<float> operand(size_t n, uint32_t seed, bool divisor) {
  // Magnitudes from 0.25 to 4 keep quotients between 1/16 and 16.
  std::vector<float> v = randomValues(n, seed, 0.25f, 4.0f);
  // Flips elements 0, 3, 6 and so on, so a dividend or ordinary operand mixes signs. Divisors stay
  // positive.
  if (!divisor)
    for (size_t i = 0; i < n; i += 3) v[i] = -v[i];
  return v;
}

TEST(BinaryOp, EveryPathAndFamilyMatchesTheReference) {
  // The path text only labels failures; the two shapes decide which path runs. Several shapes
  // appear with the operands swapped, because subtraction and division depend on their order.
  struct Case {
    const char* path;
    Shape a, b;
  } cases[] = {
      {"same 1536 (model)", {16, 16, 6}, {16, 16, 6}},
      {"same odd", {5, 7, 3}, {5, 7, 3}},
      {"same 12-ch", {4, 4, 24}, {4, 4, 24}},
      {"same 8-ch", {3, 3, 16}, {3, 3, 16}},
      {"same 4-ch family, C 20", {2, 3, 20}, {2, 3, 20}},
      {"same 1x1x3", {1, 1, 3}, {1, 1, 3}},
      {"per-channel b", {6, 5, 24}, {1, 1, 24}},
      {"per-channel a first", {1, 1, 13}, {3, 3, 13}},
      {"per-channel 8-ch", {4, 4, 16}, {1, 1, 16}},
      {"per-pixel a first", {4, 4, 1}, {4, 4, 8}},
      {"per-pixel b", {5, 3, 12}, {5, 3, 1}},
      {"per-pixel odd C", {3, 3, 7}, {3, 3, 1}},
      {"general scalar (model's - 0.5)", {16, 16, 6}, {1, 1, 1}},
      {"general scalar first, odd count", {3, 5, 7}, {1, 1, 1}},
      {"general scalar a first", {1, 1, 1}, {4, 4, 6}},
      {"general row broadcast", {4, 5, 3}, {1, 5, 3}},
      {"general column broadcast a", {4, 1, 9}, {4, 6, 9}},
      {"general channel mismatch", {4, 4, 8}, {4, 4, 4}},
  };
  // The position in this array equals the kind number that reference expects, so the order must
  // stay Add, Sub, Mul, Div.
  const char* types[] = {"Add", "Sub", "Mul", "Div"};
  for (bool fp16 : precisions())
    for (bool lanes8 : {false, true}) {
      // The lane setting concerns half precision only, so float runs once instead of repeating
      // identical work.
      if (!fp16 && lanes8) continue;
      // Stays in scope for the whole case loop below, so it covers each operator built and run
      // there.
      Fp16Override cpu(lanes8);
      for (const Case& c : cases)
        for (int kind = 0; kind < 4; ++kind) {
          // Seeds depend on the kind and differ between a and b, so the operands are not copies of
          // each other even when their shapes match.
          const std::vector<float> a = operand(size_t(c.a.h) * c.a.w * c.a.c, 11u + kind, false);
          const std::vector<float> b = operand(size_t(c.b.h) * c.b.w * c.b.c, 23u + kind, kind == 3);
          const Result r = runBinary(types[kind], 0, a, c.a, b, c.b, fp16);
          ASSERT_TRUE(r.ok);
          // Division in vector loops multiplies by the reciprocal estimate (relative error below 1/256).
          const double rel = kind == 3 ? 1.0 / 256 + (fp16 ? 1e-3 : 0.0) : 0.0;
          // For Add, Sub and Mul both tolerances are zero, so the result must equal the reference.
          // Division may be off by 1/256, about 0.0039, with 0.001 more at half precision.
          EXPECT_TRUE(near(r.out, reference(kind, a, c.a, b, c.b, fp16), 0.0, rel,
                           std::string(precisionName(fp16)) + (lanes8 ? " 8-lane " : " ") + types[kind] + " " + c.path));
        }
    }
}

TEST(BinaryOp, DivisionIsExactInTailsAndApproximateInVectorLoops) {
  const std::vector<float> ones3(3, 1.0f), threes3(3, 3.0f);
  // Three elements can't fill a four-lane vector, so each goes through the scalar division, which
  // yields the float nearest to 1/3.
  const Result tail = runBinary("Div", 0, ones3, {1, 1, 3}, threes3, {1, 1, 3}, false);
  for (float v : tail.out) EXPECT_EQ(v, 0.33333334f);

  // 4-channel family over 23: 16 through the estimate loop, then a 4-element block and 3 singles, exact.
  const std::vector<float> ones23(23, 1.0f), threes23(23, 3.0f);
  const Result blocks = runBinary("Div", 0, ones23, {1, 1, 23}, threes23, {1, 1, 23}, false);
  for (size_t i = 16; i < 23; ++i) EXPECT_EQ(blocks.out[i], 0.33333334f) << i;

  const std::vector<float> ones64(64, 1.0f), threes64(64, 3.0f);
  // 64 is four blocks of 16, so no element reaches the exact tail and only the relative bound of
  // the estimate can be required.
  const Result loop = runBinary("Div", 0, ones64, {1, 1, 64}, threes64, {1, 1, 64}, false);
  for (float v : loop.out) EXPECT_LT(std::fabs(v - 1.0f / 3.0f) / (1.0f / 3.0f), 1.0f / 256);

  // The general path divides exactly, by a whole scalar and into one, on either side.
  const std::vector<float> one(1, 1.0f), three(1, 3.0f);
  // The same 64 quotients as in the loop case above, but the scalar shape selects the general
  // path, so equality is required.
  const Result byScalar = runBinary("Div", 0, ones64, {4, 4, 4}, three, {1, 1, 1}, false);
  for (float v : byScalar.out) EXPECT_EQ(v, 0.33333334f);
  const Result ofScalar = runBinary("Div", 0, one, {1, 1, 1}, threes64, {4, 4, 4}, false);
  for (float v : ofScalar.out) EXPECT_EQ(v, 0.33333334f);
}

TEST(BinaryOp, TypeStringOverridesTheKindParameter) {
  const std::vector<float> a = {8, 6}, b = {2, 3};
  // The parameter deliberately disagrees with the named types: "Add" with kind 3 must still give 8
  // + 2 = 10 and not 8 / 2 = 4. Only the neutral name "BinaryOp" takes its operation from the
  // parameter, 1 for Sub and 2 for Mul.
  struct {
    const char* type;
    int param;
    std::vector<float> want;
  } cases[] = {{"Add", 3, {10, 9}}, {"Sub", 0, {6, 3}}, {"Mul", 1, {16, 18}}, {"Div", 2, {4, 2}},
               {"BinaryOp", 1, {6, 3}}, {"BinaryOp", 2, {16, 18}}};
  for (const auto& c : cases) {
    const Result r = runBinary(c.type, c.param, a, {1, 1, 2}, b, {1, 1, 2}, false);
    EXPECT_TRUE(exact(r.out, c.want, c.type));
  }
}

TEST(BinaryOp, UnknownKindFailsAndWritesNothing) {
  // Valid kinds are 0 to 3. With a neutral type name nothing overrides the 7, so forward has to
  // report failure.
  const Result r = runBinary("BinaryOp", 7, {1, 2, 3}, {1, 1, 3}, {1, 2, 3}, {1, 1, 3}, false);
  EXPECT_FALSE(r.ok);
  for (float v : r.out) EXPECT_TRUE(std::isnan(v));
}

TEST(BinaryOp, MissingOrEmptyOperandsFail) {
  TensorMap acts, consts;
  makeTensor(acts, "a", 1, 2, 2, 3, randomValues(12, 1), false);
  // Zero rows make an operand without elements, although its other extents look usable.
  setDims(acts["e"], 1, 0, 2, 3);
  auto env = makeEnv(false);
  // The last name in the list is the output, so two names leave a single operand. Construction and
  // prepare still have to get through; the failure is reported by forward.
  simd::BinaryOp lone(Node("Add", {"a", "y"}), acts, consts);  // one operand only
  lone.prepare(*env);
  EXPECT_FALSE(lone.forward(*env));
  simd::BinaryOp empty(Node("Add", {"a", "e", "z"}), acts, consts);  // an operand without rows
  empty.prepare(*env);
  // Shows that the operator refuses before writing, rather than after a partial result.
  poison(acts["z"], acts["z"].count, false);
  EXPECT_FALSE(empty.forward(*env));
  for (float v : read(acts["z"], false)) EXPECT_TRUE(std::isnan(v));
}

TEST(BinaryOp, ConstantOperandMayBeAWeight) {
  TensorMap acts, consts;
  makeTensor(acts, "a", 1, 2, 2, 4, randomValues(16, 5), false);
  makeTensor(consts, "k", 1, 1, 1, 1, {0.5f}, false);
  simd::BinaryOp layer(Node("Sub", {"a", "out"}, {}, {"k"}), acts, consts);
  ASSERT_EQ(layer.inputs.size(), 2u);
  // The weight is appended after the activation inputs and becomes the right-hand operand. The
  // layer refers to the map's own tensor, not to a copy, so consts has to outlive it.
  EXPECT_EQ(layer.inputs[1], &consts["k"]);
  auto env = makeEnv(false);
  layer.prepare(*env);
  ASSERT_TRUE(layer.forward(*env));
  const std::vector<float> a = read(acts["a"], false), out = read(acts["out"], false);
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(out[i], a[i] - 0.5f);
}

// The same flag is passed three times and may change only the first result. Shape matters as well
// as kind: the last run is also an Add, but its scalar operand sends it down the general path.
TEST(BinaryOp, ReluFlagClampsOnlyTheSameShapeAddAndSub) {
  const std::vector<float> a = randomValues(40, 1), b = randomValues(40, 2);
  for (bool fp16 : precisions()) {
    const Result add = runBinary("Add", 0, a, {1, 1, 40}, b, {1, 1, 40}, fp16, 1);
    std::vector<float> want = reference(0, a, {1, 1, 40}, b, {1, 1, 40}, fp16);
    // The clamp applies to the rounded sum, so the expected values are rectified after reference
    // has rounded them to half.
    for (float& v : want) v = std::max(v, 0.0f);
    EXPECT_TRUE(exact(add.out, want, "same-shape Add"));

    const Result mul = runBinary("Mul", 0, a, {1, 1, 40}, b, {1, 1, 40}, fp16, 1);
    EXPECT_TRUE(exact(mul.out, reference(2, a, {1, 1, 40}, b, {1, 1, 40}, fp16), "Mul"));

    // Adding -10 makes every input below 10 negative, so a clamp applied by mistake would be
    // visible.
    const std::vector<float> s = {-10.0f};
    const Result general = runBinary("Add", 0, a, {1, 1, 40}, s, {1, 1, 1}, fp16, 1);
    EXPECT_TRUE(exact(general.out, reference(0, a, {1, 1, 40}, s, {1, 1, 1}, fp16), "general Add"));
  }
}

// Producer -> in-place activation follower wiring as the graph optimisation leaves it.
struct Fused {
  // Declared before the layers and therefore destroyed after them, because the layers keep
  // pointers to tensors in these maps.
  TensorMap acts, consts;
  std::unique_ptr<simd::BinaryOp> op;
  std::unique_ptr<simd::Activation> act;
};

// Fills a caller's object in place, since the layers hold addresses inside it and it should not
// move afterwards.
void buildFused(Fused& f, const char* type, int actKind, Shape sa, Shape sb, bool fp16, uint32_t seed) {
  makeTensor(f.acts, "a", 1, sa.h, sa.w, sa.c, randomValues(size_t(sa.h) * sa.w * sa.c, seed), fp16);
  makeTensor(f.acts, "b", 1, sb.h, sb.w, sb.c, randomValues(size_t(sb.h) * sb.w * sb.c, seed + 1), fp16);
  // The operator has to exist before the activation: it registers as producer of y, and the
  // activation's constructor then looks up that producer to join its followers.
  f.op.reset(new simd::BinaryOp(Node(type, {"a", "b", "y"}), f.acts, f.consts));
  Node act("Activation", {"y", "y"}, {actKind});
  // Slot 16 is the ceiling 1.5 for kind 2 and the leak 0.125 for kind 6. Kind 1 receives the leak
  // value too but has no use for it.
  act.floatParam(16, actKind == 2 ? 1.5f : 0.125f);
  f.act.reset(new simd::Activation(act, f.acts, f.consts));
}

TEST(BinaryOp, AddAndSubAbsorbAFollowingRectifier) {
  // One pair for each path: same shape, per channel, per pixel and general with a scalar. The
  // absorbed rectifier must work in all four.
  const Shape shapes[][2] = {{{4, 4, 8}, {4, 4, 8}}, {{3, 5, 6}, {1, 1, 6}}, {{3, 3, 5}, {3, 3, 1}}, {{4, 4, 3}, {1, 1, 1}}};
  for (bool fp16 : precisions())
    for (const char* type : {"Add", "Sub"})
      for (int actKind : {1, 2, 6})
        for (const auto& s : shapes) {
          Fused f;
          buildFused(f, type, actKind, s[0], s[1], fp16, 17);
          ASSERT_EQ(f.op->inplaceFollowers.size(), 1u);
          auto env = makeEnv(fp16);
          // Only the operator is prepared and run. It takes kind and parameter from its follower,
          // so y already holds rectified values before the activation is touched.
          f.op->prepare(*env);
          ASSERT_TRUE(f.op->forward(*env));
          EXPECT_TRUE(f.act->skipOnce);
          // The operands are read back from the tensors rather than regenerated, so at half
          // precision the reference starts from the same converted values as the operator.
          const std::vector<float> want0 =
              reference(type[0] == 'A' ? 0 : 1, read(f.acts["a"], fp16), s[0], read(f.acts["b"], fp16), s[1], fp16);
          // The rectifiers written out: Relu, BoundedRelu at 1.5, LeakyRelu with leak 0.125.
          std::vector<float> want;
          for (float v : want0)
            want.push_back(actKind == 1   ? std::max(v, 0.0f)
                           : actKind == 2 ? std::min(std::max(v, 0.0f), 1.5f)
                                          : (v < 0.0f ? 0.125f * v : v));
          // Measured before the activation's own forward, so these values can come only from the
          // operator.
          EXPECT_TRUE(near(read(f.acts["y"], fp16), want, 0.0, fp16 ? 2e-3 : 1e-7,
                           std::string(precisionName(fp16)) + " " + type + " act " + std::to_string(actKind)));
          // The runner skips the activation; a forward reached anyway clears the flag and does nothing.
          ASSERT_TRUE(f.act->forward(*env));
          EXPECT_FALSE(f.act->skipOnce);
          // skipOnce is set again by every forward of the operator.
          ASSERT_TRUE(f.op->forward(*env));
          EXPECT_TRUE(f.act->skipOnce);
        }
}

TEST(BinaryOp, HalfVectorLoopsComputeInHalfPrecisionOnBothFamilies) {
  if (!halfKernelsRunHere()) GTEST_SKIP() << "no half arithmetic on this CPU";
  // Per-pixel shapes whose channels are whole vector blocks: every result comes from the main loop,
  // so the sum and the absorbed leaky rectifier (leak not a power of two) are rounded to half at
  // every step, in the 4-lane family (C = 4, 12) as in the 8-lane one (C = 8).
  const float leak = 0.1f;
  // Applied after every operation below, because a loop that computed in float and rounded once at
  // the end could differ in the last bit.
  auto h = [](float v) { return vmath::roundHalf(v); };
  for (int c : {4, 8, 12}) {
    Fp16Override cpu(true);
    TensorMap acts, consts;
    makeTensor(acts, "a", 1, 4, 4, c, randomValues(size_t(16) * c, 71u + c, -6.0f, 6.0f), true);
    makeTensor(acts, "b", 1, 4, 4, 1, randomValues(16, 83u + c, -6.0f, 6.0f), true);
    // Created ahead of the activation so that the latter finds a producer for y, as in buildFused.
    simd::BinaryOp op(Node("Add", {"a", "b", "y"}), acts, consts);
    Node actNode("Activation", {"y", "y"}, {6});
    actNode.floatParam(16, leak);
    simd::Activation act(actNode, acts, consts);
    auto env = makeEnv(true);
    op.prepare(*env);
    ASSERT_TRUE(op.forward(*env));
    const std::vector<float> a = read(acts["a"], true), b = read(acts["b"], true);
    std::vector<float> want;
    for (size_t i = 0; i < a.size(); ++i) {
      // Operand b has one value per pixel, so i / c picks the pixel. With c = 4, element 6 belongs
      // to pixel 1 and adds b[1].
      const float r = h(a[i] + b[i / size_t(c)]);
      // The leak is rounded first, from 0.1 to 1638/16384, about 0.0999756; then the product and
      // finally the sum are rounded. For each r one of the two terms is zero.
      want.push_back(h(std::max(r, 0.0f) + h(h(leak) * std::min(r, 0.0f))));
    }
    EXPECT_TRUE(exact(read(acts["y"], true), want, "C " + std::to_string(c)));
  }
}

TEST(BinaryOp, MulAndDivNeverAbsorbTheFollower) {
  for (const char* type : {"Mul", "Div"}) {
    Fused f;
    buildFused(f, type, 1, {4, 4, 8}, {4, 4, 8}, false, 3);
    auto env = makeEnv(false);
    f.op->prepare(*env);
    ASSERT_TRUE(f.op->forward(*env));
    // With the flag left clear, the activation still has to run on its own, so y must hold the raw
    // result at this point.
    EXPECT_FALSE(f.act->skipOnce);
    // A single negative element is enough to prove that no rectifier was applied to the output.
    bool negative = false;
    for (float v : read(f.acts["y"], false)) negative |= v < 0;
    EXPECT_TRUE(negative) << type << " output was rectified";
  }
}

TEST(BinaryOp, ReshapeTakesTheLargerExtents) {
  TensorMap acts, consts;
  makeTensor(acts, "a", 1, 16, 1, 6, std::vector<float>(96), false);
  makeTensor(acts, "b", 1, 1, 16, 1, std::vector<float>(16), false);
  acts["a"].format = 0;
  // Neither operand has the output shape: a supplies height and channels, b supplies the width.
  // The result is 16 * 16 * 6 = 1536 elements.
  simd::BinaryOp layer(Node("Mul", {"a", "b", "out"}), acts, consts);
  // Called directly, without prepare or an environment: the output extents follow from the operand
  // dimensions alone.
  EXPECT_TRUE(layer.reshape());
  const Tensor& out = acts["out"];
  EXPECT_EQ(out.n, 1);
  EXPECT_EQ(out.h, 16);
  EXPECT_EQ(out.w, 16);
  EXPECT_EQ(out.c, 6);
  EXPECT_EQ(out.count, 1536);
}

}  // namespace
}  // namespace face_roi
