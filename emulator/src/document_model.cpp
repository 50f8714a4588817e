// Documents: the tree below a hidden root, materials, selection, active object, undo steps and
// settings.
#include "document_model.hpp"

#include "host_impl.hpp"
#include "scene_model.hpp"

#include <stdexcept>
#include <unordered_map>

namespace emu {

using detail::Access;

namespace {
constexpr size_t kSelectionLimit = size_t(1) << 29;  // what an object's selection index holds
}

Document::Document() : impl_(std::make_unique<Impl>()) {}

Document::~Document() {
    Host::Impl& host = *impl_->host;
    for (Object* o : selection_) {
        if (!o) continue;
        o->selected_ = false;
    }
    selection_.clear();
    active_ = nullptr;
    root_->isRoot_ = false;
    if (!impl_->objectsGoWithHost) {
        Access::destroy(host, root_);
        for (UndoStep& s : impl_->steps)
            for (UndoRecord& r : s.records) Access::destroy(host, r.holder);
    }
    root_ = nullptr;
    impl_->steps.clear();
    for (Material* m : materials_) {
        host.kill(m->id_);
        if (m->nameId_) host.kill(m->nameId_);
        m->nameId_ = 0;
        m->document_ = nullptr;
        host.retiredMaterials.push_back(m);  // deleted with the Host (see retiredMaterials)
    }
    materials_.clear();
    host.kill(IdOf(handle_));
}

Object* Document::firstObject() const { return root_->firstChild(); }

Object* Document::addObject(int32_t type, std::string name, Object* parent, const Matrix& local) {
    Object* o = newObject(type, std::move(name), local);
    Access::link(o, parent ? parent : root_);
    return o;
}

Object* Document::newObject(int32_t type, std::string name, const Matrix& local) {
    if (!IsObjectType(type)) throw std::invalid_argument("addObject: not an object type");
    Object* o = Access::newObject(*impl_->host, type, std::move(name));
    o->local_ = local;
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
    m->host_ = impl_->host->self;
    m->id_ = impl_->host->add(kMaterial, m.get());
    m->document_ = this;
    m->index_ = static_cast<int32_t>(materials_.size());
    materials_.push_back(m.get());
    return m.release();
}

void Document::select(Object* o, bool on) {
    if (on) {
        if (o->selected_) return;
        if (selection_.size() >= kSelectionLimit) selection();  // the holes out first
        if (selection_.size() >= kSelectionLimit) throw std::length_error("select: the selection is full");
        o->selected_ = true;
        o->selectionIndex_ = static_cast<uint32_t>(selection_.size());
        selection_.push_back(o);
    } else if (Access::selectedIn(o, this)) {
        selection_[o->selectionIndex_] = nullptr;
        impl_->selectionDirty = true;
        o->selected_ = false;
    }
}

void Document::clearSelection() {
    for (Object* o : selection_) {
        if (!o) continue;
        o->selected_ = false;
    }
    selection_.clear();
    impl_->selectionDirty = false;
}

const std::vector<Object*>& Document::selection() const {
    if (impl_->selectionDirty) {
        size_t n = 0;
        for (Object* o : selection_) {
            if (!o) continue;
            o->selectionIndex_ = static_cast<uint32_t>(n);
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
void Apply(Host::Impl& host, UndoRecord& r) {
    Entry* e = host.entry(r.objectId);
    if (!e || !e->alive || e->kind != kObject) return;
    Access::swapContent(host, static_cast<Object*>(e->at), r.holder);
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
                inDocument = Access::rootDocument(p) == d;
                covered = false;
            }
            const bool above = covered;
            covered = covered || Access::selectedIn(p, d);
            known.emplace(p, Known{inDocument, covered, above});
        }
        const Known& k = known.at(o);
        if (!k.inDocument) continue;                  // detached or in another tree
        if (flag == 0 && k.coveredAbove) continue;    // below a listed one
        out.push_back(o->handle());
    }
}

}  // namespace emu
