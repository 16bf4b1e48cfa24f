// Activation layer: every kind against a double-precision reference in both precisions, in place and
// out of place, plus the graph wiring, skipOnce and the edge values.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/backend/layer_registry.h"
#include "engine/layers/activation/activation.h"
#include "tests/layers/layer_test_util.h"

namespace face_roi {
namespace {

using namespace testing_util;

// Values for float slots 16 and 17 of the node. Kind 2 reads p16 as its ceiling, kind 6 as its
// leak, kind 8 uses p16 as factor and p17 as offset, and kind 10 takes them as low and high bound.
// The other kinds ignore both.
struct Params {
  float p16 = 0.0f, p17 = 0.0f;
};

// Works in double, so its own rounding is negligible next to the tolerances. Only kind 3 reads
// slope, and a kind outside 1 to 10 returns x unchanged, which is also what the layer is expected
// to do.
double referenceValue(int kind, double x, const Params& p, double slope) {
  switch (kind) {
    case 1: return std::max(x, 0.0);
    case 2: return std::min(std::max(x, 0.0), double(p.p16));
    case 3: return x < 0 ? x * slope : x;
    case 4: return std::tanh(x);
    case 5: return 1.0 / (1.0 + std::exp(-x));
    // One of the two terms is zero for every finite x. With p16 = 0.1, x = -2 gives 0 + 0.1 * -2 =
    // -0.2, while x = 2 gives 2 + 0 = 2.
    case 6: return std::max(x, 0.0) + double(p.p16) * std::min(x, 0.0);
    case 7: return x / (1.0 + std::exp(-x));
    case 8: return std::min(std::max(double(p.p16) * x + double(p.p17), 0.0), 1.0);
    // The gate x / 6 + 0.5 reaches 0 at x = -3 and 1 at x = 3, so outputs are 0 below that
    // interval and x itself above it.
    case 9: return x * std::min(std::max(x / 6.0 + 0.5, 0.0), 1.0);
    case 10: return std::min(std::max(x, double(p.p16)), double(p.p17));
    default: return x;
  }
}

// Runs one activation layer of class L on `values` (dims 1 x 1 x rows x c) and returns the output.
template <typename L>
std::vector<float> runActivation(int kind, const Params& p, const std::vector<float>& values, int c, bool fp16,
                                 bool inPlace, const std::vector<float>* slope = nullptr, L** layerOut = nullptr) {
  TensorMap acts, consts;
  // Integer division: the number of values has to be a multiple of c, otherwise the last partial
  // row would be dropped from the tensor.
  const int rows = int(values.size()) / c;
  makeTensor(acts, "x", 1, 1, rows, c, values, fp16);
  std::vector<std::string> weights;
  if (slope != nullptr) makeTensor(consts, "slope", 1, 1, 1, int(slope->size()), *slope, fp16);
  // Naming "x" as both input and output is what makes the layer work in place. The slope weight is
  // named only when the caller supplies one, so a PRelu without slope can be built too.
  Node node = slope != nullptr ? Node("Activation", {"x", inPlace ? "x" : "y"}, {kind}, {"slope"})
                               : Node("Activation", {"x", inPlace ? "x" : "y"}, {kind});
  node.floatParam(16, p.p16).floatParam(17, p.p17);
  L layer(node, acts, consts);
  auto env = makeEnv(fp16);
  layer.prepare(*env);
  // Poisoned after prepare and before forward, so an element that forward leaves unwritten reads
  // back as NaN. The in-place tensor can't be treated this way because it holds the input.
  if (!inPlace) poison(acts["y"], int64_t(values.size()), fp16);
  EXPECT_TRUE(layer.forward(*env));
  return read(acts[inPlace ? "x" : "y"], fp16);
}

// Bounds handed to near in this order. The absolute one is there for results close to zero, where
// a relative error says little.
struct Tolerance {
  double abs, rel;
};

Tolerance toleranceFor(int kind, bool fp16) {
  if (fp16) return {2e-3, 4e-3};  // half rounding of inputs, constants and every half operation
  switch (kind) {
    case 4: case 5: case 7: return {2e-6, 4e-5};  // vector exponential and refined reciprocal estimate
    default: return {1e-6, 1e-6};
  }
}

TEST(Activation, EveryKindMatchesTheReference) {
  // Indexed by kind, so entry 0 is only a placeholder. Entries 2, 6, 8 and 10 carry parameters;
  // the rest keep zeros.
  const Params params[11] = {{}, {}, {1.5f}, {}, {}, {}, {0.1f}, {}, {0.2f, 0.5f}, {}, {-0.75f, 1.25f}};
  // Lengths below, at and beyond whole vector blocks. For 8 lanes, 64 divides evenly, 37 leaves 5
  // elements over and 259 leaves 3.
  const int sizes[] = {1, 5, 8, 15, 37, 64, 100, 259};
  for (bool fp16 : precisions())
    for (int kind = 1; kind <= 10; ++kind) {
      if (kind == 3) continue;  // PRelu: own test
      for (int n : sizes)
        for (bool inPlace : {false, true}) {
          // The seed depends on kind and length only, so both precisions and both placements see
          // the same numbers. The range from -8 to 8 spans the bends of every clamped kind, such
          // as x = -2.5 and x = 2.5 for kind 8 with 0.2 and 0.5.
          const std::vector<float> x = randomValues(size_t(n), 1000u + uint32_t(kind * 31 + n), -8.0f, 8.0f);
          std::vector<float> want(x.size());
          // The slope of 1.0 is a dummy argument, since kind 3 was skipped above.
          for (size_t i = 0; i < x.size(); ++i) want[i] = float(referenceValue(kind, x[i], params[kind], 1.0));
          const Tolerance tol = toleranceFor(kind, fp16);
          const std::string what = std::string(precisionName(fp16)) + " kind " + std::to_string(kind) + " n " +
                                   std::to_string(n) + (inPlace ? " in place" : "");
          EXPECT_TRUE(near(runActivation<simd::Activation>(kind, params[kind], x, 1, fp16, inPlace), want, tol.abs,
                           tol.rel, "simd " + what));
          EXPECT_TRUE(near(runActivation<arm::Activation>(kind, params[kind], x, 1, fp16, inPlace), want, tol.abs,
                           tol.rel, "arm " + what));
        }
    }
}

// The kinds computed in half arithmetic: on lengths their half-precision main loop covers, each
// operation of the kind rounds to half, so the result equals the formula evaluated with a rounding to
// half after every operation (constants rounded to half first).
TEST(Activation, HalfArithmeticKindsRoundAtEveryStep) {
  if (!halfKernelsRunHere()) GTEST_SKIP() << "no half-precision arithmetic on this CPU";
  // The product of two halves has at most 22 significant bits, which fit the 24 of a float, so the
  // conversion to float adds no rounding of its own before the rounding to half.
  auto h = [](double v) { return double(vmath::roundHalf(float(v))); };  // operands are halves: exact
  struct Case {
    int kind;
    Params p;
  } cases[] = {{1, {}}, {2, {1.5f}}, {6, {0.1f}}, {8, {0.2f, 0.5f}}, {9, {}}, {10, {-0.75f, 1.25f}}};
  // Inputs are made representable in half beforehand, because the comparison below has no
  // tolerance to absorb a conversion error. All 64 elements belong to the main loop.
  const std::vector<float> x = halfExact(randomValues(64, 77, -8.0f, 8.0f));
  for (const Case& c : cases) {
    const double a = h(c.p.p16), b = h(c.p.p17);
    std::vector<float> want;
    for (float xf : x) {
      const double v = xf;
      double r;
      switch (c.kind) {
        case 1: r = std::max(v, 0.0); break;
        case 2: r = std::min(std::max(v, 0.0), a); break;
        // Two roundings, first of the leak product and then of the sum. Rounding only once at the
        // end could differ in the last bit and fail the exact comparison.
        case 6: r = h(std::max(v, 0.0) + h(std::min(v, 0.0) * a)); break;
        case 8: r = std::min(std::max(h(h(v * a) + b), 0.0), 1.0); break;
        case 9: {
          // The constant 1/6 is itself rounded to half, to 1365/8192. For v = 1 the sum with 0.5
          // is 5461/8192, which rounds to 1365/2048 = 0.66650390625 instead of 0.6666667, and that
          // gate is what multiplies v.
          const double g = std::min(std::max(h(h(v * h(1.0 / 6.0)) + 0.5), 0.0), 1.0);
          r = h(v * g);
          break;
        }
        // Kind 10, the only case left: a pure clamp that selects among representable values and so
        // needs no rounding.
        default: r = std::min(std::max(v, a), b); break;
      }
      want.push_back(float(r));
    }
    for (bool inPlace : {false, true}) {
      const std::string what = "kind " + std::to_string(c.kind) + (inPlace ? " in place" : "");
      EXPECT_TRUE(exact(runActivation<simd::Activation>(c.kind, c.p, x, 1, true, inPlace), want, "simd " + what));
      EXPECT_TRUE(exact(runActivation<arm::Activation>(c.kind, c.p, x, 1, true, inPlace), want, "arm " + what));
    }
  }
}

// Kinds on both sides of the valid range 1 to 10 must act as a plain copy. Comparing with x itself
// at half precision also requires that the generated inputs survive the conversion to half
// unchanged.
TEST(Activation, UnknownKindsCopyBitForBit) {
  std::vector<float> x = randomValues(45, 7);
  // Negative zero is the value a copy done by arithmetic would change: adding +0.0f, for example,
  // drops its sign.
  x[3] = -0.0f;
  for (bool fp16 : precisions())
    for (int kind : {0, 11, 42, -1})
      for (bool inPlace : {false, true})
        EXPECT_TRUE(exact(runActivation<arm::Activation>(kind, {}, x, 1, fp16, inPlace), x,
                          std::string(precisionName(fp16)) + " kind " + std::to_string(kind)));
}

TEST(Activation, SigmoidAndSwishOfExtremeInputsStayFinite) {
  // 16 values run the vector loops, the 17th the expf tail.
  std::vector<float> x = {-88.38f, -88.37626f, -89.0f, -100.0f, -1000.0f, -1e30f, -FLT_MAX, 88.38f,
                          100.0f,  1e30f,      FLT_MAX, -87.0f, -50.0f,  -20.0f, 0.0f,      20.0f,
                          -1000.0f};
  // Both kinds need exp(-x), which exceeds the float range once x falls below about -88.7. The
  // inputs cluster around that limit and then go far beyond it.
  for (int kind : {5, 7}) {
    const std::vector<float> a = runActivation<arm::Activation>(kind, {}, x, 1, false, false);
    const std::vector<float> s = runActivation<simd::Activation>(kind, {}, x, 1, false, false);
    for (size_t i = 0; i < x.size(); ++i) {
      for (float v : {a[i], s[i]}) {
        // For swish this is the only check on inputs below -1000. There x * sigmoid need not be
        // tiny: with sigmoid near 4e-39, -FLT_MAX gives roughly -1.4, which is finite but far
        // above the bound used for moderate inputs.
        ASSERT_TRUE(std::isfinite(v)) << "kind " << kind << " x " << x[i];
        if (kind == 5) {
          EXPECT_GE(v, 0.0f);
          EXPECT_LE(v, 1.0f);
          if (x[i] <= -88.0f) {
            EXPECT_LT(v, 1e-37f) << x[i];
          }
          if (x[i] >= 88.0f) {
            EXPECT_NEAR(v, 1.0f, 3e-5f) << x[i];  // residual of the refined reciprocal estimate
          }
        } else if (x[i] <= -88.0f && x[i] >= -1000.0f) {
          // The clamped exponential leaves sigmoid near 4e-39, so swish = x * sigmoid stays tiny for
          // inputs of realistic size.
          EXPECT_LE(std::fabs(v), 1e-30f) << x[i];
        }
      }
    }
    // The tail's exact formula: 1 / (1 + inf) = 0.
    if (kind == 5) {
      EXPECT_EQ(a.back(), 0.0f);
      EXPECT_EQ(s.back(), 0.0f);
    }
  }
}

// A NaN reaching sigmoid or swish comes out as NaN in the vector loops and the tail alike, on every
// target (the clamp of the exponential's argument must not turn it into a number).
TEST(Activation, SigmoidAndSwishPassNaNThrough) {
  std::vector<float> x = randomValues(21, 5);
  // Positions 0, 5 and 15 lie in the first sixteen elements. Position 20 lies past the last
  // multiple of four, so it reaches the tail.
  for (size_t i : {0, 5, 15, 20}) x[i] = std::nanf("");
  // NaN status is compared for every element, so the test also fails if a NaN spreads to
  // neighbours in the same vector.
  for (int kind : {5, 7})
    for (const std::vector<float>& y : {runActivation<arm::Activation>(kind, {}, x, 1, false, false),
                                        runActivation<simd::Activation>(kind, {}, x, 1, false, false)})
      for (size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(std::isnan(y[i]), std::isnan(x[i])) << "kind " << kind << " element " << i;
}

TEST(Activation, DefiningValues) {
  // Points where the result is known by hand. For kind 8, x = 10 gives 0.2 * 10 + 0.5 = 2.5,
  // clamped to 1, and x = -10 gives -1.5, clamped to 0.
  struct Case {
    int kind;
    Params p;
    float x, y;
  } cases[] = {
      {5, {}, 0.0f, 0.5f},
      {7, {}, 0.0f, 0.0f},
      {9, {}, -3.0f, 0.0f},
      {9, {}, 3.0f, 3.0f},
      {9, {}, 1.0f, 1.0f * (0.16666667f + 0.5f)},
      {8, {0.2f, 0.5f}, 10.0f, 1.0f},
      {8, {0.2f, 0.5f}, -10.0f, 0.0f},
      {8, {0.2f, 0.5f}, 0.0f, 0.5f},
      {2, {6.0f}, 7.5f, 6.0f},
      {10, {-1.0f, 2.0f}, -3.0f, -1.0f},
  };
  for (bool fp16 : precisions())
    for (const Case& c : cases)
      for (int n : {1, 64}) {  // tail and main loop
        // Every element holds the same input, so each lane and each tail position has to produce
        // the same defining value.
        const std::vector<float> got = runActivation<arm::Activation>(c.kind, c.p, std::vector<float>(size_t(n), c.x),
                                                                     1, fp16, false);
        for (float v : got) EXPECT_NEAR(v, c.y, fp16 ? 2e-3 : 2e-6) << "kind " << c.kind << " x " << c.x;
      }
}

// Comparison is exact because a maximum with zero only selects a value and never rounds. The
// length 37 leaves 5 elements over after blocks of 8 or 16, and 1 after blocks of 4.
TEST(Activation, Relu37ElementsSplitsIntoLoopAndTail) {
  const std::vector<float> x = randomValues(37, 37);
  std::vector<float> want(x.size());
  for (size_t i = 0; i < x.size(); ++i) want[i] = std::max(x[i], 0.0f);
  for (bool fp16 : precisions())
    for (bool inPlace : {false, true})
      EXPECT_TRUE(exact(runActivation<simd::Activation>(1, {}, x, 1, fp16, inPlace), want, precisionName(fp16)));
}

TEST(Activation, PReluScalesNegativeValuesPerChannel) {
  const int c = 5;
  const std::vector<float> x = randomValues(size_t(c) * 12, 3);
  // Slopes are exact in half, so converting them adds no error. The -1.0 entry turns negative
  // inputs positive, which a rectifier that merely damps values would not do.
  const std::vector<float> slope = halfExact({0.5f, -1.0f, 0.25f, 2.0f, 0.125f});
  for (bool fp16 : precisions())
    for (bool inPlace : {false, true}) {
      std::vector<float> want(x.size());
      // Channels vary fastest, so i % c is the channel. Element 7 is row 1, channel 2, and uses
      // slope 0.25.
      for (size_t i = 0; i < x.size(); ++i) want[i] = x[i] < 0 ? x[i] * slope[i % c] : x[i];
      EXPECT_TRUE(near(runActivation<arm::Activation>(3, {}, x, c, fp16, inPlace, &slope), want, 1e-7,
                       fp16 ? 1e-3 : 0.0, precisionName(fp16)));
    }
}

// One slope has to serve all four channels. Halving a float of ordinary size is exact, which
// allows a comparison without tolerance.
TEST(Activation, PReluWithASingleSlopeSharesItAndWithoutSlopeWritesNothing) {
  const std::vector<float> x = randomValues(24, 4);
  const std::vector<float> slope = {0.5f};
  std::vector<float> want(x.size());
  for (size_t i = 0; i < x.size(); ++i) want[i] = x[i] < 0 ? x[i] * 0.5f : x[i];
  EXPECT_TRUE(exact(runActivation<arm::Activation>(3, {}, x, 4, false, false, &slope), want));

  // The helper also expects forward to return true here: a missing slope is no failure, the output
  // is just left as it was.
  const std::vector<float> untouched = runActivation<arm::Activation>(3, {}, x, 4, false, false);
  for (float v : untouched) EXPECT_TRUE(std::isnan(v));  // the poison is still there
}

TEST(Activation, InPlaceSkipOnceLeavesDataAndClearsTheFlag) {
  for (bool fp16 : precisions()) {
    TensorMap acts, consts;
    const std::vector<float> x = randomValues(40, 9);
    makeTensor(acts, "x", 1, 1, 1, 40, x, fp16);
    arm::Activation layer(Node("Relu", {"x", "x"}, {1}), acts, consts);
    auto env = makeEnv(fp16);
    layer.prepare(*env);
    // Set by hand here; in a running graph a preceding BinaryOp sets it after applying the
    // activation itself.
    layer.skipOnce = true;
    EXPECT_TRUE(layer.forward(*env));
    EXPECT_FALSE(layer.skipOnce);
    EXPECT_TRUE(exact(read(acts["x"], fp16), x));
    // The second run must rectify, which shows that the flag suppresses one forward only.
    EXPECT_TRUE(layer.forward(*env));
    for (float v : read(acts["x"], fp16)) EXPECT_GE(v, 0.0f);
  }
}

TEST(Activation, OutOfPlaceIgnoresSkipOnce) {
  TensorMap acts, consts;
  makeTensor(acts, "x", 1, 1, 1, 4, {-1, 2, -3, 4}, false);
  simd::Activation layer(Node("Relu", {"x", "y"}, {1}), acts, consts);
  auto env = makeEnv(false);
  layer.prepare(*env);
  // Skipping is valid only when input and output are the same tensor. Here it would leave y
  // without any result, so the layer has to compute despite the flag.
  layer.skipOnce = true;
  EXPECT_TRUE(layer.forward(*env));
  EXPECT_TRUE(exact(read(acts["y"], false), {0, 2, 0, 4}));
}

// A producer layer for wiring tests.
struct Producer : Layer {
  // Exists only to make the type concrete. The wiring test uses the object's address and its
  // inplaceFollowers list and never runs it.
  bool forward(core::RunEnv&) override { return true; }
};

TEST(Activation, ConstructionWiresTheGraph) {
  TensorMap acts, consts;
  Producer producer;
  // Has to be set before the layers are built, because their constructors read it to find the
  // layer to attach to. Neither prepare nor forward is called in this test.
  acts["x"].producer = &producer;

  arm::Activation separate(Node("Sigmoid", {"x", "y"}, {5}), acts, consts);
  ASSERT_EQ(acts["x"].consumers.size(), 1u);
  EXPECT_EQ(acts["x"].consumers[0], &separate);
  EXPECT_EQ(acts["y"].producer, &separate);
  EXPECT_TRUE(producer.inplaceFollowers.empty());

  // Built on the same maps, so x still has its one consumer from the layer above. An in-place
  // layer attaches to the producer of x and leaves that producer registered.
  arm::Activation inPlace(Node("Sigmoid", {"x", "x"}, {5}), acts, consts);
  ASSERT_EQ(producer.inplaceFollowers.size(), 1u);
  EXPECT_EQ(producer.inplaceFollowers[0], &inPlace);
  EXPECT_EQ(acts["x"].producer, &producer);
  EXPECT_EQ(acts["x"].consumers.size(), 1u);  // in-place layers do not become consumers
  EXPECT_EQ(inPlace.slope, nullptr);
}

// The float parameters come from node slots 16 and 17: each kind's output on inputs on both sides of
// its bends, against values worked out by hand.
TEST(Activation, ParametersComeFromTheFloatSlots) {
  // Kinds 2 and 6 also receive -2.5 in slot 17, which they must ignore; reading the wrong slot
  // would turn the ceiling 6 into -2.5. For kind 8, x = 1 gives 0.5 * 1 + 0.25 = 0.75 and x = 4
  // gives 2.25, clamped to 1.
  struct Case {
    int kind;
    Params p;
    std::vector<float> in, out;
  } cases[] = {
      {2, {6.0f, -2.5f}, {7.0f, -1.0f, 3.0f}, {6.0f, 0.0f, 3.0f}},                // ceiling 6
      {6, {0.25f, -2.5f}, {-4.0f, 2.0f, 0.0f}, {-1.0f, 2.0f, 0.0f}},              // leak 0.25
      {10, {-1.0f, 2.0f}, {-3.0f, 5.0f, 0.5f}, {-1.0f, 2.0f, 0.5f}},              // low -1, high 2
      {8, {0.5f, 0.25f}, {1.0f, -3.0f, 4.0f}, {0.75f, 0.0f, 1.0f}},               // alpha 0.5, beta 0.25
  };
  // All inputs, parameters and results are exact in half, so both precisions can be compared
  // without tolerance.
  for (bool fp16 : precisions())
    for (const Case& c : cases)
      EXPECT_TRUE(exact(runActivation<simd::Activation>(c.kind, c.p, c.in, 1, fp16, false), c.out,
                        std::string(precisionName(fp16)) + " kind " + std::to_string(c.kind)));
}

}  // namespace
}  // namespace face_roi
