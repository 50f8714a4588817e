#include "gltf_scene.hpp"

#include "gltf_check.hpp"
#include "gltf_io.hpp"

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

std::vector<emu::Matrix> SceneTree::worlds() const {
    std::vector<emu::Matrix> w(objects.size());
    forEachPreorder([&](int32_t i) {
        const SceneObject& o = objects[size_t(i)];
        w[size_t(i)] = o.parent >= 0 ? Multiply(w[size_t(o.parent)], o.local) : o.local;
    });
    return w;
}

std::vector<int32_t> SceneTree::depths() const {
    std::vector<int32_t> d(objects.size(), 0);
    forEachPreorder([&](int32_t i) {
        const SceneObject& o = objects[size_t(i)];
        d[size_t(i)] = o.parent >= 0 ? d[size_t(o.parent)] + 1 : 0;
    });
    return d;
}

emu::Matrix NodeLocal(const tinygltf::Model& model, int node) {
    const tinygltf::Node& n = model.nodes[size_t(node)];
    if (n.matrix.size() == 16) return emu::FromColumnMajor(n.matrix.data());
    emu::Trs trs;
    if (n.translation.size() == 3) std::copy(n.translation.begin(), n.translation.end(), trs.t.begin());
    if (n.rotation.size() == 4) std::copy(n.rotation.begin(), n.rotation.end(), trs.r.begin());
    if (n.scale.size() == 3) std::copy(n.scale.begin(), n.scale.end(), trs.s.begin());
    if (n.translation.empty() && n.rotation.empty() && n.scale.empty()) return emu::Matrix{};
    return emu::FromTrs(trs);
}

std::vector<emu::Matrix> NodeWorlds(const tinygltf::Model& model) {
    const size_t n = model.nodes.size();
    std::vector<char> hasParent(n, 0);
    for (const auto& node : model.nodes)
        for (int c : node.children) hasParent[size_t(c)] = 1;
    std::vector<emu::Matrix> world(n);
    std::vector<int> stack;
    for (size_t i = 0; i < n; ++i)
        if (!hasParent[i]) world[i] = NodeLocal(model, int(i)), stack.push_back(int(i));
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        for (int c : model.nodes[size_t(i)].children) {
            world[size_t(c)] = Multiply(world[size_t(i)], NodeLocal(model, c));
            stack.push_back(c);
        }
    }
    return world;
}

namespace {

// Top-level nodes in the order the document lists them (see the header).
std::vector<int> RootOrder(const tinygltf::Model& model, const std::vector<char>& hasParent) {
    std::vector<int> order;
    std::vector<char> placed(model.nodes.size(), 0);
    auto take = [&](int n) {
        if (!placed[size_t(n)] && !hasParent[size_t(n)]) placed[size_t(n)] = 1, order.push_back(n);
    };
    const int def = model.defaultScene >= 0 ? model.defaultScene : 0;
    if (size_t(def) < model.scenes.size())
        for (int n : model.scenes[size_t(def)].nodes) take(n);
    for (const auto& s : model.scenes)
        for (int n : s.nodes) take(n);
    for (size_t n = 0; n < model.nodes.size(); ++n) take(int(n));
    return order;
}

}  // namespace

SceneTree BuildSceneTree(const tinygltf::Model& model) {
    SceneTree t;
    t.materials.reserve(model.materials.size());
    for (size_t i = 0; i < model.materials.size(); ++i) t.materials.push_back({model.materials[i].name, int64_t(i)});

    const size_t n = model.nodes.size();
    std::vector<char> hasParent(n, 0);
    for (const auto& node : model.nodes)
        for (int c : node.children) hasParent[size_t(c)] = 1;
    const std::vector<int> roots = RootOrder(model, hasParent);

    // Pre-order sequence of nodes.
    std::vector<int> sequence;
    sequence.reserve(n);
    std::vector<int> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        const int i = stack.back();
        stack.pop_back();
        sequence.push_back(i);
        const auto& ch = model.nodes[size_t(i)].children;
        for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(*it);
    }
    std::vector<int32_t> objectOf(n, -1);
    for (size_t k = 0; k < sequence.size(); ++k) objectOf[size_t(sequence[k])] = int32_t(k);

    t.objects.resize(sequence.size());
    for (size_t k = 0; k < sequence.size(); ++k) {
        const int ni = sequence[k];
        const tinygltf::Node& node = model.nodes[size_t(ni)];
        SceneObject& o = t.objects[k];
        o.name = node.name;
        o.source = ni;
        o.local = NodeLocal(model, ni);
        if (node.mesh >= 0) {
            o.type = HOST_TYPE_POLYGON_OBJECT;
            const auto& prims = model.meshes[size_t(node.mesh)].primitives;
            o.tags.reserve(prims.size());
            for (size_t p = 0; p < prims.size(); ++p) o.tags.push_back({int32_t(p), prims[p].material});
        } else if (node.camera >= 0) {
            o.type = HOST_TYPE_CAMERA_OBJECT;
        } else if (NodeLight(node) >= 0) {
            o.type = HOST_TYPE_LIGHT_OBJECT;
        } else {
            o.type = HOST_TYPE_NULL_OBJECT;
        }
        int32_t prev = -1;
        for (int c : node.children) {
            const int32_t ci = objectOf[size_t(c)];
            t.objects[size_t(ci)].parent = int32_t(k);
            if (prev < 0) o.firstChild = ci;
            else t.objects[size_t(prev)].next = ci;
            prev = ci;
        }
    }
    int32_t prev = -1;
    for (int r : roots) {
        const int32_t ri = objectOf[size_t(r)];
        if (prev < 0) t.firstRoot = ri;
        else t.objects[size_t(prev)].next = ri;
        prev = ri;
    }
    return t;
}

std::vector<int32_t> DefaultSelection(const tinygltf::Model& model, const SceneTree& tree) {
    std::vector<int32_t> objectOf(model.nodes.size(), -1);
    for (size_t i = 0; i < tree.objects.size(); ++i)
        if (tree.objects[i].source >= 0 && size_t(tree.objects[i].source) < objectOf.size())
            objectOf[size_t(tree.objects[i].source)] = int32_t(i);
    const int def = model.defaultScene >= 0 ? model.defaultScene : 0;
    if (size_t(def) >= model.scenes.size()) return tree.roots();
    std::vector<int32_t> sel;
    for (int n : model.scenes[size_t(def)].nodes)
        if (objectOf[size_t(n)] >= 0) sel.push_back(objectOf[size_t(n)]);
    return sel;
}

namespace {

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
    if (wanted.size() > 1 && wanted[0] == '#') {
        char* end = nullptr;
        const long long n = std::strtoll(wanted.c_str() + 1, &end, 10);
        if (*end != '\0' || n < 0) throw GltfError(file, place, "'#' must be followed by a node index");
        for (size_t i = 0; i < tree.objects.size(); ++i)
            if (tree.objects[i].source == n) return int32_t(i);
        throw GltfError(file, place, "there is no node " + std::to_string(n));
    }
    std::vector<int32_t> found;
    for (size_t i = 0; i < tree.objects.size(); ++i)
        if (tree.objects[i].name == wanted) found.push_back(int32_t(i));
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
        if (d > 40) out += std::string(80, ' ') + "[depth " + std::to_string(d) + "] ";
        else out += std::string(size_t(d) * 2, ' ');
        out += TypeName(o.type);
        out += ' ';
        out += Quoted(o.name);
        if (o.source >= 0) out += " #" + std::to_string(o.source);
        if (o.type == HOST_TYPE_POLYGON_OBJECT) ++polygons;
        if (!o.tags.empty()) {
            out += "  tags";
            for (const SceneTag& t : o.tags) {
                out += ' ';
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
