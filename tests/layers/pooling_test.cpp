// Maximum pooling: every kernel family against an independent reference over a table of window
// geometries, the decision lists, tags and the start values.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "engine/backend/layer_registry.h"
#include "engine/layers/pooling/pooling.h"
#include "tests/layers/layer_test_util.h"

namespace face_roi {
namespace {

using namespace testing_util;

// Runs max pooling over many window shapes and compares the values bit for bit with a plain loop
// that skips positions outside the input. A Geometry holds the ten node parameters followed by the
// input size; runPooling turns it into a node, prepares the layer, poisons the output and returns
// a PoolRun with values, shape and tag. The reference takes its output size from that run, so
// wrong shapes are caught by the separate table of sizes and tags. Kernel selection is tested by
// calling choosePoolingKernel directly, without running a layer.
struct Geometry {
  int kW, kH, pL, pR, pT, pB, sW, sH, dW, dH;
  int h, w, c;
};

// The order is the node's parameter slots 0 to 9: width comes before height in each pair, and the
// paddings run left, right, top, bottom. Reordering it would silently swap the axes of non-square
// windows.
std::vector<int32_t> paramsOf(const Geometry& g) { return {g.kW, g.kH, g.pL, g.pR, g.pT, g.pB, g.sW, g.sH, g.dW, g.dH}; }

// Largest value over the positions inside the input; the start value when there are none.
std::vector<float> reference(const Geometry& g, const std::vector<float>& in, int outH, int outW, bool fp16) {
  // Mirrors the layer, where a dilation below 1 counts as 1.
  const int dW = std::max(g.dW, 1), dH = std::max(g.dH, 1);
  // The start value differs by precision because -FLT_MAX is far outside the range of a half,
  // whose lowest finite value is -65504.
  const float start = fp16 ? -std::numeric_limits<float>::infinity() : -FLT_MAX;
  std::vector<float> out;
  for (int oy = 0; oy < outH; ++oy)
    for (int ox = 0; ox < outW; ++ox)
      for (int ch = 0; ch < g.c; ++ch) {
        float m = start;
        for (int ky = 0; ky < g.kH; ++ky)
          for (int kx = 0; kx < g.kW; ++kx) {
            // With a 3x3 window, stride 2 and padding 1, output row 0 reads input rows -1, 0 and
            // 1, and output row 1 reads rows 1, 2 and 3.
            const int y = oy * g.sH - g.pT + ky * dH, x = ox * g.sW - g.pL + kx * dW;
            // Padding adds no value at all, not even a zero, so a window partly outside takes the
            // maximum of its inside positions only.
            if (y < 0 || y >= g.h || x < 0 || x >= g.w) continue;
            m = std::max(m, in[(size_t(y) * g.w + x) * g.c + ch]);
          }
        out.push_back(m);
      }
  return out;
}

// Holds copies, because the tensors themselves are destroyed with the maps local to runPooling.
struct PoolRun {
  std::vector<float> out;
  int outH, outW;
  std::string tag;
};

PoolRun runPooling(const Geometry& g, const std::vector<float>& in, bool fp16) {
  TensorMap acts, consts;
  makeTensor(acts, "x", 1, g.h, g.w, g.c, in, fp16);
  Node node("MaxPool", {"x", "y"});
  const std::vector<int32_t> p = paramsOf(g);
  for (size_t i = 0; i < p.size(); ++i) node.param(int(i), p[i]);
  arm::Pooling layer(node, acts, consts);
  auto env = makeEnv(fp16);
  layer.prepare(*env);
  // The output has its size only after prepare, so the poison has to be written between prepare
  // and forward.
  Tensor& y = acts["y"];
  poison(y, y.count, fp16);
  EXPECT_TRUE(layer.forward(*env));
  return {read(y, fp16), y.h, y.w, layer.tag};
}

// The channel count matters as much as the window, since it decides which kernel runs; changing it
// in a row can move that row to another family. In the row with a left border wider than the
// output, the width is (2 + 3 + 3 - 4) / 3 + 1 = 2 and the windows start at x = -3 and x = 0.
const Geometry kGeometries[] = {
    // kW kH pL pR pT pB sW sH dW dH   h   w   c
    {2, 2, 0, 0, 0, 0, 2, 2, 1, 1, 64, 64, 8},   // the model's node
    {2, 2, 0, 0, 0, 0, 2, 2, 1, 1, 9, 11, 16},
    {3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 5, 5, 4},     // 3x3/2/1 tile, odd height with bottom padding
    {3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 8, 8, 8},
    {3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 11, 13, 16},
    {3, 3, 1, 0, 1, 0, 2, 2, 1, 1, 10, 12, 12},  // C = 12: 4-channel steps
    {3, 3, 1, 2, 1, 2, 2, 2, 1, 1, 9, 9, 8},     // extra right / bottom padding
    {3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 5, 3, 8},     // fewer than 4 output columns
    {3, 3, 1, 1, 1, 1, 2, 1, 1, 1, 6, 9, 8},     // strideH 1: not the tile's geometry
    {3, 3, 1, 1, 0, 0, 2, 2, 1, 1, 7, 9, 4},     // padTop 0
    {3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 7, 7, 3},     // C = 3: reference
    {3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 6, 10, 8},
    {3, 2, 2, 1, 0, 1, 1, 2, 1, 1, 5, 9, 4},     // wide left padding
    {5, 5, 2, 2, 2, 2, 1, 1, 1, 1, 3, 3, 8},     // window wider than the input
    {4, 3, 3, 3, 2, 2, 3, 2, 1, 1, 4, 2, 16},    // left border wider than the output
    {1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 4, 4, 3},
    {2, 2, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 1},     // dilation 2
    {2, 2, 0, 0, 0, 0, 1, 1, 2, 2, 7, 8, 8},     // dilation 2 on a vector-aligned C
    {3, 3, 1, 1, 1, 1, 2, 2, 2, 2, 9, 9, 8},     // dilated 3x3/2/1
    {2, 2, 0, 0, 0, 0, 2, 2, 1, 1, 7, 7, 5},
    {3, 3, 0, 0, 0, 0, 3, 3, 1, 1, 10, 10, 20},  // 20: 4-channel steps in both precisions
};

TEST(Pooling, EveryGeometryMatchesTheReference) {
  for (bool fp16 : precisions())
    for (const Geometry& g : kGeometries) {
      // The seed comes from the input shape alone, so both precisions pool the same numbers, which
      // randomValues has already rounded to half.
      const std::vector<float> in = randomValues(size_t(g.h) * g.w * g.c, uint32_t(g.h * 131 + g.w * 7 + g.c));
      const PoolRun r = runPooling(g, in, fp16);
      const std::string what = std::string(precisionName(fp16)) + " k" + std::to_string(g.kH) + "x" +
                               std::to_string(g.kW) + " s" + std::to_string(g.sW) + "," + std::to_string(g.sH) +
                               " in " + std::to_string(g.h) + "x" + std::to_string(g.w) + "x" + std::to_string(g.c);
      EXPECT_TRUE(exact(r.out, reference(g, in, r.outH, r.outW, fp16), what));
    }
}

TEST(Pooling, ShapesAndTags) {
  // The last row shows the tag's order: kernel as height x width (2x3), stride as width x height
  // (s1x2), then channels, output height, output width and channels again. Its size is (6 - 2) / 2
  // + 1 = 3 by (6 - 3) / 1 + 1 = 4. The 1x1 window with stride 1 has no stride part, and dilation
  // does not appear in the tag.
  struct {
    Geometry g;
    int outH, outW;
    const char* tag;
  } cases[] = {
      {{2, 2, 0, 0, 0, 0, 2, 2, 1, 1, 64, 64, 8}, 32, 32, "2x2_s2x2_8x32x32x8"},
      {{1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 4, 4, 3}, 4, 4, "1x1_3x4x4x3"},
      {{3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 5, 5, 4}, 3, 3, "3x3_s2x2_4x3x3x4"},
      {{2, 2, 0, 0, 2, 0, 1, 1, 1, 1, 2, 2, 1}, 3, 1, "2x2_s1x1_1x3x1x1"},
      {{2, 2, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 1}, 1, 1, "2x2_s1x1_1x1x1x1"},
      {{3, 2, 0, 0, 0, 0, 1, 2, 1, 1, 6, 6, 2}, 3, 4, "2x3_s1x2_2x3x4x2"},
  };
  for (const auto& c : cases) {
    // Constant input is enough here, as only shape and tag are checked.
    const PoolRun r = runPooling(c.g, std::vector<float>(size_t(c.g.h) * c.g.w * c.g.c, 1.0f), false);
    EXPECT_EQ(r.outH, c.outH);
    EXPECT_EQ(r.outW, c.outW);
    EXPECT_EQ(r.tag, c.tag);
  }
}

TEST(Pooling, WindowsEntirelyInThePaddingGiveTheStartValue) {
  for (int c : {1, 4, 8, 16}) {
    // Two rows of top padding under a window two rows high make output row 0 read rows -2 and -1,
    // both outside the input. The height is (2 + 2 - 2) / 1 + 1 = 3.
    const Geometry g{2, 2, 0, 0, 2, 0, 1, 1, 1, 1, 2, 2, c};
    const std::vector<float> in = randomValues(size_t(4) * c, 5);
    for (bool fp16 : precisions()) {
      const PoolRun r = runPooling(g, in, fp16);
      ASSERT_EQ(r.outH, 3);
      for (int ch = 0; ch < c; ++ch) {
        // Output row 0 is a single pixel wide, so its values are the first c elements.
        const float v = r.out[size_t(ch)];
        if (fp16) {
          EXPECT_TRUE(std::isinf(v) && v < 0) << "C " << c;
        } else {
          uint32_t bits;
          std::memcpy(&bits, &v, 4);
          // This is the bit pattern of -FLT_MAX; minus infinity would be 0xff800000.
          EXPECT_EQ(bits, 0xff7fffffu) << "C " << c;
        }
      }
      // Row 1 covers input row 0 only, row 2 both rows.
      EXPECT_TRUE(exact(r.out, reference(g, in, 3, 1, fp16), precisionName(fp16)));
    }
  }
}

TEST(Pooling, AllNegativeInputsNeverGiveZeroAtTheBorders) {
  const Geometry g{3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 7, 9, 8};
  // Inputs stay at or below -1, so a border that counted padding as 0 would return 0 and be
  // noticed.
  std::vector<float> in = randomValues(size_t(g.h) * g.w * g.c, 6, -9.0f, -1.0f);
  for (bool fp16 : precisions()) {
    const PoolRun r = runPooling(g, in, fp16);
    for (float v : r.out) EXPECT_LT(v, 0.0f);
    EXPECT_TRUE(exact(r.out, reference(g, in, r.outH, r.outW, fp16)));
  }
}

TEST(Pooling, DilationBelowTwoMeansOne) {
  TensorMap acts, consts;
  for (int d : {0, 1, -3}) {
    Node node("MaxPool", {"x", "y"}, {2, 2, 0, 0, 0, 0, 1, 1, d, d});
    arm::Pooling layer(node, acts, consts);
    EXPECT_EQ(layer.params.dilationW, 1);
    EXPECT_EQ(layer.params.dilationH, 1);
  }
  // Dilation 2 reads only the corners 1, 2, 3 and 4. The nines lie on the positions it must skip,
  // so touching one would give 9 instead of 4.
  const PoolRun r = runPooling({2, 2, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 1}, {1, 9, 2, 9, 9, 9, 3, 9, 4}, false);
  EXPECT_TRUE(exact(r.out, {4}));  // the largest corner
}

TEST(Pooling, DecisionListsChooseTheFamilies) {
  // The shape lists input height, width and channels, then output height and width. The expected
  // step is the largest of 8 and 4, or of 16, 8 and 4 in half precision, that divides the channel
  // count: 12 gives 4, and 24 in half gives 8. When none divides it, as with 6 or 3, the reference
  // kernel runs with step 1. The 5x5 input has only 3 output columns, too few for the tile, so it
  // falls back to the generic kernel.
  struct {
    PoolingParams p;
    PoolingShape s;
    bool fp16;
    PoolingKernel kernel;
    int step;
  } cases[] = {
      {{3, 3, 1, 1, 1, 1, 2, 2, 1, 1}, {9, 9, 16, 5, 5}, false, PoolingKernel::Tile3x3s2, 8},
      {{3, 3, 1, 1, 1, 1, 2, 2, 1, 1}, {9, 9, 12, 5, 5}, false, PoolingKernel::Tile3x3s2, 4},
      {{3, 3, 1, 1, 1, 1, 2, 2, 1, 1}, {9, 9, 6, 5, 5}, false, PoolingKernel::Reference, 1},
      {{2, 2, 0, 0, 0, 0, 2, 2, 1, 1}, {64, 64, 8, 32, 32}, false, PoolingKernel::Generic, 8},
      {{2, 2, 0, 0, 0, 0, 2, 2, 1, 1}, {64, 64, 8, 32, 32}, true, PoolingKernel::Generic, 8},
      {{2, 2, 0, 0, 0, 0, 2, 2, 1, 1}, {8, 8, 20, 4, 4}, false, PoolingKernel::Generic, 4},
      {{3, 3, 1, 1, 1, 1, 2, 2, 1, 1}, {9, 9, 32, 5, 5}, true, PoolingKernel::Tile3x3s2, 16},
      {{3, 3, 1, 1, 1, 1, 2, 2, 1, 1}, {9, 9, 24, 5, 5}, true, PoolingKernel::Tile3x3s2, 8},
      {{3, 3, 1, 1, 1, 1, 2, 2, 1, 1}, {9, 9, 12, 5, 5}, true, PoolingKernel::Tile3x3s2, 4},
      {{2, 2, 0, 0, 0, 0, 2, 2, 1, 1}, {8, 8, 48, 4, 4}, true, PoolingKernel::Generic, 16},
      {{2, 2, 0, 0, 0, 0, 2, 2, 1, 1}, {8, 8, 3, 4, 4}, true, PoolingKernel::Reference, 1},
      // outside the tile's assumptions: the same channel step through simdMaxPool
      {{3, 3, 1, 1, 1, 1, 2, 1, 1, 1}, {9, 9, 16, 9, 5}, false, PoolingKernel::Generic, 8},
      {{3, 3, 1, 1, 1, 1, 2, 2, 1, 1}, {5, 5, 8, 3, 3}, false, PoolingKernel::Generic, 8},
      // dilation: reference
      {{2, 2, 0, 0, 0, 0, 1, 1, 2, 2}, {7, 8, 8, 5, 6}, false, PoolingKernel::Reference, 1},
  };
  for (const auto& c : cases) {
    // The choice depends only on parameters, shape and precision, so the half rows are checked
    // even where half kernels cannot run.
    const PoolingChoice choice = choosePoolingKernel(c.p, c.s, c.fp16);
    EXPECT_EQ(int(choice.kernel), int(c.kernel)) << "C " << c.s.c << " fp16 " << c.fp16;
    EXPECT_EQ(choice.channelsPerStep, c.step) << "C " << c.s.c << " fp16 " << c.fp16;
  }
}

}  // namespace
}  // namespace face_roi
