// Documents: the tree below a hidden root, materials, selection, active object, undo steps,
// settings; and the document entries of the table (selection, node arrays, undo, settings
// containers, scene updates).
#include "host_impl.hpp"

#include <unordered_map>

namespace emu {

using detail::Access;

Document::Document() : impl_(std::make_unique<Impl>()) {}

Document::~Document() {
    Host::Impl& I = *impl_->host;
    for (Object* o : selection_) {
        if (!o) continue;
        o->selected_ = false;
        o->selectedIn_ = nullptr;
    }
    selection_.clear();
    active_ = nullptr;
    root_->rootOf_ = nullptr;
    Access::destroy(I, root_);
    root_ = nullptr;
    for (UndoStep& s : impl_->steps)
        for (UndoRecord& r : s.records) Access::destroy(I, r.holder);
    impl_->steps.clear();
    for (Material* m : materials_) {
        I.kill(m->id_);
        if (m->nameId_) I.kill(m->nameId_);
        m->nameId_ = 0;
        m->document_ = nullptr;
        I.retiredMaterials.push_back(m);  // deleted with the Host (see retiredMaterials)
    }
    materials_.clear();
    I.kill(IdOf(handle_));
}

Object* Document::firstObject() const { return root_->firstChild(); }

Object* Document::addObject(int32_t type, std::string name, Object* parent, const Matrix& local) {
    if (!IsObjectType(type)) throw std::invalid_argument("addObject: not an object type");
    Object* o = Access::newObject(*impl_->host, type, std::move(name));
    o->local_ = local;
    Access::link(o, parent ? parent : root_);
    return o;
}

Tag* Document::addTextureTag(Object* object, Material* material, int32_t part) {
    Tag* t = Access::newTag(*impl_->host, HOST_TYPE_TEXTURE_TAG, "Texture");
    t->setMaterial(material);
    t->part = part;
    object->appendTag(t);
    return t;
}

Tag* Document::addTag(Object* object, int32_t type) {
    if (type != HOST_TYPE_TEXTURE_TAG && type != HOST_TYPE_PHONG_TAG)
        throw std::invalid_argument("addTag: not a tag type");
    Tag* t = Access::newTag(*impl_->host, type, type == HOST_TYPE_PHONG_TAG ? "Phong" : "Texture");
    object->appendTag(t);
    return t;
}

Material* Document::addMaterial(std::string name) {
    auto m = std::unique_ptr<Material>(new Material(std::move(name)));
    m->owner_ = impl_->host;
    m->id_ = impl_->host->add(kMaterial, m.get());
    m->document_ = this;
    m->index_ = static_cast<int32_t>(materials_.size());
    materials_.push_back(m.get());
    return m.release();
}

void Document::select(Object* o, bool on) {
    if (on) {
        if (o->selected_) return;
        o->selected_ = true;
        o->selectedIn_ = this;
        o->selectionIndex_ = selection_.size();
        selection_.push_back(o);
    } else if (o->selected_ && o->selectedIn_ == this) {
        selection_[o->selectionIndex_] = nullptr;
        impl_->selectionDirty = true;
        o->selected_ = false;
        o->selectedIn_ = nullptr;
    }
}

void Document::clearSelection() {
    for (Object* o : selection_) {
        if (!o) continue;
        o->selected_ = false;
        o->selectedIn_ = nullptr;
    }
    selection_.clear();
    impl_->selectionDirty = false;
}

const std::vector<Object*>& Document::selection() const {
    if (impl_->selectionDirty) {
        size_t n = 0;
        for (Object* o : selection_) {
            if (!o) continue;
            o->selectionIndex_ = n;
            selection_[n++] = o;
        }
        selection_.resize(n);
        impl_->selectionDirty = false;
    }
    return selection_;
}

int Document::undoStepCount() const { return static_cast<int>(impl_->steps.size()); }

int Document::undoRecordCount(int step) const {
    if (step < 0 || static_cast<size_t>(step) >= impl_->steps.size()) return 0;
    return static_cast<int>(impl_->steps[static_cast<size_t>(step)].records.size());
}

namespace {
// Exchanges a record's object with its holder; a record whose object has died since is skipped.
void Apply(Host::Impl& I, UndoRecord& r) {
    Entry* e = I.entry(r.objectId);
    if (!e || !e->alive || e->kind != kObject) return;
    Access::swapContent(I, static_cast<Object*>(e->ptr), r.holder);
}
}  // namespace

bool Document::undo() {
    Impl& D = *impl_;
    if (D.stepOpen || D.done == 0) return false;
    UndoStep& s = D.steps[--D.done];
    for (size_t i = s.records.size(); i-- > 0;) Apply(*D.host, s.records[i]);
    return true;
}

bool Document::redo() {
    Impl& D = *impl_;
    if (D.stepOpen || D.done == D.steps.size()) return false;
    UndoStep& s = D.steps[D.done++];
    for (UndoRecord& r : s.records) Apply(*D.host, r);
    return true;
}

bool Document::hasSetting(int32_t id) const { return impl_->settings.count(id) != 0; }
int32_t Document::setting(int32_t id) const {
    auto it = impl_->settings.find(id);
    return it == impl_->settings.end() ? 0 : it->second;
}
int Document::sceneUpdateRequests() const { return impl_->host->sceneUpdates; }

size_t Document::objectCount() const {
    size_t n = 0;
    const Object* cur = root_;
    // Pre-order through the links, without a stack.
    for (;;) {
        if (cur->firstChild()) {
            cur = cur->firstChild();
            ++n;
            continue;
        }
        while (cur != root_ && !cur->next()) cur = cur->parent();
        if (cur == root_) break;
        cur = cur->next();
        ++n;
    }
    return n;
}

void Access::collectSelected(Document* d, int32_t flag, std::vector<HostNode>& out) {
    out.clear();
    // What is known of each object passed so far: whether it lies in the document's tree,
    // whether it or an object above it is selected in the document, and whether one strictly
    // above it is. Each selected object walks up only to the first object already known, so a
    // deep tree with many selected objects is still passed once in total, not once per object.
    struct Known {
        bool inDocument, covered, coveredAbove;
    };
    std::unordered_map<const Object*, Known> known;
    std::vector<Object*> path;
    for (Object* o : d->selection()) {
        path.clear();
        Object* x = o;
        auto found = known.end();
        while (x && (found = known.find(x)) == known.end()) {
            path.push_back(x);
            x = x->parent_;
        }
        bool inDocument = x && found->second.inDocument;
        bool covered = x && found->second.covered;
        for (size_t i = path.size(); i-- > 0;) {
            Object* p = path[i];
            if (!p->parent_) {
                inDocument = p->rootOf_ == d;
                covered = false;
            }
            const bool above = covered;
            covered = covered || (p->selected_ && p->selectedIn_ == d);
            known.emplace(p, Known{inDocument, covered, above});
        }
        const Known& k = known.at(o);
        if (!k.inDocument) continue;                  // detached or in another tree
        if (flag == 0 && k.coveredAbove) continue;    // below a listed one
        out.push_back(o->handle());
    }
}

// ---- Table entries -------------------------------------------------------------------------

namespace {

#define ENTRY_IMPL(op, failure)       \
    Host::Impl* Ip = CurrentImpl(op); \
    if (!Ip) return failure;          \
    Host::Impl& I = *Ip

HostNode QueryActiveObject(HostDocument doc) noexcept {
    return Guard("QueryActiveObject", HostNode(nullptr), [&]() -> HostNode {
        ENTRY_IMPL("QueryActiveObject", nullptr);
        Document* d = I.documentOf(doc, "QueryActiveObject");
        if (!d || !d->active()) return nullptr;
        Document::Impl& D = d->impl();
        const uint64_t stamp = Access::treeStamp();
        if (D.activeSeen != d->active() || D.activeSeenStamp != stamp) {
            D.activeSeen = d->active();
            D.activeSeenStamp = stamp;
            D.activeSeenHere = d->active()->document() == d;
        }
        return D.activeSeenHere ? d->active()->handle() : nullptr;
    });
}

void CollectSelectedObjects(HostDocument doc, HostNodeArray array, int32_t flag) noexcept {
    GuardVoid("CollectSelectedObjects", [&] {
        ENTRY_IMPL("CollectSelectedObjects", void());
        Document* d = I.documentOf(doc, "CollectSelectedObjects");
        NodeArrayData* a = I.livePtr<NodeArrayData>(array, kNodeArray, "CollectSelectedObjects",
                                                    "node array");
        if (!d || !a) return;
        if (flag != 0 && flag != 1) {
            I.report("CollectSelectedObjects", "flag must be 0 or 1, got " + std::to_string(flag));
            flag = 0;
        }
        Access::collectSelected(d, flag, a->nodes);
    });
}

HostNodeArray AllocateNodeArray() noexcept {
    return Guard("AllocateNodeArray", HostNodeArray(nullptr), [&]() -> HostNodeArray {
        ENTRY_IMPL("AllocateNodeArray", nullptr);
        if (I.shouldFail(Service::NodeArray)) return nullptr;
        return HandleOf<HostNodeArray>(I.add(kNodeArray, std::make_unique<NodeArrayData>()));
    });
}

void FreeNodeArray(HostNodeArray* array) noexcept {
    GuardVoid("FreeNodeArray", [&] {
        ENTRY_IMPL("FreeNodeArray", void());
        if (!array) {
            I.report("FreeNodeArray", "null address of the array handle");
            return;
        }
        if (!*array) return;
        if (!I.live(IdOf(*array), kNodeArray, "FreeNodeArray", "node array")) return;
        I.kill(IdOf(*array));
        *array = nullptr;
    });
}

int32_t GetArrayCount(HostNodeArray array) noexcept {
    return Guard("GetArrayCount", int32_t(0), [&]() -> int32_t {
        ENTRY_IMPL("GetArrayCount", 0);
        NodeArrayData* a = I.livePtr<NodeArrayData>(array, kNodeArray, "GetArrayCount", "node array");
        return a ? static_cast<int32_t>(a->nodes.size()) : 0;
    });
}

HostNode GetArrayElement(HostNodeArray array, int32_t index) noexcept {
    return Guard("GetArrayElement", HostNode(nullptr), [&]() -> HostNode {
        ENTRY_IMPL("GetArrayElement", nullptr);
        NodeArrayData* a =
            I.livePtr<NodeArrayData>(array, kNodeArray, "GetArrayElement", "node array");
        if (!a) return nullptr;
        if (index < 0 || static_cast<size_t>(index) >= a->nodes.size()) {
            I.report("GetArrayElement", "index " + std::to_string(index) + " outside 0.." +
                                            std::to_string(static_cast<int64_t>(a->nodes.size()) - 1));
            return nullptr;
        }
        return a->nodes[static_cast<size_t>(index)];
    });
}

int32_t OpenUndoStep(HostDocument doc) noexcept {
    return Guard("OpenUndoStep", int32_t(0), [&]() -> int32_t {
        ENTRY_IMPL("OpenUndoStep", 0);
        Document* d = I.documentOf(doc, "OpenUndoStep");
        if (!d) return 0;
        Document::Impl& D = d->impl();
        if (D.stepOpen) {
            I.report("OpenUndoStep", "an undo step is already open (steps do not nest)");
            return 0;
        }
        // A new step drops whatever was undone and could have been redone.
        for (size_t s = D.done; s < D.steps.size(); ++s)
            for (UndoRecord& r : D.steps[s].records) Access::destroy(I, r.holder);
        D.steps.resize(D.done);
        D.steps.emplace_back();
        D.stepOpen = true;
        return 1;
    });
}

int32_t CloseUndoStep(HostDocument doc) noexcept {
    return Guard("CloseUndoStep", int32_t(0), [&]() -> int32_t {
        ENTRY_IMPL("CloseUndoStep", 0);
        Document* d = I.documentOf(doc, "CloseUndoStep");
        if (!d) return 0;
        Document::Impl& D = d->impl();
        if (!D.stepOpen) {
            I.report("CloseUndoStep", "no undo step is open");
            return 0;
        }
        D.stepOpen = false;
        D.done = D.steps.size();
        return 1;
    });
}

int32_t RecordUndo(HostDocument doc, int32_t kind, HostNode node) noexcept {
    return Guard("RecordUndo", int32_t(0), [&]() -> int32_t {
        ENTRY_IMPL("RecordUndo", 0);
        Document* d = I.documentOf(doc, "RecordUndo");
        Object* o = I.objectOf(node, "RecordUndo");
        if (!d || !o) return 0;
        Document::Impl& D = d->impl();
        if (!D.stepOpen) {
            I.report("RecordUndo", "no undo step is open");
            return 0;
        }
        if (kind != HOST_UNDO_OBJECT_SUBTREE) {
            I.report("RecordUndo", "unknown undo kind " + std::to_string(kind));
            return 0;
        }
        if (o->document() != d) {
            I.report("RecordUndo", "object \"" + o->name() + "\" is not in this document");
            return 0;
        }
        if (!I.undoRecording) return 1;  // a host with undo disabled: nothing to keep
        Object* holder = Access::copyTree(I, o);
        Access::setHeldByUndo(holder, true);
        D.steps.back().records.push_back({IdOf(o->handle()), holder});
        return 1;
    });
}

void InitContainer(HostContainer* storage, int32_t id) noexcept {
    GuardVoid("InitContainer", [&] {
        ENTRY_IMPL("InitContainer", void());
        if (!storage) {
            I.report("InitContainer", "null storage");
            return;
        }
        Entry* old = I.entry(IdOf(storage->impl));
        if (old && old->alive && old->kind == kContainer &&
            static_cast<ContainerData*>(old->ptr)->storage == storage) {
            I.report("InitContainer", "storage still holds a live container (it would leak)");
            I.kill(IdOf(storage->impl));
        }
        auto data = std::make_unique<ContainerData>();
        data->id = id;
        data->storage = storage;
        storage->impl = HandleOf<void*>(I.add(kContainer, std::move(data)));
    });
}

ContainerData* ContainerOf(Host::Impl& I, const HostContainer* c, const char* op) {
    if (!c) {
        I.report(op, "null container");
        return nullptr;
    }
    return I.livePtr<ContainerData>(c->impl, kContainer, op, "container");
}

void SetContainerValue(HostContainer* container, int32_t id, int32_t value) noexcept {
    GuardVoid("SetContainerValue", [&] {
        ENTRY_IMPL("SetContainerValue", void());
        if (ContainerData* c = ContainerOf(I, container, "SetContainerValue")) c->values[id] = value;
    });
}

void DestroyContainer(HostContainer* container) noexcept {
    GuardVoid("DestroyContainer", [&] {
        ENTRY_IMPL("DestroyContainer", void());
        if (!ContainerOf(I, container, "DestroyContainer")) return;
        // The word keeps the dead id, so that a second release is reported as such.
        I.kill(IdOf(container->impl));
    });
}

int32_t SetDocumentSettings(HostDocument doc, int32_t mode, const HostContainer* settings) noexcept {
    return Guard("SetDocumentSettings", int32_t(0), [&]() -> int32_t {
        ENTRY_IMPL("SetDocumentSettings", 0);
        Document* d = I.documentOf(doc, "SetDocumentSettings");
        ContainerData* c = ContainerOf(I, settings, "SetDocumentSettings");
        if (!d || !c) return 0;
        if (mode != 0) I.report("SetDocumentSettings", "unknown mode " + std::to_string(mode) + " (0: merge)");
        for (const auto& [id, value] : c->values) d->impl().settings[id] = value;
        return 1;
    });
}

void RequestSceneUpdate(int32_t flags) noexcept {
    GuardVoid("RequestSceneUpdate", [&] {
        ENTRY_IMPL("RequestSceneUpdate", void());
        ++I.sceneUpdates;
        I.lastSceneUpdateFlags = flags;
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
