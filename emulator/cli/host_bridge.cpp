#include "host_bridge.hpp"

#include <algorithm>
#include <unordered_map>

namespace gltfhost {

DocumentObjects FillDocument(emu::Document& doc, const SceneTree& tree) {
    DocumentObjects d;
    d.materials.reserve(tree.materials.size());
    for (const SceneMaterial& m : tree.materials) {
        emu::Material* mat = doc.addMaterial(m.name);
        mat->userId = m.source;
        d.materials.push_back(mat);
    }
    d.objects.assign(tree.objects.size(), nullptr);
    // Parents before children, siblings in order: pre-order appends each object last.
    tree.forEachPreorder([&](int32_t i) {
        const SceneObject& o = tree.objects[size_t(i)];
        emu::Object* parent = o.parent >= 0 ? d.objects[size_t(o.parent)] : nullptr;
        emu::Object* obj = doc.addObject(o.type, o.name, parent, o.local);
        obj->userId = o.source;
        for (const SceneTag& t : o.tags)
            doc.addTextureTag(obj, t.material >= 0 ? d.materials[size_t(t.material)] : nullptr, t.part);
        d.objects[size_t(i)] = obj;
    });
    return d;
}

SceneTree ReadDocument(emu::Document& doc, size_t expected) {
    SceneTree t;
    t.objects.reserve(expected);
    std::unordered_map<const emu::Material*, int32_t> materialIndex;
    for (const emu::Material* m : doc.materials()) {
        materialIndex.emplace(m, int32_t(t.materials.size()));
        t.materials.push_back({m->name(), m->userId});
    }
    auto materialOf = [&](const emu::Material* m) -> int32_t {
        if (!m) return -1;
        auto it = materialIndex.find(m);
        if (it != materialIndex.end()) return it->second;
        // A material that is not in the document's list (should not happen): keep it apart.
        materialIndex.emplace(m, int32_t(t.materials.size()));
        t.materials.push_back({m->name(), m->userId});
        return int32_t(t.materials.size() - 1);
    };
    // Pre-order walk without recursion; `last` remembers each parent's last child so far.
    struct Item {
        const emu::Object* obj;
        int32_t parent;
    };
    std::vector<Item> stack;
    std::vector<int32_t> lastChild;
    int32_t lastRoot = -1;
    for (const emu::Object* r = doc.firstObject(); r; r = r->next()) stack.push_back({r, -1});
    std::reverse(stack.begin(), stack.end());
    std::vector<const emu::Object*> kids;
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
        for (const emu::Tag* tag = it.obj->firstTag(); tag; tag = tag->next())
            if (tag->type() == HOST_TYPE_TEXTURE_TAG) o.tags.push_back({tag->part, materialOf(tag->material())});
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
        kids.clear();
        for (const emu::Object* c = it.obj->firstChild(); c; c = c->next()) kids.push_back(c);
        for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back({*k, idx});
    }
    return t;
}

}  // namespace gltfhost
