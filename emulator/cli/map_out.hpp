// Writing the host's scene back into the glTF model it was read from.
//
// What the command changed is carried over; everything else stays as it was read:
//   - each mesh primitive gets the material it effectively has in the host's scene: its own
//     texture tag for that part, else its own whole-object tag, else the nearest ancestor's
//     (texture tags inherit downwards). A mesh whose nodes all give it the materials it already
//     has is kept; a node that gives it other materials gets a copy of the mesh with those;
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

#include <string>
#include <vector>

namespace tinygltf {
class Model;
}

namespace gltfhost {

struct MapOutSummary {
    size_t groupsMade = 0;      // new objects
    size_t objectsMoved = 0;    // nodes under a different parent
    size_t objectsRemoved = 0;  // nodes no longer in the scene
    size_t meshCopies = 0;      // meshes copied for differing materials
    size_t placementNodes = 0;  // nodes added above sheared placements
    std::vector<std::string> warnings;
};

// `model` is the file as read; `after` is the host's scene now (objects keep their glTF node
// index as source). Throws GltfError (naming `file`) for what the file cannot carry; the model
// is then unchanged.
MapOutSummary ApplySceneTree(tinygltf::Model& model, const SceneTree& after, const std::string& file);

}  // namespace gltfhost
