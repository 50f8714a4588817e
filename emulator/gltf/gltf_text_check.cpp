// The checks that need the whole document: every index in range, buffer views and accessors
// inside what they view, and the nodes forming a forest. The first problem found is thrown as
// a TextError naming the JSON place.
#include "gltf_text_internal.hpp"

#include <cstdint>

namespace gltftext {
namespace {

// Builds one step of a JSON place. At("meshes", 1) + At(".primitives", 0) gives
// "meshes[1].primitives[0]", so a nested array's name carries its own leading dot.
std::string At(const char* array, size_t i) { return std::string(array) + "[" + std::to_string(i) + "]"; }

// Both forms of the word are kept for the message in index(), which takes the singular when the
// count is exactly 1.
struct Kind {
    const char* one;
    const char* many;
};
constexpr Kind kNode{"node", "nodes"}, kMesh{"mesh", "meshes"}, kCamera{"camera", "cameras"}, kSkin{"skin", "skins"},
    kLight{"light", "lights"}, kMaterial{"material", "materials"}, kAccessor{"accessor", "accessors"},
    kBuffer{"buffer", "buffers"}, kBufferView{"bufferView", "bufferViews"}, kTexture{"texture", "textures"},
    kImage{"image", "images"}, kSampler{"sampler", "samplers"}, kScene{"scene", "scenes"};

// Borrows the document for the length of the check. The methods look elements up by the indices
// they have just tested, so within a method each test has to stay ahead of the lookup it guards.
struct Checker {
    Document& d;

    [[noreturn]] void fail(const std::string& place, const std::string& what) const { throw TextError(d.file, place, what); }

    // `index` (-1: absent, allowed) must name one of `count` elements. The place is made only
    // when it is needed: a string per index would cost more than the check.
    template <class Place>
    void index(int64_t index, size_t count, Kind kind, Place&& place) const {
        // The cast turns a negative number other than -1 into a huge one, so a single comparison
        // refuses both ends: -2 becomes 2^64 - 2, which no count reaches. Absence passes here, so
        // a caller that needs the value must rule out -1 itself.
        if (index == -1 || uint64_t(index) < count) return;
        fail(place(), std::string(kind.one) + " " + std::to_string(index) + " does not exist (the file has " +
                          std::to_string(count) + " " + (count == 1 ? kind.one : kind.many) + ")");
    }

    void buffers() const {
        for (size_t i = 0; i < d.bufferViews.size(); ++i) {
            const BufferView& v = d.bufferViews[i];
            // Reader::bufferView has already refused a view without a buffer, so -1 cannot get by
            // here and the lookup on the next line stays in range.
            index(v.buffer, d.buffers.size(), kBuffer, [&] { return At("bufferViews", i) + ".buffer"; });
            const uint64_t have = d.buffers[size_t(v.buffer)].byteLength;
            // Subtracting from the length avoids adding two numbers taken from the file. With 100
            // bytes, offset 90 and length 20, the test is 20 > 10 and fails; an offset past the
            // end is caught first, so the subtraction cannot wrap.
            if (v.byteOffset > have || v.byteLength > have - v.byteOffset)
                fail(At("bufferViews", i), "bytes " + std::to_string(v.byteOffset) + " to " + std::to_string(v.byteOffset + v.byteLength) +
                                               " lie beyond the end of buffer " + std::to_string(v.buffer) + " (" +
                                               std::to_string(have) + " bytes)");
        }
        for (size_t i = 0; i < d.accessors.size(); ++i) {
            const Accessor& a = d.accessors[i];
            auto p = [&] { return At("accessors", i); };
            index(a.bufferView, d.bufferViews.size(), kBufferView, [&] { return p() + ".bufferView"; });
            index(a.sparseIndices, d.bufferViews.size(), kBufferView, [&] { return p() + ".sparse.indices.bufferView"; });
            index(a.sparseValues, d.bufferViews.size(), kBufferView, [&] { return p() + ".sparse.values.bufferView"; });
            // Without a view, elements, component type or element type there is no extent to
            // measure. The three view indices have been tested by now, so skipping leaves only the
            // size check undone.
            if (a.bufferView < 0 || a.count == 0 || !a.componentSize || !a.components) continue;
            const BufferView& v = d.bufferViews[size_t(a.bufferView)];
            // The bytes of one element with nothing between its components: a VEC3 of floats is 4
            // * 3 = 12.
            const uint64_t elem = uint64_t(a.componentSize) * a.components;
            // A stride of 0 means the elements lie one directly after another.
            const uint64_t stride = v.byteStride ? v.byteStride : elem;
            // The two caps keep the product at or below 2^60, so it cannot wrap. The last element
            // needs only its own bytes, not a whole stride: 3 elements of 12 bytes at stride 16
            // take 16 * 2 + 12 = 44 bytes. The offset is compared before it is subtracted.
            if (a.count > (uint64_t(1) << 40) || stride > (uint64_t(1) << 20) || a.byteOffset > v.byteLength ||
                stride * (a.count - 1) + elem > v.byteLength - a.byteOffset)
                fail(p(), std::to_string(a.count) + " elements from byte " + std::to_string(a.byteOffset) + " do not fit in bufferView " +
                              std::to_string(a.bufferView) + " (" + std::to_string(v.byteLength) + " bytes)");
        }
        // A .glb's first buffer without a uri is its BIN chunk.
        if (d.binary && !d.buffers.empty() && d.buffers[0].uriText.empty()) {
            if (!d.glb.hasBin) fail("buffers[0]", "the file has no BIN chunk for this buffer");
            // A chunk longer than the buffer is accepted, because a BIN chunk may end in padding;
            // only a buffer that claims more than the chunk holds is refused.
            if (d.buffers[0].byteLength > d.glb.binLength)
                fail("buffers[0].byteLength", "byteLength is " + std::to_string(d.buffers[0].byteLength) + " but the BIN chunk holds " +
                                                  std::to_string(d.glb.binLength) + " bytes");
        }
    }

    // Besides checking, this stores a result in each primitive, which is why it is not const like
    // its neighbours.
    void meshes() {
        for (size_t i = 0; i < d.meshes.size(); ++i) {
            const Mesh& mesh = d.meshes[i];
            for (uint32_t j = 0; j < mesh.primitiveCount; ++j) {
                const Primitive& pr = d.primitives[mesh.primitiveAt + j];
                auto p = [&] { return At("meshes", i) + At(".primitives", j); };
                index(pr.material, d.materials.size(), kMaterial, [&] { return p() + ".material"; });
                index(pr.indices, d.accessors.size(), kAccessor, [&] { return p() + ".indices"; });
                // The indices accessor counts towards the flag too. The line above has put the
                // index in range, and an absent one (-1) is never looked up.
                bool without = pr.indices >= 0 && d.accessors[size_t(pr.indices)].bufferView < 0;
                for (uint32_t k = 0; k < pr.useCount; ++k) {
                    const AccessorUse& u = d.accessorUses[pr.useAt + k];
                    index(u.accessor, d.accessors.size(), kAccessor, [&] {
                        // The key is still raw JSON text, quotes and escapes included. It is
                        // decoded inside the callback, so a good file never pays for it.
                        const std::string name = DecodeString(d.text(u.key));
                        // Target -1 marks a plain attribute: that gives ".attributes.POSITION",
                        // while target 2 gives ".targets[2].POSITION".
                        return p() + (u.target < 0 ? std::string(".attributes.") : At(".targets", size_t(u.target)) + ".") + name;
                    });
                    // Morph target accessors have their index checked but do not set the flag;
                    // only the plain attributes and the indices do.
                    if (u.target < 0) without = without || d.accessors[size_t(u.accessor)].bufferView < 0;
                }
                d.primitives[mesh.primitiveAt + j].withoutBufferView = without;
            }
        }
    }

    void textures() const {
        // The uses lie in one flat list, so the place is rebuilt from the material and the slot:
        // slot 2 of material 4 gives "materials[4].normalTexture.index".
        for (const TextureUse& u : d.textureUses)
            index(u.texture, d.textures.size(), kTexture,
                  [&] { return At("materials", u.material) + "." + kTextureSlots[u.slot] + ".index"; });
        for (size_t i = 0; i < d.textures.size(); ++i) {
            index(d.textures[i].source, d.images.size(), kImage, [&] { return At("textures", i) + ".source"; });
            // Samplers are only counted while reading, so d.samplers is already the number to
            // compare with, not a table.
            index(d.textures[i].sampler, d.samplers, kSampler, [&] { return At("textures", i) + ".sampler"; });
        }
        for (size_t i = 0; i < d.images.size(); ++i)
            index(d.images[i].bufferView, d.bufferViews.size(), kBufferView, [&] { return At("images", i) + ".bufferView"; });
    }

    void animations() const {
        for (size_t i = 0; i < d.animations.size(); ++i) {
            const Animation& an = d.animations[i];
            for (uint32_t c = 0; c < an.channelCount; ++c) {
                const Channel& ch = d.channels[an.channelAt + c];
                auto p = [&] { return At("animations", i) + At(".channels", c); };
                // index() would let -1 through as absent, so a channel without a sampler has to be
                // refused first.
                if (ch.sampler < 0) fail(p() + ".sampler", "a channel needs a sampler");
                // A channel's sampler counts within its own animation, so the bound is this
                // animation's sampler count and not the size of the shared table.
                index(ch.sampler, an.samplerCount, kSampler, [&] { return p() + ".sampler"; });
                index(ch.node, d.nodes.size(), kNode, [&] { return p() + ".target.node"; });
            }
            for (uint32_t s = 0; s < an.samplerCount; ++s) {
                const AnimationSampler& sa = d.animationSamplers[an.samplerAt + s];
                auto p = [&] { return At("animations", i) + At(".samplers", s); };
                index(sa.input, d.accessors.size(), kAccessor, [&] { return p() + ".input"; });
                index(sa.output, d.accessors.size(), kAccessor, [&] { return p() + ".output"; });
            }
        }
        for (size_t i = 0; i < d.skins.size(); ++i) {
            const Skin& sk = d.skins[i];
            index(sk.inverseBindMatrices, d.accessors.size(), kAccessor, [&] { return At("skins", i) + ".inverseBindMatrices"; });
            index(sk.skeleton, d.nodes.size(), kNode, [&] { return At("skins", i) + ".skeleton"; });
            const auto joints = d.list(sk.jointAt, sk.jointCount);
            for (size_t j = 0; j < joints.size(); ++j)
                index(joints[j], d.nodes.size(), kNode, [&] { return At("skins", i) + At(".joints", j); });
        }
    }

    void nodes() const {
        const size_t n = d.nodes.size();
        // Filled in while the children are walked; -1 means no parent seen so far. The root test
        // and cycles() both read it once it is complete.
        std::vector<int64_t> parent(n, -1);
        for (size_t i = 0; i < n; ++i) {
            const Node& node = d.nodes[i];
            auto p = [&] { return At("nodes", i); };
            index(node.mesh, d.meshes.size(), kMesh, [&] { return p() + ".mesh"; });
            index(node.camera, d.cameras.size(), kCamera, [&] { return p() + ".camera"; });
            index(node.skin, d.skins.size(), kSkin, [&] { return p() + ".skin"; });
            index(node.light, d.lights, kLight, [&] { return p() + ".extensions.KHR_lights_punctual.light"; });
            const auto children = d.children(node);
            for (size_t j = 0; j < children.size(); ++j) {
                const uint32_t c = children[j];
                auto cp = [&] { return p() + At(".children", j); };
                // Must come before parent[c] is touched, since c is straight from the file and
                // would index past the table.
                index(c, n, kNode, cp);
                // A node that is its own child is also a cycle, but naming it here gives a plainer
                // message.
                if (c == i) fail(cp(), "node " + std::to_string(c) + " is its own child");
                // This also catches a child listed twice by the same node: for children [2, 2] in
                // node 0, the second 2 finds parent 0 already set.
                if (parent[c] != -1)
                    fail(cp(), "node " + std::to_string(c) + " already has parent node " + std::to_string(parent[c]) +
                                   " (a node may have only one parent)");
                parent[c] = int64_t(i);
            }
        }
        // Runs after the loop because it needs every child index in range and at most one parent
        // per node.
        cycles(parent);
        // Storing the scene's number instead of a flag means nothing has to be cleared between
        // scenes, and one node may still be a root in several of them.
        std::vector<size_t> listedIn(n, SIZE_MAX);  // the scene that last listed each node as a root
        for (size_t s = 0; s < d.scenes.size(); ++s) {
            const auto roots = d.list(d.scenes[s].nodeAt, d.scenes[s].nodeCount);
            for (size_t j = 0; j < roots.size(); ++j) {
                const uint32_t r = roots[j];
                auto p = [&] { return At("scenes", s) + At(".nodes", j); };
                index(r, n, kNode, p);
                if (parent[r] != -1)
                    fail(p(), "node " + std::to_string(r) + " is a child of node " + std::to_string(parent[r]) + " and cannot be a scene root");
                if (listedIn[r] == s) fail(p(), "node " + std::to_string(r) + " is listed twice");
                listedIn[r] = s;
            }
        }
        index(d.scene, d.scenes.size(), kScene, [] { return std::string("scene"); });
    }

    // With at most one parent each, the nodes not reached from a parentless node lie on cycles.
    void cycles(const std::vector<int64_t>& parent) const {
        const size_t n = parent.size();
        std::vector<char> reached(n, 0);
        // An explicit stack keeps a very deep hierarchy from using up the call stack.
        std::vector<uint32_t> stack;
        for (size_t i = 0; i < n; ++i)
            if (parent[i] == -1) stack.push_back(uint32_t(i)), reached[i] = 1;
        while (!stack.empty()) {
            const uint32_t i = stack.back();
            stack.pop_back();
            for (uint32_t c : d.children(d.nodes[i]))
                if (!reached[c]) reached[c] = 1, stack.push_back(c);
        }
        // What is left either lies on a cycle or hangs below one. If 0 and 1 are each other's
        // children and 2 is a child of 1, none of the three is reached, so the message takes the
        // node that CycleAbove returns and not i.
        for (size_t i = 0; i < n; ++i) {
            if (reached[i]) continue;
            const NodeCycle cycle = CycleAbove(parent, i);
            fail(At("nodes", cycle.node) + ".children", "the node hierarchy has a cycle: " + cycle.text);
        }
    }
};

}  // namespace

// The order of the calls decides which problem is reported when a file has several, as the first
// throw ends the check.
void CheckDocument(Document& d) {
    Checker c{d};
    c.buffers();
    c.meshes();
    c.textures();
    c.animations();
    c.nodes();
}

}  // namespace gltftext
