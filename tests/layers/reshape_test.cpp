// Reshape (shape inference and buffer sharing), slice (channel ranges, steps, validation) and split.
#include <cmath>

#include "engine/backend/layer_registry.h"
#include "engine/layers/reshape/reshape.h"
#include "tests/layers/layer_test_util.h"

namespace face_roi {
namespace {

using namespace testing_util;

// ---- reshape ---------------------------------------------------------------------------------------
TEST(Reshape, InfersOneDimensionAndSharesTheBuffer) {
  // Dims are n, h, w, c. A single entry of -1 or 0 is inferred from the element count: 1x16x16x48
  // holds 12288, so {1, 1, 1, -1} gives c = 12288, and 1x2x3x4 holds 24, so {7, 0, 4, 2} gives h =
  // 24 / (4 * 2) = 3. The target's n is not honoured: 5 and 7 still yield n = 1.
  struct {
    int in[4];
    int target[4];
    int out[4];
    const char* tag;
    // In the third row the dims multiply to 8 while the buffer holds 12288 elements. The expected
    // w is 12288 / 16 = 768, so inference has to count what is stored, not the dims.
    int storage;  // elements held when they differ from the dims (0: the dims' product)
  } cases[] = {
      {{1, 16, 16, 48}, {1, 1, 1, -1}, {1, 1, 1, 12288}, "_output_1x1x1x12288", 0},
      {{1, 3, 256, 16}, {1, 1, -1, 16}, {1, 1, 768, 16}, "_output_1x1x768x16", 0},
      {{1, 2, 2, 2}, {1, 1, -1, 16}, {1, 1, 768, 16}, "_output_1x1x768x16", 3 * 256 * 16},
      {{1, 4, 1, 3}, {5, 2, 2, 3}, {1, 2, 2, 3}, "_output_1x2x2x3", 0},
      {{1, 2, 3, 4}, {7, 0, 4, 2}, {1, 3, 4, 2}, "_output_1x3x4x2", 0},
  };
  for (bool fp16 : precisions())
    for (const auto& c : cases) {
      TensorMap acts, consts;
      const int count = c.storage != 0 ? c.storage : c.in[0] * c.in[1] * c.in[2] * c.in[3];
      Tensor& x = acts["x"];
      setDims(x, c.in[0], c.in[1], c.in[2], c.in[3]);
      // Has to be set before reshape, which reads it to infer the open entry; 0 leaves the product
      // of the dims in force.
      x.storageCount = c.storage;
      fill(x, randomValues(size_t(count), 1), fp16);
      ref::Reshape layer(Node("Reshape", {"x", "y"}, {c.target[0], c.target[1], c.target[2], c.target[3]}), acts,
                         consts);
      auto env = makeEnv(fp16);
      EXPECT_TRUE(layer.reshape());
      Tensor& y = acts["y"];
      EXPECT_EQ(y.n, c.out[0]);
      EXPECT_EQ(y.h, c.out[1]);
      EXPECT_EQ(y.w, c.out[2]);
      EXPECT_EQ(y.c, c.out[3]);
      EXPECT_EQ(layer.tag, c.tag);
      // With a buffer already in y, the pointer comparison after forward shows that the slot is
      // replaced by x's, not just filled because it was empty.
      y.ensureSlot(fp16 ? kFloat16 : kFloat32);  // an own buffer, released by the forward
      ASSERT_TRUE(layer.forward(*env));
      EXPECT_EQ(y.slot(fp16 ? kFloat16 : kFloat32), x.slot(fp16 ? kFloat16 : kFloat32));
      // The flag tells a view from an owned buffer; InputWithoutBufferKeepsTheOutputsOwn checks
      // the opposite state.
      EXPECT_TRUE(y.borrowed[fp16 ? kFloat16 : kFloat32]);
      EXPECT_EQ(y.format, 0u);
      // The new dims cover all stored elements, in the third row 1 * 1 * 768 * 16 = 12288, so y
      // needs no separate storage count.
      EXPECT_EQ(y.count, count);
      EXPECT_EQ(y.storageCount, 0);
      // On this call y starts out borrowing x's buffer instead of owning one, and the view must
      // survive that.
      ASSERT_TRUE(layer.forward(*env));  // again: the same view
      EXPECT_EQ(y.slot(fp16 ? kFloat16 : kFloat32), x.slot(fp16 ? kFloat16 : kFloat32));
    }
}

TEST(Reshape, TwoEntriesToInferFailAndLeaveTheOutput) {
  TensorMap acts, consts;
  makeTensor(acts, "x", 1, 4, 4, 4, std::vector<float>(64), false);
  // Gives y recognisable dims beforehand, so that a reshape that fails halfway through would show
  // up as a changed h, w or c.
  setDims(acts["y"], 1, 2, 3, 5);
  // 64 elements with c = 4 leave h * w = 16, which many pairs satisfy, so two open entries have no
  // single answer.
  ref::Reshape layer(Node("Reshape", {"x", "y"}, {1, -1, -1, 4}), acts, consts);
  EXPECT_FALSE(layer.reshape());
  EXPECT_EQ(acts["y"].h, 2);
  EXPECT_EQ(acts["y"].w, 3);
  EXPECT_EQ(acts["y"].c, 5);
}

TEST(Reshape, InputWithoutBufferKeepsTheOutputsOwn) {
  TensorMap acts, consts;
  // Only the dims are set, so x has a shape but no data to share.
  setDims(acts["x"], 1, 2, 2, 2);
  ref::Reshape layer(Node("Reshape", {"x", "y"}, {1, 1, 1, -1}), acts, consts);
  auto env = makeEnv(false);
  // Runs before ensureSlot because y gets its dims, here 1x1x1x8, from the reshape.
  layer.reshape();
  float* own = static_cast<float*>(acts["y"].ensureSlot(kFloat32));
  // Having nothing to share counts as success: forward leaves y's pointer alone and does not mark
  // it as borrowed.
  EXPECT_TRUE(layer.forward(*env));
  EXPECT_EQ(acts["y"].dataF32, own);
  EXPECT_FALSE(acts["y"].borrowed[kFloat32]);
}

TEST(Reshape, ViewLargerThanTheInputIsRefused) {
  TensorMap acts, consts;
  makeTensor(acts, "x", 1, 1, 1, 12, std::vector<float>(12), false);
  ref::Reshape layer(Node("Reshape", {"x", "y"}, {1, 10, 10, 10}), acts, consts);
  auto env = makeEnv(false);
  // The shape step is not where the refusal is expected; the check is on forward, which would set
  // up the view.
  layer.reshape();
  EXPECT_FALSE(layer.forward(*env));
  // y's dims ask for 1000 elements and x holds 12. If y pointed at x's buffer, a reader going by
  // y's dims would run 988 elements past its end.
  EXPECT_NE(acts["y"].dataF32, acts["x"].dataF32);
}

// ---- slice -----------------------------------------------------------------------------------------
struct SliceRun {
  // The result of forward alone. The dims and values are taken from y whether or not it succeeded,
  // so failing cases can be inspected too.
  bool ok;
  int h, w, c;
  std::vector<float> out;
};

SliceRun runSlice(int h, int w, int c, const std::vector<int32_t>& params, const std::vector<float>& in, bool fp16) {
  TensorMap acts, consts;
  makeTensor(acts, "x", 1, h, w, c, in, fp16);
  Node node("Slice", {"x", "y"});
  // Parameters come in groups of four: start, end, axis and step, with axes 0 to 3 for N, H, W and
  // C.
  for (size_t i = 0; i < params.size(); ++i) node.param(int(i), params[i]);
  simd::Slice layer(node, acts, consts);
  auto env = makeEnv(fp16);
  // The result is not checked here, because refused ranges must still get as far as forward.
  layer.prepare(*env);
  Tensor& y = acts["y"];
  // Comes after prepare, which gives y its dims and count, and before forward, so that an element
  // left unwritten reads back as NaN.
  poison(y, y.count, fp16);
  const bool ok = layer.forward(*env);
  return {ok, y.h, y.w, y.c, read(y, fp16)};
}

// Walks the expected output and looks up each source in NHWC order. The s values are starts and
// the e values are steps, not ends: sc = 7 with ec = -2 reads channels 7, 5, 3.
std::vector<float> sliceReference(int w, int c, const std::vector<float>& in, int oh, int ow, int oc, int sh, int eh,
                                  int sw, int ew, int sc, int ec) {
  std::vector<float> out;
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x)
      for (int k = 0; k < oc; ++k)
        out.push_back(in[(size_t(sh + y * eh) * w + (sw + x * ew)) * c + (sc + k * ec)]);
  return out;
}

TEST(Slice, ChannelRangesAndSteps) {
  // The extent of a range is (end - start) / step, cut towards zero. From 7 to 0 by -2 that is
  // 3.5, so 3 channels, and channel 1 is left out.
  struct {
    int h, w, c;
    std::vector<int32_t> params;
    int oh, ow, oc;
    int sh, eh, sw, ew, sc, ec;  // start and step per axis
  } cases[] = {
      {16, 16, 48, {0, 15, 3, 1}, 16, 16, 15, 0, 1, 0, 1, 0, 1},
      {16, 16, 48, {45, 48, 3, 1}, 16, 16, 3, 0, 1, 0, 1, 45, 1},
      {16, 16, 48, {15, 45, 3, 1}, 16, 16, 30, 0, 1, 0, 1, 15, 1},
      {3, 5, 8, {1, 8, 3, 2}, 3, 5, 3, 0, 1, 0, 1, 1, 2},  // (8 - 1) / 2 = 3: channels 1, 3, 5
      {3, 5, 8, {7, -1, 3, -1}, 3, 5, 8, 0, 1, 0, 1, 0, 1},  // end -1: ignored
      {3, 5, 8, {7, 0, 3, -2}, 3, 5, 3, 0, 1, 0, 1, 7, -2},  // backwards: 7, 5, 3
      {6, 7, 5, {1, 5, 1, 2, 6, 0, 2, -3}, 2, 2, 5, 1, 2, 6, -3, 0, 1},  // H and W ranges
      {4, 4, 16, {2, 10, 3, 1, 1, 3, 1, 1}, 2, 4, 8, 1, 1, 0, 1, 2, 1},
      {5, 3, 7, {0, 7, 0, 1, 2, 5, 3, 1}, 5, 3, 3, 0, 1, 0, 1, 2, 1},  // a range on N has no effect
  };
  for (bool fp16 : precisions())
    for (const auto& c : cases) {
      const std::vector<float> in = randomValues(size_t(c.h) * c.w * c.c, 3);
      const SliceRun r = runSlice(c.h, c.w, c.c, c.params, in, fp16);
      ASSERT_TRUE(r.ok);
      ASSERT_EQ(r.h, c.oh);
      ASSERT_EQ(r.w, c.ow);
      ASSERT_EQ(r.c, c.oc);
      // A slice only moves elements, so the comparison allows no tolerance in either precision.
      EXPECT_TRUE(exact(r.out, sliceReference(c.w, c.c, in, c.oh, c.ow, c.oc, c.sh, c.eh, c.sw, c.ew, c.sc, c.ec),
                        std::string(precisionName(fp16)) + " C " + std::to_string(c.c)));
    }
}

TEST(Slice, RangesOutsideTheInputFailWithoutWriting) {
  const std::vector<float> in = randomValues(4 * 4 * 8, 2);
  // In order: an end past the 8 channels, an end past the 4 rows, a negative start, and a
  // backwards range starting at channel 9 when the last is 7.
  for (const std::vector<int32_t>& params :
       {std::vector<int32_t>{4, 12, 3, 1}, {0, 6, 1, 1}, {-3, 2, 3, 1}, {9, 3, 3, -2}}) {
    const SliceRun r = runSlice(4, 4, 8, params, in, false);
    EXPECT_FALSE(r.ok) << params[0] << ".." << params[1];
    for (float v : r.out) EXPECT_TRUE(std::isnan(v));
  }
}

// A whole axis is the input's extent at each reshape, not the one of the first.
TEST(Slice, WholeAxesFollowTheInputAcrossReshapes) {
  for (bool fp16 : precisions()) {
    TensorMap acts, consts;
    Node node("Slice", {"x", "y"});
    const int32_t channels[4] = {2, 6, 3, 1};  // channels 2 - 5; H and W whole
    for (int i = 0; i < 4; ++i) node.param(i, channels[i]);
    makeTensor(acts, "x", 1, 3, 4, 8, randomValues(3 * 4 * 8, 4), fp16);
    simd::Slice layer(node, acts, consts);
    auto env = makeEnv(fp16);
    ASSERT_TRUE(layer.prepare(*env));
    EXPECT_EQ(acts["y"].h, 3);
    const std::vector<float> in = randomValues(6 * 5 * 8, 5);
    Tensor& x = acts["x"];
    // The first buffer holds 3 * 4 * 8 = 96 elements and the second input needs 240, so it is let
    // go before x gets its new dims.
    x.release();
    makeTensor(acts, "x", 1, 6, 5, 8, in, fp16);
    // The same layer object is prepared again. Had the first pass stored 3 and 4 as the ends of H
    // and W, the output would stay at 3x4.
    ASSERT_TRUE(layer.prepare(*env));
    Tensor& y = acts["y"];
    ASSERT_EQ(y.h, 6);
    ASSERT_EQ(y.w, 5);
    ASSERT_EQ(y.c, 4);
    // Drops y's buffer between prepare and forward, so forward has to provide one itself before
    // writing.
    y.release();
    ASSERT_TRUE(layer.forward(*env));
    EXPECT_TRUE(exact(read(y, fp16), sliceReference(5, 8, in, 6, 5, 4, 0, 1, 0, 1, 2, 1), precisionName(fp16)));
  }
}

// ---- split -----------------------------------------------------------------------------------------
TEST(Split, EqualChannelPartsPerOutput) {
  // The channels need not divide evenly: 7 channels over 2 outputs give parts of 3, and channel 6
  // goes nowhere. A single output receives all channels.
  struct {
    int h, w, c, outputs;
  } cases[] = {{8, 8, 16, 2}, {3, 5, 7, 2}, {5, 3, 3, 3}, {3, 3, 3, 3}, {4, 4, 12, 3}, {2, 5, 20, 4}, {3, 3, 9, 1}};
  for (bool fp16 : precisions())
    for (const auto& c : cases) {
      TensorMap acts, consts;
      const std::vector<float> in = randomValues(size_t(c.h) * c.w * c.c, 4);
      makeTensor(acts, "x", 1, c.h, c.w, c.c, in, fp16);
      Node node("Split", {"x"});
      ModelNodeRecord record = node.record();
      // The record keeps bare c_str pointers. A deque leaves its elements in place on push_back,
      // whereas a vector could move the strings and leave earlier pointers dangling.
      std::deque<std::string> names;
      for (int j = 0; j < c.outputs; ++j) {
        names.push_back("y" + std::to_string(j));
        // Entry 0 stays the input x, so output j goes to entry 1 + j.
        record.tensors[1 + j] = names.back().c_str();
      }
      simd::Split layer(record, acts, consts);
      ASSERT_EQ(layer.inputs.size(), 1u);
      ASSERT_EQ(layer.outputs.size(), size_t(c.outputs));
      auto env = makeEnv(fp16);
      layer.prepare(*env);
      const int part = c.c / c.outputs;
      for (int j = 0; j < c.outputs; ++j) poison(acts[names[size_t(j)]], int64_t(c.h) * c.w * part, fp16);
      ASSERT_TRUE(layer.forward(*env));
      for (int j = 0; j < c.outputs; ++j) {
        const Tensor& y = acts[names[size_t(j)]];
        ASSERT_EQ(y.c, part);
        std::vector<float> want;
        // Output j takes the channels from j * part on: with 12 channels and 3 outputs, output 1
        // holds channels 4 to 7 of each pixel.
        for (int p = 0; p < c.h * c.w; ++p)
          for (int k = 0; k < part; ++k) want.push_back(in[size_t(p) * c.c + j * part + k]);
        EXPECT_TRUE(exact(read(y, fp16), want, std::string(precisionName(fp16)) + " C " + std::to_string(c.c) +
                                                   " output " + std::to_string(j)));
      }
    }
}

}  // namespace
}  // namespace face_roi
