// Materials that look the same, taken as one: two materials are equal when they agree in every
// property but their `name` and their `extras` (which never reach the screen), compared as JSON
// values, so that the order of keys and the spelling of numbers (1, 1.0, 1e0) make no
// difference. CAD exports are full of such copies; without this, each one is a material of its
// own and the command gives each a group.
#pragma once

#include "gltf_file.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace gltfhost {

// The canonical text of material `i` of `doc`: its JSON with `name` and every `extras` left
// out, object keys sorted, numbers written as the shortest text of their value and strings
// with their escapes decoded (and written again the one way). Equal texts: equal materials.
std::string MaterialLook(const Document& doc, size_t i);

struct MaterialMerge {
    uint32_t kept = 0;             // index in the file as read
    std::string name;              // the kept material's name
    std::vector<uint32_t> merged;  // the materials taken as the kept one, in file order
};

struct EqualMaterials {
    // By material of the file: the one that stands for it, the first of its equals in file
    // order (itself when it has none before it). Empty when nothing is merged.
    std::vector<uint32_t> standIn;
    std::vector<MaterialMerge> merges;  // by kept material, in file order
    std::vector<std::string> warnings;  // why nothing was merged, when a file forbids it
};

// Linear in the size of the materials: each canonical text is hashed once; no two materials
// are ever compared one with another.
EqualMaterials FindEqualMaterials(const Document& doc);

}  // namespace gltfhost
