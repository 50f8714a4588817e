// The model's nodes packed while the host holds the scene.
//
// A parsed node takes several hundred bytes, most of them for things a typical node does not
// have (extensions, extras, weights, a matrix). While the emulator's document holds the scene,
// the model's nodes are not read, so they wait in a compact form: a node with only a name,
// references, children and translation/rotation/scale keeps just those; any other node is kept
// whole. Unpacking gives back nodes equal to the ones packed, in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tinygltf {
class Model;
class Node;
}  // namespace tinygltf

namespace gltfhost {

class NodeStash {
public:
    NodeStash();
    ~NodeStash();
    NodeStash(const NodeStash&) = delete;
    NodeStash& operator=(const NodeStash&) = delete;

    // Takes every node of `model` (model.nodes is left empty, its memory released).
    void pack(tinygltf::Model& model);
    // Puts the nodes back into `model` (whose node list must be empty) and empties the stash.
    void unpack(tinygltf::Model& model);
    size_t size() const { return count_; }

private:
    // A node that has nothing but these, with TRS lengths 0 or 3/4/3. `whole` >= 0 instead
    // names a node kept whole in `whole_`.
    struct Slot {
        std::string name;
        std::vector<int> children;
        int32_t camera = -1, skin = -1, mesh = -1;
        int32_t whole = -1;
        uint8_t has = 0;  // bit 0 translation, 1 rotation, 2 scale
        double t[3], r[4], s[3];
    };
    // Slots in chunks, each released once unpacked: the heap hands that memory on to the nodes
    // being rebuilt, so that packed and unpacked nodes are never all alive at once.
    static constexpr size_t kChunk = 256;
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    size_t count_ = 0;
    std::vector<tinygltf::Node> whole_;

    void unpackSlot(Slot& s, tinygltf::Node& n);
};

}  // namespace gltfhost
