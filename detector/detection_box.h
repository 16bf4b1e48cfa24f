#pragma once

#include <cstdint>

namespace pr {

// One detected face: corners in working-frame pixels and the detector's score.
struct DetectionBox {
  int32_t x0, y0, x1, y1;
  float score;
};

}  // namespace pr
