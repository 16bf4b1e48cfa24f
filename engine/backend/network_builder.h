// Networks from model tables on the ARM environment, and run states over a built network.
#pragma once

#include "engine/core/model_format.h"
#include "engine/core/net.h"
#include "engine/core/run_env.h"

namespace face_roi {

// Builds a network from model tables on an ARM environment: constants, grid re-layout, the input
// "input" (1 x 128 x 128 x 3) and output "output", one layer per registered node, graph rewrites.
// Null when memory for a grid's re-layout runs out (std::bad_alloc when operator new does).
Net* buildNetwork(const ModelTables& model);
// The same on a given environment (taken over by the network; its precision is set from the CPU).
Net* buildNetwork(const ModelTables& model, core::RunEnv* env);

// A network of its own over the constants of `shared` (built from model tables), for a caller that
// runs it while others run theirs: layers built again from the same tables and rewritten the same
// way, with activations, memory plan and workspace of their own; its constants are views of the
// settled constants of `shared`, which nothing writes any more. `shared` is settled first (once), the
// new network is prepared and run once on a blank picture, so its later runs allocate nothing.
// `shared` must outlive it. Null when `shared` was not built from tables or on an ARM environment, or
// when memory ran out.
Net* buildRunState(Net& shared);

}  // namespace face_roi
