// Tensor buffers, layout conversion, tile packing and element conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/core/cpu_features.h"
#include "half_support.h"
#include "engine/core/tensor.h"
#include "engine/layers/shared/vector_math.h"
#include "platform/neon.h"

namespace face_roi {
namespace {

uint32_t bitsOf(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

float floatOf(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Tensor whose float element i holds i + 1 (so zero marks padding).
void fillSequence(Tensor& t) {
  float* p = t.dataAs<float>(t.format);
  for (int i = 0; i < t.count; ++i) p[i] = static_cast<float>(i + 1);
}

TEST(AlignedAlloc, AlignedZeroedAndStoresRaw) {
  for (size_t alignment : {8u, 16u, 64u, 128u}) {
    for (long pad : {-1L, 0L, 3L}) {
      SCOPED_TRACE(testing::Message() << "alignment " << alignment << " pad " << pad);
      const size_t bytes = 1000;
      auto* p = static_cast<unsigned char*>(alignedCalloc(bytes, alignment, pad));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
      unsigned char* raw;
      std::memcpy(&raw, p - 8, sizeof raw);
      EXPECT_GT(p, raw + 8);  // strictly above raw + 8
      EXPECT_LE(p, raw + 8 + alignment);
      for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(p[i], 0) << i;
      std::memset(p, 0xCD, bytes);  // the whole request is usable (checked under ASan)
      alignedFree(p);
    }
  }
  EXPECT_EQ(alignedCalloc(64, 48, -1), nullptr);
  EXPECT_EQ(alignedCalloc(64, 0, -1), nullptr);
  alignedFree(nullptr);
}

TEST(TensorBuffers, LazyAllocationAndSamePointer) {
  Tensor t;
  setDims(t, 2, 3, 4, 5, kFormatNHWC);
  float* a = t.dataAs<float>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  for (int i = 0; i < t.count; ++i) ASSERT_EQ(a[i], 0.0f);
  EXPECT_FALSE(t.borrowed[kFloat32]);
  EXPECT_EQ(t.dataAs<float>(), a);
  EXPECT_EQ(t.dataAs<float>(kFormatNHWC), a);
  EXPECT_EQ(t.storageCount, 0);
  // Each element type has its own slot.
  EXPECT_NE(static_cast<void*>(t.dataAs<uint16_t>()), static_cast<void*>(a));
  EXPECT_EQ(static_cast<void*>(t.dataAs<int8_t>()), static_cast<void*>(t.dataAs<uint8_t>()));
  // storageCount sizes a fresh slot.
  Tensor s;
  setDims(s, 1, 1, 1, 3, kFormatNHWC);
  s.storageCount = 100;
  int32_t* big = s.dataAs<int32_t>();
  big[99] = 7;  // within the allocation (ASan)
  EXPECT_EQ(s.dataI32, big);
}

// The model record's type codes name the buffer slots.
static_assert(Float32 == 0 && Float16 == 1 && Int8 == 2 && Int32 == 5, "TensorDataType codes");

TEST(TensorBuffers, LoadFromRecord) {
  static float weights[72];
  for (int i = 0; i < 72; ++i) weights[i] = static_cast<float>(i);
  ModelTensorRecord record{"1181", 8, 3, 3, 1, 1, 0, weights, 0};
  Tensor t;
  t.storageCount = 5;
  t.dataAs<float>();  // owned buffer, replaced (and freed) by the load
  EXPECT_TRUE(t.loadFromRecord(record, nullptr, true));
  EXPECT_EQ(t.n, 8);
  EXPECT_EQ(t.h, 3);
  EXPECT_EQ(t.w, 3);
  EXPECT_EQ(t.c, 1);
  EXPECT_EQ(t.count, 72);
  EXPECT_EQ(t.format, 1u);
  EXPECT_EQ(t.dataF32, weights);
  EXPECT_TRUE(t.borrowed[kFloat32]);
  EXPECT_EQ(t.storageCount, 0);
  t.release();
  EXPECT_EQ(t.dataF32, weights);  // borrowed: never freed

  // Types above 5 land in the 8-bit slot; a blob base selects the blob offset.
  static unsigned char blob[256];
  ModelTensorRecord bytes{"b", 1, 1, 1, 4, 1, 9, nullptr, 128};
  Tensor b;
  b.loadFromRecord(bytes, blob, false);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(b.dataI8), blob + 128);
  EXPECT_FALSE(b.borrowed[kInt8]);
  b.dataI8 = nullptr;  // not ours to free

  // A record without data keeps the slot.
  ModelTensorRecord empty{"e", 1, 1, 1, 2, 0, 5, nullptr, 0};
  Tensor e;
  setDims(e, 1, 1, 1, 2, 0);
  int32_t* own = e.dataAs<int32_t>();
  e.loadFromRecord(empty, nullptr, true);
  EXPECT_EQ(e.dataI32, own);
  EXPECT_FALSE(e.borrowed[kInt32]);
}

// Shapes from a table or a frame: counts in 64 bits, a product past that saturates, and no buffer is
// allocated for a count that cannot be held.
TEST(TensorBuffers, ElementCountsBeyondThirtyTwoBits) {
  ModelTensorRecord record{"big", 65536, 256, 256, 2, 1, 0, nullptr, 0};
  Tensor t;
  t.loadFromRecord(record, nullptr, true);
  EXPECT_EQ(t.count, int64_t(1) << 33);
  EXPECT_EQ(t.elementCount(), int64_t(1) << 33);
  setDims(t, 1, 65536, 65536, 4);
  EXPECT_EQ(t.count, int64_t(1) << 34);
  const int big = 0x7fffffff;
  setDims(t, big, big, big, big);
  EXPECT_EQ(t.count, kTooManyElements);
  EXPECT_EQ(t.elementCount(), kTooManyElements);
  EXPECT_EQ(t.dataAs<float>(), nullptr);
  EXPECT_EQ(t.ensureSlot(kFloat16), nullptr);
  EXPECT_EQ(elementProduct(-2, 3, 1, 1), -6);
}

TEST(TensorBuffers, ReleaseRespectsOwnership) {
  // A planned view borrows its block (as the planner installs it) and owns what it allocates itself.
  float block[16];
  Tensor planned;
  setDims(planned, 1, 1, 1, 16, 0);
  planned.install(kFloat32, block, true);
  planned.planned = true;
  planned.toF16();
  ASSERT_NE(planned.dataF16, nullptr);
  planned.release();
  EXPECT_EQ(planned.dataF32, block);
  EXPECT_EQ(planned.dataF16, nullptr);

  Tensor owned;
  setDims(owned, 1, 1, 1, 16, 0);
  owned.dataAs<float>();
  owned.dataAs<uint16_t>();
  owned.release();
  EXPECT_EQ(owned.dataF32, nullptr);
  EXPECT_EQ(owned.dataF16, nullptr);
}

// Rows of a tile-packed 1-D buffer (h = w = c = 1): which source row each slot holds (0 = padding).
std::vector<float> packedRows(int n, uint32_t format) {
  Tensor t;
  setDims(t, n, 1, 1, 1, kFormatNCHW);
  fillSequence(t);
  float* p = t.dataAs<float>(format);
  return std::vector<float>(p, p + t.storageCount);
}

TEST(TensorLayout, TileRule) {
  // Format 12: T = 4. The last tile is moved back to end at n; when n < T it is padded with zeros.
  EXPECT_EQ(packedRows(10, 12), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 7, 8, 9, 10}));
  EXPECT_EQ(packedRows(2, 12), (std::vector<float>{1, 2, 0, 0}));
  EXPECT_EQ(packedRows(8, 12), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(packedRows(5, 11).size(), 8u);  // T = 8
  EXPECT_EQ(packedRows(20, 9).size(), 32u);  // T = 16: rows 0-15 and 4-19
  EXPECT_EQ(packedRows(20, 9)[16], 5.0f);
}

TEST(TensorLayout, Format12PadC4) {
  // Weights O = 8, kH = kW = 3, I = 3, channels-first: per tap 3 input channels padded to 4.
  Tensor t;
  setDims(t, 8, 3, 3, 3, kFormatNCHW);
  float* src = t.dataAs<float>(kFormatNCHW);
  for (int i = 0; i < t.count; ++i) src[i] = static_cast<float>(i + 1);
  std::vector<float> original(src, src + t.count);
  const float* p = t.dataAs<float>(12, true);
  ASSERT_EQ(t.storageCount, 8 * 3 * 3 * 4);
  EXPECT_EQ(t.format, 12u);
  for (int tile = 0; tile < 2; ++tile)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x)
        for (int k = 0; k < 4; ++k)
          for (int r = 0; r < 4; ++r) {
            const int o = tile * 4 + r;
            const float expected = k < 3 ? original[((o * 3 + k) * 3 + y) * 3 + x] : 0.0f;
            ASSERT_EQ(p[(((tile * 3 + y) * 3 + x) * 4 + k) * 4 + r], expected)
                << "tile " << tile << " y " << y << " x " << x << " k " << k << " r " << r;
          }
  // Asking again returns the packed buffer without work.
  EXPECT_EQ(t.dataAs<float>(12, true), p);
}

TEST(TensorLayout, RowBlockedByHand) {
  // 2 x 1 x 2 x 2 channels-first, format 25 (T = 4): [tile][h][c][w][T], rows 2 and 3 zero.
  Tensor t;
  setDims(t, 2, 1, 2, 2, kFormatNCHW);
  fillSequence(t);  // element (o, k, x) = o * 4 + k * 2 + x + 1
  const float* p = t.dataAs<float>(25);
  const std::vector<float> expected = {1, 5, 0, 0, 2, 6, 0, 0, 3, 7, 0, 0, 4, 8, 0, 0};
  EXPECT_EQ(std::vector<float>(p, p + t.storageCount), expected);
}

// Every requested format, converted from both plain layouts, against the tile packer run with the
// loop order of its family; plus the plain layouts against each other.
TEST(TensorLayout, ConversionsMatchPackTiles) {
  struct Case {
    uint32_t format;
    bool fromChannelsFirst;
    int order[4];
  };
  const Case cases[] = {
      {9, true, {0, 2, 3, 1}},   {10, true, {0, 2, 3, 1}},  {11, true, {0, 2, 3, 1}},  {12, true, {0, 2, 3, 1}},
      {21, true, {0, 2, 1, 3}},  {22, true, {0, 2, 1, 3}},  {23, true, {0, 2, 1, 3}},  {24, true, {0, 2, 1, 3}},
      {25, true, {0, 2, 1, 3}},  {35, true, {0, 2, 3, 1}},  {34, true, {0, 2, 1, 3}},  {31, true, {0, 1, 2, 3}},
      {9, false, {0, 1, 2, 3}},  {12, false, {0, 1, 2, 3}}, {21, false, {0, 1, 3, 2}}, {25, false, {0, 1, 3, 2}},
      {35, false, {0, 1, 2, 3}}, {32, false, {0, 3, 1, 2}},
  };
  const int dims[][4] = {{7, 2, 3, 5}, {1, 3, 3, 3}, {24, 1, 1, 17}, {13, 3, 3, 1}, {48, 1, 1, 24}};
  for (const Case& c : cases)
    for (const auto& d : dims) {
      SCOPED_TRACE(testing::Message() << "format " << c.format << (c.fromChannelsFirst ? " from 1" : " from 0")
                                      << " dims " << d[0] << "x" << d[1] << "x" << d[2] << "x" << d[3]);
      Tensor t;
      setDims(t, d[0], d[1], d[2], d[3], c.fromChannelsFirst ? kFormatNCHW : kFormatNHWC);
      fillSequence(t);
      std::vector<float> src(t.dataF32, t.dataF32 + t.count);
      int tile = 0, sub = 0;
      ASSERT_TRUE(formatTiling(c.format, t.n, &tile, &sub));
      const int tiles = (t.n + tile - 1) / tile;
      std::vector<float> expected(static_cast<size_t>(tiles) * tile * t.h * t.w * t.c, -1.0f);
      packTiles(c.fromChannelsFirst, c.order, 4, src.data(), expected.data(), t.n, t.h, t.w, t.c, tile);
      const float* p = t.dataAs<float>(c.format);
      ASSERT_EQ(t.storageCount, static_cast<int64_t>(expected.size()));
      for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(p[i], expected[i]) << "element " << i;
    }

  Tensor t;
  setDims(t, 2, 3, 4, 5, kFormatNHWC);
  fillSequence(t);
  const float* first = t.dataAs<float>(kFormatNCHW);
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 5; ++k)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
          ASSERT_EQ(first[((i * 5 + k) * 3 + y) * 4 + x], static_cast<float>(((i * 3 + y) * 4 + x) * 5 + k + 1));
  const float* last = t.dataAs<float>(kFormatNHWC);
  for (int i = 0; i < t.count; ++i) ASSERT_EQ(last[i], static_cast<float>(i + 1));
}

TEST(TensorLayout, PackTilesElementSizesAndZeroRows) {
  const int order[4] = {0, 1, 2, 3};
  // n = 3, one value per row, tile 4: rows 0, 1, 2 and one zero row, for every element size.
  const uint8_t src8[3] = {1, 2, 3};
  uint8_t dst8[4] = {9, 9, 9, 9};
  packTiles(false, order, 1, src8, dst8, 3, 1, 1, 1, 4);
  EXPECT_EQ(std::vector<uint8_t>(dst8, dst8 + 4), (std::vector<uint8_t>{1, 2, 3, 0}));
  const uint16_t src16[3] = {0x3C00, 0x4000, 0x4200};
  uint16_t dst16[4] = {9, 9, 9, 9};
  packTiles(false, order, 2, src16, dst16, 3, 1, 1, 1, 4);
  EXPECT_EQ(std::vector<uint16_t>(dst16, dst16 + 4), (std::vector<uint16_t>{0x3C00, 0x4000, 0x4200, 0}));
  // A 3 x 2 x 1 x 2 grid with tile = n becomes [h][w][c][n].
  const float grid[12] = {0, 0, 1, 0, 10, 10, 11, 10, 20, 20, 21, 20};
  float out[12];
  packTiles(false, order, 4, grid, out, 3, 2, 1, 2, 3);
  EXPECT_EQ(std::vector<float>(out, out + 12), (std::vector<float>{0, 10, 20, 0, 10, 20, 1, 11, 21, 0, 10, 20}));
}

TEST(TensorLayout, PackedSourceGivesZeros) {
  Tensor t;
  setDims(t, 4, 1, 1, 2, kFormatNCHW);
  fillSequence(t);
  t.dataAs<float>(12);
  const float* again = t.dataAs<float>(24);
  EXPECT_EQ(t.format, 24u);
  for (int64_t i = 0; i < t.storageCount; ++i) EXPECT_EQ(again[i], 0.0f);
}

TEST(HalfConversion, ScalarTailRules) {
  struct Case {
    uint32_t floatBits;
    uint16_t half;
  };
  const Case cases[] = {
      {bitsOf(65504.0f), 0x7BFF}, {bitsOf(65520.0f), 0x7FFF}, {bitsOf(-65520.0f), 0xFFFF},
      {bitsOf(1e-8f), 0x0000},    {bitsOf(-0.0f), 0x8000},    {bitsOf(0.0f), 0x0000},
      {0x7FC00000u, 0x7FFF},      {0xFFC00001u, 0x7FFF},      {0x7F800000u, 0x7C00},
      {0xFF800000u, 0xFC00},      {bitsOf(1.0f), 0x3C00},     {bitsOf(-2.0f), 0xC000},
      {bitsOf(6.103515625e-05f), 0x0400},                    // smallest normal half
      {bitsOf(3.0517578125e-05f), 0x0200},                   // 2^-15, subnormal
      {bitsOf(5.9604644775390625e-08f), 0x0001},             // 2^-24
      {bitsOf(1.000732421875f), 0x3C00},                     // mantissa truncated, not rounded
      {bitsOf(0.99999994f), 0x3BFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "float bits 0x" << c.floatBits);
    EXPECT_EQ(f32ToF16Tail(floatOf(c.floatBits)), c.half);
    // The same value in the tail of a conversion of 3 elements (no vector step).
    float src[3] = {0.0f, 0.0f, floatOf(c.floatBits)};
    uint16_t dst[3];
    convertF32ToF16(src, dst, 3);
    EXPECT_EQ(dst[2], c.half);
  }

  struct Back {
    uint16_t half;
    uint32_t floatBits;
  };
  const Back backs[] = {
      {0x7E00, 0x7FC00000u}, {0xFE00, 0x7FC00000u}, {0x7C01, 0x7FC00000u}, {0x7C00, 0x7F800000u},
      {0xFC00, 0xFF800000u}, {0x0001, bitsOf(5.9604644775390625e-08f)}, {0x8001, bitsOf(-5.9604644775390625e-08f)},
      {0x03FF, bitsOf(6.09755516052246094e-05f)}, {0x3C00, bitsOf(1.0f)}, {0x7BFF, bitsOf(65504.0f)},
      {0x8000, bitsOf(-0.0f)}, {0x0000, 0u},
  };
  for (const Back& b : backs) {
    SCOPED_TRACE(testing::Message() << std::hex << "half 0x" << b.half);
    EXPECT_EQ(bitsOf(f16ToF32Tail(b.half)), b.floatBits);
    uint16_t src[1] = {b.half};
    float dst[1];
    convertF16ToF32(src, dst, 1);
    EXPECT_EQ(bitsOf(dst[0]), b.floatBits);
  }
}

TEST(HalfConversion, VectorPartRoundsToNearestEven) {
  // Elements 0-3 take the processor's conversion, element 4 the tail rule.
  const float src[5] = {1.000732421875f, 65520.0f, 1.0004882812f, -3.0517578125e-05f, 1.000732421875f};
  uint16_t dst[5];
  convertF32ToF16(src, dst, 5);
  EXPECT_EQ(dst[0], 0x3C01);  // rounded up
  EXPECT_EQ(dst[1], 0x7C00);  // overflows to infinity
  EXPECT_EQ(dst[2], 0x3C00);  // tie to even
  EXPECT_EQ(dst[3], 0x8200);
  EXPECT_EQ(dst[4], 0x3C00);  // truncated

  // Every half value converts back exactly in both parts (NaNs aside), for counts around the step.
  for (int count : {4, 5, 7}) {
    std::vector<uint16_t> halves;
    std::vector<float> singles(count);
    for (uint32_t h = 0; h < 0x10000; h += count) {
      halves.assign(count, 0);
      for (int i = 0; i < count; ++i) halves[i] = static_cast<uint16_t>((h + i) & 0xFFFF);
      convertF16ToF32(halves.data(), singles.data(), count);
      for (int i = 0; i < count; ++i) {
        const uint16_t v = halves[i];
        if ((v & 0x7C00) == 0x7C00 && (v & 0x3FF) != 0) {
          ASSERT_TRUE(std::isnan(singles[i]));
          continue;
        }
        ASSERT_EQ(bitsOf(singles[i]), bitsOf(pr::floatFromF16(pr::f16FromBits(v)))) << std::hex << v;
      }
    }
  }
}

TEST(TensorBuffers, ToF16AndToF32) {
  Tensor t;
  setDims(t, 1, 1, 1, 7, kFormatNHWC);
  t.toF16();  // no float buffer: nothing happens
  EXPECT_EQ(t.dataF16, nullptr);
  float* f = t.dataAs<float>();
  for (int i = 0; i < 7; ++i) f[i] = 0.5f * static_cast<float>(i) - 1.0f;
  t.toF16();
  ASSERT_NE(t.dataF16, nullptr);
  std::memset(f, 0, 7 * sizeof(float));
  t.toF32();
  for (int i = 0; i < 7; ++i) EXPECT_EQ(t.dataF32[i], 0.5f * static_cast<float>(i) - 1.0f);
  Tensor u;
  setDims(u, 1, 1, 1, 3, kFormatNHWC);
  u.toF32();
  EXPECT_EQ(u.dataF32, nullptr);
}

using vmath::roundHalf;

TEST(ByteNormalisation, FloatAndHalf) {
  std::vector<uint8_t> bytes(293);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  bytes[0] = 255;
  bytes[1] = 0;
  bytes[292] = 255;
  const float scale = floatOf(0x3B808081u);  // 1/255
  for (float mean : {0.0f, 127.5f}) {
    std::vector<float> out(bytes.size(), std::nanf(""));
    normalizeBytesToF32(bytes.data(), out.data(), static_cast<int64_t>(bytes.size()), mean, scale);
    for (size_t i = 0; i < bytes.size(); ++i)
      ASSERT_EQ(out[i], (static_cast<float>(bytes[i]) - mean) * scale) << i;
  }
  {
    std::vector<float> out(3);
    const uint8_t ends[3] = {255, 0, 255};
    normalizeBytesToF32(ends, out.data(), 3, 0.0f, scale);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 0.0f);
    std::vector<float> vec(bytes.size());
    normalizeBytesToF32(bytes.data(), vec.data(), 8, 0.0f, scale);  // vector step
    EXPECT_EQ(vec[0], 1.0f);
    EXPECT_EQ(vec[1], 0.0f);
  }

  for (bool halfArithmetic : runnableHalfModes()) {
    Fp16Override force(halfArithmetic);
    for (float mean : {0.0f, 100.0f}) {
      SCOPED_TRACE(testing::Message() << "half arithmetic " << halfArithmetic << " mean " << mean);
      std::vector<uint16_t> out(bytes.size(), 0xFFFF);
      normalizeBytesToF16(bytes.data(), out.data(), static_cast<int64_t>(bytes.size()), mean, scale);
      const size_t vectorEnd = halfArithmetic ? bytes.size() / 16 * 16 : 0;
      for (size_t i = 0; i < bytes.size(); ++i) {
        const float b = static_cast<float>(bytes[i]);
        // Half arithmetic rounds the operands and every step to half; otherwise float rounded once.
        const float expected = i < vectorEnd ? roundHalf(roundHalf(b - roundHalf(mean)) * roundHalf(scale))
                                             : roundHalf((b - mean) * scale);
        ASSERT_EQ(pr::floatFromF16(pr::f16FromBits(out[i])), expected) << i;
      }
    }
  }
}

TEST(ByteNormalisation, DeinterleaveRgbRows) {
  for (int width : {1, 8, 19}) {
    std::vector<uint8_t> px(3 * width);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 29 + 3);
    const float mean = 2.0f, scale = 0.25f;
    const int stride = width + 2;
    std::vector<float> rows(3 * stride, std::nanf(""));
    deinterleaveRgbRowF32(px.data(), rows.data(), width, 1, mean, scale);
    for (int ch = 0; ch < 3; ++ch) {
      SCOPED_TRACE(testing::Message() << "width " << width << " channel " << ch);
      EXPECT_EQ(bitsOf(rows[ch * stride]), 0u);
      EXPECT_EQ(bitsOf(rows[ch * stride + width + 1]), 0u);
      for (int x = 0; x < width; ++x)
        ASSERT_EQ(rows[ch * stride + 1 + x], (static_cast<float>(px[3 * x + ch]) - mean) * scale) << x;
    }
    for (bool halfArithmetic : runnableHalfModes()) {
      Fp16Override force(halfArithmetic);
      std::vector<uint16_t> half(3 * stride, 0xFFFF);
      deinterleaveRgbRowF16(px.data(), half.data(), width, 1, mean, scale);
      const int vectorEnd = halfArithmetic ? width / 8 * 8 : 0;
      for (int ch = 0; ch < 3; ++ch) {
        SCOPED_TRACE(testing::Message() << "half, arithmetic " << halfArithmetic << " width " << width
                                        << " channel " << ch);
        EXPECT_EQ(half[ch * stride], 0);
        EXPECT_EQ(half[ch * stride + width + 1], 0);
        for (int x = 0; x < width; ++x) {
          const float b = static_cast<float>(px[3 * x + ch]);
          const float expected = x < vectorEnd ? roundHalf(roundHalf(b - roundHalf(mean)) * roundHalf(scale))
                                               : roundHalf((b - mean) * scale);
          ASSERT_EQ(pr::floatFromF16(pr::f16FromBits(half[ch * stride + 1 + x])), expected) << x;
        }
      }
    }
  }
}

}  // namespace
}  // namespace face_roi
