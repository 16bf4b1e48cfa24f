// The network of the model compiled into the library.
#pragma once

#include "engine/core/net.h"

namespace face_roi {

// buildNetwork over embeddedModelTables().
Net* buildNetwork();

}  // namespace face_roi
