/*
 * Feeds the compiled-in model tables to the table-taking overload of buildNetwork.
 */
#include "engine/model/embedded_network.h"

#include "engine/backend/network_builder.h"
#include "engine/model/embedded_model.h"

namespace face_roi {

Net* buildNetwork() { return buildNetwork(embeddedModelTables()); }

}  // namespace face_roi
