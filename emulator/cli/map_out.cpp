#include "map_out.hpp"

#include "gltf_check.hpp"
#include "gltf_io.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace gltfhost {
namespace {

using emu::Close;
using emu::Inverse;
using emu::Matrix;
using emu::Multiply;

enum : unsigned { kAnimT = 1, kAnimR = 2, kAnimS = 4, kAnimW = 8 };

// How a node's transform is written; one per object of the scene, kept small: the rare matrix
// and outer placement are in side lists (Placements).
struct Placement {
    enum Kind : uint32_t { Keep, Trs, AsMatrix, Split } kind = Keep;
    uint32_t extra = 0;  // AsMatrix: index into Placements::matrices; Split: into Placements::outers
    emu::Trs trs;        // Trs; for Split the node's own (rotation) part
};
struct Placements {
    std::vector<Placement> of;  // by object
    std::vector<Matrix> matrices;
    std::vector<emu::Trs> outers;  // the placement nodes above sheared objects
};

std::string NodeLabel(const tinygltf::Model& m, int n) {
    const std::string& name = m.nodes[size_t(n)].name;
    return "node " + std::to_string(n) + (name.empty() ? std::string() : " '" + name + "'");
}

std::string PathNames(unsigned mask) {
    std::string s;
    auto add = [&](unsigned bit, const char* name) {
        if (mask & bit) s += (s.empty() ? "" : ", ") + std::string(name);
    };
    add(kAnimT, "translation");
    add(kAnimR, "rotation");
    add(kAnimS, "scale");
    return s;
}

void SetTrs(tinygltf::Node& node, const emu::Trs& t) {
    node.matrix.clear();
    node.translation.clear();
    node.rotation.clear();
    node.scale.clear();
    if (t.t[0] != 0 || t.t[1] != 0 || t.t[2] != 0) node.translation.assign(t.t.begin(), t.t.end());
    if (t.r[0] != 0 || t.r[1] != 0 || t.r[2] != 0 || t.r[3] != 1) node.rotation.assign(t.r.begin(), t.r.end());
    if (t.s[0] != 1 || t.s[1] != 1 || t.s[2] != 1) node.scale.assign(t.s.begin(), t.s.end());
}

void SetMatrix(tinygltf::Node& node, const Matrix& a) {
    node.translation.clear();
    node.rotation.clear();
    node.scale.clear();
    node.matrix.assign(16, 0.0);
    emu::ToColumnMajor(a, node.matrix.data());
}

// Texture-tag inheritance: the material primitive `part` of object `k` effectively has.
// `nearestTagged[k]`: k itself when it has texture tags, else its nearest such ancestor.
int32_t EffectiveMaterial(const SceneTree& t, const std::vector<int32_t>& nearestTagged, int32_t k, int32_t part) {
    for (int32_t j = nearestTagged[size_t(k)]; j >= 0;) {
        const SceneObject& o = t.objects[size_t(j)];
        const SceneTag* whole = nullptr;
        for (const SceneTag& tag : o.tags) {
            if (tag.part == part) return tag.material;
            if (tag.part == -1 && !whole) whole = &tag;
        }
        if (whole) return whole->material;
        j = o.parent >= 0 ? nearestTagged[size_t(o.parent)] : -1;
    }
    return -1;
}

// Where a new parent that is flattened (zero scale) sits where an old ancestor of a node sat:
// the file's local transforms from below that ancestor down to `from` (the node's old parent),
// the frame change that keeps the node's place without inverting the new parent. Nullopt when
// no ancestor of `from` sits at `frame`.
std::optional<Matrix> FrameBelowAncestor(const tinygltf::Model& model, const std::vector<int>& origParent,
                                         const std::vector<Matrix>& origWorld, const Matrix& frame, int from) {
    Matrix chain;
    for (int a = from; a >= 0; a = origParent[size_t(a)]) {
        if (Close(origWorld[size_t(a)], frame, 1e-12)) return chain;
        chain = Multiply(NodeLocal(model, a), chain);
    }
    return std::nullopt;
}

}  // namespace

MapOutSummary ApplySceneTree(tinygltf::Model& model, const SceneTree& after, const std::string& file) {
    MapOutSummary sum;
    const size_t N = model.nodes.size();
    auto fail = [&](const std::string& place, const std::string& what) -> void { throw GltfError(file, place, what); };

    // ---- What the file says now ----------------------------------------------------------
    std::vector<int> origParent(N, -1);
    for (size_t i = 0; i < N; ++i)
        for (int c : model.nodes[i].children) origParent[size_t(c)] = int(i);
    std::vector<Matrix> origWorld = NodeWorlds(model);
    std::vector<unsigned> animated(N, 0);
    for (const auto& an : model.animations)
        for (const auto& ch : an.channels) {
            if (ch.target_node < 0) continue;
            const std::string& p = ch.target_path;
            animated[size_t(ch.target_node)] |= p == "translation" ? kAnimT : p == "rotation" ? kAnimR : p == "scale" ? kAnimS : kAnimW;
        }

    // ---- The host's scene, checked --------------------------------------------------------
    const size_t K = after.objects.size();
    std::vector<int32_t> order;  // pre-order
    order.reserve(K);
    after.forEachPreorder([&](int32_t k) { order.push_back(k); });
    std::vector<int32_t> objectOfNode(N, -1);
    for (int32_t k : order) {
        const SceneObject& o = after.objects[size_t(k)];
        if (o.source >= 0) {
            if (size_t(o.source) >= N) fail("", "the scene holds an object of node " + std::to_string(o.source) + ", which the file does not have");
            if (objectOfNode[size_t(o.source)] >= 0) fail("", "the scene holds " + NodeLabel(model, int(o.source)) + " twice");
            objectOfNode[size_t(o.source)] = k;
            const bool hasMesh = model.nodes[size_t(o.source)].mesh >= 0;
            if ((o.type == HOST_TYPE_POLYGON_OBJECT) != hasMesh)
                fail("", NodeLabel(model, int(o.source)) + " changed its type to " + TypeName(o.type));
        } else if (o.type == HOST_TYPE_POLYGON_OBJECT) {
            fail("", "the command made a polygon object '" + o.name + "', which has no mesh to write");
        }
    }
    for (const SceneMaterial& mat : after.materials)
        if (mat.source >= 0 && size_t(mat.source) >= model.materials.size())
            fail("", "the scene links material " + std::to_string(mat.source) + ", which the file does not have");

    // New node indices: kept nodes in file order, then new nodes in scene order.
    std::vector<int> newIndex(N, -1);
    int next = 0;
    for (size_t n = 0; n < N; ++n)
        if (objectOfNode[n] >= 0) newIndex[n] = next++;
    const int kept = next;
    sum.objectsRemoved = N - size_t(kept);
    if (sum.objectsRemoved > 0) {
        for (const std::string& ext : model.extensionsUsed)
            if (ext == "MSFT_lod" || ext == "KHR_animation_pointer")
                fail("extensionsUsed", "the file uses " + ext + ", which refers to nodes by index in ways this host does not rewrite; "
                                       "removing nodes would break it");
    }

    // ---- Placements ----------------------------------------------------------------------
    std::vector<Matrix> afterWorld = after.worlds();
    std::vector<Matrix> worldOut(K);
    std::vector<char> exact(K, 0);  // worldOut is the node's world as read, bit for bit
    Placements placements;
    placements.of.resize(K);
    std::vector<Placement>& placement = placements.of;
    std::unordered_map<int32_t, Matrix> parentInverse;  // by new parent object
    for (int32_t k : order) {
        const SceneObject& o = after.objects[size_t(k)];
        const Matrix parentOut = o.parent >= 0 ? worldOut[size_t(o.parent)] : Matrix{};
        if (o.source < 0) {
            worldOut[size_t(k)] = Multiply(parentOut, o.local);
            continue;
        }
        const int n = int(o.source);
        const bool keptPlace = Close(afterWorld[size_t(k)], origWorld[size_t(n)], 1e-4);
        worldOut[size_t(k)] = keptPlace ? origWorld[size_t(n)] : afterWorld[size_t(k)];
        exact[size_t(k)] = keptPlace;
        const int op = origParent[size_t(n)];
        const int32_t np = o.parent;
        const bool sameParent = (np < 0 && op < 0) || (np >= 0 && after.objects[size_t(np)].source == op && op >= 0);
        if (keptPlace && sameParent && (np < 0 || exact[size_t(np)])) continue;  // Keep

        // A node that keeps its place under a parent that sits where its old one did keeps its
        // transform as written. Asked first, this needs no inverse: it also holds below a
        // parent that is flattened (zero scale), as a regrouped container's nodes are.
        const Matrix parentOrig = op >= 0 ? origWorld[size_t(op)] : Matrix{};
        if (keptPlace && Close(parentOut, parentOrig, 1e-12)) continue;  // Keep
        auto cached = parentInverse.find(np);
        if (cached == parentInverse.end()) cached = parentInverse.emplace(np, Inverse(parentOut)).first;
        const Matrix& invParent = cached->second;
        // How the frame the node's local transform lives in changes: local = change * old local.
        // For a node that keeps its place that is where its new parent sits in its old one's frame.
        Matrix frameChange = Multiply(invParent, parentOrig);
        if (keptPlace && Close(frameChange, Matrix{}, 1e-12)) continue;  // same place: Keep
        Matrix local = Multiply(invParent, worldOut[size_t(k)]);
        if (!emu::Invertible(parentOut)) {
            // Inverse() came nearest, which can flatten what the file holds (or miss the place).
            const std::optional<Matrix> change =
                keptPlace ? FrameBelowAncestor(model, origParent, origWorld, parentOut, op) : std::nullopt;
            if (change) {
                frameChange = *change;
                local = Multiply(frameChange, NodeLocal(model, n));
            } else if (!Close(Multiply(parentOut, local), worldOut[size_t(k)], 1e-6)) {
                fail("nodes[" + std::to_string(n) + "]", NodeLabel(model, n) + " moves under an object whose placement is "
                                                         "flattened (zero scale), where it cannot keep its own");
            }
        }

        Placement& pl = placement[size_t(k)];
        const unsigned anim = animated[size_t(n)];
        auto place = [n] { return "nodes[" + std::to_string(n) + "]"; };
        if (anim & (kAnimT | kAnimR | kAnimS)) {
            std::optional<Matrix> change = frameChange;
            if (!keptPlace) {  // placed anew by the command: compare with the old local transform
                const Matrix origLocal = NodeLocal(model, n);
                change = emu::Invertible(origLocal) ? std::optional<Matrix>(Multiply(local, Inverse(origLocal))) : std::nullopt;
            }
            bool ok = change.has_value();
            if (anim & kAnimT) ok = ok && Close(*change, Matrix{}, 1e-6);
            if (anim & kAnimR) ok = ok && emu::LinearIsIdentity(*change, 1e-6);
            if (anim & kAnimS) ok = ok && emu::LinearIsRotation(*change, 1e-6);
            std::optional<emu::Trs> trs = ok ? emu::DecomposeTrs(local, true) : std::nullopt;
            if (!trs) {
                const std::string parentName = np >= 0 ? "'" + after.objects[size_t(np)].name + "'" : std::string("the top level");
                fail(place(), NodeLabel(model, n) + " is animated (" + PathNames(anim) + ") and moves under " + parentName +
                                ", whose placement differs from its old parent's: the animation would play differently");
            }
            // The animated channels keep their values exactly; only the static parts change.
            const tinygltf::Node& node = model.nodes[size_t(n)];
            if ((anim & kAnimT) && node.translation.size() == 3) std::copy(node.translation.begin(), node.translation.end(), trs->t.begin());
            if ((anim & kAnimR) && node.rotation.size() == 4) std::copy(node.rotation.begin(), node.rotation.end(), trs->r.begin());
            if ((anim & kAnimS) && node.scale.size() == 3) std::copy(node.scale.begin(), node.scale.end(), trs->s.begin());
            pl.kind = Placement::Trs;
            pl.trs = *trs;
            continue;
        }
        if (auto trs = emu::DecomposeTrs(local, /*allowMirror=*/anim != 0)) {
            pl.kind = Placement::Trs;
            pl.trs = *trs;
        } else if (emu::DecomposeTrs(local, true)) {  // mirrored
            pl.kind = Placement::AsMatrix;
            pl.extra = uint32_t(placements.matrices.size());
            placements.matrices.push_back(local);
        } else if (auto split = emu::SplitSheared(local)) {
            pl.kind = Placement::Split;
            pl.extra = uint32_t(placements.outers.size());
            placements.outers.push_back(split->outer);
            pl.trs = split->inner;
        } else {
            fail(place(), NodeLabel(model, n) + " gets a placement that cannot be written (degenerate scale)");
        }
    }
    // The world placements are not needed any more: room for what comes.
    for (std::vector<Matrix>* v : {&origWorld, &afterWorld, &worldOut}) std::vector<Matrix>().swap(*v);
    parentInverse.clear();

    // ---- Materials -----------------------------------------------------------------------
    std::vector<int32_t> nearestTagged(K, -1);
    for (int32_t k : order) {
        const SceneObject& o = after.objects[size_t(k)];
        bool tagged = !o.tags.empty();
        nearestTagged[size_t(k)] = tagged ? k : (o.parent >= 0 ? nearestTagged[size_t(o.parent)] : -1);
    }
    std::vector<int> materialIndex(after.materials.size(), -1);  // document material -> glTF material
    std::vector<tinygltf::Material> newMaterials;
    auto gltfMaterial = [&](int32_t m) -> int {
        if (m < 0) return -1;
        int& idx = materialIndex[size_t(m)];
        if (idx < 0) {
            if (after.materials[size_t(m)].source >= 0) {
                idx = int(after.materials[size_t(m)].source);
            } else {
                tinygltf::Material mat;
                mat.name = after.materials[size_t(m)].name;
                newMaterials.push_back(mat);
                idx = int(model.materials.size() + newMaterials.size() - 1);
            }
        }
        return idx;
    };
    std::vector<int> meshOf(K, -1);
    std::map<std::pair<int, std::vector<int>>, int> meshCopies;
    std::vector<tinygltf::Mesh> newMeshes;
    std::vector<int> want;
    for (int32_t k : order) {
        const SceneObject& o = after.objects[size_t(k)];
        if (o.type != HOST_TYPE_POLYGON_OBJECT) continue;
        const int mesh = model.nodes[size_t(o.source)].mesh;
        const auto& prims = model.meshes[size_t(mesh)].primitives;
        want.resize(prims.size());
        bool same = true;
        for (size_t p = 0; p < prims.size(); ++p) {
            want[p] = gltfMaterial(EffectiveMaterial(after, nearestTagged, k, int32_t(p)));
            same = same && want[p] == prims[p].material;
        }
        if (same) {
            meshOf[size_t(k)] = mesh;
            continue;
        }
        auto [it, inserted] = meshCopies.try_emplace({mesh, want}, -1);
        if (inserted) {
            tinygltf::Mesh copy = model.meshes[size_t(mesh)];
            for (size_t p = 0; p < prims.size(); ++p) copy.primitives[p].material = want[p];
            newMeshes.push_back(std::move(copy));
            it->second = int(model.meshes.size() + newMeshes.size() - 1);
        }
        meshOf[size_t(k)] = it->second;
    }

    // ---- Warnings about what goes with removed nodes --------------------------------------
    std::vector<char> skinDropped(model.skins.size(), 0);
    for (size_t s = 0; s < model.skins.size(); ++s) {
        const auto& sk = model.skins[s];
        for (int j : sk.joints)
            if (newIndex[size_t(j)] < 0) {
                skinDropped[s] = 1;
                sum.warnings.push_back("skin " + std::to_string(s) + (sk.name.empty() ? "" : " '" + sk.name + "'") +
                                       " dropped: its joint " + NodeLabel(model, j) +
                                       " was removed; the meshes it deformed are no longer skinned");
                break;
            }
        if (!skinDropped[s] && sk.skeleton >= 0 && newIndex[size_t(sk.skeleton)] < 0)
            sum.warnings.push_back("skin " + std::to_string(s) + (sk.name.empty() ? "" : " '" + sk.name + "'") +
                                   ": its skeleton root " + NodeLabel(model, sk.skeleton) + " was removed; the skin no longer names one");
    }
    std::vector<char> cameraPlaced(model.cameras.size(), 0), lightPlaced(model.lights.size(), 0);
    for (size_t n = 0; n < N; ++n) {
        if (newIndex[n] < 0) continue;
        if (model.nodes[n].camera >= 0) cameraPlaced[size_t(model.nodes[n].camera)] = 1;
        if (!model.lights.empty() && NodeLight(model.nodes[n]) >= 0) lightPlaced[size_t(NodeLight(model.nodes[n]))] = 1;
    }
    for (size_t n = 0; n < N; ++n) {
        if (newIndex[n] >= 0) continue;
        const auto& node = model.nodes[n];
        if (node.camera >= 0 && !cameraPlaced[size_t(node.camera)]) {
            cameraPlaced[size_t(node.camera)] = 1;
            const auto& cam = model.cameras[size_t(node.camera)];
            sum.warnings.push_back("camera " + std::to_string(node.camera) + (cam.name.empty() ? "" : " '" + cam.name + "'") +
                                   " is no longer placed in the scene: its " + NodeLabel(model, int(n)) + " was removed");
        }
        const int light = model.lights.empty() ? -1 : NodeLight(node);
        if (light >= 0 && !lightPlaced[size_t(light)]) {
            lightPlaced[size_t(light)] = 1;
            const auto& l = model.lights[size_t(light)];
            sum.warnings.push_back("light " + std::to_string(light) + (l.name.empty() ? "" : " '" + l.name + "'") +
                                   " is no longer placed in the scene: its " + NodeLabel(model, int(n)) + " was removed");
        }
    }

    for (size_t a = 0; a < model.animations.size(); ++a) {
        const auto& an = model.animations[a];
        std::set<int> lost;
        size_t dropped = 0;
        for (const auto& ch : an.channels)
            if (ch.target_node >= 0 && newIndex[size_t(ch.target_node)] < 0) lost.insert(ch.target_node), ++dropped;
        if (lost.empty()) continue;
        std::string names;
        for (int n : lost) names += (names.empty() ? "" : ", ") + NodeLabel(model, n);
        sum.warnings.push_back("animation " + std::to_string(a) + (an.name.empty() ? "" : " '" + an.name + "'") + ": " +
                               std::to_string(dropped) + " channel" + (dropped == 1 ? "" : "s") + " dropped, their nodes were removed (" +
                               names + ")" + (dropped == an.channels.size() ? "; the animation is left without channels and is dropped" : ""));
    }

    // ---- From here on the model changes; nothing below fails ------------------------------
    for (auto& m : newMaterials) model.materials.push_back(std::move(m));
    for (auto& m : newMeshes) model.meshes.push_back(std::move(m));
    sum.meshCopies = newMeshes.size();

    // Indices of new nodes (command objects, then placement nodes above sheared ones, each in
    // scene order) and of the node that stands for each object in its parent's child list.
    std::vector<int> objIndex(K, -1), standIn(K, -1);
    for (int32_t k : order) {
        const SceneObject& o = after.objects[size_t(k)];
        objIndex[size_t(k)] = o.source >= 0 ? newIndex[size_t(o.source)] : next++;
        if (o.source < 0) ++sum.groupsMade;
    }
    for (int32_t k : order) {
        standIn[size_t(k)] = objIndex[size_t(k)];
        if (placement[size_t(k)].kind == Placement::Split) standIn[size_t(k)] = next++, ++sum.placementNodes;
    }

    // Kept nodes move down to their new indices (never up: a node's new index is at most its
    // old one), new nodes follow.
    for (size_t n = 0; n < N; ++n)
        if (newIndex[n] >= 0 && size_t(newIndex[n]) != n) model.nodes[size_t(newIndex[n])] = std::move(model.nodes[n]);
    model.nodes.resize(size_t(next));
    std::vector<tinygltf::Node>& nodes = model.nodes;
    for (size_t i = size_t(kept); i < size_t(next); ++i) nodes[i] = tinygltf::Node();
    for (int32_t k : order) {
        const SceneObject& o = after.objects[size_t(k)];
        tinygltf::Node& node = nodes[size_t(objIndex[size_t(k)])];
        if (o.source >= 0) {
            const int n = int(o.source);
            const int op = origParent[size_t(n)];
            const bool moved = o.parent >= 0 ? after.objects[size_t(o.parent)].source != op || op < 0 : op >= 0;
            if (moved) ++sum.objectsMoved;
            if (meshOf[size_t(k)] >= 0) node.mesh = meshOf[size_t(k)];
            if (node.skin >= 0 && skinDropped[size_t(node.skin)]) node.skin = -1;
        } else if (!emu::IsIdentity(o.local)) {
            if (auto trs = emu::DecomposeTrs(o.local, false)) SetTrs(node, *trs);
            else SetMatrix(node, o.local);
        }
        node.name = o.name;
        const Placement& pl = placement[size_t(k)];
        switch (pl.kind) {
            case Placement::Keep: break;
            case Placement::Trs: SetTrs(node, pl.trs); break;
            case Placement::AsMatrix: SetMatrix(node, placements.matrices[pl.extra]); break;
            case Placement::Split: {
                SetTrs(node, pl.trs);
                tinygltf::Node& holder = nodes[size_t(standIn[size_t(k)])];
                holder.name = o.name + " placement";
                SetTrs(holder, placements.outers[pl.extra]);
                holder.children = {objIndex[size_t(k)]};
                sum.warnings.push_back("node '" + o.name + "' would need a sheared transform, which a glTF node cannot hold; "
                                       "it is placed through the new node '" + holder.name + "'");
                break;
            }
        }
        node.children.clear();
        for (int32_t c = o.firstChild; c >= 0; c = after.objects[size_t(c)].next) node.children.push_back(standIn[size_t(c)]);
    }
    // Scenes: roots that are still top-level keep their place; objects that became top-level
    // join the default scene.
    for (auto& scene : model.scenes) {
        std::vector<int> roots;
        for (int r : scene.nodes) {
            const int32_t k = objectOfNode[size_t(r)];
            if (k >= 0 && after.objects[size_t(k)].parent < 0) roots.push_back(standIn[size_t(k)]);
        }
        scene.nodes = std::move(roots);
    }
    if (!model.scenes.empty()) {
        auto& scene = model.scenes[size_t(model.defaultScene >= 0 ? model.defaultScene : 0)];
        for (int32_t r = after.firstRoot; r >= 0; r = after.objects[size_t(r)].next) {
            const SceneObject& o = after.objects[size_t(r)];
            if (o.source < 0 || origParent[size_t(o.source)] >= 0) scene.nodes.push_back(standIn[size_t(r)]);
        }
    }

    // Skins.
    std::vector<int> skinIndex(model.skins.size(), -1);
    {
        std::vector<tinygltf::Skin> skins;
        for (size_t s = 0; s < model.skins.size(); ++s) {
            if (skinDropped[s]) continue;
            tinygltf::Skin sk = std::move(model.skins[s]);
            for (int& j : sk.joints) j = newIndex[size_t(j)];
            sk.skeleton = sk.skeleton >= 0 ? newIndex[size_t(sk.skeleton)] : -1;
            skinIndex[s] = int(skins.size());
            skins.push_back(std::move(sk));
        }
        model.skins = std::move(skins);
    }
    for (auto& node : nodes)
        if (node.skin >= 0) node.skin = skinIndex[size_t(node.skin)];

    // Animations.
    {
        std::vector<tinygltf::Animation> animations;
        for (size_t a = 0; a < model.animations.size(); ++a) {
            tinygltf::Animation an = std::move(model.animations[a]);
            std::vector<tinygltf::AnimationChannel> channels;
            for (auto& ch : an.channels) {
                if (ch.target_node >= 0 && newIndex[size_t(ch.target_node)] < 0) continue;
                if (ch.target_node >= 0) ch.target_node = newIndex[size_t(ch.target_node)];
                channels.push_back(std::move(ch));
            }
            if (channels.empty()) continue;
            // Samplers no channel uses any more go too.
            std::vector<int> samplerIndex(an.samplers.size(), -1);
            for (const auto& ch : channels) samplerIndex[size_t(ch.sampler)] = 0;
            std::vector<tinygltf::AnimationSampler> samplers;
            for (size_t s = 0; s < an.samplers.size(); ++s)
                if (samplerIndex[s] == 0) samplerIndex[s] = int(samplers.size()), samplers.push_back(std::move(an.samplers[s]));
            for (auto& ch : channels) ch.sampler = samplerIndex[size_t(ch.sampler)];
            an.channels = std::move(channels);
            an.samplers = std::move(samplers);
            animations.push_back(std::move(an));
        }
        model.animations = std::move(animations);
    }

    return sum;
}

}  // namespace gltfhost
