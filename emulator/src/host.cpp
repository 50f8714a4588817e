// The Host: its table, the handle registry, reports, fault injection and the leak check; and
// the matrix arithmetic the scene model uses.
#include "host_impl.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>

namespace emu {

// ---- Matrices ------------------------------------------------------------------------------

namespace {
Vec3 Linear(const Matrix& m, const Vec3& p) {  // the axes applied to p, without translation
    return {p.x * m.v1.x + p.y * m.v2.x + p.z * m.v3.x, p.x * m.v1.y + p.y * m.v2.y + p.z * m.v3.y,
            p.x * m.v1.z + p.y * m.v2.z + p.z * m.v3.z};
}
Vec3 Add(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
bool Near(const Vec3& a, const Vec3& b, double eps) {
    return std::fabs(a.x - b.x) <= eps && std::fabs(a.y - b.y) <= eps && std::fabs(a.z - b.z) <= eps;
}
}  // namespace

void MultiplyInto(Matrix& r, const Matrix& parent, const Matrix& local) {
    r.off = Add(parent.off, Linear(parent, local.off));
    r.v1 = Linear(parent, local.v1);
    r.v2 = Linear(parent, local.v2);
    r.v3 = Linear(parent, local.v3);
}

Matrix Multiply(const Matrix& parent, const Matrix& local) {
    Matrix r;
    MultiplyInto(r, parent, local);
    return r;
}

Matrix Inverse(const Matrix& m) {
    // Columns v1, v2, v3; the inverse's rows are the cross products over the determinant.
    const Vec3 &a = m.v1, &b = m.v2, &c = m.v3;
    const Vec3 bc{b.y * c.z - b.z * c.y, b.z * c.x - b.x * c.z, b.x * c.y - b.y * c.x};
    const Vec3 ca{c.y * a.z - c.z * a.y, c.z * a.x - c.x * a.z, c.x * a.y - c.y * a.x};
    const Vec3 ab{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    const double det = a.x * bc.x + a.y * bc.y + a.z * bc.z;
    if (!std::isfinite(det) || std::fabs(det) < 1e-300) return Matrix{};
    const double k = 1.0 / det;
    Matrix r;
    // Row i of the inverse is (bc, ca, ab)[i] / det; column j of r is (row0[j], row1[j], row2[j]).
    r.v1 = {bc.x * k, ca.x * k, ab.x * k};
    r.v2 = {bc.y * k, ca.y * k, ab.y * k};
    r.v3 = {bc.z * k, ca.z * k, ab.z * k};
    const Vec3 t = Linear(r, m.off);
    r.off = {-t.x, -t.y, -t.z};
    return r;
}

bool NearlyEqual(const Matrix& a, const Matrix& b, double eps) {
    return Near(a.off, b.off, eps) && Near(a.v1, b.v1, eps) && Near(a.v2, b.v2, eps) &&
           Near(a.v3, b.v3, eps);
}

// ---- Kinds ---------------------------------------------------------------------------------

const char* KindName(uint32_t kind) {
    switch (kind & (~kind + 1)) {  // lowest bit
    case kDocument: return "document";
    case kObject: return "object";
    case kTag: return "tag";
    case kMaterial: return "material";
    case kPluginString: return "string set up by InitString";
    case kAllocatedString: return "string allocated by the host";
    case kOwnedString: return "host-owned string";
    case kPluginPath: return "path set up by InitPath";
    case kAllocatedPath: return "path allocated by the host";
    case kOwnedPath: return "host-owned path";
    case kPathStorage: return "path storage";
    case kMemory: return "memory block";
    case kBitmap: return "bitmap";
    case kNodeArray: return "node array";
    case kResources: return "resource handle";
    case kContainer: return "settings container";
    default: return "nothing";
    }
}

const char* ServiceName(Service s) {
    switch (s) {
    case Service::Memory: return "AllocateMemory";
    case Service::PathStorage: return "AllocatePathStorage";
    case Service::Object: return "AllocateObject";
    case Service::NodeArray: return "AllocateNodeArray";
    case Service::Bitmap: return "AllocateBitmap";
    case Service::BitmapLoad: return "LoadBitmapFile";
    case Service::Resources: return "OpenResources";
    case Service::IntegerString: return "StringFromInteger";
    case Service::PathString: return "PathToString";
    case Service::PathDirectory: return "GetPathDirectory";
    case Service::CommandLine: return "QueryCommandLine";
    case Service::Registration: return "RegisterWithHost";
    case Service::Any: return "any service";
    default: return "?";
    }
}

// ---- Host::Impl ----------------------------------------------------------------------------

namespace {
Host* g_current = nullptr;
}
Host::Impl* g_currentImpl = nullptr;

void ReportInternalError(const char* op) noexcept {
    try {
        throw;  // the exception being handled, to tell its message
    } catch (const std::exception& e) {
        try {
            if (Host::Impl* I = CurrentImpl(op)) I->report(op, std::string("internal error: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            if (Host::Impl* I = CurrentImpl(op)) I->report(op, "internal error");
        } catch (...) {
        }
    }
}

Host::Impl* NoCurrentHost(const char* op) {
    std::fprintf(stderr, "host emulator: %s called with no host running\n", op ? op : "?");
    return nullptr;
}

// ---- The handle registry -------------------------------------------------------------------

Registry::Registry() { entries_.emplace_back(); }  // id 0: the null handle, never alive

uint32_t Registry::add(const Entry& e) {
    if (entries_.size() >= kBadId) throw std::length_error("handle registry is full");
    entries_.push_back(e);
    return static_cast<uint32_t>(entries_.size() - 1);
}

// ---- Host::Impl ----------------------------------------------------------------------------

Host::Impl::Impl(Host* s, int32_t version) : self(s) {
    debugOutput.reserve(64 * 1024);  // PrintDebugText may run inside a crash handler
    table.version = version;
    table.crashHandler = nullptr;
    InstallMemoryServices(table);
    InstallStringServices(table);
    InstallPathServices(table);
    InstallConsoleServices(table);
    InstallSceneServices(table);
    InstallDocumentServices(table);
    InstallBitmapServices(table);
    InstallResourceServices(table);
    InstallRegistrationServices(table);
    table.emptyString = newStringBox(kOwnedString, "");
}

Host::Impl::~Impl() { teardown(); }

void Host::Impl::teardown() {
    // Each document frees its objects, iteratively; it leaves the list first, since freeing
    // objects looks at the documents still alive.
    while (!documents.empty()) {
        Document* d = documents.back();
        documents.pop_back();
        delete d;
    }
    for (Material* m : retiredMaterials) delete m;
    retiredMaterials.clear();
    // Free objects and tags the plugin still held, then everything else that is still alive.
    registry.forEach(1, [this](uint32_t, Entry& e) {
        if (!e.alive || e.kind != kObject) return;
        Object* o = static_cast<Object*>(e.ptr);
        if (!o->parent()) detail::Access::destroy(*this, o);  // takes its subtree with it
    });
    registry.forEach(1, [this](uint32_t, Entry& e) {
        if (!e.alive || e.kind != kTag) return;
        Tag* t = static_cast<Tag*>(e.ptr);
        if (!t->object()) detail::Access::destroyTag(*this, t);
    });
    registry.forEach(1, [](uint32_t, Entry& e) {
        if (e.alive && (e.kind == kMemory || e.kind == kPathStorage)) std::free(e.ptr);
        if (e.ownsPayload) delete static_cast<Payload*>(e.ptr);
        e.alive = false;
        e.ownsPayload = false;
        e.ptr = nullptr;
    });
}

uint32_t Host::Impl::add(uint32_t kind, void* ptr, bool ownsPayload) {
    Entry e;
    e.ptr = ptr;
    e.kind = kind;
    e.alive = true;
    e.ownsPayload = ownsPayload;
    try {
        return registry.add(e);
    } catch (...) {
        if (ownsPayload) delete static_cast<Payload*>(ptr);
        throw;
    }
}

Entry* Host::Impl::refuse(uint32_t id, uint32_t kinds, const char* op, const char* what) {
    if (id == 0) {
        report(op, std::string("null ") + what);
        return nullptr;
    }
    Entry* e = entry(id);
    if (!e) {
        report(op, std::string("unknown ") + what + " handle " + std::to_string(id) +
                       " (never handed out by this host)");
        return nullptr;
    }
    const uint32_t kind = e->kind;
    if (!(kind & kinds)) {
        report(op, std::string("wrong kind of handle for the ") + what + ": handle " +
                       std::to_string(id) + " is a " + KindName(kind) +
                       (e->alive ? "" : " (released)"));
        return nullptr;
    }
    if (!e->alive) {
        report(op, std::string(what) + " handle " + std::to_string(id) + " (" + KindName(kind) +
                       ") was already released or destroyed");
        return nullptr;
    }
    return e;
}

void Host::Impl::kill(uint32_t id) {
    Entry* e = entry(id);
    if (!e || !e->alive) return;
    void* box = (e->kind & kBoxed) && e->ownsPayload
                    ? const_cast<void*>(static_cast<TextData*>(static_cast<Payload*>(e->ptr))->storage)
                    : nullptr;
    if (e->ownsPayload) delete static_cast<Payload*>(e->ptr);
    // A box stays as long as the Host, and its dead entry keeps the box's address (boxId).
    e->ptr = box;
    e->alive = false;
    e->ownsPayload = false;
}

namespace {
// The id in a string or path word: plugin storage and boxes both keep it in `impl`.
template <class S>
TextData* TextOf(Host::Impl& I, const S* s, uint32_t kinds, const char* op, const char* what) {
    if (!s) {
        I.report(op, std::string("null ") + what);
        return nullptr;
    }
    Entry* e = I.live(IdOf(s->impl), kinds, op, what);
    return e ? static_cast<TextData*>(e->ptr) : nullptr;
}
}  // namespace

TextData* Host::Impl::stringData(const HostString* s, uint32_t kinds, const char* op,
                                 const char* what) {
    return TextOf(*this, s, kinds, op, what);
}
TextData* Host::Impl::pathData(const HostPath* p, uint32_t kinds, const char* op,
                               const char* what) {
    return TextOf(*this, p, kinds, op, what);
}

HostString* Host::Impl::newStringBox(uint32_t kind, std::string text) {
    HostString& box = stringBoxes.emplace_back();
    auto data = std::make_unique<TextData>();
    data->text = std::move(text);
    data->storage = &box;
    box.impl = HandleOf<void*>(add(kind, std::move(data)));
    return &box;
}

HostPath* Host::Impl::newPathBox(uint32_t kind, std::string text) {
    HostPath& box = pathBoxes.emplace_back();
    auto data = std::make_unique<TextData>();
    data->text = std::move(text);
    data->storage = &box;
    box.impl = HandleOf<void*>(add(kind, std::move(data)));
    return &box;
}

void Host::Impl::releaseOwnedString(const HostString* box) {
    if (uint32_t id = boxId(box, box->impl)) kill(id);
}

void Host::Impl::report(std::string op, std::string message) {
    if (echoReports) std::fprintf(stderr, "host emulator: %s: %s\n", op.c_str(), message.c_str());
    reports.push_back({std::move(op), std::move(message)});
}

void Host::Impl::reportNamed(const char* op, const char* before, const Node* n, const char* after) {
    report(std::string(op), before + ("\"" + n->name() + "\"") + after);
}

bool Host::Impl::shouldFail(Service s) {
    const int k = static_cast<int>(s);
    const int any = static_cast<int>(Service::Any);
    const uint64_t n = ++callCount[k];
    const uint64_t nAny = ++callCount[any];
    return failAll[k] || failAll[any] || (failAt[k] != 0 && n == failAt[k]) ||
           (failAt[any] != 0 && nAny == failAt[any]);
}

void Host::Impl::printLine(std::string line) {
    if (echoConsole) {
        std::string shown;
        for (char c : line) {
            if (c == '\x01')
                shown += "^A";
            else
                shown += c;
        }
        std::fprintf(stdout, "%s\n", shown.c_str());
        std::fflush(stdout);
    }
    console.push_back(std::move(line));
}

// ---- Host ----------------------------------------------------------------------------------

Host::Host(int32_t version) : impl_(std::make_unique<Impl>(this, version)) {
    g_current = this;
    g_currentImpl = impl_.get();
}

Host::~Host() {
    impl_->teardown();
    if (g_current == this) {
        g_current = nullptr;
        g_currentImpl = nullptr;
    }
}

Host* Host::current() { return g_current; }
HostTable* Host::table() { return &impl_->table; }

Document& Host::newDocument() {
    Document* d = new Document();
    d->impl_->host = impl_.get();
    impl_->documents.push_back(d);
    d->handle_ = HandleOf<HostDocument>(impl_->add(kDocument, d));
    d->root_ = detail::Access::newObject(*impl_, HOST_TYPE_NULL_OBJECT, "<root>");
    d->root_->rootOf_ = d;
    return *d;
}

void Host::closeDocument(Document& d) {
    auto& list = impl_->documents;
    auto it = std::find(list.begin(), list.end(), &d);
    if (it == list.end()) throw std::invalid_argument("closeDocument: not a document of this host");
    list.erase(it);  // out of the list first: freeing its objects looks at the documents left
    delete &d;
}

Document& Host::document(HostDocument h) {
    Entry* e = impl_->entry(IdOf(h));
    if (!e || !e->alive || e->kind != kDocument) throw std::invalid_argument("not a document handle");
    return *static_cast<Document*>(e->ptr);
}

Node* Host::node(HostNode h) const {
    Entry* e = impl_->entry(IdOf(h));
    return e && e->alive && (e->kind & kAnyNode) ? static_cast<Node*>(e->ptr) : nullptr;
}
Object* Host::object(HostNode h) const {
    Entry* e = impl_->entry(IdOf(h));
    return e && e->alive && e->kind == kObject ? static_cast<Object*>(e->ptr) : nullptr;
}

std::string Host::text(const HostString* s) const {
    if (!s) return {};
    Entry* e = impl_->entry(IdOf(s->impl));
    return e && e->alive && (e->kind & kAnyString) ? static_cast<TextData*>(e->ptr)->text
                                                    : std::string();
}
HostString* Host::makeHostOwnedString(std::string_view text) {
    return impl_->newStringBox(kOwnedString, std::string(text));
}
std::string Host::pathText(const HostPath* p) const {
    if (!p) return {};
    Entry* e = impl_->entry(IdOf(p->impl));
    return e && e->alive && (e->kind & kAnyPath) ? static_cast<TextData*>(e->ptr)->text
                                                  : std::string();
}
HostPath* Host::makeHostPath(std::string_view text) {
    return impl_->newPathBox(kOwnedPath, std::string(text));
}

const std::vector<Report>& Host::reports() const { return impl_->reports; }
void Host::clearReports() { impl_->reports.clear(); }
void Host::report(std::string operation, std::string message) {
    impl_->report(std::move(operation), std::move(message));
}
void Host::setEchoReports(bool on) { impl_->echoReports = on; }

uint64_t Host::handleMark() const { return impl_->registry.next(); }

size_t Host::checkLeaks(std::string_view when) { return checkLeaks(when, 0); }

size_t Host::checkLeaks(std::string_view when, uint64_t since) {
    Impl& I = *impl_;
    const std::string op = "leak check (" + std::string(when) + ")";
    size_t found = 0;
    const uint32_t from = since < I.registry.next() ? static_cast<uint32_t>(since) : I.registry.next();
    I.registry.forEach(from, [&](uint32_t id, const Entry& e) {
        if (!e.alive) return;
        std::string what;
        if (e.kind & kPluginHeld) {
            what = KindName(e.kind);
            if (e.kind & (kPluginString | kAllocatedString | kPluginPath | kAllocatedPath)) {
                const std::string& t = static_cast<TextData*>(e.ptr)->text;
                what += " \"" + (t.size() > 60 ? t.substr(0, 60) + "..." : t) + "\"";
            }
        } else if (e.kind == kObject) {
            const Object* o = static_cast<Object*>(e.ptr);
            if (o->parent() || detail::Access::rootDocument(o) || detail::Access::heldByUndo(o))
                return;
            what = "object \"" + o->name() + "\" (type " + std::to_string(o->type()) +
                   ") in no list, neither attached nor freed";
        } else if (e.kind == kTag) {
            const Tag* t = static_cast<Tag*>(e.ptr);
            if (t->object()) return;
            what = "tag (type " + std::to_string(t->type()) + ") on no object, neither attached nor freed";
        } else {
            return;
        }
        I.report(op, "still held by the plugin: " + what + " (handle " + std::to_string(id) + ")");
        ++found;
    });
    return found;
}

void Host::failNth(Service s, uint64_t n) {
    const int k = static_cast<int>(s);
    impl_->failAt[k] = n == 0 ? 0 : impl_->callCount[k] + n;
}
void Host::failAlways(Service s) { impl_->failAll[static_cast<int>(s)] = true; }
void Host::clearFaults() {
    for (int k = 0; k < static_cast<int>(Service::Count_); ++k) {
        impl_->failAt[k] = 0;
        impl_->failAll[k] = false;
        impl_->callCount[k] = 0;
    }
}
uint64_t Host::calls(Service s) const { return impl_->callCount[static_cast<int>(s)]; }

void Host::setUndoRecording(bool on) { impl_->undoRecording = on; }
bool Host::undoRecording() const { return impl_->undoRecording; }

const std::vector<std::string>& Host::console() const { return impl_->console; }
const std::string& Host::debugOutput() const { return impl_->debugOutput; }
void Host::clearConsole() {
    impl_->console.clear();
    impl_->debugOutput.clear();
}
void Host::setEchoConsole(bool on) { impl_->echoConsole = on; }

void Host::setCommandLine(std::vector<std::string> args) {
    Impl& I = *impl_;
    I.commandLine = std::move(args);
    I.hasCommandLine = true;
    I.commandLineArgs.clear();
    for (const std::string& a : I.commandLine) {
        std::vector<char>& text = I.commandLineTexts.emplace_back(a.begin(), a.end());
        text.push_back('\0');
        I.commandLineArgs.push_back(text.data());
    }
}

CommandLineRecord Host::Impl::commandLineRecord() {
    std::vector<char*>& array = commandLineArrays.emplace_back(commandLineArgs);
    array.push_back(nullptr);  // a terminating null after the counted entries
    CommandLineRecord r;
    r.count = static_cast<int32_t>(commandLineArgs.size());
    r.args = array.data();
    return r;
}

void Host::setLanguage(std::string language) { impl_->language = std::move(language); }

}  // namespace emu
