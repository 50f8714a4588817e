// The host's scene as plain data (SceneTree) into and out of an emulator document.
#pragma once

#include "gltf_scene.hpp"

#include "emu/host.hpp"

#include <vector>

namespace gltfhost {

struct DocumentObjects {
    std::vector<emu::Object*> objects;      // indexed like SceneTree::objects
    std::vector<emu::Material*> materials;  // indexed like SceneTree::materials
};

// Builds the tree's objects, tags and materials in `doc` (which should be empty). Each
// object's and material's userId is its glTF index (-1 for none).
DocumentObjects FillDocument(emu::Document& doc, const SceneTree& tree);

// The document's scene now: objects in depth-first pre-order, texture tags in order,
// materials in document order; sources from userId.
// `expected`: about how many objects there are (to size the result once).
SceneTree ReadDocument(emu::Document& doc, size_t expected = 0);

}  // namespace gltfhost
