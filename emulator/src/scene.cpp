// The scene model (objects, tags, materials; links and world matrices) and the scene-graph
// entries of the table. Nothing here recurses on the depth of a tree: walks use the parent
// links, so a chain of a million nested objects costs no stack.
#include "host_impl.hpp"

#include <cstring>
#include <new>

namespace emu {

namespace {
// World-matrix cache epoch, shared by every host: a cached world matrix is valid while its
// object's stamp equals the epoch. A change of the local matrix or of the parent of an object
// with children bumps the epoch, which invalidates every cached world matrix at once in O(1);
// the same change to an object without children can only change its own world matrix, so
// only its own stamp is cleared (a regrouping moves leaves all the time, and must not make
// the host recompute the group nulls' world matrices for each). A new local matrix for an
// object with a few children that have none clears their stamps with its own instead (a
// regrouping puts each group null on its frame once its objects are in, while it goes on
// placing objects under the other group nulls, whose cached matrices stay).
uint64_t g_epoch = 1;
constexpr int kFewChildren = 4;
// Counts the changes to any tree's links (an object attached, detached, or a subtree swapped
// by undo): whatever was found out about where an object lies holds while it stays the same.
uint64_t g_treeStamp = 1;
}  // namespace

uint64_t detail::Access::treeStamp() { return g_treeStamp; }

void detail::Access::touchWithChildren(const Object* o, bool localChanged) {
    int n = 0;
    for (const Object* c = o->firstChild_; c; c = c->next_) {
        if (!localChanged || c->firstChild_ || ++n > kFewChildren) {
            ++g_epoch;
            return;
        }
    }
    for (const Object* c = o->firstChild_; c; c = c->next_) c->worldEpoch_ = 0;
    o->worldEpoch_ = 0;  // never a valid epoch
}

// The usual case inline: an object without children (a moved leaf) invalidates its own cache.
[[gnu::always_inline]] inline void detail::Access::touch(const Object* o, bool localChanged) {
    if (o->firstChild_)
        touchWithChildren(o, localChanged);
    else
        o->worldEpoch_ = 0;  // never a valid epoch
}

[[gnu::always_inline]] inline const Matrix& detail::Access::worldOf(const Object* o) {
    if (o->worldEpoch_ == g_epoch) return o->world_;
    return computeWorld(o);
}

namespace {

// Moving many objects under a few parents inverts the same world matrices again and again: a
// small table keeps the inverse per object, valid while the object's world matrix is the one
// it was computed from (the same computation of its cache). A destroyed object leaves it.
struct InverseSlot {
    const Object* of = nullptr;
    uint32_t version = 0;
    bool identity = false;  // the inverse is exactly the identity: placing below it is a copy
    Matrix inverse;
};
// 1024 slots: a regrouping into a hundred materials places its objects under a hundred parents
// in turn, and these should rarely share a slot.
InverseSlot g_inverses[1024];
InverseSlot& InverseSlotOf(const Object* o) {
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(o) >> 6) * 0x9E3779B97F4A7C15ull;
    return g_inverses[h >> 54];
}

const char* DefaultName(int32_t type) {
    switch (type) {
    case HOST_TYPE_POLYGON_OBJECT: return "Polygon";
    case HOST_TYPE_SPLINE_OBJECT: return "Spline";
    case HOST_TYPE_LIGHT_OBJECT: return "Light";
    case HOST_TYPE_CAMERA_OBJECT: return "Camera";
    case HOST_TYPE_NULL_OBJECT: return "Null";
    case HOST_TYPE_TEXTURE_TAG: return "Texture";
    case HOST_TYPE_PHONG_TAG: return "Phong";
    default: return "";
    }
}
}  // namespace

bool IsObjectType(int32_t type) {
    return type == HOST_TYPE_POLYGON_OBJECT || type == HOST_TYPE_SPLINE_OBJECT ||
           type == HOST_TYPE_LIGHT_OBJECT || type == HOST_TYPE_CAMERA_OBJECT ||
           type == HOST_TYPE_NULL_OBJECT;
}

// ---- Nodes ---------------------------------------------------------------------------------

Node::Node(int32_t type, std::string name) : name_(std::move(name)), type_(type) {}

void Node::setName(std::string n) {
    name_ = std::move(n);
    // The name string handed out for the old name is no longer valid; GetNodeName hands out a
    // new one from now on.
    if (nameId_ && owner_) static_cast<Host::Impl*>(owner_)->kill(nameId_);
    nameId_ = 0;
}

bool Node::isObject() const { return IsObjectType(type_); }

Document* Object::document() const {
    const Object* o = this;
    while (o->parent_) o = o->parent_;
    return o->rootOf_;
}

bool Object::inList() const { return parent_ != nullptr || rootOf_ != nullptr; }

void Object::setLocal(const Matrix& m) {
    local_ = m;
    detail::Access::touch(this, true);
    if (!parent_) {
        // Without a parent the world matrix is the local one: cached now, while the object is
        // at hand, instead of copied on the first read (a new null placed before it is used).
        world_ = m;
        worldEpoch_ = g_epoch;
        ++worldVersion_;
    }
}

Matrix Object::world() const { return detail::Access::worldOf(this); }

void Object::setWorld(const Matrix& m) {
    setLocal(parent_ ? Multiply(detail::Access::inverseWorldOf(parent_), m) : m);
}

void Object::appendChild(Object* child) {
    if (!child || child->inList() || child == this || detail::Access::isAncestorOf(child, this))
        throw std::invalid_argument("appendChild: the child must be a free object not above the parent");
    detail::Access::link(child, this);
}

void Object::detach() {
    if (parent_) detail::Access::unlink(this);
}

void Object::appendTag(Tag* tag) {
    if (!tag || tag->object_) throw std::invalid_argument("appendTag: the tag must be free");
    detail::Access::linkTag(this, tag, lastTag_);
}

Tag* Object::findTag(int32_t type, int index) const {
    for (Tag* t = firstTag_; t; t = t->next_)
        if (t->type_ == type && index-- == 0) return t;
    return nullptr;
}

// ---- Internal links ------------------------------------------------------------------------

namespace detail {

void Access::link(Object* child, Object* parent) {
    child->parent_ = parent;
    child->prev_ = parent->lastChild_;
    child->next_ = nullptr;
    if (parent->lastChild_)
        parent->lastChild_->next_ = child;
    else
        parent->firstChild_ = child;
    parent->lastChild_ = child;
    ++g_treeStamp;
    touch(child, false);
}

void Access::unlink(Object* o) {
    Object* p = o->parent_;
    if (!p) return;
    if (o->prev_)
        o->prev_->next_ = o->next_;
    else
        p->firstChild_ = o->next_;
    if (o->next_)
        o->next_->prev_ = o->prev_;
    else
        p->lastChild_ = o->prev_;
    o->parent_ = o->prev_ = o->next_ = nullptr;
    ++g_treeStamp;
    touch(o, false);
}

void Access::linkTag(Object* o, Tag* tag, Tag* after) {
    tag->object_ = o;
    tag->prev_ = after;
    tag->next_ = after ? after->next_ : o->firstTag_;
    if (tag->next_)
        tag->next_->prev_ = tag;
    else
        o->lastTag_ = tag;
    if (after)
        after->next_ = tag;
    else
        o->firstTag_ = tag;
}

void Access::unlinkTag(Tag* tag) {
    Object* o = tag->object_;
    if (!o) return;
    if (tag->prev_)
        tag->prev_->next_ = tag->next_;
    else
        o->firstTag_ = tag->next_;
    if (tag->next_)
        tag->next_->prev_ = tag->prev_;
    else
        o->lastTag_ = tag->prev_;
    tag->object_ = nullptr;
    tag->prev_ = tag->next_ = nullptr;
}

// Each node is built in a slot of its pool; the slot goes back if registering it fails.
Object* Access::newObject(Host::Impl& I, int32_t type, std::string name) {
    void* slot = I.objectPool.take();
    Object* o = new (slot) Object(type, std::move(name));
    o->owner_ = &I;
    try {
        o->id_ = I.add(kObject, o);
    } catch (...) {
        o->~Object();
        I.objectPool.give(slot);
        throw;
    }
    return o;
}

Tag* Access::newTag(Host::Impl& I, int32_t type, std::string name) {
    void* slot = I.tagPool.take();
    Tag* t = new (slot) Tag(type, std::move(name));
    t->owner_ = &I;
    try {
        t->id_ = I.add(kTag, t);
    } catch (...) {
        t->~Tag();
        I.tagPool.give(slot);
        throw;
    }
    return t;
}

namespace {
void ForgetNode(Host::Impl& I, Node* n) {
    I.kill(IdOf(n->handle()));
    if (uint32_t& id = Access::nameId(n)) I.kill(id);
}
}  // namespace

void Access::destroyTag(Host::Impl& I, Tag* t) {
    if (t->object_) unlinkTag(t);
    ForgetNode(I, t);
    t->~Tag();
    I.tagPool.give(t);
}

void Access::destroy(Host::Impl& I, Object* top) {
    unlink(top);
    // Post-order through the first-child links: take the deepest first child, destroy it (it has
    // no children left), go back to its parent and repeat. Each object is passed twice.
    Object* cur = top;
    for (;;) {
        while (cur->firstChild_) cur = cur->firstChild_;
        Object* up = cur == top ? nullptr : cur->parent_;
        if (up) {
            up->firstChild_ = cur->next_;
            if (cur->next_)
                cur->next_->prev_ = nullptr;
            else
                up->lastChild_ = nullptr;
        }
        while (cur->firstTag_) destroyTag(I, cur->firstTag_);
        if (cur->selected_ && cur->selectedIn_) {
            cur->selectedIn_->selection_[cur->selectionIndex_] = nullptr;
            cur->selectedIn_->impl().selectionDirty = true;
        }
        for (Document* d : I.documents)
            if (d->active_ == cur) d->active_ = nullptr;
        ForgetNode(I, cur);
        if (InverseSlot& s = InverseSlotOf(cur); s.of == cur) s.of = nullptr;
        cur->~Object();
        I.objectPool.give(cur);
        if (!up) break;
        cur = up;
    }
}

Object* Access::copyTree(Host::Impl& I, const Object* src) {
    const auto copyOne = [&I](const Object* s) {
        Object* c = newObject(I, s->type_, s->name_);
        c->local_ = s->local_;
        c->userId = s->userId;
        for (const Tag* t = s->firstTag_; t; t = t->next_) {
            Tag* tc = newTag(I, t->type_, t->name_);
            tc->material_ = t->material_;
            tc->part = t->part;
            tc->userId = t->userId;
            linkTag(c, tc, c->lastTag_);
        }
        return c;
    };
    Object* top = copyOne(src);
    // Pre-order walk of the source through its links, building the copy alongside.
    const Object* cur = src;
    Object* curCopy = top;
    for (;;) {
        if (cur->firstChild_) {
            cur = cur->firstChild_;
            Object* c = copyOne(cur);
            link(c, curCopy);
            curCopy = c;
            continue;
        }
        while (cur != src && !cur->next_) {
            cur = cur->parent_;
            curCopy = curCopy->parent_;
        }
        if (cur == src) break;
        cur = cur->next_;
        Object* c = copyOne(cur);
        link(c, curCopy->parent_);
        curCopy = c;
    }
    return top;
}

void Access::swapContent(Host::Impl& I, Object* a, Object* b) {
    std::swap(a->type_, b->type_);
    std::swap(a->name_, b->name_);
    for (Object* o : {a, b}) {
        if (o->nameId_) I.kill(o->nameId_);
        o->nameId_ = 0;
    }
    std::swap(a->userId, b->userId);
    std::swap(a->local_, b->local_);
    std::swap(a->firstTag_, b->firstTag_);
    std::swap(a->lastTag_, b->lastTag_);
    std::swap(a->firstChild_, b->firstChild_);
    std::swap(a->lastChild_, b->lastChild_);
    for (Object* o : {a, b}) {
        for (Tag* t = o->firstTag_; t; t = t->next_) t->object_ = o;
        for (Object* c = o->firstChild_; c; c = c->next_) c->parent_ = o;
    }
    ++g_treeStamp;
    // What went into the holder belongs to the undo history now, and what came out of it to the
    // scene: the entries that change objects refuse the former.
    for (Object* top : {a, b}) {
        const bool parked = top->heldByUndo_;
        for (Object* o = top->firstChild_; o;) {
            setHeldByUndo(I, o, parked);
            if (o->firstChild_) {
                o = o->firstChild_;
                continue;
            }
            while (o != top && !o->next_) o = o->parent_;
            o = o == top ? nullptr : o->next_;
        }
    }
    ++g_epoch;
}

[[gnu::noinline]] const Matrix& Access::computeWorld(const Object* o) {
    const Object* parent = o->parent_;
    if (!parent || parent->worldEpoch_ == g_epoch) {  // the usual case: one step
        o->world_ = parent ? Multiply(parent->world_, o->local_) : o->local_;
        o->worldEpoch_ = g_epoch;
        ++o->worldVersion_;
        return o->world_;
    }
    // Walk up to the first ancestor whose cache is valid (or past the top), then come back down
    // filling the caches: each object is computed once per epoch, whatever the depth.
    thread_local std::vector<const Object*> path;
    path.clear();
    for (const Object* p = o; p && p->worldEpoch_ != g_epoch; p = p->parent_) path.push_back(p);
    for (size_t i = path.size(); i-- > 0;) {
        const Object* p = path[i];
        p->world_ = p->parent_ ? Multiply(p->parent_->world_, p->local_) : p->local_;
        p->worldEpoch_ = g_epoch;
        ++p->worldVersion_;
    }
    return o->world_;
}

namespace {
// The slot of `o` holding the inverse of its current world matrix.
const InverseSlot& InverseOf(const Object* o) {
    const Matrix& w = Access::worldOf(o);
    InverseSlot& s = InverseSlotOf(o);
    if (s.of != o || s.version != Access::worldVersion(o)) [[unlikely]] {
        // Parents often share their world matrix (group nulls on their container's frame):
        // the last matrix inverted is kept by its value too.
        static const Matrix kIdentity{};
        static Matrix lastWorld, lastInverse = Inverse(lastWorld);
        static bool lastIdentity = true;
        if (std::memcmp(&w, &lastWorld, sizeof(Matrix)) != 0) {
            lastWorld = w;
            lastInverse = Inverse(w);
            lastIdentity = std::memcmp(&lastInverse, &kIdentity, sizeof(Matrix)) == 0;
        }
        s.of = o;
        s.version = Access::worldVersion(o);
        s.inverse = lastInverse;
        s.identity = lastIdentity;
    }
    return s;
}
}  // namespace

void Access::placeBelowParent(Object* o, const Object* parent, const HostMatrix& world) {
    const InverseSlot& s = InverseOf(parent);
    if (s.identity)  // a parent on the world's own frame (often the case): the same matrix
        o->local_ = FromHost(world);
    else
        MultiplyInto(o->local_, s.inverse, FromHost(world));
    touch(o, true);
}

const Matrix& Access::inverseWorldOf(const Object* o) { return InverseOf(o).inverse; }

void Access::setHeldByUndo(Host::Impl& I, Object* o, bool on) {
    o->heldByUndo_ = on;
    if (on) I.entry(IdOf(o->handle()))->special = true;
}

bool Access::isAncestorOf(const Object* a, const Object* b) {
    for (const Object* o = b->parent_; o; o = o->parent_)
        if (o == a) return true;
    return false;
}

Object* Access::rootOf(Object* o) {
    while (o->parent_) o = o->parent_;
    return o;
}

}  // namespace detail

// ---- Table entries -------------------------------------------------------------------------

namespace {
using detail::Access;

#define ENTRY_IMPL(op, failure)                     \
    Host::Impl* Ip = CurrentImpl(op);               \
    if (!Ip) return failure;                        \
    Host::Impl& I = *Ip

// Whether object `o` (handle `h`) belongs to the undo history: an undo holder, or an object
// below one (only objects marked special in the registry can be).
inline bool InUndoHistory(const Entry* e, const Object* o) {
    return e && e->special && Access::heldByUndo(o);
}
inline bool InUndoHistory(Host::Impl& I, HostNode h, const Object* o) { return InUndoHistory(I.entry(IdOf(h)), o); }
[[gnu::cold, gnu::noinline]] void ReportUndoHistory(Host::Impl& I, const char* op) {
    I.report(op, "object belongs to the undo history");
}

int32_t GetNodeType(HostNode node) noexcept {
    return Guard("GetNodeType", int32_t(0), [&] {
        ENTRY_IMPL("GetNodeType", 0);
        Node* n = I.nodeOf(node, "GetNodeType");
        return n ? n->type() : 0;
    });
}

HostNode GetFirstChild(HostNode node) noexcept {
    return Guard("GetFirstChild", HostNode(nullptr), [&]() -> HostNode {
        ENTRY_IMPL("GetFirstChild", nullptr);
        Object* o = I.objectOf(node, "GetFirstChild");
        if (!o || !o->firstChild()) return HostNode(nullptr);
        I.prefetchStep(o->firstChild());
        return o->firstChild()->handle();
    });
}

HostNode GetNextNode(HostNode node) noexcept {
    return Guard("GetNextNode", HostNode(nullptr), [&]() -> HostNode {
        ENTRY_IMPL("GetNextNode", nullptr);
        // The registry tells the kind, so an object's own fields are read only for its link.
        Entry* e = I.live(IdOf(node), kAnyNode, "GetNextNode", "node");
        if (!e) return nullptr;
        if (e->kind == kTag) {
            Tag* t = static_cast<Tag*>(e->ptr)->next();
            return t ? t->handle() : nullptr;
        }
        if (e->kind == kMaterial) {
            Material* m = static_cast<Material*>(e->ptr);
            Document* d = m->document();
            const size_t next = static_cast<size_t>(Access::materialIndex(m)) + 1;
            return d && next < d->materials().size() ? d->materials()[next]->handle() : nullptr;
        }
        Object* o = static_cast<Object*>(e->ptr)->next();
        if (!o) return HostNode(nullptr);
        I.prefetchStep(o);
        return o->handle();
    });
}

void DetachNode(HostNode node) noexcept {
    GuardVoid("DetachNode", [&] {
        ENTRY_IMPL("DetachNode", void());
        Entry* e = I.live(IdOf(node), kAnyNode, "DetachNode", "node");
        if (!e) return;
        if (e->kind == kMaterial) {
            I.report("DetachNode", "a material cannot be detached (it belongs to its document)");
            return;
        }
        if (e->kind == kTag) {
            Tag* t = static_cast<Tag*>(e->ptr);
            if (!t->object()) {
                I.report("DetachNode", "tag is on no object (in no list)");
                return;
            }
            if (InUndoHistory(I, t->object()->handle(), t->object())) return ReportUndoHistory(I, "DetachNode");
            Access::unlinkTag(t);
            return;
        }
        Object* o = static_cast<Object*>(e->ptr);
        if (InUndoHistory(e, o)) return ReportUndoHistory(I, "DetachNode");
        if (!o->parent()) {  // a document's root has no parent either
            if (Access::rootDocument(o))
                I.report("DetachNode", "the document's root cannot be detached");
            else
                I.reportNamed("DetachNode", "object ", o, " is in no list");
            return;
        }
        Access::prefetchMove(o);
        Access::unlink(o);
    });
}

void AttachUnder(HostNode node, HostNode parent) noexcept {
    GuardVoid("AttachUnder", [&] {
        ENTRY_IMPL("AttachUnder", void());
        Entry* eo = I.live(IdOf(node), kObject, "AttachUnder", "object");
        Entry* ep = I.live(IdOf(parent), kObject, "AttachUnder", "parent");
        if (!eo || !ep) return;
        Object* o = static_cast<Object*>(eo->ptr);
        Object* p = static_cast<Object*>(ep->ptr);
        // A document's root is in no parent but in its document; only special objects can be
        // roots or undo holders.
        if (o->parent() || (eo->special && Access::inList(o))) {
            I.reportNamed("AttachUnder", "object ", o, " is still in a list (detach it before attaching it)");
            return;
        }
        if (InUndoHistory(eo, o) || InUndoHistory(ep, p)) return ReportUndoHistory(I, "AttachUnder");
        // Only an object with children can have the parent below it.
        if (o == p || (o->firstChild() && Access::isAncestorOf(o, p))) {
            I.reportNamed("AttachUnder", "object ", o,
                          " cannot be attached under itself or its own descendant");
            return;
        }
        Access::prefetchParent(p);
        Access::link(o, p);
    });
}

void FreeNode(HostNode node) noexcept {
    GuardVoid("FreeNode", [&] {
        ENTRY_IMPL("FreeNode", void());
        Entry* e = I.live(IdOf(node), kAnyNode, "FreeNode", "node");
        if (!e) return;
        if (e->kind == kMaterial) {
            I.report("FreeNode", "a material cannot be freed (it belongs to its document)");
            return;
        }
        if (e->kind == kTag) {
            Tag* t = static_cast<Tag*>(e->ptr);
            if (t->object()) {
                I.report("FreeNode", "tag is still on an object (detach it before freeing it)");
                return;
            }
            Access::destroyTag(I, t);
            return;
        }
        Object* o = static_cast<Object*>(e->ptr);
        if (Access::inList(o)) {
            I.reportNamed("FreeNode", "object ", o, " is still in a list (detach it before freeing it)");
            return;
        }
        if (Access::heldByUndo(o)) {
            I.report("FreeNode", "object belongs to the undo history");
            return;
        }
        Access::destroy(I, o);
    });
}

const HostString* GetNodeName(HostNode node) noexcept {
    return Guard("GetNodeName", static_cast<const HostString*>(nullptr),
                 [&]() -> const HostString* {
                     ENTRY_IMPL("GetNodeName", nullptr);
                     Node* n = I.nodeOf(node, "GetNodeName");
                     if (!n) return I.table.emptyString;
                     uint32_t& id = Access::nameId(n);
                     Entry* e = I.entry(id);
                     if (!e || !e->alive) id = IdOf(I.newStringBox(kOwnedString, n->name())->impl);
                     return static_cast<const HostString*>(
                         static_cast<TextData*>(I.entry(id)->ptr)->storage);
                 });
}

void SetNodeName(HostNode node, const HostString* name) noexcept {
    GuardVoid("SetNodeName", [&] {
        ENTRY_IMPL("SetNodeName", void());
        Node* n = I.nodeOf(node, "SetNodeName");
        TextData* text = I.stringData(name, kAnyString, "SetNodeName", "name");
        if (!n || !text) return;
        if (n->isObject() && InUndoHistory(I, node, static_cast<Object*>(n))) return ReportUndoHistory(I, "SetNodeName");
        uint32_t& id = Access::nameId(n);
        if (id == IdOf(name->impl)) return;  // the node's own name string: the name stays
        if (id) I.kill(id);  // the old name string is no longer valid
        Access::assignName(n, text->text);
    });
}

HostNode AllocateObject(int32_t type, int32_t reserved) noexcept {
    return Guard("AllocateObject", HostNode(nullptr), [&]() -> HostNode {
        ENTRY_IMPL("AllocateObject", nullptr);
        if (!IsObjectType(type)) {
            I.report("AllocateObject", "type " + std::to_string(type) + " is not an object type");
            return nullptr;
        }
        if (reserved != 0)
            I.report("AllocateObject", "second argument must be 0, got " + std::to_string(reserved));
        if (I.shouldFail(Service::Object)) return nullptr;
        return Access::newObject(I, type, DefaultName(type))->handle();
    });
}

[[gnu::cold, gnu::noinline]] void ReportFlag(Host::Impl& I, const char* op, int32_t flag) {
    I.report(op, "flag must be 0 or 1, got " + std::to_string(flag));
}
inline bool CheckFlag(Host::Impl& I, const char* op, int32_t flag) {
    if (flag == 0 || flag == 1) return true;
    ReportFlag(I, op, flag);
    return false;
}

// Sets the local matrix; flag 0 keeps the children where they are in the world, flag 1 keeps
// them where they are in their parent (their local matrices stay).
void Place(Object* o, const Matrix& local, int32_t flag) {
    if (flag == 0 && o->firstChild()) {
        std::vector<std::pair<Object*, Matrix>> keep;
        for (Object* c = o->firstChild(); c; c = c->next()) keep.emplace_back(c, c->world());
        o->setLocal(local);
        for (auto& [c, w] : keep) c->setWorld(w);
        return;
    }
    o->setLocal(local);
}

void GetWorldMatrix(HostNode object, HostMatrix* out) noexcept {
    GuardVoid("GetWorldMatrix", [&] {
        ENTRY_IMPL("GetWorldMatrix", void());
        Object* o = I.objectOf(object, "GetWorldMatrix");
        if (!out) I.report("GetWorldMatrix", "null output matrix");
        if (!o || !out) return;
        I.recentWorldReads = Host::Impl::kRecentReads;
        *out = ToHost(Access::worldOf(o));
    });
}

void SetWorldMatrix(HostNode object, const HostMatrix* matrix, int32_t flag) noexcept {
    GuardVoid("SetWorldMatrix", [&] {
        ENTRY_IMPL("SetWorldMatrix", void());
        Object* o = I.objectOf(object, "SetWorldMatrix");
        if (!matrix) I.report("SetWorldMatrix", "null matrix");
        if (!o || !matrix) return;
        if (InUndoHistory(I, object, o)) return ReportUndoHistory(I, "SetWorldMatrix");
        if (!CheckFlag(I, "SetWorldMatrix", flag)) flag = 1;
        if (o->parent() && (flag == 1 || !o->firstChild())) {
            // The usual case (an object placed among its siblings, its children moving with
            // it): the local matrix is computed where it is kept.
            Access::placeBelowParent(o, o->parent(), *matrix);
            return;
        }
        const Matrix m = FromHost(*matrix);
        Place(o, o->parent() ? Multiply(Access::inverseWorldOf(o->parent()), m) : m, flag);
    });
}

void SetLocalMatrix(HostNode object, const HostMatrix* matrix, int32_t flag) noexcept {
    GuardVoid("SetLocalMatrix", [&] {
        ENTRY_IMPL("SetLocalMatrix", void());
        Object* o = I.objectOf(object, "SetLocalMatrix");
        if (!matrix) I.report("SetLocalMatrix", "null matrix");
        if (!o || !matrix) return;
        if (InUndoHistory(I, object, o)) return ReportUndoHistory(I, "SetLocalMatrix");
        if (!CheckFlag(I, "SetLocalMatrix", flag)) flag = 1;
        Place(o, FromHost(*matrix), flag);
    });
}

HostNode FindTag(HostNode object, int32_t type, int32_t index) noexcept {
    return Guard("FindTag", HostNode(nullptr), [&]() -> HostNode {
        ENTRY_IMPL("FindTag", nullptr);
        Object* o = I.objectOf(object, "FindTag");
        if (!o) return nullptr;
        if (index < 0) {
            I.report("FindTag", "negative index " + std::to_string(index));
            return nullptr;
        }
        I.recentTagReads = Host::Impl::kRecentReads;
        Tag* t = o->findTag(type, index);
        return t ? t->handle() : nullptr;
    });
}

void AttachTag(HostNode object, HostNode tag, HostNode after) noexcept {
    GuardVoid("AttachTag", [&] {
        ENTRY_IMPL("AttachTag", void());
        Object* o = I.objectOf(object, "AttachTag");
        Tag* t = I.tagOf(tag, "AttachTag");
        Tag* a = after ? I.tagOf(after, "AttachTag", "tag to attach after") : nullptr;
        if (!o || !t || (after && !a)) return;
        if (InUndoHistory(I, object, o)) return ReportUndoHistory(I, "AttachTag");
        if (t->object()) {
            I.report("AttachTag", "tag is still on an object (detach it before attaching it)");
            return;
        }
        if (a && a->object() != o) {
            I.report("AttachTag", "the tag to attach after is not on this object");
            return;
        }
        Access::linkTag(o, t, a);
    });
}

HostNode GetTagMaterial(HostNode tag, int32_t index) noexcept {
    return Guard("GetTagMaterial", HostNode(nullptr), [&]() -> HostNode {
        ENTRY_IMPL("GetTagMaterial", nullptr);
        Tag* t = I.tagOf(tag, "GetTagMaterial");
        if (!t) return nullptr;
        if (t->type() != HOST_TYPE_TEXTURE_TAG) {
            I.report("GetTagMaterial", "tag of type " + std::to_string(t->type()) +
                                           " is not a texture tag");
            return nullptr;
        }
        if (index != 0 || !t->material()) return nullptr;
        return t->material()->handle();
    });
}

}  // namespace

void InstallSceneServices(HostTable& t) {
    t.GetNodeType = GetNodeType;
    t.GetFirstChild = GetFirstChild;
    t.GetNextNode = GetNextNode;
    t.DetachNode = DetachNode;
    t.AttachUnder = AttachUnder;
    t.FreeNode = FreeNode;
    t.GetNodeName = GetNodeName;
    t.SetNodeName = SetNodeName;
    t.AllocateObject = AllocateObject;
    t.GetWorldMatrix = GetWorldMatrix;
    t.SetWorldMatrix = SetWorldMatrix;
    t.SetLocalMatrix = SetLocalMatrix;
    t.FindTag = FindTag;
    t.AttachTag = AttachTag;
    t.GetTagMaterial = GetTagMaterial;
}

}  // namespace emu
