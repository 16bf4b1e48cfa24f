// Concatenation along channels and width against a per-pixel reference, both precisions and both the
// arm and simd levels.
#include <cmath>

#include "engine/backend/layer_registry.h"
#include "engine/layers/concat/concat.h"
#include "tests/layers/layer_test_util.h"

namespace face_roi {
namespace {

using namespace testing_util;

// Feeds Concat layers seeded random tensors and checks the joined data as well as the handling of
// unusual axis values and of inputs that do not fit. runConcat does one whole run: it fills the
// inputs, builds the node, prepares the layer, poisons the output with NaN and only then calls
// forward, so a skipped element cannot pass for a result. It hands the input vectors back through
// values, and the tests build the expected output from them. The tests of the packed layout and of
// axis 5 fill their own tensor maps, because they need a changed input format or a preset output
// shape.
struct Input {
  int h, w, c;
};

// Returns the output's contents even when forward fails; ok tells the two cases apart. A caller
// that asks for outTensor must pass keep too, since the pointer leads into the tensor map and the
// local map is destroyed on return.
template <typename L>
std::vector<float> runConcat(const std::vector<Input>& shapes, int axisParam, bool fp16,
                             std::vector<std::vector<float>>* values, bool* ok = nullptr, Tensor** outTensor = nullptr,
                             TensorMap* keep = nullptr) {
  TensorMap localActs;
  TensorMap& acts = keep != nullptr ? *keep : localActs;
  TensorMap consts;
  std::vector<std::string> names;
  values->clear();
  for (size_t i = 0; i < shapes.size(); ++i) {
    const Input& s = shapes[i];
    names.push_back("in" + std::to_string(i));
    // Seeding with 100 + i gives inputs of equal shape different data, so swapped inputs are
    // noticed, while a second call with the same shapes gets the same values.
    values->push_back(randomValues(size_t(s.h) * s.w * s.c, 100u + uint32_t(i)));
    makeTensor(acts, names.back(), 1, s.h, s.w, s.c, values->back(), fp16);
  }
  // The number of inputs is known only at run time and Node takes its tensor names as an
  // initializer list, so the names go into a copy of the record below. The copy still points at
  // the type and name strings owned by node.
  Node node("Concat", {}, {axisParam});
  ModelNodeRecord record = node.record();
  // The record holds raw character pointers, so these strings must stay alive and unchanged while
  // the layer is built from it.
  std::deque<std::string> keepNames(names.begin(), names.end());
  keepNames.push_back("out");
  for (size_t i = 0; i < keepNames.size(); ++i) record.tensors[i] = keepNames[i].c_str();
  L layer(record, acts, consts);
  auto env = makeEnv(fp16);
  layer.prepare(*env);
  Tensor& out = acts["out"];
  // Must come after prepare, which gives the output its shape, and before forward. A negative
  // count is raised to 0 because poison converts it to an unsigned vector size.
  poison(out, std::max<int64_t>(out.count, 0), fp16);
  const bool result = layer.forward(*env);
  if (ok != nullptr) *ok = result;
  if (outTensor != nullptr) *outTensor = &out;
  return read(out, fp16);
}

// Takes the pixel count from the first input, so all shapes must agree in height and width. With 5
// and 7 channels, each pixel gives 5 values of input 0 followed by 7 of input 1.
std::vector<float> referenceChannels(const std::vector<Input>& shapes, const std::vector<std::vector<float>>& v) {
  std::vector<float> out;
  const int pixels = shapes[0].h * shapes[0].w;
  for (int p = 0; p < pixels; ++p)
    for (size_t k = 0; k < shapes.size(); ++k)
      for (int c = 0; c < shapes[k].c; ++c) out.push_back(v[k][size_t(p) * shapes[k].c + c]);
  return out;
}

TEST(Concat, ChannelConcatenationsMatchTheReference) {
  const std::vector<std::vector<Input>> cases = {
      {{16, 16, 3}, {16, 16, 3}},                          // 3 + 3 interleave
      {{5, 3, 3}, {5, 3, 3}},                              // 3 + 3 with a pixel tail
      {{8, 8, 1}, {8, 8, 1}},                              // 1 + 1 interleave
      {{7, 3, 1}, {7, 3, 1}},                              // 1 + 1 with a pixel tail
      {{4, 4, 16}, {4, 4, 24}},                            // two inputs
      {{3, 5, 5}, {3, 5, 7}},                              // odd channel counts
      {{4, 4, 8}, {4, 4, 3}, {4, 4, 13}},                  // three inputs
      {{16, 16, 6}, {16, 16, 6}, {16, 16, 3}, {16, 16, 6}, {16, 16, 6}},  // a head's decoded fields
      {{2, 3, 1}, {2, 3, 2}, {2, 3, 9}, {2, 3, 4}, {2, 3, 1}, {2, 3, 5}, {2, 3, 3}},  // seven inputs
  };
  for (bool fp16 : precisions())
    for (const auto& shapes : cases) {
      std::vector<std::vector<float>> v;
      const std::string what = std::string(precisionName(fp16)) + " inputs " + std::to_string(shapes.size()) +
                               " C0 " + std::to_string(shapes[0].c);
      // The result is stored first because this call fills v, which the reference then reads. The
      // simd run refills v with identical values.
      const std::vector<float> arm = runConcat<arm::Concat>(shapes, 0, fp16, &v);
      EXPECT_TRUE(exact(arm, referenceChannels(shapes, v), "arm " + what));
      const std::vector<float> simd = runConcat<simd::Concat>(shapes, 0, fp16, &v);
      EXPECT_TRUE(exact(simd, referenceChannels(shapes, v), "simd " + what));
    }
}

// The axis is settled in the constructor, so no prepare is needed: 0, 1 and -5 become 3, the
// channel axis, and 3 stays as it is.
TEST(Concat, AxisParametersBelowTwoMeanChannels) {
  TensorMap acts, consts;
  for (int axis : {0, 1, -5, 3}) {
    arm::Concat layer(Node("Concat", {"a", "b", "out"}, {axis}), acts, consts);
    EXPECT_EQ(layer.axis, 3) << axis;
  }
}

TEST(Concat, WidthAxisPutsRowsSideBySide) {
  const std::vector<Input> shapes = {{4, 3, 2}, {4, 5, 2}};
  for (bool fp16 : precisions()) {
    std::vector<std::vector<float>> v;
    Tensor* out = nullptr;
    TensorMap acts;
    const std::vector<float> got = runConcat<arm::Concat>(shapes, 2, fp16, &v, nullptr, &out, &acts);
    EXPECT_EQ(out->h, 4);
    EXPECT_EQ(out->w, 8);
    EXPECT_EQ(out->c, 2);
    std::vector<float> want;
    // An output row is 3 * 2 = 6 values of the first input followed by 5 * 2 = 10 of the second,
    // 16 in all for a width of 8.
    for (int r = 0; r < 4; ++r)
      for (size_t k = 0; k < 2; ++k)
        for (int i = 0; i < shapes[k].w * 2; ++i) want.push_back(v[k][size_t(r) * shapes[k].w * 2 + i]);
    EXPECT_TRUE(exact(got, want, precisionName(fp16)));
  }
}

TEST(Concat, PackedInputIsReadInThePlainLayout) {
  TensorMap acts, consts;
  // Input a held channels-first: value of (y, x, k) at (k * h + y) * w + x.
  const int h = 3, w = 2, c = 4;
  std::vector<float> plain = randomValues(size_t(h) * w * c, 8), planar(plain.size());
  // For example, (y, x, k) = (1, 0, 2) moves from (1 * 2 + 0) * 4 + 2 = 10 in plain to (2 * 3 + 1)
  // * 2 + 0 = 14 in planar.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < c; ++k) planar[(size_t(k) * h + y) * w + x] = plain[(size_t(y) * w + x) * c + k];
  makeTensor(acts, "a", 1, h, w, c, planar, false);
  // fill copies values in the order given, so only this field tells the layer that the data is
  // planar.
  acts["a"].format = kFormatNCHW;
  const std::vector<float> b = randomValues(size_t(h) * w * 2, 9);
  makeTensor(acts, "b", 1, h, w, 2, b, false);
  arm::Concat layer(Node("Concat", {"a", "b", "out"}), acts, consts);
  auto env = makeEnv(false);
  layer.prepare(*env);
  ASSERT_TRUE(layer.forward(*env));
  EXPECT_EQ(acts["out"].format, 0u);
  EXPECT_TRUE(exact(read(acts["out"], false), referenceChannels({{h, w, c}, {h, w, 2}}, {plain, b})));
}

TEST(Concat, InputsThatDoNotFitTheOutputFailWithoutWriting) {
  // Second input has fewer rows than the first: its pixels would be read past its buffer.
  std::vector<std::vector<float>> v;
  bool ok = true;
  const std::vector<float> got = runConcat<arm::Concat>({{4, 4, 2}, {2, 4, 2}}, 0, false, &v, &ok);
  EXPECT_FALSE(ok);
  // The NaN written before forward must still be there, which shows that the failure was found
  // before any copying.
  for (float x : got) EXPECT_TRUE(std::isnan(x));
}

TEST(Concat, AxisFourAndAboveKeepTheOutputShapeAndJoinRows) {
  TensorMap acts, consts;
  const std::vector<float> a = randomValues(8, 1), b = randomValues(8, 2);
  makeTensor(acts, "a", 1, 2, 2, 2, a, false);
  makeTensor(acts, "b", 1, 2, 2, 2, b, false);
  // For this axis prepare leaves the output shape alone, so it has to be set beforehand: width 2 +
  // 2 = 4.
  setDims(acts["out"], 1, 2, 4, 2);
  arm::Concat layer(Node("Concat", {"a", "b", "out"}, {5}), acts, consts);
  auto env = makeEnv(false);
  layer.prepare(*env);
  EXPECT_EQ(acts["out"].w, 4);
  ASSERT_TRUE(layer.forward(*env));
  std::vector<float> want;
  for (int r = 0; r < 2; ++r) {
    want.insert(want.end(), a.begin() + 4 * r, a.begin() + 4 * r + 4);
    want.insert(want.end(), b.begin() + 4 * r, b.begin() + 4 * r + 4);
  }
  EXPECT_TRUE(exact(read(acts["out"], false), want));
  // The same layer with an output too small for the rows writes nothing and fails.
  setDims(acts["out"], 1, 2, 1, 2);
  // A row of the new shape has room for 1 * 2 = 2 floats, while the inputs bring 4 + 4 = 8, so
  // forward has to refuse.
  acts["out"].release();
  EXPECT_FALSE(layer.forward(*env));
}

}  // namespace
}  // namespace face_roi
