#include "host_bridge.hpp"

#include <algorithm>
#include <unordered_map>

namespace gltfhost {

DocumentObjects FillDocument(emu::Document& doc, const gltftext::Document& file, std::span<const uint32_t> standIn,
                             NumbersTaken* taken) {
    DocumentObjects d;
    d.materials.reserve(file.materials.size());
    for (size_t i = 0; i < file.materials.size(); ++i) {
        // A stand-in comes first in file order: it is in the document already.
        if (!standIn.empty() && standIn[i] != i) {
            d.materials.push_back(d.materials[standIn[i]]);
            continue;
        }
        emu::Material* mat = doc.addMaterial(std::string(file.str(file.materials[i].name)));
        mat->userId = int64_t(i);
        d.materials.push_back(mat);
    }
    d.objectOfNode.assign(file.nodes.size(), -1);
    // The objects are made kind by kind, each kind in pre-order, then linked in pre-order
    // (parents before children, siblings in order: each is appended last). Objects of a kind lie
    // together in memory, so a command that removes all of one kind (the nulls, say) frees whole
    // stretches, which go back to the system, rather than a hole beside each object it keeps;
    // and a walk of the tree, the command's and the linking's, goes through memory in order.
    std::vector<int32_t> parent;
    std::vector<uint32_t> nodeOf;
    const size_t count = WalkScene(file, [&](const SceneNode& s) {
        d.objectOfNode[s.node] = s.object;
        parent.push_back(s.parent);
        nodeOf.push_back(s.node);
    });
    d.objects.assign(count, nullptr);
    for (const bool polygons : {true, false})
        for (size_t k = 0; k < count; ++k) {
            const uint32_t n = nodeOf[k];
            const gltftext::Node& node = file.nodes[n];
            const int32_t type = ObjectType(node);
            if ((type == HOST_TYPE_POLYGON_OBJECT) != polygons) continue;
            emu::Object* obj = doc.newObject(type, std::string(file.name(node)), NodeLocal(file, n));
            obj->userId = n;
            if (taken) taken->taken(n);
            if (node.mesh >= 0) {
                const auto prims = file.primitivesOf(file.meshes[size_t(node.mesh)]);
                for (size_t p = 0; p < prims.size(); ++p)
                    doc.addTextureTag(obj, prims[p].material >= 0 ? d.materials[size_t(prims[p].material)] : nullptr, int32_t(p));
            }
            d.objects[size_t(k)] = obj;
        }
    for (size_t k = 0; k < count; ++k) (parent[k] >= 0 ? d.objects[size_t(parent[k])] : doc.root())->appendChild(d.objects[k]);
    return d;
}

SceneTree ReadDocument(emu::Document& doc, size_t expected) {
    SceneTree t;
    t.objects.reserve(expected);
    for (const emu::Material* m : doc.materials()) t.materials.push_back({std::string(m->name()), m->userId});
    std::unordered_map<const emu::Material*, int32_t> elsewhere;  // linked, but not in the document's list
    auto materialOf = [&](const emu::Material* m) -> int32_t {
        if (!m) return -1;
        if (m->document() == &doc) return m->index();
        // A material that is not in the document's list (should not happen): keep it apart.
        auto [it, added] = elsewhere.try_emplace(m, int32_t(t.materials.size()));
        if (added) t.materials.push_back({std::string(m->name()), m->userId});
        return it->second;
    };
    // Pre-order walk without recursion; `last` remembers each parent's last child so far.
    struct Item {
        const emu::Object* obj;
        int32_t parent;
    };
    std::vector<Item> stack;
    t.tags.reserve(expected);
    std::vector<int32_t> lastChild;
    int32_t lastRoot = -1;
    for (const emu::Object* r = doc.firstObject(); r; r = r->next()) stack.push_back({r, -1});
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        const int32_t idx = int32_t(t.objects.size());
        SceneObject o;
        o.type = it.obj->type();
        o.name = it.obj->name();
        o.source = it.obj->userId;
        o.local = it.obj->local();
        o.parent = it.parent;
        o.tagAt = uint32_t(t.tags.size());
        for (const emu::Tag* tag = it.obj->firstTag(); tag; tag = tag->next())
            if (tag->type() == HOST_TYPE_TEXTURE_TAG) t.tags.push_back({tag->part, materialOf(tag->material())});
        o.tagCount = uint32_t(t.tags.size() - o.tagAt);
        t.objects.push_back(std::move(o));
        lastChild.push_back(-1);
        if (it.parent < 0) {
            if (lastRoot < 0) t.firstRoot = idx;
            else t.objects[size_t(lastRoot)].next = idx;
            lastRoot = idx;
        } else {
            int32_t& last = lastChild[size_t(it.parent)];
            if (last < 0) t.objects[size_t(it.parent)].firstChild = idx;
            else t.objects[size_t(last)].next = idx;
            last = idx;
        }
        for (const emu::Object* c = it.obj->lastChild(); c; c = c->prev()) stack.push_back({c, idx});
    }
    return t;
}

}  // namespace gltfhost
