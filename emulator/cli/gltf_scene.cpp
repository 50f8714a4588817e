/*
 * Turns a parsed glTF document into the flat object tree the commands work on, and looks objects
 * up or prints them from that tree. WalkScene fixes the order: it takes the top-level nodes from
 * RootOrder and numbers nodes as it reaches them, and BuildSceneTree relies on those numbers being
 * positions in its objects vector. Tree links are indices with -1 as the end, so they survive a
 * vector growing. The selection functions go the other way, from a file's default scene or a
 * user's text back to object indices.
 */
#include "gltf_scene.hpp"

#include "gltf_file.hpp"

#include <algorithm>
#include <cstdlib>

namespace gltfhost {

std::vector<int32_t> SceneTree::roots() const {
    std::vector<int32_t> r;
    for (int32_t i = firstRoot; i >= 0; i = objects[size_t(i)].next) r.push_back(i);
    return r;
}

std::vector<int32_t> SceneTree::children(int32_t p) const {
    std::vector<int32_t> r;
    for (int32_t i = objects[size_t(p)].firstChild; i >= 0; i = objects[size_t(i)].next) r.push_back(i);
    return r;
}

// One pass is enough because pre-order visits a parent before its children, so the parent's depth
// is already set when a child reads it. Objects that cannot be reached from firstRoot keep 0.
std::vector<int32_t> SceneTree::depths() const {
    std::vector<int32_t> d(objects.size(), 0);
    forEachPreorder([&](int32_t i) {
        const SceneObject& o = objects[size_t(i)];
        d[size_t(i)] = o.parent >= 0 ? d[size_t(o.parent)] + 1 : 0;
    });
    return d;
}

emu::Matrix NodeLocal(const gltftext::Document& doc, size_t node) {
    const gltftext::Placement p = doc.placement(doc.nodes[node]);
    // A matrix takes precedence, and any translation, rotation or scale beside it is then ignored.
    if (p.matrix) return emu::FromColumnMajor(p.matrix);
    if (!p.translation && !p.rotation && !p.scale) return emu::Matrix{};
    // Parts the node leaves out keep the defaults of emu::Trs; only those present are copied over
    // them.
    emu::Trs trs;
    if (p.translation) std::copy(p.translation, p.translation + 3, trs.t.begin());
    if (p.rotation) std::copy(p.rotation, p.rotation + 4, trs.r.begin());
    if (p.scale) std::copy(p.scale, p.scale + 3, trs.s.begin());
    return emu::FromTrs(trs);
}

namespace {

// Which nodes are some node's child.
std::vector<char> HasParent(const gltftext::Document& doc) {
    std::vector<char> hasParent(doc.nodes.size(), 0);
    for (const gltftext::Node& node : doc.nodes)
        for (uint32_t c : doc.children(node)) hasParent[c] = 1;
    return hasParent;
}

}  // namespace

// Walks down from the parentless nodes with an explicit stack, so a deep hierarchy cannot exhaust
// the call stack. The parent vector must agree with the child lists in doc: a node is pushed only
// by its parent, whose world must already be stored.
NodeWorlds::NodeWorlds(const gltftext::Document& doc, const std::vector<int32_t>& parent)
    : doc_(doc), parent_(parent), kept_(doc.nodes.size(), ~0u) {
    const size_t n = doc.nodes.size();
    std::vector<uint32_t> stack;
    size_t parents = 0;
    for (size_t i = 0; i < n; ++i) {
        if (doc.nodes[i].childCount == 0) continue;
        ++parents;
        // Only roots that have children start the walk; a childless root needs no stored world,
        // since its local placement is its world.
        if (parent_[i] < 0) stack.push_back(uint32_t(i));
    }
    worlds_.reserve(parents);
    // Parents before their children: each world is its parent's times its own local placement.
    while (!stack.empty()) {
        const uint32_t i = stack.back();
        stack.pop_back();
        const int32_t p = parent_[i];
        // The slot is recorded before the push, so it equals the index the new matrix gets. The
        // children pushed below find it through kept_.
        kept_[i] = uint32_t(worlds_.size());
        worlds_.push_back(p >= 0 ? Multiply(worlds_[kept_[size_t(p)]], NodeLocal(doc, i)) : NodeLocal(doc, i));
        for (uint32_t c : doc.children(doc.nodes[i]))
            if (doc.nodes[c].childCount > 0) stack.push_back(c);
    }
}

emu::Matrix NodeWorlds::operator()(size_t node) const {
    // A node without a stored world is a leaf. Its parent, if there is one, has at least this
    // child and so does have a stored world, which makes one multiplication enough.
    if (kept_[node] != ~0u) return worlds_[kept_[node]];
    const int32_t p = parent_[node];
    return p >= 0 ? Multiply(worlds_[kept_[size_t(p)]], NodeLocal(doc_, node)) : NodeLocal(doc_, node);
}

namespace {

// The scene a file shows by default: `scene`, else the first one; -1 when there is none.
int32_t DefaultScene(const gltftext::Document& doc) {
    // An index past the end of the scenes gives -1 rather than falling back to scene 0.
    const int32_t def = doc.scene >= 0 ? doc.scene : 0;
    return size_t(def) < doc.scenes.size() ? def : -1;
}

// Top-level nodes in the order the document lists them (see the header).
std::vector<uint32_t> RootOrder(const gltftext::Document& doc, const std::vector<char>& hasParent) {
    std::vector<uint32_t> order;
    std::vector<char> placed(doc.nodes.size(), 0);
    auto take = [&](uint32_t n) {
        // A node listed by several scenes is taken once, at its first appearance, and a node that
        // is some node's child is skipped even if a scene lists it, since the walk reaches it
        // through its parent.
        if (!placed[n] && !hasParent[n]) placed[n] = 1, order.push_back(n);
    };
    auto takeScene = [&](const gltftext::Scene& s) {
        for (uint32_t n : doc.list(s.nodeAt, s.nodeCount)) take(n);
    };
    if (const int32_t def = DefaultScene(doc); def >= 0) takeScene(doc.scenes[size_t(def)]);
    // The default scene comes round again here, but its nodes are already marked as placed and add
    // nothing.
    for (const gltftext::Scene& s : doc.scenes) takeScene(s);
    for (size_t n = 0; n < doc.nodes.size(); ++n) take(uint32_t(n));
    return order;
}

}  // namespace

int32_t ObjectType(const gltftext::Node& node) {
    // The order of the tests decides for a node that carries several of these: one with both a
    // mesh and a camera becomes a polygon object.
    return node.mesh >= 0     ? HOST_TYPE_POLYGON_OBJECT
           : node.camera >= 0 ? HOST_TYPE_CAMERA_OBJECT
           : node.light >= 0  ? HOST_TYPE_LIGHT_OBJECT
                              : HOST_TYPE_NULL_OBJECT;
}

size_t WalkScene(const gltftext::Document& doc, const std::function<void(const SceneNode&)>& visit) {
    const std::vector<uint32_t> roots = RootOrder(doc, HasParent(doc));
    struct Item {
        uint32_t node;
        int32_t parent;
    };
    std::vector<Item> stack;
    // Pushed in reverse, so that the first root is on top of the stack and is visited first; the
    // children below are handled the same way.
    for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, -1});
    int32_t next = 0;
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        const gltftext::Node& node = doc.nodes[it.node];
        SceneNode s;
        // Numbers are given on popping, not on pushing, so they follow pre-order and a parent's
        // number is always lower than its children's. For root A with children B and C, and D
        // under B, the numbers are A 0, B 1, D 2, C 3.
        s.object = next++;
        s.node = it.node;
        s.parent = it.parent;
        s.type = ObjectType(node);
        visit(s);
        const auto ch = doc.children(node);
        for (auto c = ch.rbegin(); c != ch.rend(); ++c) stack.push_back({*c, s.object});
    }
    return size_t(next);
}

SceneTree BuildSceneTree(const gltftext::Document& doc) {
    SceneTree t;
    t.materials.reserve(doc.materials.size());
    for (size_t i = 0; i < doc.materials.size(); ++i) t.materials.push_back({std::string(doc.str(doc.materials[i].name)), int64_t(i)});
    t.objects.reserve(doc.nodes.size());
    // For each object, its last child linked so far, which lets a new sibling be appended without
    // walking the chain.
    std::vector<int32_t> lastChild;
    lastChild.reserve(doc.nodes.size());
    int32_t lastRoot = -1;
    WalkScene(doc, [&](const SceneNode& s) {
        const gltftext::Node& node = doc.nodes[s.node];
        SceneObject& o = t.objects.emplace_back();
        o.type = s.type;
        o.name = doc.name(node);
        o.source = s.node;
        o.local = NodeLocal(doc, s.node);
        o.parent = s.parent;
        if (node.mesh >= 0) {
            const auto prims = doc.primitivesOf(doc.meshes[size_t(node.mesh)]);
            o.tagAt = uint32_t(t.tags.size());
            o.tagCount = uint32_t(prims.size());
            for (size_t p = 0; p < prims.size(); ++p) t.tags.push_back({int32_t(p), prims[p].material});
        }
        // This must come before the reference below is taken, as growing the vector could
        // invalidate it. It also keeps lastChild indexed like the objects.
        lastChild.push_back(-1);
        int32_t& last = s.parent >= 0 ? lastChild[size_t(s.parent)] : lastRoot;
        // With an earlier sibling the new object goes after it; otherwise it becomes the first
        // child of its parent, or the first root.
        if (last >= 0) t.objects[size_t(last)].next = s.object;
        else if (s.parent >= 0) t.objects[size_t(s.parent)].firstChild = s.object;
        else t.firstRoot = s.object;
        last = s.object;
    });
    return t;
}

std::vector<uint32_t> DefaultSelectionNodes(const gltftext::Document& doc) {
    std::vector<uint32_t> sel;
    if (const int32_t def = DefaultScene(doc); def >= 0) {
        const gltftext::Scene& s = doc.scenes[size_t(def)];
        for (uint32_t n : doc.list(s.nodeAt, s.nodeCount)) sel.push_back(n);
    } else {
        sel = RootOrder(doc, HasParent(doc));
    }
    return sel;
}

// Keeps the order of DefaultSelectionNodes. Nodes with no object in the tree are left out, as may
// happen after a command has changed it.
std::vector<int32_t> DefaultSelection(const gltftext::Document& doc, const SceneTree& tree) {
    std::vector<int32_t> objectOf(doc.nodes.size(), -1);
    for (size_t i = 0; i < tree.objects.size(); ++i)
        if (tree.objects[i].source >= 0 && size_t(tree.objects[i].source) < objectOf.size())
            objectOf[size_t(tree.objects[i].source)] = int32_t(i);
    std::vector<int32_t> sel;
    for (uint32_t n : DefaultSelectionNodes(doc))
        if (objectOf[n] >= 0) sel.push_back(objectOf[n]);
    return sel;
}

namespace {

// Names at most eight matches for an error message, such as "#3, #9, (new)", where "(new)" is an
// object with no glTF node behind it.
std::string Candidates(const SceneTree& tree, const std::vector<int32_t>& found) {
    std::string s;
    for (size_t k = 0; k < found.size() && k < 8; ++k) {
        const auto& o = tree.objects[size_t(found[k])];
        s += (k ? ", " : "") + (o.source >= 0 ? "#" + std::to_string(o.source) : std::string("(new)"));
    }
    if (found.size() > 8) s += ", ...";
    return s;
}

}  // namespace

int32_t ResolveSelection(const SceneTree& tree, const std::string& wanted, const std::string& file) {
    const std::string place = "--select '" + wanted + "'";
    // A lone "#" is treated as a name. Anything longer that starts with "#" is only ever an index,
    // so an object named "#1" has to be selected by its own index or through a path.
    if (wanted.size() > 1 && wanted[0] == '#') {
        char* end = nullptr;
        const long long n = std::strtoll(wanted.c_str() + 1, &end, 10);
        // Parsing stops at the first character that is not a digit, so "#7x" leaves end at the x
        // and is refused.
        if (*end != '\0' || n < 0) throw GltfError(file, place, "'#' must be followed by a node index");
        for (size_t i = 0; i < tree.objects.size(); ++i)
            if (tree.objects[i].source == n) return int32_t(i);
        throw GltfError(file, place, "there is no node " + std::to_string(n));
    }
    std::vector<int32_t> found;
    for (size_t i = 0; i < tree.objects.size(); ++i)
        if (tree.objects[i].name == wanted) found.push_back(int32_t(i));
    // Whole names are tried first, so an object whose own name contains a slash can still be
    // selected by it.
    if (found.empty() && wanted.find('/') != std::string::npos) {
        // A path of names from a top-level object.
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            const size_t slash = wanted.find('/', start);
            parts.push_back(wanted.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        // Holds every object that matches the path so far, since siblings may share a name. For
        // "car/wheel", all roots named car are gathered, then all their children named wheel; two
        // wheels make the path ambiguous and end in the error below.
        std::vector<int32_t> level;
        for (int32_t r : tree.roots())
            if (tree.objects[size_t(r)].name == parts[0]) level.push_back(r);
        for (size_t k = 1; k < parts.size() && !level.empty(); ++k) {
            std::vector<int32_t> nextLevel;
            for (int32_t p : level)
                for (int32_t c : tree.children(p))
                    if (tree.objects[size_t(c)].name == parts[k]) nextLevel.push_back(c);
            level.swap(nextLevel);
        }
        found = level;
    }
    if (found.empty()) throw GltfError(file, place, "no node has this name or path");
    if (found.size() > 1)
        throw GltfError(file, place,
                        std::to_string(found.size()) + " nodes match (" + Candidates(tree, found) + "); select one by path or by #index");
    return found[0];
}

const char* TypeName(int32_t type) {
    switch (type) {
        case HOST_TYPE_POLYGON_OBJECT: return "polygon";
        case HOST_TYPE_NULL_OBJECT: return "null";
        case HOST_TYPE_CAMERA_OBJECT: return "camera";
        case HOST_TYPE_LIGHT_OBJECT: return "light";
        case HOST_TYPE_SPLINE_OBJECT: return "spline";
        default: return "object";
    }
}

namespace {

// Control characters become spaces so that a name cannot break the one-line-per-object layout. The
// cast keeps bytes of 0x80 and above, as in UTF-8 names, from comparing as negative where char is
// signed.
std::string Quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        if (static_cast<unsigned char>(c) < 0x20) q += ' ';
        else q += c;
    }
    return q + "\"";
}

}  // namespace

std::string TreeText(const SceneTree& tree) {
    std::string out;
    const std::vector<int32_t> depth = tree.depths();
    size_t polygons = 0;
    tree.forEachPreorder([&](int32_t i) {
        const SceneObject& o = tree.objects[size_t(i)];
        const int32_t d = depth[size_t(i)];
        // Indentation stops growing at 80 spaces, and deeper objects state their depth instead, so
        // a very long chain does not make the text grow with the square of its length.
        if (d > 40) out += std::string(80, ' ') + "[depth " + std::to_string(d) + "] ";
        else out += std::string(size_t(d) * 2, ' ');
        out += TypeName(o.type);
        out += ' ';
        out += Quoted(o.name);
        if (o.source >= 0) out += " #" + std::to_string(o.source);
        if (o.type == HOST_TYPE_POLYGON_OBJECT) ++polygons;
        if (o.tagCount > 0) {
            out += "  tags";
            for (const SceneTag& t : tree.tagsOf(o)) {
                out += ' ';
                // A mesh with two primitives, the second without a material, prints as: tags
                // 0:"red" 1:none. A star stands for a tag on the whole object.
                out += t.part >= 0 ? std::to_string(t.part) : std::string("*");
                out += ':';
                out += t.material >= 0 ? Quoted(tree.materials[size_t(t.material)].name) : std::string("none");
            }
        }
        out += '\n';
    });
    out += std::to_string(tree.objects.size()) + " objects (" + std::to_string(polygons) + " polygon), " +
           std::to_string(tree.materials.size()) + " materials\n";
    return out;
}

}  // namespace gltfhost
