// The scene model: objects, tags and materials, their links and the world matrices. Nothing
// here recurses on the depth of a tree: walks use the parent links, so a chain of a million
// nested objects costs no stack.
#include "scene_model.hpp"

#include "document_model.hpp"
#include "host_impl.hpp"

#include <memory>
#include <new>
#include <stdexcept>

namespace emu {

namespace {
// The world matrices of one chain of objects, from an object without a parent down: those
// above the object whose world was read last. A read walks up to the nearest object of the
// chain, cuts the chain below it and adds the objects on the way down, so reading every object
// of a tree in walk order costs linear time in total, however deep the tree, and the memory of
// one chain (a cache in every object that has children took a tenth of a large scene's peak).
// A change to an object of the chain (its local matrix or its parent) cuts the chain there: an
// object below it lies below it in the chain. An exchange of content (undo) starts a new epoch,
// which drops the whole chain.
struct Kept {
    const Object* object;
    Matrix world;
};
std::vector<Kept> g_path;
uint64_t g_epoch = 1, g_pathEpoch = 1;
}  // namespace

bool detail::Access::onPath(const Object* o) { return o->pathAt_ < g_path.size() && g_path[o->pathAt_].object == o; }

void detail::Access::forgetWorlds() {
    std::vector<Kept>().swap(g_path);
    ++g_epoch;
}

namespace {
// Counts the changes to any tree's links (an object attached, detached, or a subtree swapped
// by undo): whatever was found out about where an object lies holds while it stays the same.
uint64_t g_treeStamp = 1;
}  // namespace

uint64_t detail::Access::treeStamp() { return g_treeStamp; }

void detail::Access::touch(const Object* o) {
    if (onPath(o)) g_path.resize(o->pathAt_);
}

const Matrix& detail::Access::cachedWorld(const Object* o) {
    if (g_pathEpoch != g_epoch) {
        g_path.clear();
        g_pathEpoch = g_epoch;
    }
    if (onPath(o) && o->pathAt_ + 1 == g_path.size()) return g_path.back().world;
    std::vector<const Object*> missing;
    const Object* p = o;
    for (; p && !onPath(p); p = p->parent_) missing.push_back(p);
    g_path.resize(p ? p->pathAt_ + 1 : 0);
    for (size_t i = missing.size(); i-- > 0;) {
        const Object* m = missing[i];
        m->pathAt_ = uint32_t(g_path.size());
        g_path.push_back({m, m->parent_ ? Multiply(g_path.back().world, m->local_) : m->local_});
    }
    return g_path.back().world;
}

Matrix detail::Access::worldOf(const Object* o) {
    if (o->firstChild_) return cachedWorld(o);
    return o->parent_ ? Multiply(cachedWorld(o->parent_), o->local_) : o->local_;
}

bool IsObjectType(int32_t type) {
    return type == HOST_TYPE_POLYGON_OBJECT || type == HOST_TYPE_SPLINE_OBJECT ||
           type == HOST_TYPE_LIGHT_OBJECT || type == HOST_TYPE_CAMERA_OBJECT ||
           type == HOST_TYPE_NULL_OBJECT;
}

// ---- Nodes ---------------------------------------------------------------------------------

Node::Node(int32_t type, std::string name) : name_(name), type_(type) {}

void Node::setName(std::string n) {
    name_.assign(n);
    // The name string handed out for the old name is no longer valid; GetNodeName hands out a
    // new one from now on.
    if (nameId_ && host_) host_->impl().kill(nameId_);
    nameId_ = 0;
}

bool Node::isObject() const { return IsObjectType(type_); }

Document* detail::Access::rootDocument(const Object* o) {
    if (!o->isRoot_) return nullptr;
    for (Document* d : o->host_->impl().documents)
        if (d->root_ == o) return d;
    return nullptr;
}

Document* Object::document() const {
    const Object* o = this;
    while (o->parent_) o = o->parent_;
    return detail::Access::rootDocument(o);
}

bool Object::inList() const { return parent_ != nullptr || isRoot_; }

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
    detail::Access::linkTag(this, tag, detail::Access::lastTag(this));
}

Tag* Tag::prev() const {
    if (!object_) return nullptr;
    Tag* p = nullptr;
    for (Tag* t = object_->firstTag(); t != this; t = t->next_) p = t;
    return p;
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

Tag* Access::lastTag(const Object* o) {
    Tag* last = o->firstTag_;
    while (last && last->next_) last = last->next_;
    return last;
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
    o->prev_ = o->next_ = nullptr;
    o->parent_ = nullptr;
    ++g_treeStamp;
    touch(o);
}

void Access::linkTag(Object* o, Tag* tag, Tag* after) {
    tag->object_ = o;
    tag->next_ = after ? after->next_ : o->firstTag_;
    if (after)
        after->next_ = tag;
    else
        o->firstTag_ = tag;
}

void Access::unlinkTag(Tag* tag) {
    Object* o = tag->object_;
    if (!o) return;
    Tag** at = &o->firstTag_;
    while (*at != tag) at = &(*at)->next_;
    *at = tag->next_;
    tag->next_ = nullptr;
    tag->object_ = nullptr;
}

// A node's handle is registered once it is built; the node goes again if that fails.
template <class T>
T* Access::newNode(Host::Impl& host, uint32_t kind, int32_t type, std::string name) {
    std::unique_ptr<T> n(new T(type, std::move(name)));
    n->host_ = host.self;
    n->id_ = host.add(kind, n.get());
    return n.release();
}

Object* Access::newObject(Host::Impl& host, int32_t type, std::string name) {
    return newNode<Object>(host, kObject, type, std::move(name));
}

Tag* Access::newTag(Host::Impl& host, int32_t type, std::string name) {
    return newNode<Tag>(host, kTag, type, std::move(name));
}

namespace {
void ForgetNode(Host::Impl& host, Node* n) {
    host.kill(IdOf(n->handle()));
    if (uint32_t& id = Access::nameId(n)) host.kill(id);
}
}  // namespace

void Access::destroyTag(Host::Impl& host, Tag* t) {
    if (t->object_) unlinkTag(t);
    ForgetNode(host, t);
    delete t;
}

void Access::destroy(Host::Impl& host, Object* top) {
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
        while (cur->firstTag_) destroyTag(host, cur->firstTag_);
        for (Document* d : host.documents) {
            if (d->active_ == cur) d->active_ = nullptr;
            if (selectedIn(cur, d)) {
                d->selection_[cur->selectionIndex_] = nullptr;
                d->impl().selectionDirty = true;
            }
        }
        ForgetNode(host, cur);
        delete cur;
        if (!up) break;
        cur = up;
    }
}

Object* Access::copyTree(Host::Impl& host, const Object* src) {
    const auto copyOne = [&host](const Object* s) {
        Object* c = newObject(host, s->type_, std::string(s->name()));
        c->local_ = s->local_;
        c->userId = s->userId;
        Tag* last = nullptr;
        for (const Tag* t = s->firstTag_; t; t = t->next_) {
            Tag* tc = newTag(host, t->type_, std::string(t->name()));
            tc->material_ = t->material_;
            tc->part = t->part;
            tc->userId = t->userId;
            linkTag(c, tc, last);
            last = tc;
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

void Access::swapContent(Host::Impl& host, Object* a, Object* b) {
    std::swap(a->type_, b->type_);
    swap(a->name_, b->name_);
    for (Object* o : {a, b}) {
        if (o->nameId_) host.kill(o->nameId_);
        o->nameId_ = 0;
    }
    std::swap(a->userId, b->userId);
    std::swap(a->local_, b->local_);
    std::swap(a->firstTag_, b->firstTag_);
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
        const bool parked = Access::heldByUndo(top);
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


}  // namespace detail

}  // namespace emu
