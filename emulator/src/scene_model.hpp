// The emulator's own access to the scene model behind the public classes of emu/host.hpp: the
// links of the tree and of the tags, the making, copying and ending of nodes with their handles,
// and the world-matrix cache.
#pragma once

#include "emu/host.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

bool IsObjectType(int32_t type);  // polygon, spline, light, camera, null

namespace detail {
struct Access {
    // Links a free object as the last child of `parent` / unlinks an object from its parent.
    static void link(Object* child, Object* parent);
    static void unlink(Object* o);
    static void linkTag(Object* o, Tag* tag, Tag* after);  // after null: first
    static void unlinkTag(Tag* tag);
    static Tag* lastTag(const Object* o);  // null when it has none
    // A new free object/tag with its handle registered.
    static Object* newObject(Host::Impl& host, int32_t type, std::string name);
    static Tag* newTag(Host::Impl& host, int32_t type, std::string name);
    template <class T>
    static T* newNode(Host::Impl& host, uint32_t kind, int32_t type, std::string name);
    // Destroys a free object with everything below it and its tags, iteratively; every handle
    // in it dies. destroyTag: a free tag.
    static void destroy(Host::Impl& host, Object* o);
    static void destroyTag(Host::Impl& host, Tag* t);
    // Deep copy of an object's state (name, type, matrix, userId, tags with their material and
    // part, whole subtree in order), iterative; the copy is free and registered.
    static Object* copyTree(Host::Impl& host, const Object* o);
    // Exchanges the content (name, type, local matrix, userId, tags, children) of two objects;
    // each keeps its own handle and its place.
    static void swapContent(Host::Impl& host, Object* a, Object* b);

    // After a change of the object's local matrix or of its parent: the world matrices kept for
    // it and below it are no longer valid.
    static void touch(const Object* o);
    // The object's world matrix, from the chain of world matrices kept (see scene_model.cpp).
    static Matrix worldOf(const Object* o);
    static const Matrix& cachedWorld(const Object* o);  // of an object with children
    static bool onPath(const Object* o);  // its world is kept (see scene_model.cpp)
    static void forgetWorlds();           // when a host ends: the objects go
    static uint64_t treeStamp();  // changes whenever any tree's links change

    static bool isAncestorOf(const Object* a, const Object* b);  // a strictly above b
    static bool inList(const Object* o) { return o->parent_ || o->isRoot_; }
    static Document* rootDocument(const Object* o);  // the document whose hidden root it is
    static void setHeldByUndo(Object* o, bool on) { o->heldByUndo_ = on ? 1 : 0; }
    static bool heldByUndo(const Object* o) { return o->heldByUndo_; }
    // Whether the object is in d's selection (an object is selected in one document at most).
    static bool selectedIn(const Object* o, const Document* d) {
        return o->selected_ && o->selectionIndex_ < d->selection_.size() && d->selection_[o->selectionIndex_] == o;
    }
    static uint32_t& nameId(Node* n) { return n->nameId_; }
    static void assignName(Node* n, const std::string& name) {  // reuses the name's storage
        n->name_.assign(name);
        n->nameId_ = 0;
    }
    static int32_t& materialIndex(Material* m) { return m->index_; }
    // The document's selected objects in selection order that lie in its tree; flag 0: only
    // those with no selected object above them. Linear in the objects passed, in total.
    static void collectSelected(Document* d, int32_t flag, std::vector<HostNode>& out);
};
}  // namespace detail

}  // namespace emu
