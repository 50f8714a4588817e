// Naming a cycle in a node hierarchy, for the errors that refuse one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gltftext {

// `parent` gives each node's parent (-1: none). For a node that no parentless node reaches,
// and so (with one parent each) lies on or below a cycle: the first node of the cycle that the
// walk up from `from` meets, and the cycle written "a -> b -> a" from there.
struct NodeCycle {
    size_t node;
    std::string text;
};
NodeCycle CycleAbove(const std::vector<int64_t>& parent, size_t from);

}  // namespace gltftext
