/*
 * Moves a model's nodes into chunks of slots and back by index: node i sits in slot i % kChunk of
 * chunk i / kChunk. pack puts a node that IsPlain refuses into whole_ and notes its position in
 * the slot, which unpackSlot follows. Names and child lists are moved both ways, so each pack
 * serves one unpack.
 */
#include "node_stash.hpp"

#include <tiny_gltf.h>

#include <algorithm>
#include <utility>

namespace gltfhost {

namespace {

enum : uint8_t { kTranslation = 1, kRotation = 2, kScale = 4 };

bool IsPlain(const tinygltf::Node& n) {
    // Another length fails too: with 2 translation numbers copy_n in pack would read past the end,
    // with 4 one would be lost.
    auto sizeIs = [](const std::vector<double>& v, size_t k) { return v.empty() || v.size() == k; };
    return n.extensions.empty() && n.extras.Type() == tinygltf::NULL_TYPE && n.extras_json_string.empty() &&
           n.extensions_json_string.empty() && n.weights.empty() && n.matrix.empty() && sizeIs(n.translation, 3) &&
           sizeIs(n.rotation, 4) && sizeIs(n.scale, 3);
}

}  // namespace

NodeStash::NodeStash() = default;
NodeStash::~NodeStash() = default;

void NodeStash::pack(tinygltf::Model& model) {
    chunks_.clear();
    whole_.clear();
    count_ = model.nodes.size();
    for (size_t c = 0; c * kChunk < count_; ++c) chunks_.push_back(std::make_unique<Slot[]>(kChunk));
    for (size_t i = 0; i < count_; ++i) {
        tinygltf::Node& n = model.nodes[i];
        Slot& s = chunks_[i / kChunk][i % kChunk];
        if (!IsPlain(n)) {
            s.whole = int32_t(whole_.size());
            whole_.push_back(std::move(n));
            continue;
        }
        s.name = std::move(n.name);
        s.children = std::move(n.children);
        s.camera = n.camera, s.skin = n.skin, s.mesh = n.mesh;
        // The bit keeps an absent array apart from a given one, so it comes back empty, not as
        // zeros.
        if (!n.translation.empty()) s.has |= kTranslation, std::copy_n(n.translation.begin(), 3, s.t);
        if (!n.rotation.empty()) s.has |= kRotation, std::copy_n(n.rotation.begin(), 4, s.r);
        if (!n.scale.empty()) s.has |= kScale, std::copy_n(n.scale.begin(), 3, s.s);
    }
    // Swapped because clear() would keep the capacity.
    std::vector<tinygltf::Node>().swap(model.nodes);
}

void NodeStash::unpack(tinygltf::Model& model) {
    model.nodes.clear();
    model.nodes.resize(count_);
    for (size_t i = 0; i < count_; ++i) {
        unpackSlot(chunks_[i / kChunk][i % kChunk], model.nodes[i]);
        // With 300 nodes, chunk 0 goes after node 255 and the partly filled chunk 1 after node
        // 299.
        if (i % kChunk == kChunk - 1 || i + 1 == count_) chunks_[i / kChunk].reset();  // its last slot
    }
    chunks_.clear();
    count_ = 0;
    std::vector<tinygltf::Node>().swap(whole_);
}

void NodeStash::unpackSlot(Slot& s, tinygltf::Node& n) {
    if (s.whole >= 0) {
        n = std::move(whole_[size_t(s.whole)]);
        return;
    }
    n.name = std::move(s.name);
    n.children = std::move(s.children);
    n.camera = s.camera, n.skin = s.skin, n.mesh = s.mesh;
    if (s.has & kTranslation) n.translation.assign(s.t, s.t + 3);
    if (s.has & kRotation) n.rotation.assign(s.r, s.r + 4);
    if (s.has & kScale) n.scale.assign(s.s, s.s + 3);
}

}  // namespace gltfhost
