// The portrait-detection network compiled into the library.
#pragma once

#include "engine/core/model_format.h"

namespace face_roi {

// Tables of the embedded model: kModelTensorCount tensor records, kModelNodeCount node records and
// the kModelGridCount grid names, laid out as model_format.h describes.
const ModelTables& embeddedModelTables();

}  // namespace face_roi
