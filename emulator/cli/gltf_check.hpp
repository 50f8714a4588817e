// Structural checks of a parsed glTF model before anything relies on it: every index in range,
// buffers long enough for their views and accessors, transforms well-formed, and the nodes
// forming a forest (no node with two parents, no cycle, scene roots without parents).
// The first problem found is thrown as a GltfError naming the file and the JSON place.
#pragma once

#include <string>

#include <tiny_gltf.h>

namespace gltfhost {

void CheckModel(const tinygltf::Model& model, const std::string& file);

// The KHR_lights_punctual light of a node, or -1.
int NodeLight(const tinygltf::Node& node);

}  // namespace gltfhost
