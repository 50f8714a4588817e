// The host's view of a glTF scene, as plain data: objects in a tree (type, name, local
// placement, texture tags), the document's materials, and for each object the glTF node it
// came from. It is what goes into the emulator's document and what comes back out of it after
// a command, and what `tree` prints.
//
// Mapping in (BuildSceneTree):
//   - a node with a mesh is a polygon object with one texture tag per primitive, in primitive
//     order; the tag's part is the primitive index and it links the primitive's material or
//     none;
//   - a node with a camera is a camera object, one with a KHR_lights_punctual light a light
//     object, any other node a null object;
//   - each glTF material is a document material of the same name (unnamed: empty name);
//   - top-level objects: the default scene's roots first, then the other scenes' roots, then
//     nodes that belong to no scene, each group in file order.
#pragma once

#include "emu/matrix.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host_abi.h"

namespace gltftext {
class Document;
struct Node;
}

namespace gltfhost {

struct SceneTag {
    int32_t part = -1;      // primitive index; -1: the whole object
    int32_t material = -1;  // index into SceneTree::materials; -1: no material
};

struct SceneMaterial {
    std::string name;
    int64_t source = -1;  // glTF material index; -1: made by a command
};

struct SceneObject {
    int32_t type = HOST_TYPE_NULL_OBJECT;
    std::string name;
    int64_t source = -1;  // glTF node index; -1: made by a command
    emu::Matrix local;
    int32_t parent = -1, firstChild = -1, next = -1;
    uint32_t tagAt = 0, tagCount = 0;  // its texture tags in order: SceneTree::tags from tagAt
};

struct SceneTree {
    std::vector<SceneMaterial> materials;
    std::vector<SceneObject> objects;  // depth-first pre-order
    std::vector<SceneTag> tags;        // the objects' texture tags, one run after another
    int32_t firstRoot = -1;

    std::span<const SceneTag> tagsOf(const SceneObject& o) const { return {tags.data() + o.tagAt, o.tagCount}; }
    // Gives `o` these texture tags in place of its own.
    void setTags(SceneObject& o, std::span<const SceneTag> list) {
        o.tagAt = uint32_t(tags.size());
        o.tagCount = uint32_t(list.size());
        tags.insert(tags.end(), list.begin(), list.end());
    }

    // Visits the objects in depth-first pre-order (the order of `objects` when built here).
    template <class F>
    void forEachPreorder(F&& f) const {
        std::vector<int32_t> stack;
        if (firstRoot >= 0) stack.push_back(firstRoot);
        // Pushing the next sibling before the first child keeps pre-order without recursion.
        while (!stack.empty()) {
            const int32_t i = stack.back();
            stack.pop_back();
            f(i);
            const SceneObject& o = objects[size_t(i)];
            if (o.next >= 0) stack.push_back(o.next);
            if (o.firstChild >= 0) stack.push_back(o.firstChild);
        }
    }

    std::vector<int32_t> roots() const;
    std::vector<int32_t> children(int32_t i) const;
    // Depth of every object (roots 0).
    std::vector<int32_t> depths() const;
};

// Local placement of a glTF node (matrix, or translation/rotation/scale).
emu::Matrix NodeLocal(const gltftext::Document& doc, size_t node);

// The world placement of the nodes of a checked document, as the file places them. Only the
// nodes with children keep theirs: a leaf's is its parent's times its own local placement,
// worked out when asked (most nodes of a scene are leaves, and a matrix for each would cost
// more memory than the rest of the file's model).
class NodeWorlds {
public:
    // parent: each node's parent (-1: none), indexed like doc.nodes; it must outlive this.
    NodeWorlds(const gltftext::Document& doc, const std::vector<int32_t>& parent);
    emu::Matrix operator()(size_t node) const;

private:
    const gltftext::Document& doc_;
    const std::vector<int32_t>& parent_;
    std::vector<uint32_t> kept_;  // by node: its place in worlds_ (~0u: a leaf)
    std::vector<emu::Matrix> worlds_;
};

// The type of the object a node becomes: polygon (a mesh), camera, light, or else null.
int32_t ObjectType(const gltftext::Node& node);

// One node as the host's scene takes it in: its object (the position in pre-order), the
// object of its parent (-1: top level), and the object's type.
struct SceneNode {
    int32_t object = -1;
    uint32_t node = 0;
    int32_t parent = -1;
    int32_t type = HOST_TYPE_NULL_OBJECT;
};
// Visits the nodes the scene holds in pre-order, as described above. Answers how many there are.
size_t WalkScene(const gltftext::Document& doc, const std::function<void(const SceneNode&)>& visit);

SceneTree BuildSceneTree(const gltftext::Document& doc);

// The roots of the file's default scene (scene 0 when none is named; every parentless node
// when the file has no scenes), as object indices of `tree`.
std::vector<int32_t> DefaultSelection(const gltftext::Document& doc, const SceneTree& tree);
// The same as node indices.
std::vector<uint32_t> DefaultSelectionNodes(const gltftext::Document& doc);

// Resolves one --select value: "#N" (node index N), a path of names from a root separated by
// "/", or a name that must name exactly one object. Throws GltfError naming the file.
int32_t ResolveSelection(const SceneTree& tree, const std::string& wanted, const std::string& file);

const char* TypeName(int32_t type);

// Plain text: one object per line, indented by depth, with its type, name, node index and
// texture tags ("part=material"). (The JSON form is in report_json.hpp.)
std::string TreeText(const SceneTree& tree);

}  // namespace gltfhost
