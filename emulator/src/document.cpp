// The document entries of the table: active object, selection, node arrays, undo steps,
// settings containers and scene updates.
#include "call.hpp"
#include "document_model.hpp"
#include "scene_model.hpp"
#include "services.hpp"

#include <map>

namespace emu {
namespace {

using detail::Access;

// Serves the plugin's document calls by turning handles into model objects and keeping node arrays
// and containers as registry payloads. An array is allocated, filled from the selection, read by
// index and freed; a container is initialised in the caller's storage, filled, merged into a
// document's settings and destroyed. Undo records are accepted only between opening and closing a
// step, and the steps live in the document, where undo and redo replay them. Bad arguments are
// reported, and calls that return a value then mostly answer null or 0.
struct NodeArrayData : Payload {
    std::vector<HostNode> nodes;
};
struct ContainerData : Payload {
    int32_t id = -1;
    std::map<int32_t, int32_t> values;
};

HostNode QueryActiveObject(HostDocument doc) noexcept {
    return Serve("QueryActiveObject", HostNode(nullptr), [&](const Call& call) -> HostNode {
        Document* d = call.document(doc);
        if (!d || !d->active()) return nullptr;
        Document::Impl& D = d->impl();
        const uint64_t stamp = Access::treeStamp();
        // Whether the active object lies in this document is remembered, and worked out again only
        // when the active object or the tree stamp differs from the last call. An active object
        // outside the document's tree yields null.
        if (D.activeSeen != d->active() || D.activeSeenStamp != stamp) {
            D.activeSeen = d->active();
            D.activeSeenStamp = stamp;
            D.activeSeenHere = d->active()->document() == d;
        }
        return D.activeSeenHere ? d->active()->handle() : nullptr;
    });
}

void CollectSelectedObjects(HostDocument doc, HostNodeArray array, int32_t flag) noexcept {
    Serve("CollectSelectedObjects", [&](const Call& call) {
        Document* d = call.document(doc);
        auto* a = call.data<NodeArrayData>(array, kNodeArray, "node array");
        // Both handles are looked up before this test, so a call with two bad arguments gets two
        // reports.
        if (!d || !a) return;
        // With 0, a selected object below another selected one is left out; with 1 it is listed
        // too. Another value is reported and then treated as 0, so the array is still refilled.
        if (flag != 0 && flag != 1) {
            call.report("flag must be 0 or 1, got " + std::to_string(flag));
            flag = 0;
        }
        Access::collectSelected(d, flag, a->nodes);
    });
}

HostNodeArray AllocateNodeArray() noexcept {
    return Serve("AllocateNodeArray", HostNodeArray(nullptr), [&](const Call& call) -> HostNodeArray {
        if (call.fails(Service::NodeArray)) return nullptr;
        return HandleOf<HostNodeArray>(call.host.add(kNodeArray, nullptr, std::make_unique<NodeArrayData>()));
    });
}

void FreeNodeArray(HostNodeArray* array) noexcept {
    Serve("FreeNodeArray", [&](const Call& call) {
        if (!array) return call.report("null address of the array handle");
        // A null handle is ignored silently, while a dead or foreign one is reported by live.
        // After a successful release the caller's variable becomes null, so freeing through it
        // again does nothing.
        if (!*array || !call.live(*array, kNodeArray, "node array")) return;
        call.host.kill(IdOf(*array));
        *array = nullptr;
    });
}

int32_t GetArrayCount(HostNodeArray array) noexcept {
    return Serve("GetArrayCount", int32_t(0), [&](const Call& call) -> int32_t {
        auto* a = call.data<NodeArrayData>(array, kNodeArray, "node array");
        return a ? static_cast<int32_t>(a->nodes.size()) : 0;
    });
}

HostNode GetArrayElement(HostNodeArray array, int32_t index) noexcept {
    return Serve("GetArrayElement", HostNode(nullptr), [&](const Call& call) -> HostNode {
        auto* a = call.data<NodeArrayData>(array, kNodeArray, "node array");
        if (!a) return nullptr;
        // The sign is tested first because a negative index cast to size_t would become huge. With
        // three nodes, indexes 0 to 2 pass and 3 is reported as outside 0..2; an empty array
        // reports 0..-1.
        if (index < 0 || static_cast<size_t>(index) >= a->nodes.size()) {
            call.report("index " + std::to_string(index) + " outside 0.." +
                        std::to_string(static_cast<int64_t>(a->nodes.size()) - 1));
            return nullptr;
        }
        // The handle is returned as it was stored; whether its node is still alive is not checked
        // here.
        return a->nodes[static_cast<size_t>(index)];
    });
}

int32_t OpenUndoStep(HostDocument doc) noexcept {
    return Serve("OpenUndoStep", int32_t(0), [&](const Call& call) -> int32_t {
        Document* d = call.document(doc);
        if (!d) return 0;
        Document::Impl& D = d->impl();
        if (D.stepOpen) {
            call.report("an undo step is already open (steps do not nest)");
            return 0;
        }
        // A new step drops whatever was undone and could have been redone.
        for (size_t s = D.done; s < D.steps.size(); ++s)
            for (UndoRecord& r : D.steps[s].records) Access::destroy(call.host, r.holder);
        // The holders must be destroyed before this, since the records naming them vanish here.
        // With three steps and two undone, done is 1: steps 1 and 2 go, and the new step takes
        // index 1.
        D.steps.resize(D.done);
        D.steps.emplace_back();
        D.stepOpen = true;
        return 1;
    });
}

int32_t CloseUndoStep(HostDocument doc) noexcept {
    return Serve("CloseUndoStep", int32_t(0), [&](const Call& call) -> int32_t {
        Document* d = call.document(doc);
        if (!d) return 0;
        Document::Impl& D = d->impl();
        if (!D.stepOpen) {
            call.report("no undo step is open");
            return 0;
        }
        // Undo and redo refuse to run while a step is open. Moving done to the end makes the new
        // step the next one to be undone, even if it holds no records.
        D.stepOpen = false;
        D.done = D.steps.size();
        return 1;
    });
}

int32_t RecordUndo(HostDocument doc, int32_t kind, HostNode node) noexcept {
    return Serve("RecordUndo", int32_t(0), [&](const Call& call) -> int32_t {
        Document* d = call.document(doc);
        Object* o = call.object(node);
        if (!d || !o) return 0;
        Document::Impl& D = d->impl();
        if (!D.stepOpen) {
            call.report("no undo step is open");
            return 0;
        }
        if (kind != HOST_UNDO_OBJECT_SUBTREE) {
            call.report("unknown undo kind " + std::to_string(kind));
            return 0;
        }
        if (o->document() != d) {
            call.report("object \"" + std::string(o->name()) + "\" is not in this document");
            return 0;
        }
        if (!call.host.undoRecording) return 1;  // a host with undo disabled: nothing to keep
        // The copy captures the subtree as it is now, so the plugin must record before it changes
        // the object. Undo later exchanges the object's content with this holder, and redo
        // exchanges it back.
        Object* holder = Access::copyTree(call.host, o);
        Access::setHeldByUndo(holder, true);
        // The record keeps the object's id rather than its pointer, so that undo can look it up
        // and skip it if it has died since.
        D.steps.back().records.push_back({IdOf(o->handle()), holder});
        return 1;
    });
}

void InitContainer(HostContainer* storage, int32_t id) noexcept {
    Serve("InitContainer", [&](const Call& call) {
        if (!storage) return call.report("null storage");
        // The storage may hold leftover bytes or a copy of another container's word. It counts as
        // still in use only if the entry it names is live and was registered for this very
        // address; that container is then reported and released before its word is overwritten.
        const Entry* old = call.host.registry.liveOf(IdOf(storage->impl), kContainer);
        if (old && old->at == storage) {
            call.report("storage still holds a live container (it would leak)");
            call.host.kill(IdOf(storage->impl));
        }
        auto data = std::make_unique<ContainerData>();
        data->id = id;
        storage->impl = HandleOf<void*>(call.host.add(kContainer, storage, std::move(data)));
    });
}

ContainerData* ContainerOf(const Call& call, const HostContainer* c) {
    if (!c) {
        call.report("null container");
        return nullptr;
    }
    return call.data<ContainerData>(c->impl, kContainer, "container");
}

void SetContainerValue(HostContainer* container, int32_t id, int32_t value) noexcept {
    Serve("SetContainerValue", [&](const Call& call) {
        // Setting the same id again replaces the earlier value.
        if (ContainerData* c = ContainerOf(call, container)) c->values[id] = value;
    });
}

void DestroyContainer(HostContainer* container) noexcept {
    Serve("DestroyContainer", [&](const Call& call) {
        // The word keeps the dead id, so that a second release is reported as such.
        if (ContainerOf(call, container)) call.host.kill(IdOf(container->impl));
    });
}

int32_t SetDocumentSettings(HostDocument doc, int32_t mode, const HostContainer* settings) noexcept {
    return Serve("SetDocumentSettings", int32_t(0), [&](const Call& call) -> int32_t {
        Document* d = call.document(doc);
        ContainerData* c = ContainerOf(call, settings);
        if (!d || !c) return 0;
        // An unknown mode is only reported; the merge goes ahead and the call answers 1.
        if (mode != 0) call.report("unknown mode " + std::to_string(mode) + " (0: merge)");
        // Values in the container overwrite document settings with the same id, and all other
        // settings stay. The values are copied, so the container can be destroyed afterwards.
        for (const auto& [id, value] : c->values) d->impl().settings[id] = value;
        return 1;
    });
}

void RequestSceneUpdate(int32_t flags) noexcept {
    // Nothing is redrawn here: requests are counted for the whole host, and only the flags of the
    // latest one are kept.
    Serve("RequestSceneUpdate", [&](const Call& call) {
        ++call.host.sceneUpdates;
        call.host.lastSceneUpdateFlags = flags;
    });
}

}  // namespace

void InstallDocumentServices(HostTable& t) {
    t.QueryActiveObject = QueryActiveObject;
    t.CollectSelectedObjects = CollectSelectedObjects;
    t.AllocateNodeArray = AllocateNodeArray;
    t.FreeNodeArray = FreeNodeArray;
    t.GetArrayCount = GetArrayCount;
    t.GetArrayElement = GetArrayElement;
    t.OpenUndoStep = OpenUndoStep;
    t.CloseUndoStep = CloseUndoStep;
    t.RecordUndo = RecordUndo;
    t.InitContainer = InitContainer;
    t.SetContainerValue = SetContainerValue;
    t.DestroyContainer = DestroyContainer;
    t.SetDocumentSettings = SetDocumentSettings;
    t.RequestSceneUpdate = RequestSceneUpdate;
}

}  // namespace emu
