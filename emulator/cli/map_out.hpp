// Writing the host's scene back into the glTF file it was read from, as edits of the file's
// own text: what the command changed is written fresh, everything else stays as it was read,
// byte for byte.
//
// What is carried over:
//   - each mesh primitive gets the material it effectively has in the host's scene: its own
//     texture tag for that part, else its own whole-object tag, else the nearest ancestor's
//     (texture tags inherit downwards). A mesh whose nodes all give it the materials it already
//     has is kept; a node that gives it other materials gets a copy of the mesh with those;
//   - materials the host took as one (equal_materials.hpp) are one in the file too: every
//     primitive, in every mesh, and every KHR_materials_variants mapping names the kept
//     material, the others leave the materials array and the rest are renumbered. A mesh whose
//     primitives only change from a material to the one that stands for it is edited in place;
//   - nodes the command removed leave the file (indices after them move down); new objects
//     (the command's group nulls) become new nodes at the end with the command's names and
//     local placements;
//   - a moved node keeps its place in the world. Its transform is left as written when its
//     new parent sits exactly where the old one did; otherwise it is written as translation,
//     rotation and scale where that is exact, as a matrix when it is mirrored, and, when it is
//     sheared (which no single glTF node can hold), through a new placement node above it.
//     Below a new parent that is flattened (a zero scale: no inverse places anything under it)
//     it takes the file's transforms from below the old ancestor whose place the new parent
//     has (a regrouped container's, say) down to itself; with no such ancestor, a placement
//     that cannot be written is an error.
//     An animated node is never given a matrix: its new parent's placement must leave the
//     animated channels meaning what they meant, else it is an error;
//   - animation channels on removed nodes are dropped (an animation left without channels goes
//     too), a skin that loses a joint is dropped, a skeleton root that goes is cleared, and a
//     camera or light whose node goes is left unplaced: each is a warning.
#pragma once

#include "gltf_scene.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace gltftext {
class Document;
class Splice;
}  // namespace gltftext

namespace gltfhost {

struct MapOutSummary {
    size_t groupsMade = 0;      // new objects
    size_t objectsMoved = 0;    // nodes under a different parent
    size_t objectsRemoved = 0;  // nodes no longer in the scene
    size_t meshCopies = 0;      // meshes copied for differing materials
    size_t placementNodes = 0;  // nodes added above sheared placements
    std::vector<std::string> warnings;
};

// `doc` is the file as read; `after` is the host's scene now (objects keep their glTF node
// index as source). The changes go into `splice` (nodes, meshes, materials, scenes, skins and
// animations; an element that did not change keeps its text, with only its node indices
// renumbered). Throws GltfError (naming doc.file) for what the file cannot carry; `splice` is
// then unchanged.
// `standIn`: by glTF material, the one that stands for it, as the host's document was filled
// (host_bridge.hpp); empty when every material stands for itself.
MapOutSummary ApplySceneTree(const gltftext::Document& doc, const SceneTree& after, gltftext::Splice& splice,
                             std::span<const uint32_t> standIn = {});

}  // namespace gltfhost
