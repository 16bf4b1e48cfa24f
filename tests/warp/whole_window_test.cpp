// Both resampling kernels reproduce a plane from the window that covers it exactly (origin 0, unit
// steps): the zoom warp relies on it to leave whole-picture windows of even sizes alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "effect/plane_warp.h"

namespace pr {
namespace {

TEST(ResampleKernels, WholePlaneWindowReproducesThePlane) {
  const struct {
    int w, h;
  } sizes[] = {{1920, 4}, {960, 3}, {640, 360}, {320, 180}, {24, 9}, {8, 2}, {7, 3}};
  std::mt19937 gen(4);
  for (const auto& s : sizes) {
    std::vector<uint8_t> plane(static_cast<size_t>(s.w) * s.h);
    for (auto& v : plane) v = static_cast<uint8_t>(gen());
    for (bool bilinear : {true, false}) {
      std::vector<uint8_t> out(plane.size(), 0xA5);
      ResampleTables tables;
      const float fw = static_cast<float>(s.w), fh = static_cast<float>(s.h);
      if (bilinear)
        resampleBilinear(plane.data(), s.w, s.w, s.h, out.data(), s.w, s.h, 0.0f, 0.0f, fw, fh, tables);
      else
        resampleNearest(plane.data(), s.w, s.w, s.h, out.data(), s.w, s.h, 0.0f, 0.0f, fw, fh, tables);
      EXPECT_EQ(out, plane) << s.w << "x" << s.h << (bilinear ? " bilinear" : " nearest");
    }
  }
}

}  // namespace
}  // namespace pr
