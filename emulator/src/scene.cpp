// The scene-graph entries of the table: walking the tree, moving, making and freeing nodes,
// names, matrices and tags.
#include "call.hpp"
#include "scene_model.hpp"
#include "services.hpp"

namespace emu {
namespace {

using detail::Access;

// Carries out the scene calls a plugin makes through the host table: walking the tree, changing
// it, and reading or setting names and matrices. Each entry runs inside Serve, looks its handles
// up through the call, and gives up with an empty answer when one does not lead to a suitable live
// node. Changes to the tree's links go through Access, and only after the checks for list
// membership and the undo history. A node has to be detached before it can be attached elsewhere
// or freed.
const char* DefaultName(int32_t type) {
    switch (type) {
    case HOST_TYPE_POLYGON_OBJECT: return "Polygon";
    case HOST_TYPE_SPLINE_OBJECT: return "Spline";
    case HOST_TYPE_LIGHT_OBJECT: return "Light";
    case HOST_TYPE_CAMERA_OBJECT: return "Camera";
    case HOST_TYPE_NULL_OBJECT: return "Null";
    default: return "";
    }
}

// An undo holder, or an object below one, belongs to the undo history: no entry may change it.
bool RefusedForUndoHistory(const Call& call, const Object* o) {
    // A true answer means the report has been made already, so callers only have to return.
    if (!Access::heldByUndo(o)) return false;
    call.report("object belongs to the undo history");
    return true;
}

std::string Quoted(const Node* n) { return "\"" + std::string(n->name()) + "\""; }

int32_t GetNodeType(HostNode node) noexcept {
    return Serve("GetNodeType", int32_t(0), [&](const Call& call) {
        Node* n = call.node(node);
        return n ? n->type() : 0;
    });
}

HostNode GetFirstChild(HostNode node) noexcept {
    return Serve("GetFirstChild", HostNode(nullptr), [&](const Call& call) -> HostNode {
        Object* o = call.object(node);
        // A childless object and a handle that leads to no object both answer null.
        return o && o->firstChild() ? o->firstChild()->handle() : nullptr;
    });
}

HostNode GetNextNode(HostNode node) noexcept {
    return Serve("GetNextNode", HostNode(nullptr), [&](const Call& call) -> HostNode {
        Entry* e = call.live(node, kAnyNode, "node");
        if (!e) return nullptr;
        // The kind decides what `at` may be cast to. With tags and materials dealt with, what is
        // left of kAnyNode is an object.
        if (e->kind == kTag) {
            Tag* t = static_cast<Tag*>(e->at)->next();
            return t ? t->handle() : nullptr;
        }
        if (e->kind == kMaterial) {
            Material* m = static_cast<Material*>(e->at);
            Document* d = m->document();
            // A material's successor is found by its index in the document's list: of three
            // materials, index 1 leads to 2, while index 2 leads to 3, which is not below the
            // size, so the answer is null.
            const size_t next = static_cast<size_t>(Access::materialIndex(m)) + 1;
            return d && next < d->materials().size() ? d->materials()[next]->handle() : nullptr;
        }
        Object* o = static_cast<Object*>(e->at)->next();
        return o ? o->handle() : nullptr;
    });
}

void DetachNode(HostNode node) noexcept {
    Serve("DetachNode", [&](const Call& call) {
        Entry* e = call.live(node, kAnyNode, "node");
        if (!e) return;
        if (e->kind == kMaterial) return call.report("a material cannot be detached (it belongs to its document)");
        if (e->kind == kTag) {
            Tag* t = static_cast<Tag*>(e->at);
            if (!t->object()) return call.report("tag is on no object (in no list)");
            // For a tag it is the object carrying it that decides whether the undo history refuses
            // the change.
            if (!RefusedForUndoHistory(call, t->object())) Access::unlinkTag(t);
            return;
        }
        Object* o = static_cast<Object*>(e->at);
        if (RefusedForUndoHistory(call, o)) return;
        if (!o->parent()) {  // a document's root has no parent either
            if (Access::rootDocument(o)) return call.report("the document's root cannot be detached");
            return call.report("object " + Quoted(o) + " is in no list");
        }
        Access::unlink(o);
    });
}

void AttachUnder(HostNode node, HostNode parent) noexcept {
    Serve("AttachUnder", [&](const Call& call) {
        Object* o = call.object(node);
        Object* p = call.object(parent, "parent");
        if (!o || !p) return;
        // A document's root is in no parent but in its document.
        if (Access::inList(o))
            return call.report("object " + Quoted(o) + " is still in a list (detach it before attaching it)");
        // Both ends are checked, since linking changes the parent's children as well as the
        // object.
        if (RefusedForUndoHistory(call, o) || RefusedForUndoHistory(call, p)) return;
        // Only an object with children can have the parent below it (a chain built downwards
        // is not walked up at every step).
        if (o == p || (o->firstChild() && Access::isAncestorOf(o, p)))
            return call.report("object " + Quoted(o) + " cannot be attached under itself or its own descendant");
        // By now `o` is in no list and `p` is neither `o` nor below it, so the link cannot close a
        // loop in the tree.
        Access::link(o, p);
    });
}

void FreeNode(HostNode node) noexcept {
    Serve("FreeNode", [&](const Call& call) {
        Entry* e = call.live(node, kAnyNode, "node");
        if (!e) return;
        if (e->kind == kMaterial) return call.report("a material cannot be freed (it belongs to its document)");
        if (e->kind == kTag) {
            Tag* t = static_cast<Tag*>(e->at);
            // Freeing does not detach on the way: a tag that is still on an object is reported and
            // left as it is.
            if (t->object()) return call.report("tag is still on an object (detach it before freeing it)");
            return Access::destroyTag(call.host, t);
        }
        Object* o = static_cast<Object*>(e->at);
        if (Access::inList(o))
            return call.report("object " + Quoted(o) + " is still in a list (detach it before freeing it)");
        if (RefusedForUndoHistory(call, o)) return;
        Access::destroy(call.host, o);
    });
}

const HostString* GetNodeName(HostNode node) noexcept {
    return Serve("GetNodeName", static_cast<const HostString*>(nullptr), [&](const Call& call) -> const HostString* {
        Node* n = call.node(node);
        if (!n) return call.host.table.emptyString;
        // One string per name, handed out again until the node is renamed.
        uint32_t& id = Access::nameId(n);
        // Id 0 and the id of a string killed by a rename both fail this lookup, and a new box is
        // made from the current name.
        if (!call.host.registry.liveOf(id, kOwnedString))
            id = IdOf(call.host.newStringBox(kOwnedString, std::string(n->name()))->impl);
        return static_cast<const HostString*>(call.host.entry(id)->at);
    });
}

void SetNodeName(HostNode node, const HostString* name) noexcept {
    Serve("SetNodeName", [&](const Call& call) {
        Node* n = call.node(node);
        TextData* text = call.string(name, kAnyString, "name");
        // Both handles are looked up before either is tested, so a bad node does not keep the name
        // from being checked.
        if (!n || !text) return;
        if (n->isObject() && RefusedForUndoHistory(call, static_cast<Object*>(n))) return;
        uint32_t& id = Access::nameId(n);
        // Going on would kill the very string the caller passed in, although the name does not
        // change.
        if (id == IdOf(name->impl)) return;  // the node's own name string: the name stays
        // The dead id may stay in the node: GetNodeName sees that it is no longer alive and
        // replaces it. For an id that is 0 or already dead, kill does nothing.
        call.host.kill(id);  // the old name string is no longer valid
        Access::assignName(n, text->text);
    });
}

HostNode AllocateObject(int32_t type, int32_t reserved) noexcept {
    return Serve("AllocateObject", HostNode(nullptr), [&](const Call& call) -> HostNode {
        if (!IsObjectType(type)) {
            call.report("type " + std::to_string(type) + " is not an object type");
            return nullptr;
        }
        // Reported only: the object is still made.
        if (reserved != 0) call.report("second argument must be 0, got " + std::to_string(reserved));
        if (call.fails(Service::Object)) return nullptr;
        return Access::newObject(call.host, type, DefaultName(type))->handle();
    });
}

// A flag of the matrix entries: 0 or 1; anything else is reported and taken as 1.
int32_t MatrixFlag(const Call& call, int32_t flag) {
    if (flag == 0 || flag == 1) return flag;
    call.report("flag must be 0 or 1, got " + std::to_string(flag));
    return 1;
}

// Sets the local matrix; flag 0 keeps the children where they are in the world, flag 1 keeps
// them where they are in their parent (their local matrices stay).
void Place(Object* o, const Matrix& local, int32_t flag) {
    // The children's world matrices are taken before the parent moves, as afterwards they would
    // follow its new place. With plain shifts, a parent going from x = 10 to 30 with a child at
    // world 15 leaves that child at 15 under flag 0, its local x going from 5 to -15. Under flag 1
    // the local 5 stays and the child ends at 35.
    std::vector<std::pair<Object*, Matrix>> keep;
    if (flag == 0)
        for (Object* c = o->firstChild(); c; c = c->next()) keep.emplace_back(c, c->world());
    o->setLocal(local);
    for (auto& [c, w] : keep) c->setWorld(w);
}

void GetWorldMatrix(HostNode object, HostMatrix* out) noexcept {
    Serve("GetWorldMatrix", [&](const Call& call) {
        Object* o = call.object(object);
        // Tested apart from the object, so a null output is reported even when the object is bad
        // too.
        if (!out) call.report("null output matrix");
        if (o && out) *out = ToHost(Access::worldOf(o));
    });
}

void SetWorldMatrix(HostNode object, const HostMatrix* matrix, int32_t flag) noexcept {
    Serve("SetWorldMatrix", [&](const Call& call) {
        Object* o = call.object(object);
        if (!matrix) call.report("null matrix");
        if (!o || !matrix || RefusedForUndoHistory(call, o)) return;
        const Matrix world = FromHost(*matrix);
        // The world matrix is the parent's world times the local one, so the parent's inverse
        // gives the local: under a parent shifted to x = 10, a wanted world x of 15 becomes 5.
        // Without a parent the two are the same.
        Place(o, o->parent() ? Multiply(Inverse(o->parent()->world()), world) : world, MatrixFlag(call, flag));
    });
}

void SetLocalMatrix(HostNode object, const HostMatrix* matrix, int32_t flag) noexcept {
    Serve("SetLocalMatrix", [&](const Call& call) {
        Object* o = call.object(object);
        if (!matrix) call.report("null matrix");
        if (!o || !matrix || RefusedForUndoHistory(call, o)) return;
        Place(o, FromHost(*matrix), MatrixFlag(call, flag));
    });
}

HostNode FindTag(HostNode object, int32_t type, int32_t index) noexcept {
    return Serve("FindTag", HostNode(nullptr), [&](const Call& call) -> HostNode {
        Object* o = call.object(object);
        if (!o) return nullptr;
        if (index < 0) {
            call.report("negative index " + std::to_string(index));
            return nullptr;
        }
        Tag* t = o->findTag(type, index);
        // Finding no such tag is an ordinary answer, null without a report, unlike a negative
        // index.
        return t ? t->handle() : nullptr;
    });
}

void AttachTag(HostNode object, HostNode tag, HostNode after) noexcept {
    Serve("AttachTag", [&](const Call& call) {
        Object* o = call.object(object);
        Tag* t = call.tag(tag);
        // `after` is optional: null is passed on to linkTag, but a handle that is given and leads
        // to no tag ends the call.
        Tag* a = after ? call.tag(after, "tag to attach after") : nullptr;
        if (!o || !t || (after && !a) || RefusedForUndoHistory(call, o)) return;
        if (t->object()) return call.report("tag is still on an object (detach it before attaching it)");
        // This also refuses a tag attached after itself: `t` is on no object at this point, so it
        // cannot be on `o`.
        if (a && a->object() != o) return call.report("the tag to attach after is not on this object");
        Access::linkTag(o, t, a);
    });
}

HostNode GetTagMaterial(HostNode tag, int32_t index) noexcept {
    return Serve("GetTagMaterial", HostNode(nullptr), [&](const Call& call) -> HostNode {
        Tag* t = call.tag(tag);
        if (!t) return nullptr;
        if (t->type() != HOST_TYPE_TEXTURE_TAG) {
            call.report("tag of type " + std::to_string(t->type()) + " is not a texture tag");
            return nullptr;
        }
        // Only index 0 can have an answer. Other indexes, and a texture tag without a material,
        // give null without a report.
        if (index != 0 || !t->material()) return nullptr;
        return t->material()->handle();
    });
}

}  // namespace

// The entries are local to their namespace here, so the table is how callers reach them.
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
