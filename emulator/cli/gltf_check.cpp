/*
 * Walks a model parsed by tinygltf and throws a GltfError at the first index, byte range or
 * transform that does not hold up. CheckModel runs the passes of Checker one after another, and
 * each pass sends its indexes through Index, which ends in Fail when one is out of range. Later
 * steps use what earlier ones have proven: accessors are measured against views already checked,
 * and world placements are computed only after Nodes has shown that the hierarchy is a forest. The
 * passes change nothing in the model and hand no state to each other.
 */
#include "gltf_check.hpp"

#include "gltf_io.hpp"
#include "gltf_scene.hpp"
#include "node_cycle.hpp"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace gltfhost {
namespace {

// Calls are chained for nested places: At("meshes", 2) + At(".primitives", 0) gives
// meshes[2].primitives[0].
std::string At(const char* array, size_t i) { return std::string(array) + "[" + std::to_string(i) + "]"; }

// Holds references to the caller's model and file name, so a Checker must not outlive either of
// them.
struct Checker {
    const tinygltf::Model& m;
    const std::string& file;

    // Never returns, which is why the code after a check can use the checked index or size without
    // another guard.
    [[noreturn]] void Fail(const std::string& place, const std::string& what) const { throw GltfError(file, place, what); }

    // `index` must name an element of an array of `count` (or be -1 when `optional`).
    // `place` makes the JSON place only when it is needed (a string per index would cost more
    // than the check).
    template <class Place>
    void Index(long long index, size_t count, const char* kind, Place&& place, bool optional = true) const {
        // Only -1 stands for an absent index. Any other negative number fails even where the index
        // is optional, and the -2 of NodeLight relies on that. With `optional` false, -1 goes on
        // to the range test and fails there.
        if (optional && index == -1) return;
        if (index < 0 || static_cast<unsigned long long>(index) >= count)
            Fail(place(), kind + std::string(" ") + std::to_string(index) + " does not exist (the file has " +
                            std::to_string(count) + ")");
    }

    // Views are checked against the loaded buffers first, then accessors against their views. An
    // accessor that fits its view therefore also lies inside the buffer, without looking at the
    // buffer again.
    void Buffers() const {
        for (size_t i = 0; i < m.bufferViews.size(); ++i) {
            const auto& v = m.bufferViews[i];
            auto p = [&] { return At("bufferViews", i); };
            Index(v.buffer, m.buffers.size(), "buffer", [&] { return std::string(p() + ".buffer"); }, false);
            // The size is that of the bytes really loaded. The index was required just above, so
            // the cast from int cannot meet a negative number.
            const size_t have = m.buffers[size_t(v.buffer)].data.size();
            // Compared by subtraction, because offset + length could wrap around and seem to fit.
            // With 100 bytes, an offset of 90 and a length of 20, the test is 20 > 10 and fails.
            // The offset test has to come first, or the subtraction itself would wrap.
            if (v.byteOffset > have || v.byteLength > have - v.byteOffset)
                Fail(p(), "bytes " + std::to_string(v.byteOffset) + " to " + std::to_string(v.byteOffset + v.byteLength) +
                            " lie beyond the end of buffer " + std::to_string(v.buffer) + " (" + std::to_string(have) +
                            " bytes)");
        }
        for (size_t i = 0; i < m.accessors.size(); ++i) {
            const auto& a = m.accessors[i];
            auto p = [&] { return At("accessors", i); };
            Index(a.bufferView, m.bufferViews.size(), "bufferView", [&] { return std::string(p() + ".bufferView"); });
            if (a.sparse.isSparse) {
                Index(a.sparse.indices.bufferView, m.bufferViews.size(), "bufferView", [&] { return std::string(p() + ".sparse.indices.bufferView"); }, false);
                Index(a.sparse.values.bufferView, m.bufferViews.size(), "bufferView", [&] { return std::string(p() + ".sparse.values.bufferView"); }, false);
            }
            // Without a view or without elements there are no bytes to measure. Leaving here also
            // keeps `count - 1` below from wrapping at zero.
            if (a.bufferView < 0 || a.count == 0) continue;
            const int comp = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(a.componentType));
            const int n = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type));
            // Both sizes must be positive before they are multiplied as unsigned numbers: a
            // negative one would become a huge element size.
            if (comp <= 0) Fail(p() + ".componentType", "unknown component type " + std::to_string(a.componentType));
            if (n <= 0) Fail(p() + ".type", "unknown accessor type");
            const auto& v = m.bufferViews[size_t(a.bufferView)];
            const unsigned long long elem = static_cast<unsigned long long>(comp) * static_cast<unsigned long long>(n);
            // A stride of 0 means the elements are packed one after another, so the step is the
            // element size: 12 bytes for three 4-byte components.
            const unsigned long long stride = v.byteStride ? v.byteStride : elem;
            const unsigned long long count = a.count;
            // The last element needs only its own bytes, not a whole stride: 10 elements of 12
            // bytes at stride 16 take 16 * 9 + 12 = 156 bytes, not 160. The limit on the count is
            // tested before the multiplication, and the offset before the subtraction, since
            // either could wrap.
            if (count > (1ull << 40) || a.byteOffset > v.byteLength ||
                stride * (count - 1) + elem > v.byteLength - a.byteOffset)
                Fail(p(), std::to_string(a.count) + " elements from byte " + std::to_string(a.byteOffset) +
                            " do not fit in bufferView " + std::to_string(a.bufferView) + " (" +
                            std::to_string(v.byteLength) + " bytes)");
        }
    }

    // A primitive may do without a material and without indices, but each attribute it lists, in
    // its base shape or in a morph target, must name an existing accessor.
    void Meshes() const {
        for (size_t i = 0; i < m.meshes.size(); ++i) {
            const auto& mesh = m.meshes[i];
            if (mesh.primitives.empty()) Fail(At("meshes", i) + ".primitives", "a mesh needs at least one primitive");
            for (size_t j = 0; j < mesh.primitives.size(); ++j) {
                const auto& pr = mesh.primitives[j];
                auto p = [&] { return At("meshes", i) + At(".primitives", j); };
                Index(pr.material, m.materials.size(), "material", [&] { return std::string(p() + ".material"); });
                Index(pr.indices, m.accessors.size(), "accessor", [&] { return std::string(p() + ".indices"); });
                for (const auto& attr : pr.attributes)
                    Index(attr.second, m.accessors.size(), "accessor", [&] { return p() + ".attributes." + attr.first; }, false);
                for (size_t t = 0; t < pr.targets.size(); ++t)
                    for (const auto& attr : pr.targets[t])
                        Index(attr.second, m.accessors.size(), "accessor", [&] { return p() + At(".targets", t) + "." + attr.first; }, false);
            }
        }
    }

    // Follows the chain from material to texture, from texture to image and sampler, and from
    // image to buffer view. Each link may be absent (-1), but one that is given must exist.
    void Textures() const {
        for (size_t i = 0; i < m.materials.size(); ++i) {
            const auto& mat = m.materials[i];
            auto p = [&] { return At("materials", i); };
            const size_t n = m.textures.size();
            Index(mat.pbrMetallicRoughness.baseColorTexture.index, n, "texture", [&] { return std::string(p() + ".pbrMetallicRoughness.baseColorTexture.index"); });
            Index(mat.pbrMetallicRoughness.metallicRoughnessTexture.index, n, "texture", [&] { return std::string(p() + ".pbrMetallicRoughness.metallicRoughnessTexture.index"); });
            Index(mat.normalTexture.index, n, "texture", [&] { return std::string(p() + ".normalTexture.index"); });
            Index(mat.occlusionTexture.index, n, "texture", [&] { return std::string(p() + ".occlusionTexture.index"); });
            Index(mat.emissiveTexture.index, n, "texture", [&] { return std::string(p() + ".emissiveTexture.index"); });
        }
        for (size_t i = 0; i < m.textures.size(); ++i) {
            Index(m.textures[i].source, m.images.size(), "image", [&] { return std::string(At("textures", i) + ".source"); });
            Index(m.textures[i].sampler, m.samplers.size(), "sampler", [&] { return std::string(At("textures", i) + ".sampler"); });
        }
        for (size_t i = 0; i < m.images.size(); ++i)
            Index(m.images[i].bufferView, m.bufferViews.size(), "bufferView", [&] { return std::string(At("images", i) + ".bufferView"); });
    }

    // Covers skins as well as animations. Joints must exist, while a skin's skeleton and inverse
    // bind matrices may be left out.
    void Animations() const {
        for (size_t i = 0; i < m.animations.size(); ++i) {
            const auto& an = m.animations[i];
            for (size_t c = 0; c < an.channels.size(); ++c) {
                auto p = [&] { return At("animations", i) + At(".channels", c); };
                // This sampler is one of the animation's own, so it is counted against
                // `an.samplers` and not against the texture samplers in `m.samplers`.
                Index(an.channels[c].sampler, an.samplers.size(), "sampler", [&] { return std::string(p() + ".sampler"); }, false);
                Index(an.channels[c].target_node, m.nodes.size(), "node", [&] { return std::string(p() + ".target.node"); });
            }
            for (size_t s = 0; s < an.samplers.size(); ++s) {
                auto p = [&] { return At("animations", i) + At(".samplers", s); };
                Index(an.samplers[s].input, m.accessors.size(), "accessor", [&] { return std::string(p() + ".input"); }, false);
                Index(an.samplers[s].output, m.accessors.size(), "accessor", [&] { return std::string(p() + ".output"); }, false);
            }
        }
        for (size_t i = 0; i < m.skins.size(); ++i) {
            const auto& sk = m.skins[i];
            Index(sk.inverseBindMatrices, m.accessors.size(), "accessor", [&] { return std::string(At("skins", i) + ".inverseBindMatrices"); });
            Index(sk.skeleton, m.nodes.size(), "node", [&] { return std::string(At("skins", i) + ".skeleton"); });
            for (size_t j = 0; j < sk.joints.size(); ++j)
                Index(sk.joints[j], m.nodes.size(), "node", [&] { return std::string(At("skins", i) + At(".joints", j)); }, false);
        }
    }

    template <class Place>
    void Transform(const tinygltf::Node& n, Place&& p) const {
        // An empty vector means the property was not given and passes. Otherwise the length must
        // match exactly, which makes the fixed matrix positions read below valid.
        auto len = [&](const std::vector<double>& v, size_t want, const char* what) {
            if (!v.empty() && v.size() != want)
                Fail(p() + "." + what, "has " + std::to_string(v.size()) + " numbers, not " + std::to_string(want));
            for (double x : v)
                if (!std::isfinite(x)) Fail(p() + "." + what, "holds a number that is not finite");
        };
        len(n.translation, 3, "translation");
        len(n.rotation, 4, "rotation");
        len(n.scale, 3, "scale");
        len(n.matrix, 16, "matrix");
        if (!n.matrix.empty()) {
            if (!n.translation.empty() || !n.rotation.empty() || !n.scale.empty())
                Fail(p(), "has both a matrix and translation/rotation/scale");
            // The matrix is stored column by column, so positions 3, 7, 11 and 15 form its last
            // row. The comparison is exact, with no tolerance for rounding.
            if (n.matrix[3] != 0 || n.matrix[7] != 0 || n.matrix[11] != 0 || n.matrix[15] != 1)
                Fail(p() + ".matrix", "is not an affine transform (its last row must be 0, 0, 0, 1)");
        }
    }

    // Records each node's parent while checking its references, then uses that table three times:
    // to find the roots, to report a cycle and to refuse scene roots that have a parent.
    void Nodes() const {
        const size_t n = m.nodes.size();
        // -1 means no parent was seen yet.
        std::vector<int64_t> parent(n, -1);
        for (size_t i = 0; i < n; ++i) {
            const auto& node = m.nodes[i];
            auto p = [&] { return At("nodes", i); };
            Index(node.mesh, m.meshes.size(), "mesh", [&] { return std::string(p() + ".mesh"); });
            Index(node.camera, m.cameras.size(), "camera", [&] { return std::string(p() + ".camera"); });
            Index(node.skin, m.skins.size(), "skin", [&] { return std::string(p() + ".skin"); });
            // A light value that is no index arrives here as -2 and is refused, while a node
            // without a light gives -1 and passes.
            Index(NodeLight(node), m.lights.size(), "light", [&] { return std::string(p() + ".extensions.KHR_lights_punctual.light"); });
            Transform(node, p);
            for (size_t j = 0; j < node.children.size(); ++j) {
                const int c = node.children[j];
                auto cp = [&] { return p() + At(".children", j); };
                Index(c, n, "node", [&] { return std::string(cp()); }, false);
                // Tested on its own because the parent test below would miss it: the node's parent
                // may still be -1 at this point.
                if (size_t(c) == i) Fail(cp(), "node " + std::to_string(c) + " is its own child");
                // Also catches a child listed twice by the same node: with children [4, 4] in node
                // 2, the second entry finds 2 already recorded as the parent of 4.
                if (parent[size_t(c)] != -1)
                    Fail(cp(), "node " + std::to_string(c) + " already has parent node " + std::to_string(parent[size_t(c)]) +
                                 " (a node may have only one parent)");
                parent[size_t(c)] = static_cast<int64_t>(i);
            }
        }
        // With at most one parent each, the nodes not reached from a parentless node lie on cycles.
        std::vector<char> reached(n, 0);
        // An explicit stack instead of recursion, so that a very deep hierarchy cannot exhaust the
        // call stack.
        std::vector<size_t> stack;
        for (size_t i = 0; i < n; ++i)
            if (parent[i] == -1) stack.push_back(i), reached[i] = 1;
        while (!stack.empty()) {
            const size_t i = stack.back();
            stack.pop_back();
            for (int c : m.nodes[i].children)
                if (!reached[size_t(c)]) reached[size_t(c)] = 1, stack.push_back(size_t(c));
        }
        for (size_t i = 0; i < n; ++i) {
            if (reached[i]) continue;
            // Node `i` may hang below the cycle instead of lying on it: if 2 and 3 are each
            // other's child and 3 also has child 1, node 1 is the first one found unreached. The
            // place reported is therefore `cycle.node`, not `i`.
            const gltftext::NodeCycle cycle = gltftext::CycleAbove(parent, i);
            Fail(At("nodes", cycle.node) + ".children", "the node hierarchy has a cycle: " + cycle.text);
        }
        // Storing the scene's number instead of a flag saves clearing the table for each scene,
        // and lets two scenes share a root while one scene cannot list it twice. SIZE_MAX matches
        // no scene.
        std::vector<size_t> listedIn(n, SIZE_MAX);  // the scene that last listed each node as a root
        for (size_t s = 0; s < m.scenes.size(); ++s) {
            const auto& roots = m.scenes[s].nodes;
            for (size_t j = 0; j < roots.size(); ++j) {
                auto p = [&] { return At("scenes", s) + At(".nodes", j); };
                Index(roots[j], n, "node", [&] { return std::string(p()); }, false);
                if (parent[size_t(roots[j])] != -1)
                    Fail(p(), "node " + std::to_string(roots[j]) + " is a child of node " +
                                std::to_string(parent[size_t(roots[j])]) + " and cannot be a scene root");
                if (listedIn[size_t(roots[j])] == s) Fail(p(), "node " + std::to_string(roots[j]) + " is listed twice");
                listedIn[size_t(roots[j])] = s;
            }
        }
        if (m.defaultScene != -1) Index(m.defaultScene, m.scenes.size(), "scene", [&] { return std::string("scene"); }, false);
    }
};

}  // namespace

// Returns -1 when the extension is missing, is not an object or has no `light`, and -2 when
// `light` is there but cannot be an index.
int NodeLight(const tinygltf::Node& node) {
    auto it = node.extensions.find("KHR_lights_punctual");
    if (it == node.extensions.end() || !it->second.IsObject() || !it->second.Has("light")) return -1;
    const tinygltf::Value& v = it->second.Get("light");
    if (v.IsInt()) return v.GetNumberAsInt();
    if (v.IsNumber()) {
        // A whole number written as a real one ("1.0") names a light; a fraction, or a number
        // no index can be, is reported as out of range.
        const double d = v.GetNumberAsDouble();
        // The range is tested before the cast, since converting a double that does not fit an int
        // is undefined. 2.0 gives 2, while 2.5 and -1.0 fall through to -2.
        if (std::trunc(d) == d && d >= 0 && d <= INT_MAX) return static_cast<int>(d);
    }
    return -2;  // not an index: reported as out of range
}

// Nodes must have passed before NodeWorlds is called, so that the transforms are combined over
// valid children and without cycles.
void CheckModel(const tinygltf::Model& model, const std::string& file) {
    Checker c{model, file};
    c.Buffers();
    c.Meshes();
    c.Textures();
    c.Animations();
    c.Nodes();
    // The host hands placements to commands as 32-bit floats: a node whose place in the world
    // does not fit them (each number finite, the product of its transforms included) would come
    // back from a command as infinities.
    const std::vector<emu::Matrix> world = NodeWorlds(model);
    // Transforms that fit one by one can still fail here: a parent and a child each scaled by 1e30
    // give 1e60, which a double holds but which is far above FLT_MAX, about 3.4e38.
    for (size_t i = 0; i < world.size(); ++i) {
        const emu::Matrix& w = world[i];
        for (const emu::Vec3& v : {w.off, w.v1, w.v2, w.v3})
            for (double x : {v.x, v.y, v.z})
                if (!std::isfinite(x) || std::fabs(x) > FLT_MAX)
                    c.Fail(At("nodes", i), "its place in the world holds a number beyond the range of 32-bit floats");
    }
}

}  // namespace gltfhost
