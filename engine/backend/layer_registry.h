// Type string -> creator, one map per execution-environment kind.
#pragma once

#include <map>
#include <string>

#include "engine/core/layer.h"

namespace face_roi {

// Builds a new layer (owned by the caller) from a node record, wired to the network's tensor maps.
using LayerCreator = Layer* (*)(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);

class LayerRegistry {
 public:
  static constexpr int kKinds = 11;
  using CreatorMap = std::map<std::string, LayerCreator>;

  // The map of an environment kind (0 .. kKinds - 1), created empty on first use.
  static CreatorMap& get(int kind);
  // Stores a creator; an existing entry prints "Layer type %s already registered.\n" and is replaced.
  static void registerCreator(int kind, const std::string& type, LayerCreator creator);
};

// Creator of a layer class whose constructor takes (node, activations, constants).
template <typename LayerClass>
Layer* createLayerOf(const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants) {
  return new LayerClass(node, activations, constants);
}

// Builds the layer of node.type for `kind`, or prints "Implementation not exists: [%d,%s]\n" and
// returns null.
Layer* createLayer(int kind, const ModelNodeRecord& node, TensorMap& activations, TensorMap& constants);

// Fills the ARM map (kind 2) once; runs from a static initialiser at load time and is safe to call again.
void registerArmLayers();

}  // namespace face_roi
