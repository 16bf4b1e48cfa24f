// Resize: nearest and bilinear in every coordinate mode against a double-precision reference, and the
// named shape and coordinate cases.
#include <algorithm>
#include <cmath>

#include "engine/backend/layer_registry.h"
#include "engine/layers/resize/resize.h"
#include "tests/layers/layer_test_util.h"

namespace face_roi {
namespace {

using namespace testing_util;

struct Sizes {
  int inH, inW, c, outH, outW;
};

// Coordinate mode 1 aligns the corners: 3 to 5 gives 2 / 4 = 0.5, so the last output lands on the
// last input. With one output that formula would divide by zero, hence the fallback to in / out.
float ratioOf(int in, int out, int coord) {
  return coord == 1 && out > 1 ? float(in - 1) / float(out - 1) : float(in) / float(out);
}

// Mode 1 rounds, with halves going up, and the others round down; the half-pixel shift of mode 2
// plays no part here. The clamp keeps a rounded-up coordinate inside the input.
int nearestSource(int i, float ratio, int coord, int in) {
  const float f = float(i) * ratio;
  return std::min(int(coord == 1 ? std::round(f) : std::floor(f)), in - 1);
}

// Two neighbouring source indices, already clamped to the axis, and the weight of the second one.
struct Taps {
  int i0, i1;
  double w;
};

// Half pixel from 2 to 4: output 0 lies at 0.5 * 0.5 - 0.5 = -0.25, both indices clamp to 0 and
// the weight no longer matters. Output 1 lies at 0.25, so 10 and 20 blend to 12.5. The weight
// comes from the unclamped coordinate and so stays in [0, 1).
Taps bilinearSource(int i, float ratio, int coord, int in) {
  const double f = coord == 2 ? (i + 0.5) * ratio - 0.5 : double(i) * ratio;
  const int i0 = int(std::floor(f));
  return {std::min(std::max(i0, 0), in - 1), std::max(std::min(i0 + 1, in - 1), 0), f - std::floor(f)};
}

// Mode 0 is nearest and other values are blended, first along x within two rows and then along y
// between them. Ratios come from the sizes alone, so this only serves cases with explicit output
// sizes.
std::vector<float> reference(const Sizes& s, int mode, int coord, const std::vector<float>& in) {
  const float rh = ratioOf(s.inH, s.outH, coord), rw = ratioOf(s.inW, s.outW, coord);
  auto at = [&](int y, int x, int c) { return double(in[(size_t(y) * s.inW + x) * s.c + c]); };
  std::vector<float> out;
  for (int y = 0; y < s.outH; ++y)
    for (int x = 0; x < s.outW; ++x)
      for (int c = 0; c < s.c; ++c) {
        if (mode == 0) {
          out.push_back(float(at(nearestSource(y, rh, coord, s.inH), nearestSource(x, rw, coord, s.inW), c)));
        } else {
          const Taps ty = bilinearSource(y, rh, coord, s.inH), tx = bilinearSource(x, rw, coord, s.inW);
          const double top = (1 - tx.w) * at(ty.i0, tx.i0, c) + tx.w * at(ty.i0, tx.i1, c);
          const double bottom = (1 - tx.w) * at(ty.i1, tx.i0, c) + tx.w * at(ty.i1, tx.i1, c);
          out.push_back(float((1 - ty.w) * top + ty.w * bottom));
        }
      }
  return out;
}

struct ResizeRun {
  bool ok;
  int outH, outW;
  std::vector<float> out;
};

// An output size of 0 leaves the extent to the scales. Mind the order: the arguments give height
// before width, while the node's parameters take width before height.
ResizeRun runResize(int inH, int inW, int c, int mode, int coord, int outH, int outW, float scaleW, float scaleH,
                    const std::vector<float>& in, bool fp16) {
  TensorMap acts, consts;
  makeTensor(acts, "x", 1, inH, inW, c, in, fp16);
  Node node("Resize", {"x", "y"}, {mode, coord, outW, outH});
  node.floatParam(16, scaleW).floatParam(17, scaleH);
  simd::Resize layer(node, acts, consts);
  auto env = makeEnv(fp16);
  // Its result is dropped so that an unknown mode still reaches forward; the output dims it sets
  // are needed for the poisoning below.
  layer.prepare(*env);
  Tensor& y = acts["y"];
  poison(y, y.count, fp16);
  const bool ok = layer.forward(*env);
  return {ok, y.h, y.w, read(y, fp16)};
}

TEST(Resize, EveryModeMatchesTheReference) {
  const Sizes sizes[] = {
      {8, 8, 64, 16, 16},  // the neck's 2x upsampling
      {4, 4, 32, 8, 8},   {5, 7, 3, 9, 4},  {3, 6, 8, 7, 13}, {6, 5, 5, 3, 2},
      {2, 2, 16, 5, 3},   {7, 3, 12, 1, 1}, {1, 4, 4, 3, 9},  {9, 9, 9, 20, 17},
  };
  for (bool fp16 : precisions())
    for (bool lanes8 : {false, true}) {
      // The lane choice concerns half precision only, so a second single-precision pass would
      // repeat the first.
      if (!fp16 && lanes8) continue;
      // A named object that lives until the end of this pass, so all the runs below fall within
      // its lifetime.
      Fp16Override cpu(lanes8);
      for (const Sizes& s : sizes)
        for (int mode : {0, 1})
          for (int coord : {0, 1, 2, 5}) {
            const std::vector<float> in = randomValues(size_t(s.inH) * s.inW * s.c, uint32_t(s.inH * 17 + s.c));
            // Both scales are 1, which would keep the input's size; the explicit sizes must win
            // for the shapes to match.
            const ResizeRun r = runResize(s.inH, s.inW, s.c, mode, coord, s.outH, s.outW, 1.0f, 1.0f, in, fp16);
            ASSERT_TRUE(r.ok);
            const std::string what = std::string(precisionName(fp16)) + (lanes8 ? " 8-lane" : "") + " mode " +
                                     std::to_string(mode) + " coord " + std::to_string(coord) + " " +
                                     std::to_string(s.inH) + "x" + std::to_string(s.inW) + "x" + std::to_string(s.c) +
                                     " -> " + std::to_string(s.outH) + "x" + std::to_string(s.outW);
            const std::vector<float> want = reference(s, mode, coord, in);
            // Nearest only copies elements and must match exactly, while blending rounds and gets
            // a tolerance that is wider for half precision.
            if (mode == 0)
              EXPECT_TRUE(exact(r.out, want, what));
            else  // half precision rounds the cache rows and every operation of the vertical blend
              EXPECT_TRUE(near(r.out, want, fp16 ? 8e-3 : 2e-6, fp16 ? 4e-3 : 2e-6, what));
          }
    }
}

TEST(Resize, HalfLaneFamiliesGiveTheSameBilinearResults) {
  if (!halfKernelsRunHere()) GTEST_SKIP() << "no half-precision arithmetic";
  const Sizes s{5, 6, 16, 9, 11};
  const std::vector<float> in = randomValues(size_t(s.inH) * s.inW * s.c, 77);
  std::vector<float> results[2];
  for (bool lanes8 : {false, true}) {
    Fp16Override cpu(lanes8);
    // The bool serves as the index: false fills entry 0 and true entry 1.
    results[lanes8] = runResize(s.inH, s.inW, s.c, 1, 2, s.outH, s.outW, 1.0f, 1.0f, in, true).out;
  }
  // No tolerance here: both lane widths have to round alike at each step, not merely come close to
  // the reference.
  EXPECT_TRUE(exact(results[0], results[1]));
}

TEST(Resize, ShapesFromScalesAndExplicitSizes) {
  const std::vector<float> in(size_t(5) * 4 * 2, 1.0f);
  // Width is 4 * 2 = 8 and height 5 * 1.5 = 7.5, which rounds up.
  ResizeRun r = runResize(5, 4, 2, 0, 0, 0, 0, 2.0f, 1.5f, in, false);
  EXPECT_EQ(r.outH, 8);  // round(7.5)
  EXPECT_EQ(r.outW, 8);
  r = runResize(5, 4, 2, 0, 0, 3, 0, 2.0f, 1.5f, in, false);  // one explicit entry only: the scales apply
  EXPECT_EQ(r.outH, 8);
  r = runResize(5, 4, 2, 0, 0, 3, 7, 2.0f, 1.5f, in, false);
  EXPECT_EQ(r.outH, 3);
  EXPECT_EQ(r.outW, 7);

  TensorMap acts, consts;
  makeTensor(acts, "x", 1, 2, 4, 1, std::vector<float>(8), false);
  simd::Resize layer(Node("Resize", {"x", "y"}, {0, 0, 6, 3}), acts, consts);
  // With explicit sizes the layer derives its scales from them: 3 / 2 for the height and 6 / 4 for
  // the width.
  layer.reshape();
  EXPECT_FLOAT_EQ(layer.heightScale, 1.5f);
  EXPECT_FLOAT_EQ(layer.widthScale, 1.5f);
}

TEST(Resize, NamedCoordinateCases) {
  // 8x8x64, scale 2: out[y, x] = in[y / 2, x / 2].
  {
    // Random values make a wrong source pixel or channel visible; the loop below samples channels
    // 0, 13, 26, 39 and 52 of each pixel.
    const std::vector<float> in = randomValues(8 * 8 * 64, 1);
    const ResizeRun r = runResize(8, 8, 64, 0, 0, 0, 0, 2.0f, 2.0f, in, false);
    ASSERT_EQ(r.outH, 16);
    ASSERT_EQ(r.outW, 16);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        for (int c = 0; c < 64; c += 13)
          ASSERT_EQ(r.out[(size_t(y) * 16 + x) * 64 + c], in[(size_t(y / 2) * 8 + x / 2) * 64 + c]);
  }
  // Row by row: 1 and 2 on top, 3 and 4 below. Zero scales in the calls that follow show that
  // explicit sizes do not depend on them.
  const std::vector<float> in2x2 = {1, 2, 3, 4};
  // Explicit 3x3 from 2x2, asymmetric: ratio 2/3, sources 0, 0, 1.
  EXPECT_TRUE(exact(runResize(2, 2, 1, 0, 0, 3, 3, 0, 0, in2x2, false).out, {1, 1, 2, 1, 1, 2, 3, 3, 4}));
  // Align corners: ratio 0.5, sources round(0), round(0.5), round(1) = 0, 1, 1.
  EXPECT_TRUE(exact(runResize(2, 2, 1, 0, 1, 3, 3, 0, 0, in2x2, false).out, {1, 2, 2, 3, 4, 4, 3, 4, 4}));
  // Bilinear, half pixel, 2 -> 4 on one axis.
  EXPECT_TRUE(near(runResize(1, 2, 1, 1, 2, 1, 4, 0, 0, {10, 20}, false).out, {10, 12.5f, 17.5f, 20}, 1e-5, 0));
  // Bilinear, align corners, 3 -> 5: coordinates 0, 0.5, 1, 1.5, 2.
  EXPECT_TRUE(near(runResize(1, 3, 1, 1, 1, 1, 5, 0, 0, {0, 4, 6}, false).out, {0, 2, 4, 5, 6}, 1e-5, 0));
  // A 1 x 1 output in align-corners mode falls back to in / out.
  EXPECT_TRUE(exact(runResize(2, 2, 1, 1, 1, 1, 1, 0, 0, in2x2, false).out, {1}));
}

TEST(Resize, UnknownModeFailsWithoutWriting) {
  // Mode 2 is neither nearest nor bilinear, so forward must refuse it before touching the poisoned
  // output.
  const ResizeRun r = runResize(2, 2, 4, 2, 0, 0, 0, 2.0f, 2.0f, randomValues(16, 3), false);
  EXPECT_FALSE(r.ok);
  for (float v : r.out) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace face_roi
