/*
 * Keeps one table per kind from layer type to creator; registration fills it, createLayer looks up
 * and calls.
 */
#include "engine/backend/layer_registry.h"

#include <cstdio>
#include <cstdlib>

namespace face_roi {

LayerRegistry::CreatorMap& LayerRegistry::get(int kind) {
  // Function-local, so the tables exist at first use, even during static initialization.
  static CreatorMap maps[kKinds];
  if (kind < 0 || kind >= kKinds) std::abort();
  return maps[kind];
}

void LayerRegistry::registerCreator(int kind, const std::string& type, LayerCreator creator) {
  CreatorMap& map = get(kind);
  if (map.find(type) != map.end()) std::printf("Layer type %s already registered.\n", type.c_str());
  // A duplicate type is reported, then the later creator replaces the earlier.
  map[type] = creator;
}

Layer* createLayer(int kind, const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  const char* type = node.type != nullptr ? node.type : "";
  // Tested first because get() aborts on an out-of-range kind; here that yields null.
  if (kind >= 0 && kind < LayerRegistry::kKinds) {
    const LayerRegistry::CreatorMap& map = LayerRegistry::get(kind);
    auto it = map.find(type);
    if (it != map.end() && it->second != nullptr) return it->second(node, activations, constants);
  }
  std::printf("Implementation not exists: [%d,%s]\n", kind, type);
  return nullptr;
}

}  // namespace face_roi
