// What the reading stages hand each other.
#pragma once

#include "gltf_text.hpp"

namespace gltftext {

// Reads d.json into `d`; `where` prefixes line/column places.
void ReadJsonText(Document& d, const std::string& where);
// Checks every index the host relies on and the node hierarchy; marks the primitives that
// draw from an accessor without a bufferView.
void CheckDocument(Document& d);

}  // namespace gltftext
