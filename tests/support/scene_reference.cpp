/*
 * Works out what regrouping by material should produce, without touching the document.
 * ReferenceRegroup copies the container's subtree into a private Copy, regroups that copy and
 * lists it as rows. ReferenceRun walks the whole document in the same parent-first order and puts
 * those rows in place of each selected subtree it reaches. Materials are compared by pointer
 * throughout, so the copy keeps pointers to the document's own materials and the document must
 * stay alive meanwhile.
 */
#include "scene_reference.hpp"

#include <deque>
#include <set>
#include <stdexcept>
#include <vector>

namespace scene {

namespace {

// ---- A private copy of one subtree, with the host operations the regrouping uses -----------

struct RTag {
    TagRow row;
    // Null for a tag of another type as well as for a texture tag without material; row.type tells
    // the two apart.
    const emu::Material* material = nullptr;
};

struct RObj {
    int32_t type = 0;
    std::string name;
    emu::Matrix local;
    int64_t userId = -1;
    std::vector<RTag> tags;
    RObj* parent = nullptr;
    RObj* first = nullptr;
    RObj* last = nullptr;
    RObj* prev = nullptr;
    RObj* next = nullptr;
    bool top = false;  // the container: its world is base * local
};

// Owns every object of the working tree. Detaching only unlinks an object; its memory stays until
// the Copy ends, so pointers held elsewhere, such as those in the sort table, remain valid. The
// material index is held by reference and must outlive the Copy.
class Copy {
public:
    Copy(const emu::Object& container, const MaterialIndex& materials) : materials_(materials) {
        if (container.parent()) base_ = container.parent()->world();
        root = CopyTree(container);
        root->top = true;
    }

    RObj* root = nullptr;

    RObj* NewNull() {
        RObj& o = arena_.emplace_back();
        o.type = HOST_TYPE_NULL_OBJECT;
        return &o;
    }

    // Multiplies the local matrices up the parent chain. base_ is applied only when the chain ends
    // at the container, so a null not yet attached counts as standing in world space.
    emu::Matrix World(const RObj* o) const {
        emu::Matrix m = o->local;
        const RObj* at = o;
        for (; at->parent; at = at->parent) m = emu::Multiply(at->parent->local, m);
        if (at->top) m = emu::Multiply(base_, m);
        return m;
    }

    // Solves parent world * local = world for local, so o must already hang under its final
    // parent. With unrotated, unscaled matrices, a parent at x = 5 and a wanted x = 7 give a local
    // x of 2.
    void SetWorld(RObj* o, const emu::Matrix& world) {
        o->local = o->parent || o->top ? emu::Multiply(emu::Inverse(Parent(o)), world) : world;
    }

    // Takes o out together with everything below it. The ends of the parent's list are repaired
    // when o was first or last; an object without parent is left alone.
    static void Detach(RObj* o) {
        RObj* p = o->parent;
        if (!p) return;
        (o->prev ? o->prev->next : p->first) = o->next;
        (o->next ? o->next->prev : p->last) = o->prev;
        o->parent = o->prev = o->next = nullptr;
    }

    // Appends as the last child. An object that still has a parent must be detached first, or its
    // old siblings keep pointing at it.
    static void AttachUnder(RObj* o, RObj* parent) {
        o->parent = parent;
        o->prev = parent->last;
        o->next = nullptr;
        (parent->last ? parent->last->next : parent->first) = o;
        parent->last = o;
    }

    Snapshot Rows() const {
        Snapshot s;
        const RObj* o = root;
        int depth = 0;
        for (;;) {
            Row r;
            r.depth = depth;
            r.type = o->type;
            r.name = o->name;
            r.local = o->local;
            r.world = World(o);
            r.userId = o->userId;
            for (const RTag& t : o->tags) r.tags.push_back(t.row);
            s.push_back(std::move(r));
            if (o->first) {
                o = o->first;
                ++depth;
                continue;
            }
            // No children left to enter: climb to the nearest object with a following sibling.
            // Reaching the root means the walk is complete.
            while (o != root && !o->next) {
                o = o->parent;
                --depth;
            }
            if (o == root) return s;
            o = o->next;
        }
    }

private:
    // The world matrix of o's parent (the base for the container).
    emu::Matrix Parent(const RObj* o) const { return o->parent ? World(o->parent) : base_; }

    RObj* CopyTree(const emu::Object& top) {
        RObj* copyTop = CopyOne(top);
        // An explicit stack, so copying does not recurse on deep chains. Its order does not affect
        // the result, since all children of an object are attached in source order in one go.
        std::vector<std::pair<const emu::Object*, RObj*>> todo{{&top, copyTop}};
        while (!todo.empty()) {
            auto [from, to] = todo.back();
            todo.pop_back();
            for (const emu::Object* c = from->firstChild(); c; c = c->next()) {
                RObj* cc = CopyOne(*c);
                AttachUnder(cc, to);
                todo.push_back({c, cc});
            }
        }
        return copyTop;
    }

    RObj* CopyOne(const emu::Object& o) {
        RObj& r = arena_.emplace_back();
        r.type = o.type();
        r.name = o.name();
        r.local = o.local();
        r.userId = o.userId;
        for (const emu::Tag* t = o.firstTag(); t; t = t->next())
            r.tags.push_back({SnapTag(*t, materials_), t->type() == HOST_TYPE_TEXTURE_TAG ? t->material() : nullptr});
        return &r;
    }

    const MaterialIndex& materials_;
    emu::Matrix base_;
    // A deque, because emplace_back leaves references to existing elements valid, and the tree
    // links are plain pointers into it.
    std::deque<RObj> arena_;
};

// ---- The regrouping, step by step ------------------------------------------------------------

struct SortEntry {
    // Null marks the end of the table; the loops over it stop there rather than at its size.
    RObj* object = nullptr;
    emu::Matrix worldMatrix;
    const emu::Material* material = nullptr;
    // -1 stands for no material, and also for not numbered yet while the groups are being
    // numbered.
    int32_t group = 0;
    RObj* tagOwner = nullptr;  // whose first texture tag decides: the object or an ancestor
};

const RTag* FindTexture(const RObj* o) {
    for (const RTag& t : o->tags)
        if (t.row.type == HOST_TYPE_TEXTURE_TAG) return &t;
    return nullptr;
}

int32_t CountDescendants(const RObj* node) {
    int32_t n = 0;
    for (const RObj* c = node->first; c; c = c->next) {
        n += 1;
        if (c->first) n += CountDescendants(c);
    }
    return n;
}

// `inheritedFrom`: the nearest object above `object` and below the container that has a texture
// tag, or null. The object's own first texture tag decides its material; without one, that
// object's first texture tag does.
void FillSortEntry(const Copy& copy, SortEntry& entry, RObj* object, RObj* inheritedFrom) {
    entry.group = -1;
    entry.object = object;
    // Recorded before anything moves; once ancestors are regrouped, the original world matrix
    // could no longer be computed from the parent chain.
    entry.worldMatrix = copy.World(object);
    entry.material = nullptr;
    entry.tagOwner = FindTexture(object) ? object : inheritedFrom;
    // A texture tag without material still decides: the material stays null and nothing further up
    // is consulted.
    if (entry.tagOwner) entry.material = FindTexture(entry.tagOwner)->material;
}

void GatherList(const Copy& copy, RObj* first, RObj* inheritedFrom, std::vector<SortEntry>& table,
                size_t& count) {
    for (RObj* p = first; p; p = p->next) {
        if (p->type == HOST_TYPE_POLYGON_OBJECT) {
            FillSortEntry(copy, table[count], p, inheritedFrom);
            ++count;
            table[count].object = nullptr;
        }
        // Children come right after their parent, so the table is in walk order. Objects that are
        // not polygon objects get no entry but still pass on their texture tag.
        GatherList(copy, p->first, FindTexture(p) ? p : inheritedFrom, table, count);
    }
}

void GatherPolygonObjects(const Copy& copy, RObj* container, std::vector<SortEntry>& table) {
    size_t count = 0;
    // The null means the container's own texture tag is not inherited by what lies below it.
    GatherList(copy, container->first, nullptr, table, count);
}

// Removes `o`'s first texture tag and answers it.
RTag TakeFirstTexture(RObj* o) {
    auto& tags = o->tags;
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (it->row.type != HOST_TYPE_TEXTURE_TAG) continue;
        RTag t = *it;
        tags.erase(it);
        return t;
    }
    throw std::logic_error("no texture tag on " + o->name);
}

void SpreadGroupNumber(std::vector<SortEntry>& table, size_t at) {
    for (size_t k = at + 1; table[k].object; ++k)
        if (table[k].material && table[k].material == table[at].material) table[k].group = table[at].group;
}

// Numbers materials by first appearance and answers how many there are. For materials A, none, B,
// A the groups become 0, -1, 1, 0 and the answer is 2. Two materials with equal names are still
// two groups.
int32_t NumberMaterialGroups(std::vector<SortEntry>& table) {
    int32_t n = 0;
    for (size_t i = 0; table[i].object; ++i) {
        if (table[i].group == -1 && table[i].material) {
            table[i].group = n;
            SpreadGroupNumber(table, i);
            ++n;
        }
    }
    return n;
}

RObj* BuildGroupNull(Copy& copy, const emu::Matrix& containerWorld, std::vector<SortEntry>& table,
                     int32_t groupNumber) {
    RObj* g = nullptr;
    for (size_t i = 0; table[i].object; ++i) {
        SortEntry& e = table[i];
        if (e.group != groupNumber) continue;
        bool first = false;
        // Made only when a member turns up, so group -1 yields null when every polygon object has
        // a material.
        if (!g) {
            g = copy.NewNull();
            copy.SetWorld(g, containerWorld);
            first = true;
        }
        Copy::Detach(e.object);
        Copy::AttachUnder(e.object, g);
        // The null stands at the container's world matrix, so the local matrix set here is
        // relative to the container. It stays right when the null later gets an identity matrix
        // below the container.
        copy.SetWorld(e.object, e.worldMatrix);
        // The group's first object hands its deciding tag to the group null, also when it
        // inherits that tag (from an object that is destroyed later). The others lose their
        // own first texture tag, if they have one.
        if (groupNumber != -1) {
            if (first)
                g->tags.insert(g->tags.begin(), TakeFirstTexture(e.tagOwner));
            else if (FindTexture(e.object))
                TakeFirstTexture(e.object);
        }
    }
    return g;
}

void DeleteChildren(RObj* node) {
    for (RObj* c = node->first; c;) {
        // Read before Detach, which clears the link.
        RObj* next = c->next;
        Copy::Detach(c);
        c = next;
    }
}

void MoveChildren(RObj* from, RObj* to) {
    for (RObj* c = from->first; c;) {
        RObj* next = c->next;
        Copy::Detach(c);
        Copy::AttachUnder(c, to);
        c = next;
    }
}

void RegroupByMaterial(Copy& copy, RObj* container) {
    // One entry for each descendant, enough if all are polygon objects, plus one for the end mark.
    size_t total = static_cast<size_t>(CountDescendants(container)) + 1;
    std::vector<SortEntry> table(total);
    GatherPolygonObjects(copy, container, table);
    int32_t groups = NumberMaterialGroups(table);
    emu::Matrix containerWorld = copy.World(container);
    RObj* h = copy.NewNull();
    copy.SetWorld(h, containerWorld);
    h->local = emu::Matrix{};
    // Starting at -1 puts the group without material first, followed by the materials in order of
    // first appearance.
    for (int32_t j = -1; j < groups; ++j) {
        RObj* g = BuildGroupNull(copy, containerWorld, table, j);
        if (!g) continue;
        g->local = emu::Matrix{};
        std::string part = "none";
        if (j != -1) {
            for (size_t i = 0; table[i].object; ++i) {
                if (table[i].group == j) {
                    part = table[i].material->name();
                    break;
                }
            }
        }
        g->name = "Mat<" + part + ">";
        Copy::AttachUnder(g, h);
    }
    // Only now, with every polygon object in its group, can the leftovers below them go; what
    // remains there is of other types. The container is emptied before the groups move in, or they
    // would be removed too. A container without polygon objects ends up with no children.
    for (size_t i = 0; table[i].object; ++i) DeleteChildren(table[i].object);
    DeleteChildren(container);
    MoveChildren(h, container);
}

}  // namespace

Snapshot ReferenceRegroup(const emu::Object& container) {
    MaterialIndex materials;
    if (const emu::Document* d = container.document()) materials = IndexMaterials(*d);
    Copy copy(container, materials);
    RegroupByMaterial(copy, copy.root);
    return copy.Rows();
}

Snapshot ReferenceRun(const emu::Document& doc) {
    std::set<const emu::Object*> selected(doc.selection().begin(), doc.selection().end());
    MaterialIndex materials = IndexMaterials(doc);
    Snapshot s;
    const emu::Object* root = doc.root();
    const emu::Object* o = root->firstChild();
    int depth = 0;
    while (o) {
        bool descend = true;
        if (selected.count(o)) {
            for (Row& r : ReferenceRegroup(*o)) {
                // The rows count depth from the container, so they are shifted to its place in the
                // document.
                r.depth += depth;
                s.push_back(std::move(r));
            }
            // The subtree is already in the rows, so a selected object below another selected one
            // is not regrouped a second time.
            descend = false;
        } else {
            s.push_back(SnapObject(*o, depth, materials));
        }
        if (descend && o->firstChild()) {
            o = o->firstChild();
            ++depth;
            continue;
        }
        while (o != root && !o->next()) {
            // A top-level object may have no parent pointer; the root stands in, so that the climb
            // ends.
            o = o->parent() ? o->parent() : root;
            --depth;
        }
        if (o == root) break;
        o = o->next();
    }
    return s;
}

}  // namespace scene
