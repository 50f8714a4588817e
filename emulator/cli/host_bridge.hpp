// A glTF file's scene into an emulator document, and the document's scene out as plain data
// (SceneTree).
#pragma once

#include "gltf_file.hpp"
#include "gltf_scene.hpp"
#include "numbers_taken.hpp"

#include "emu/host.hpp"

#include <span>
#include <vector>

namespace gltfhost {

struct DocumentObjects {
    std::vector<emu::Object*> objects;      // in pre-order, indexed like BuildSceneTree's objects
    std::vector<emu::Material*> materials;  // indexed like the file's materials (equal ones share one)
    std::vector<int32_t> objectOfNode;      // index into `objects` by glTF node; -1: not in the scene
};

// Builds the file's scene in `doc` (which should be empty) straight from its nodes, as
// BuildSceneTree would have it (gltf_scene.hpp). Each object's and material's userId is its
// glTF index.
// `standIn`: by glTF material, the one that stands for it (equal_materials.hpp); only those
// that stand for themselves become document materials, and the others' primitives link them.
// Empty: every material is one of its own.
// `taken`: told of each node once its placement is in the document.
DocumentObjects FillDocument(emu::Document& doc, const gltftext::Document& file, std::span<const uint32_t> standIn = {},
                             NumbersTaken* taken = nullptr);

// The document's scene now: objects in depth-first pre-order, texture tags in order,
// materials in document order; sources from userId.
// `expected`: about how many objects there are (to size the result once).
SceneTree ReadDocument(emu::Document& doc, size_t expected = 0);

}  // namespace gltfhost
