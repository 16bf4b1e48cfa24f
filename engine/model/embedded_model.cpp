// Stand-in until the trained network's tables are generated into this file: an empty model, so
// buildNetwork() yields a network without constants or layers.
#include "engine/model/embedded_model.h"

namespace face_roi {

const ModelTables& embeddedModelTables() {
  static const ModelTables tables{};
  return tables;
}

}  // namespace face_roi
