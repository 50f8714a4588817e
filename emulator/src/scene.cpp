// The scene model (objects, tags, materials; links and world matrices) and the scene-graph
// entries of the table. Nothing here recurses on the depth of a tree: walks use the parent
// links, so a chain of a million nested objects costs no stack.
#include "host_impl.hpp"

namespace emu {

namespace {
// World matrices are cached per object, stamped with a global epoch: a cache is valid while its
// stamp equals the epoch. A change that can move other objects in the world (the local matrix
// or the parent of an object with children) starts a new epoch, which drops every cache at
// once; the same change to an object without children moves only that object, so only its own
// cache is dropped. A read walks up to the nearest ancestor whose cache holds and fills the
// caches on the way down, so reading every object of a tree costs linear time in total,
// however deep the tree.
uint64_t g_epoch = 1;
// Counts the changes to any tree's links (an object attached, detached, or a subtree swapped
// by undo): whatever was found out about where an object lies holds while it stays the same.
uint64_t g_treeStamp = 1;
}  // namespace

uint64_t detail::Access::treeStamp() { return g_treeStamp; }

void detail::Access::touch(const Object* o) {
    if (o->firstChild_)
        ++g_epoch;
    else
        o->worldEpoch_ = 0;  // never a valid epoch
}

const Matrix& detail::Access::worldOf(const Object* o) {
    if (o->worldEpoch_ == g_epoch) return o->world_;
    std::vector<const Object*> stale;
    for (const Object* p = o; p && p->worldEpoch_ != g_epoch; p = p->parent_) stale.push_back(p);
    for (size_t i = stale.size(); i-- > 0;) {
        const Object* p = stale[i];
        p->world_ = p->parent_ ? Multiply(p->parent_->world_, p->local_) : p->local_;
        p->worldEpoch_ = g_epoch;
    }
    return o->world_;
}

namespace {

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

Node::Node(int32_t type, std::string name) : type_(type), name_(std::move(name)) {}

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
    detail::Access::touch(this);
}

Matrix Object::world() const { return detail::Access::worldOf(this); }

void Object::setWorld(const Matrix& m) {
    setLocal(parent_ ? Multiply(Inverse(parent_->world()), m) : m);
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
    touch(child);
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
    touch(o);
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

// A node's handle is registered once it is built; it is deleted again if that fails.
Object* Access::newObject(Host::Impl& I, int32_t type, std::string name) {
    auto o = std::unique_ptr<Object>(new Object(type, std::move(name)));
    o->owner_ = &I;
    o->id_ = I.add(kObject, o.get());
    return o.release();
}

Tag* Access::newTag(Host::Impl& I, int32_t type, std::string name) {
    auto t = std::unique_ptr<Tag>(new Tag(type, std::move(name)));
    t->owner_ = &I;
    t->id_ = I.add(kTag, t.get());
    return t.release();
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
    delete t;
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
        delete cur;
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
            setHeldByUndo(o, parked);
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

// Whether object `o` belongs to the undo history: an undo holder, or an object below one.
inline bool InUndoHistory(const Object* o) { return Access::heldByUndo(o); }
void ReportUndoHistory(Host::Impl& I, const char* op) {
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
            if (InUndoHistory(t->object())) return ReportUndoHistory(I, "DetachNode");
            Access::unlinkTag(t);
            return;
        }
        Object* o = static_cast<Object*>(e->ptr);
        if (InUndoHistory(o)) return ReportUndoHistory(I, "DetachNode");
        if (!o->parent()) {  // a document's root has no parent either
            if (Access::rootDocument(o))
                I.report("DetachNode", "the document's root cannot be detached");
            else
                I.reportNamed("DetachNode", "object ", o, " is in no list");
            return;
        }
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
        // A document's root is in no parent but in its document.
        if (Access::inList(o)) {
            I.reportNamed("AttachUnder", "object ", o, " is still in a list (detach it before attaching it)");
            return;
        }
        if (InUndoHistory(o) || InUndoHistory(p)) return ReportUndoHistory(I, "AttachUnder");
        // Only an object with children can have the parent below it.
        if (o == p || (o->firstChild() && Access::isAncestorOf(o, p))) {
            I.reportNamed("AttachUnder", "object ", o,
                          " cannot be attached under itself or its own descendant");
            return;
        }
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
        if (n->isObject() && InUndoHistory(static_cast<Object*>(n))) return ReportUndoHistory(I, "SetNodeName");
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

bool CheckFlag(Host::Impl& I, const char* op, int32_t flag) {
    if (flag == 0 || flag == 1) return true;
    I.report(op, "flag must be 0 or 1, got " + std::to_string(flag));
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
        *out = ToHost(Access::worldOf(o));
    });
}

void SetWorldMatrix(HostNode object, const HostMatrix* matrix, int32_t flag) noexcept {
    GuardVoid("SetWorldMatrix", [&] {
        ENTRY_IMPL("SetWorldMatrix", void());
        Object* o = I.objectOf(object, "SetWorldMatrix");
        if (!matrix) I.report("SetWorldMatrix", "null matrix");
        if (!o || !matrix) return;
        if (InUndoHistory(o)) return ReportUndoHistory(I, "SetWorldMatrix");
        if (!CheckFlag(I, "SetWorldMatrix", flag)) flag = 1;
        const Matrix m = FromHost(*matrix);
        Place(o, o->parent() ? Multiply(Inverse(o->parent()->world()), m) : m, flag);
    });
}

void SetLocalMatrix(HostNode object, const HostMatrix* matrix, int32_t flag) noexcept {
    GuardVoid("SetLocalMatrix", [&] {
        ENTRY_IMPL("SetLocalMatrix", void());
        Object* o = I.objectOf(object, "SetLocalMatrix");
        if (!matrix) I.report("SetLocalMatrix", "null matrix");
        if (!o || !matrix) return;
        if (InUndoHistory(o)) return ReportUndoHistory(I, "SetLocalMatrix");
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
        if (InUndoHistory(o)) return ReportUndoHistory(I, "AttachTag");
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
