// Channel shuffle and the fused shuffle-split against the reference mapping.
#include <cmath>

#include "engine/backend/layer_registry.h"
#include "engine/layers/shuffle/shuffle.h"
#include "tests/layers/layer_test_util.h"

namespace face_roi {
namespace {

using namespace testing_util;

// Output channel j of a g-group shuffle over C channels.
int shuffledSource(int j, int C, int g) { return (C / g) * (j % g) + j / g; }

// When g does not divide C the group size is cut down and the mapping is no longer a permutation.
// For C = 7 and g = 2 the sources are 0, 3, 1, 4, 2, 5, 3: channel 3 appears twice and channel 6
// not at all.
std::vector<float> shuffleReference(const std::vector<float>& in, int pixels, int C, int g) {
  std::vector<float> out;
  for (int p = 0; p < pixels; ++p)
    for (int j = 0; j < C; ++j) out.push_back(in[size_t(p) * C + shuffledSource(j, C, g)]);
  return out;
}

// Runs one layer from a single input. The flag is optional because most callers only compare
// values, and a failed forward then shows up as NaN in the result.
std::vector<float> runShuffle(int h, int w, int C, int g, const std::vector<float>& in, bool fp16, bool* ok = nullptr) {
  TensorMap acts, consts;
  makeTensor(acts, "x", 1, h, w, C, in, fp16);
  simd::Shuffle layer(Node("Shuffle", {"x", "y"}, {g}), acts, consts);
  auto env = makeEnv(fp16);
  layer.prepare(*env);
  // Sized from the arguments rather than from y, so it does not rest on what prepare made of an
  // invalid group count.
  poison(acts["y"], int64_t(h) * w * C, fp16);
  const bool result = layer.forward(*env);
  if (ok != nullptr) *ok = result;
  return read(acts["y"], fp16);
}

TEST(Shuffle, MatchesTheReferenceMapping) {
  // Besides even splits, the table holds pairs where g does not divide C (7 and 2, 5 and 2) and
  // pairs that leave the order unchanged (7 and 7, 10 and 1).
  struct {
    int C, g;
  } cases[] = {{8, 2},  {48, 3}, {48, 16}, {8, 4},  {16, 8}, {32, 16}, {64, 32}, {116, 2}, {24, 2},
               {40, 2}, {6, 3},  {12, 4},  {7, 7},  {9, 3},  {7, 2},   {5, 2},   {10, 1}};
  for (bool fp16 : precisions())
    for (const auto& c : cases) {
      const int h = 3, w = 5;
      // The seed mixes C and g, so cases with equal C still get different data.
      const std::vector<float> in = randomValues(size_t(h) * w * c.C, uint32_t(c.C * 10 + c.g));
      EXPECT_TRUE(exact(runShuffle(h, w, c.C, c.g, in, fp16), shuffleReference(in, h * w, c.C, c.g),
                        std::string(precisionName(fp16)) + " C " + std::to_string(c.C) + " g " + std::to_string(c.g)));
    }
}

TEST(Shuffle, NamedCases) {
  std::vector<float> in(8);
  for (int i = 0; i < 8; ++i) in[size_t(i)] = float(i);  // a0..a3 = 0..3, b0..b3 = 4..7
  // Groups of 8 / 2 = 4 channels: the output takes the first of each group, then the second of
  // each, and so on.
  EXPECT_TRUE(exact(runShuffle(1, 1, 8, 2, in, false), {0, 4, 1, 5, 2, 6, 3, 7}));
  EXPECT_TRUE(exact(runShuffle(1, 1, 8, 4, in, false), {0, 2, 4, 6, 1, 3, 5, 7}));
  std::vector<float> in48(48);
  for (int i = 0; i < 48; ++i) in48[size_t(i)] = float(i);
  // Three groups of 16, so the first three outputs are the group starts 0, 16 and 32.
  const std::vector<float> g3 = runShuffle(1, 1, 48, 3, in48, false);
  EXPECT_EQ(g3[0], 0.0f);
  EXPECT_EQ(g3[1], 16.0f);
  EXPECT_EQ(g3[2], 32.0f);
  const std::vector<float> g16 = runShuffle(1, 1, 48, 16, in48, false);
  // Sixteen groups of 3: outputs 0 to 15 step through 0, 3, 6 up to 45, and output 16 starts over
  // at channel 1.
  for (int j = 0; j < 48; ++j) EXPECT_EQ(g16[size_t(j)], float(3 * (j % 16) + j / 16));
}

TEST(Shuffle, GroupsBelowOneFail) {
  // Starts as true, so the check below passes only if forward itself reported the failure.
  bool ok = true;
  // The reference mapping divides by g and cannot be used for 0 groups; only the refusal and the
  // untouched output are checked.
  const std::vector<float> out = runShuffle(1, 2, 4, 0, randomValues(8, 1), false, &ok);
  EXPECT_FALSE(ok);
  for (float v : out) EXPECT_TRUE(std::isnan(v));
}

// A shuffle reading several inputs shuffles their concatenation. Cases: two halves with 2 groups (the
// direct interleave), unequal parts, the heads' nine parts with 16 groups, and more pixels than one
// block of concatenated pixels holds.
TEST(Shuffle, SeveralInputsShuffleTheirConcatenation) {
  // With parts 3 and 5 in 2 groups, the group boundary at channel 4 falls inside the second input,
  // so the groups do not line up with the inputs.
  struct {
    std::vector<int> parts;
    int g, h, w;
  } cases[] = {{{4, 4}, 2, 3, 5},   {{12, 12}, 2, 8, 8},  {{3, 5}, 2, 3, 5},   {{5, 7, 4}, 4, 2, 7},
               {{6, 6, 3, 6, 6, 6, 6, 6, 3}, 16, 16, 16}, {{2, 1}, 3, 1, 1}, {{16, 8, 24}, 3, 11, 13}};
  for (bool fp16 : precisions())
    for (const auto& c : cases) {
      const int pixels = c.h * c.w;
      int C = 0;
      for (int part : c.parts) C += part;
      TensorMap acts, consts;
      // Holds the concatenation the layer never sees as one buffer; the expected result is the
      // plain shuffle of it.
      std::vector<float> joined(size_t(pixels) * C);
      std::vector<Tensor*> parts;
      int offset = 0;
      for (size_t i = 0; i < c.parts.size(); ++i) {
        const int part = c.parts[i];
        const std::vector<float> values = randomValues(size_t(pixels) * part, uint32_t(31 * i + C));
        // The addresses of map entries are kept while later passes add more, so the map must not
        // move its entries on insertion.
        parts.push_back(&makeTensor(acts, "x" + std::to_string(i), 1, c.h, c.w, part, values, fp16));
        // Input i fills channels offset to offset + part - 1 of each pixel; offset then moves on
        // by the width of that part.
        for (int p = 0; p < pixels; ++p)
          for (int k = 0; k < part; ++k) joined[size_t(p) * C + offset + k] = values[size_t(p) * part + k];
        offset += part;
      }
      // More inputs than a node names: the graph rewrites give a shuffle its inputs.
      simd::Shuffle layer(Node("Shuffle", {"x0", "y"}, {c.g}), acts, consts);
      // Must come before prepare, which sizes the output by the sum of the channels of these
      // inputs.
      layer.inputs = parts;
      auto env = makeEnv(fp16);
      layer.prepare(*env);
      ASSERT_EQ(acts["y"].c, C);
      poison(acts["y"], int64_t(pixels) * C, fp16);
      EXPECT_TRUE(layer.forward(*env));
      std::string what = std::string(precisionName(fp16)) + " g " + std::to_string(c.g) + " parts";
      for (int part : c.parts) what += " " + std::to_string(part);
      EXPECT_TRUE(exact(read(acts["y"], fp16), shuffleReference(joined, pixels, C, c.g), what));
    }
}

// Runs of channels: each input contributes its run of every pixel, each output receives its run of the
// shuffled pixel (runs may leave shuffled channels unwritten).
TEST(Shuffle, ChannelRunsReadAndWriteParts) {
  using Run = core::Shuffle::ChannelRun;
  // The tensor's full channel count; its run, given as start and count, picks the channels that
  // take part in the shuffle.
  struct Input {
    int c;
    Run run;
  };
  // An empty output list means one output without runs, which receives the whole shuffled pixel.
  // In the third row the outputs take shuffled channels 0 to 2 and 5 to 8, so 3 and 4 are written
  // nowhere.
  struct {
    std::vector<Input> in;
    std::vector<Run> out;
    int g;
  } cases[] = {
      {{{48, {0, 48}}}, {{0, 15}, {15, 6}, {21, 6}, {27, 6}, {33, 6}, {39, 6}, {45, 3}}, 3},  // a head's slices
      {{{6, {0, 6}}, {15, {12, 3}}, {3, {0, 3}}, {6, {0, 6}}}, {}, 3},                       // inputs through slices
      {{{6, {1, 4}}, {5, {0, 5}}}, {{0, 3}, {5, 4}}, 3},
      {{{8, {0, 8}}}, {{2, 5}}, 2},
      {{{4, {0, 4}}, {4, {0, 4}}}, {{0, 8}}, 2},
  };
  for (bool fp16 : precisions())
    for (const auto& c : cases) {
      const int h = 16, w = 16, pixels = h * w;
      TensorMap acts, consts;
      std::vector<Tensor*> ins;
      std::vector<Run> inRuns;
      int C = 0;
      // The shuffle works over the channels contributed, not over those held: runs of 4 out of 6
      // and 5 out of 5 give C = 9.
      for (const Input& in : c.in) C += in.run.count;
      std::vector<float> joined(size_t(pixels) * C);
      int offset = 0;
      for (size_t i = 0; i < c.in.size(); ++i) {
        const Input& in = c.in[i];
        const std::vector<float> values = randomValues(size_t(pixels) * in.c, uint32_t(7 * i + in.c));
        ins.push_back(&makeTensor(acts, "x" + std::to_string(i), 1, h, w, in.c, values, fp16));
        inRuns.push_back(in.run);
        // Copies only the run, hence the added start: with the run {1, 4}, joined channel 0 is
        // channel 1 of that input.
        for (int p = 0; p < pixels; ++p)
          for (int k = 0; k < in.run.count; ++k)
            joined[size_t(p) * C + offset + k] = values[size_t(p) * in.c + in.run.start + k];
        offset += in.run.count;
      }
      simd::Shuffle layer(Node("Shuffle", {"x0", "y0"}, {c.g}), acts, consts);
      // The node names one input and one output; the real lists and their runs replace these
      // before prepare works out the shapes.
      layer.inputs = ins;
      layer.inputRuns = inRuns;
      const std::vector<Run> outRuns = c.out.empty() ? std::vector<Run>{} : c.out;
      layer.outputs.clear();
      // At least one output is attached, also when there are no output runs.
      for (size_t k = 0; k < std::max<size_t>(1, outRuns.size()); ++k)
        layer.outputs.push_back(&acts["y" + std::to_string(k)]);
      layer.outputRuns = outRuns;
      auto env = makeEnv(fp16);
      layer.prepare(*env);
      // Each output is poisoned at its own width, which prepare has just set from its run.
      for (Tensor* t : layer.outputs) poison(*t, int64_t(pixels) * t->c, fp16);
      ASSERT_TRUE(layer.forward(*env));
      const std::vector<float> want = shuffleReference(joined, pixels, C, c.g);
      for (size_t k = 0; k < layer.outputs.size(); ++k) {
        // Without runs the single output is expected to behave like the run {0, C}.
        const Run run = outRuns.empty() ? Run{0, C} : outRuns[k];
        ASSERT_EQ(layer.outputs[k]->c, run.count);
        // Cuts the run out of each shuffled pixel. In the third row the second output takes
        // shuffled channels 5 to 8, which are joined channels 7, 2, 5 and 8.
        std::vector<float> part;
        for (int p = 0; p < pixels; ++p)
          part.insert(part.end(), want.begin() + p * C + run.start, want.begin() + p * C + run.start + run.count);
        EXPECT_TRUE(exact(read(*layer.outputs[k], fp16), part,
                          std::string(precisionName(fp16)) + " C " + std::to_string(C) + " g " + std::to_string(c.g) +
                              " output " + std::to_string(k)));
      }
    }
}

TEST(Shuffle, InputsOrRunsThatDoNotFitFail) {
  for (int which = 0; which < 2; ++which) {
    TensorMap acts, consts;
    makeTensor(acts, "a", 1, 4, 4, 4, randomValues(64, 1), false);
    makeTensor(acts, "b", 1, 4, 4, 4, randomValues(64, 2), false);
    simd::Shuffle layer(Node("Shuffle", {"a", "b", "y"}, {2}), acts, consts);
    auto env = makeEnv(false);
    // Prepared while everything still fits; the mismatch is introduced afterwards, so forward has
    // to find it by itself.
    layer.prepare(*env);
    if (which == 0) {
      setDims(acts["b"], 1, 2, 4, 4);  // half of the pixels the output needs
    } else {
      // The run {2, 4} asks for channels 2 to 5 of a tensor with 4. The counts still add up to the
      // output's 8 channels, so comparing totals alone would not catch it.
      layer.inputRuns = {{0, 4}, {2, 4}};  // past b's channels
    }
    // 4 * 4 pixels times 8 channels. All of them must still be NaN after the refusal, so nothing
    // may be written before the checks are done.
    poison(acts["y"], 128, false);
    EXPECT_FALSE(layer.forward(*env)) << which;
    for (float v : read(acts["y"], false)) EXPECT_TRUE(std::isnan(v));
  }
}

// Y = shuffle(A | B, g); out0 = Y[0, C), out1 = Y[C, 2C).
std::vector<float> splitReference(const std::vector<float>& a, const std::vector<float>& b, int pixels, int C, int g,
                                  int half) {
  // Builds the concatenated pixels first, C channels of a followed by C of b, so the shuffle runs
  // over 2 * C channels.
  std::vector<float> x;
  for (int p = 0; p < pixels; ++p) {
    x.insert(x.end(), a.begin() + p * C, a.begin() + (p + 1) * C);
    x.insert(x.end(), b.begin() + p * C, b.begin() + (p + 1) * C);
  }
  const std::vector<float> y = shuffleReference(x, pixels, 2 * C, g);
  // A negative half asks for the unsplit result, as needed for the layer with a single output.
  if (half < 0) return y;
  std::vector<float> out;
  for (int p = 0; p < pixels; ++p)
    out.insert(out.end(), y.begin() + p * 2 * C + half * C, y.begin() + p * 2 * C + (half + 1) * C);
  return out;
}

TEST(ShuffleSplit2, MatchesConcatenateShuffleSplit) {
  // C is the width of each input, so g divides or fails to divide 2 * C: 5 with 2 groups gives
  // groups of 5, which straddle neither input. One group leaves the order alone, so the outputs
  // are then a and b themselves.
  struct {
    int C, g;
  } cases[] = {{4, 2}, {8, 2}, {58, 2}, {116, 2}, {2, 2}, {4, 4}, {16, 16}, {32, 32}, {40, 40}, {6, 6},
               {5, 2}, {5, 5}, {6, 3}, {8, 4}, {3, 1}};
  for (bool fp16 : precisions())
    for (const auto& c : cases)
      for (int outputs : {2, 1}) {
        const int h = 3, w = 3, pixels = h * w;
        TensorMap acts, consts;
        const std::vector<float> a = randomValues(size_t(pixels) * c.C, 1), b = randomValues(size_t(pixels) * c.C, 2);
        makeTensor(acts, "a", 1, h, w, c.C, a, fp16);
        makeTensor(acts, "b", 1, h, w, c.C, b, fp16);
        // The output count follows from the names given: the first two are the inputs, and one or
        // two outputs come after them.
        simd::ShuffleSplit2 layer(outputs == 2 ? Node("ShuffleSplit2", {"a", "b", "y0", "y1"}, {c.g})
                                               : Node("ShuffleSplit2", {"a", "b", "y"}, {c.g}),
                                  acts, consts);
        ASSERT_EQ(layer.inputs.size(), 2u);
        auto env = makeEnv(fp16);
        layer.prepare(*env);
        const std::string what = std::string(precisionName(fp16)) + " C " + std::to_string(c.C) + " g " +
                                 std::to_string(c.g) + " outputs " + std::to_string(outputs);
        if (outputs == 2) {
          poison(acts["y0"], int64_t(pixels) * c.C, fp16);
          poison(acts["y1"], int64_t(pixels) * c.C, fp16);
          ASSERT_TRUE(layer.forward(*env));
          EXPECT_EQ(acts["y0"].c, c.C);
          EXPECT_TRUE(exact(read(acts["y0"], fp16), splitReference(a, b, pixels, c.C, c.g, 0), what + " out0"));
          EXPECT_TRUE(exact(read(acts["y1"], fp16), splitReference(a, b, pixels, c.C, c.g, 1), what + " out1"));
        } else {
          // The single output holds both halves, so it is twice as wide as y0 or y1.
          poison(acts["y"], int64_t(pixels) * 2 * c.C, fp16);
          ASSERT_TRUE(layer.forward(*env));
          EXPECT_EQ(acts["y"].c, 2 * c.C);
          EXPECT_TRUE(exact(read(acts["y"], fp16), splitReference(a, b, pixels, c.C, c.g, -1), what));
        }
      }
}

TEST(ShuffleSplit2, NamedCases) {
  TensorMap acts, consts;
  // The values of b are those of a plus 10, so each result shows directly which input and channel
  // it came from.
  makeTensor(acts, "a", 1, 1, 1, 4, {0, 1, 2, 3}, false);   // a0..a3
  makeTensor(acts, "b", 1, 1, 1, 4, {10, 11, 12, 13}, false);  // b0..b3
  auto env = makeEnv(false);
  // Two groups make a and b the groups themselves: the interleaved row is 0, 10, 1, 11, 2, 12, 3,
  // 13, and the split cuts it in the middle.
  simd::ShuffleSplit2 g2(Node("ShuffleSplit2", {"a", "b", "y0", "y1"}, {2}), acts, consts);
  g2.prepare(*env);
  ASSERT_TRUE(g2.forward(*env));
  EXPECT_TRUE(exact(read(acts["y0"], false), {0, 10, 1, 11}));
  EXPECT_TRUE(exact(read(acts["y1"], false), {2, 12, 3, 13}));
  // Same inputs and groups with one output name, so the two halves above must appear joined in one
  // tensor.
  simd::ShuffleSplit2 one(Node("ShuffleSplit2", {"a", "b", "y"}, {2}), acts, consts);
  one.prepare(*env);
  ASSERT_TRUE(one.forward(*env));
  EXPECT_TRUE(exact(read(acts["y"], false), {0, 10, 1, 11, 2, 12, 3, 13}));
  // Four groups of two, {0, 1}, {2, 3}, {10, 11} and {12, 13}: the first output collects the first
  // member of each and the second output the other.
  simd::ShuffleSplit2 gc(Node("ShuffleSplit2", {"a", "b", "z0", "z1"}, {4}), acts, consts);
  gc.prepare(*env);
  ASSERT_TRUE(gc.forward(*env));
  EXPECT_TRUE(exact(read(acts["z0"], false), {0, 2, 10, 12}));
  EXPECT_TRUE(exact(read(acts["z1"], false), {1, 3, 11, 13}));
}

}  // namespace
}  // namespace face_roi
