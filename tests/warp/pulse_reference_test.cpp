// Pulse kernels against a per-pixel reference of their definition (every pixel computed on its own,
// the way the header states it), byte for byte: the kernels skip columns and rows the mask cannot
// reach and blend eight columns per vector step, which must change no pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "effect/plane_warp.h"

namespace pr {
namespace {

uint8_t toByte(float v) { return !(v > 0.0f) ? 0 : v >= 255.0f ? 255 : static_cast<uint8_t>(static_cast<int>(v)); }
bool inside(float v, int n) { return v >= 0.0f && v <= static_cast<float>(n - 1); }
float sourceRow(int i, int h, float Hc, float zoom) {
  return static_cast<float>(0.08 * h + static_cast<double>(Hc + (static_cast<float>(i) - Hc) / zoom));
}

void referencePulse(std::vector<uint8_t>& plane, int w, int h, int stride, float cx, float cy, float rx, float ry,
                    float zoom, float strength, bool ellipse) {
  const std::vector<uint8_t> src = plane;
  const float Hc = static_cast<float>(h) * cy, Wc = static_cast<float>(w) * cx;
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      const float sy = sourceRow(i, h, Hc, zoom), sx = Wc + (static_cast<float>(j) - Wc) / zoom;
      if (!inside(sy, h) || !inside(sx, w)) continue;
      const float v = src[static_cast<size_t>(std::round(sy)) * stride + static_cast<size_t>(std::round(sx))];
      uint8_t& p = plane[static_cast<size_t>(i) * stride + j];
      if (!ellipse) {
        p = toByte(v * strength + (1.0f - strength) * static_cast<float>(p));
        continue;
      }
      const float dy = static_cast<float>(1.1 * static_cast<double>(Hc) - static_cast<double>(sy));
      const float dx = Wc - sx;
      const float d = std::sqrt((dy * dy) / (ry * ry) + (dx * dx) / (rx * rx));
      if (!(d <= 1.0f)) continue;
      const float a = (1.0f - d) * strength;
      p = toByte(a * v + (1.0f - a) * static_cast<float>(p));
    }
}

TEST(PulseKernels, MatchTheirPerPixelDefinition) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int w, h, stride;
    float cx, cy, rx, ry, zoom, strength;
  } cases[] = {
      {97, 61, 97, 0.5f, 0.42f, 30.0f, 25.0f, 1.1f, 0.5f},    // typical beat, odd width
      {130, 40, 136, 0.3f, 0.6f, 90.0f, 12.0f, 1.35f, 0.9f},  // padded rows, wide mask
      {64, 64, 64, 0.5f, 0.5f, 1e12f, 1e12f, 0.7f, 0.4f},     // magnification below 1, mask over all
      {33, 20, 33, 0.1f, 0.9f, 4.0f, 3.0f, 2.5f, 1.0f},       // small mask near a corner
      {40, 30, 40, 0.5f, 0.5f, 8.0f, 8.0f, 1.2f, -0.3f},      // negative strength
      {40, 30, 40, 0.5f, 0.5f, 8.0f, 8.0f, 1.2f, 1.7f},       // strength above 1
      {40, 30, 40, 0.5f, 0.5f, 8.0f, 8.0f, 1.2f, nan},        // NaN strength: reached pixels become 0
      {40, 30, 40, 0.5f, 0.5f, 8.0f, 8.0f, 1.2f, inf},
      {40, 30, 40, 0.5f, 0.5f, 0.5f, 1e-20f, 1.0f, 0.6f},     // degenerate radii
      {9, 7, 9, 0.5f, 0.5f, 3.0f, 3.0f, inf, 0.6f},           // every column samples the centre
  };
  std::mt19937 gen(11);
  for (const Case& c : cases)
    for (bool ellipse : {false, true}) {
      std::vector<uint8_t> plane(static_cast<size_t>(c.stride) * c.h);
      for (auto& b : plane) b = static_cast<uint8_t>(gen());
      std::vector<uint8_t> expected = plane, scratch(plane.size());
      referencePulse(expected, c.w, c.h, c.stride, c.cx, c.cy, c.rx, c.ry, c.zoom, c.strength, ellipse);
      if (ellipse)
        pulseEllipse(plane.data(), scratch.data(), c.w, c.h, c.stride, c.cx, c.cy, c.rx, c.ry, c.zoom, c.strength);
      else
        pulseFull(plane.data(), scratch.data(), c.w, c.h, c.stride, c.cx, c.cy, c.zoom, c.strength);
      EXPECT_EQ(plane, expected) << (ellipse ? "ellipse " : "full ") << c.w << "x" << c.h << " zoom " << c.zoom
                                 << " strength " << c.strength << " radii " << c.rx << ", " << c.ry;
    }
}

}  // namespace
}  // namespace pr
