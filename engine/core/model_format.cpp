/*
 * Copies an integer slot's bits into a float with memcpy, which avoids an aliasing cast.
 */
#include "engine/core/model_format.h"

#include <cstring>

namespace face_roi {

float nodeFloatParam(const ModelNodeRecord& node, int slot) {
  float v;
  std::memcpy(&v, &node.params[slot], sizeof v);
  return v;
}

}  // namespace face_roi
