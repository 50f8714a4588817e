// The placements' numbers of a large file given back while the document takes them in.
#pragma once

#include "gltf_text.hpp"

#include <cstdint>
#include <vector>

namespace gltfhost {

// Gives the pages of the file's placement numbers back to the system, a 2 MB stretch at a time,
// once every node whose numbers lie in the stretch has been taken into the document: the
// document grows while they go. What it gave back reads as zeros: the numbers must be let go
// (Document::letGoNumbers) before the file's placements are asked for again.
class NumbersTaken {
public:
    explicit NumbersTaken(gltftext::Document& file);
    void taken(uint32_t node);  // the node's placement is in the document now (once per node)

private:
    const gltftext::Document& file_;
    uintptr_t first_ = 0;         // the first stretch, 2 MB aligned, wholly inside the numbers
    std::vector<uint32_t> left_;  // by stretch: the nodes with numbers in it not yet taken
    template <class F>
    void stretchesOf(uint32_t node, F&& f) const;
};

}  // namespace gltfhost
