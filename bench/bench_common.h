// Small timing helpers shared by the whole-system benchmark programs (single thread, monotonic clock).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace prbench {

inline double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Order statistic q (0..1) of samples already sorted, by nearest rank.
inline double sortedQuantile(const std::vector<double>& v, double q) {
  if (v.empty()) return 0.0;
  const size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(k, v.size() - 1)];
}

// Order statistic q (0..1) of the samples, by nearest rank.
inline double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return sortedQuantile(v, q);
}

// FNV-1a of a byte range: compares outputs before and after a change.
inline uint64_t fnv1a(const void* data, size_t bytes, uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

inline double median(const std::vector<double>& v) { return quantile(v, 0.5); }

// A picture that looks like a scene to the network: smooth gradients, a bright oval and grain.
inline void syntheticPicture(uint8_t* rgb, int w, int h, uint32_t seed) {
  uint32_t s = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      const int grain = static_cast<int>(s >> 28) - 8;
      const float dx = (x - 0.5f * w) / (0.18f * w), dy = (y - 0.45f * h) / (0.25f * h);
      const int face = dx * dx + dy * dy < 1.0f ? 90 : 0;
      for (int c = 0; c < 3; ++c) {
        const int v = 40 + (x * 120) / w + (y * 60) / h + face + grain - 20 * c;
        rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
    }
}

}  // namespace prbench
