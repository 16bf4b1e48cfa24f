// The embedded network against the rows the training framework computed for the same pictures
// (tests/fixtures/embedded_rows.bin, written by tools/train/export.py together with the model tables).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/net.h"
#include "engine/model/embedded_model.h"
#include "engine/half_support.h"
#include "engine/model/embedded_network.h"

namespace face_roi {
namespace {

constexpr int kRows = 1008;
constexpr int kValues = 16;
constexpr int kPixels = 128 * 128 * 3;

struct FixtureItem {
  std::string name;
  std::vector<uint8_t> pixels;
  std::vector<float> rows;
};

std::vector<FixtureItem> readFixture() {
  std::vector<FixtureItem> items;
  const std::string path = std::string(PR_SOURCE_DIR) + "/tests/fixtures/embedded_rows.bin";
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return items;
  char magic[8];
  int32_t count = 0;
  if (std::fread(magic, 1, 8, f.get()) != 8 || std::memcmp(magic, "PRROWS01", 8) != 0) return items;
  if (std::fread(&count, 4, 1, f.get()) != 1) return items;
  for (int i = 0; i < count; ++i) {
    FixtureItem item;
    int32_t len = 0;
    if (std::fread(&len, 4, 1, f.get()) != 1 || len < 0 || len > 4096) return {};
    item.name.resize(size_t(len));
    item.pixels.resize(kPixels);
    item.rows.resize(size_t(kRows) * kValues);
    if (std::fread(&item.name[0], 1, size_t(len), f.get()) != size_t(len) ||
        std::fread(item.pixels.data(), 1, kPixels, f.get()) != size_t(kPixels) ||
        std::fread(item.rows.data(), 4, item.rows.size(), f.get()) != item.rows.size())
      return {};
    items.push_back(std::move(item));
  }
  return items;
}

// Tolerances: single precision differs from the framework only in summation order; half precision
// carries an 11-bit significand through some sixty layers. A box or landmark value is a head output
// times its anchor or stride (8, 16, 32 px), so the absolute part of a half-precision box tolerance is
// given per 8 px of the row's stride (`perStride`).
struct Tolerance {
  double absolute, relative;
  bool perStride = false;
};

// Rows 0-767 come from the stride-8 head, 768-959 from stride 16, 960-1007 from stride 32.
double strideOfRow(int r) { return r < 768 ? 8.0 : (r < 960 ? 16.0 : 32.0); }

void expectRowsMatch(const FixtureItem& item, const float* rows, Tolerance box, Tolerance score) {
  int mismatches = 0;
  double worst = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int v = 0; v < kValues; ++v) {
      const float want = item.rows[size_t(r) * kValues + v];
      const float got = rows[size_t(r) * kValues + v];
      const bool isScore = v == 4 || v == 15;
      const Tolerance t = isScore ? score : box;
      const double err = std::fabs(double(got) - want);
      const double scale = t.perStride ? strideOfRow(r) / 8.0 : 1.0;
      const double allowed = t.absolute * scale + t.relative * std::fabs(want);
      worst = std::max(worst, err / allowed);
      if (!(err <= allowed) && mismatches++ < 5)
        ADD_FAILURE() << item.name << " row " << r << " value " << v << ": " << got << " against " << want;
    }
  }
  EXPECT_EQ(mismatches, 0) << item.name << ": worst error " << worst << " of the allowed";
}

TEST(EmbeddedRows, EngineMatchesTrainingFramework) {
  if (embeddedModelTables().nodeCount == 0) GTEST_SKIP() << "no embedded model tables";
  const std::vector<FixtureItem> items = readFixture();
  ASSERT_FALSE(items.empty()) << "fixture tests/fixtures/embedded_rows.bin missing or unreadable";
  for (bool half : runnableHalfModes()) {
#if !defined(__aarch64__)
    if (half) continue;  // emulated half arithmetic is far too slow for a whole network here
#endif
    SCOPED_TRACE(half ? "fp16" : "fp32");
    ::testing::internal::CaptureStdout();
    std::unique_ptr<Net> net(buildNetwork());
    ::testing::internal::GetCapturedStdout();
    net->env->fp16 = half;
    for (const FixtureItem& item : items) {
      float* rows = nullptr;
      ASSERT_EQ(net->runImage(item.pixels.data(), &rows), 0);
      ASSERT_NE(rows, nullptr);
      if (half)
        expectRowsMatch(item, rows, {0.25, 0.02, true}, {0.02, 0.0});
      else
        expectRowsMatch(item, rows, {2e-3, 2e-4}, {1e-4, 0.0});
    }
  }
}

}  // namespace
}  // namespace face_roi
