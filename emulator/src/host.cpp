// The Host: its table, the handle registry, reports, fault injection and the leak check.
#include "host_impl.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>

namespace emu {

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

// ---- Node pools ----------------------------------------------------------------------------

namespace {
size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Large pages for the whole 2 MiB pages within [from, to): a walk over a large scene then
// misses the address translation caches once per 2 MiB instead of once per 4 KiB.
void AdviseHugePages(char* from, char* to) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t a = RoundUp(reinterpret_cast<uintptr_t>(from), kHuge);
    const uintptr_t b = reinterpret_cast<uintptr_t>(to) & ~(kHuge - 1);
    if (a < b) madvise(reinterpret_cast<void*>(a), b - a, MADV_HUGEPAGE);
#else
    (void)from, (void)to;
#endif
}
}  // namespace

NodePool::NodePool(size_t slotSize)
    : slotSize_(PoolSlotBytes(slotSize)),
      slotsPerBlock_((kBlockBytes - kHeaderBytes) / slotSize_),
      // ceil(2^32 / lines per slot): a slot's offset in lines times this, over 2^32, is its
      // number exactly (offsets in a block stay far below 2^32 / lines per slot).
      slotReciprocal_(((uint64_t(1) << 32) + slotSize_ / 64 - 1) / (slotSize_ / 64)) {}

NodePool::~NodePool() {
    for (const auto& b : blocks_) EMU_UNPOISON(b->base, kBlockBytes);
    for (const Arena& a : arenas_) munmap(a.base, a.bytes);
}

void NodePool::addBlock() {
    auto block = std::make_unique<Block>();
    block->free.assign((slotsPerBlock_ + 63) / 64, ~uint64_t(0));
    if (slotsPerBlock_ % 64) block->free.back() = (uint64_t(1) << (slotsPerBlock_ % 64)) - 1;
    block->freeCount = slotsPerBlock_;
    blocks_.reserve(blocks_.size() + 1);
    if (carve_ == carveEnd_) {
        const size_t count = std::min(kMaxArenaBlocks, size_t(1) << std::min<size_t>(arenas_.size(), 6));
        arenas_.reserve(arenas_.size() + 1);
        // Straight from the system, not from the C library's heap: fresh pages that can be
        // large ones, also in a process whose heap has been used and freed before.
        const size_t bytes = count * kBlockBytes + kBlockBytes - 1;
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        char* arena = static_cast<char*>(mapped);
        arenas_.push_back({arena, bytes});
        carve_ = reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(arena), kBlockBytes));
        carveEnd_ = carve_ + count * kBlockBytes;
        AdviseHugePages(carve_, carveEnd_);
    }
    block->base = carve_;
    carve_ += kBlockBytes;
    *reinterpret_cast<Block**>(block->base) = block.get();
    EMU_POISON(block->base + kHeaderBytes, kBlockBytes - kHeaderBytes);
    const auto at = std::upper_bound(blocks_.begin(), blocks_.end(), block->base,
                                     [](const char* base, const auto& b) { return base < b->base; });
    cursor_ = static_cast<size_t>(at - blocks_.begin());
    blocks_.insert(at, std::move(block));
    for (size_t i = cursor_; i < blocks_.size(); ++i) blocks_[i]->index = i;
}

void* NodePool::take() {
    while (cursor_ < blocks_.size() && blocks_[cursor_]->freeCount == 0) ++cursor_;
    if (cursor_ == blocks_.size()) addBlock();  // every block is full
    Block& b = *blocks_[cursor_];
    while (b.free[b.firstWord] == 0) ++b.firstWord;  // freeCount > 0: one word has a bit
    uint64_t& word = b.free[b.firstWord];
    const unsigned bit = static_cast<unsigned>(__builtin_ctzll(word));
    word &= word - 1;
    --b.freeCount;
    char* slot = b.base + kHeaderBytes + (b.firstWord * 64 + bit) * slotSize_;
    EMU_UNPOISON(slot, slotSize_);
    // Nodes made one after another take the slots one after another: the lines of a slot a
    // few on are asked for now, to be written when its node is made (a new node's constructor
    // writes every line of its slot; past the block's end this does no harm).
    char* ahead = slot + kTakeAhead * slotSize_;
    for (size_t line = 0; line < slotSize_; line += 64) __builtin_prefetch(ahead + line, 1);
    return slot;
}

// ---- The handle registry -------------------------------------------------------------------

Registry::Registry() {
    chunks_.reserve(16);
    held_.reserve(16);
    retiredKinds_.reserve(16);
    retiredBoxes_.reserve(16);
    chunks_.push_back(static_cast<Entry*>(::operator new(sizeof(Entry) * kChunkEntries)));
    held_.push_back(0);
    retiredKinds_.emplace_back();
    retiredBoxes_.emplace_back();
    new (&chunks_[0][0]) Entry();  // id 0: the null handle, never alive
}

Registry::~Registry() {
    for (Entry* chunk : chunks_)
        if (chunk != deadChunk()) ::operator delete(chunk);
    for (Entry* chunk : spare_) ::operator delete(chunk);
}

Entry* Registry::deadChunk() {
    static Entry dead[kChunkEntries];  // never written: every entry dead, of no kind
    return dead;
}

uint32_t Registry::kindOf(uint32_t id) const {
    const uint32_t c = id >> kChunkBits;
    if (const uint8_t* kinds = retiredKinds_[c].get()) {
        const uint8_t k = kinds[id & kChunkMask];
        return k ? uint32_t(1) << (k - 1) : kNone;
    }
    return chunks_[c][id & kChunkMask].kind;
}

const void* Registry::retiredBox(uint32_t id) const {
    const std::vector<RetiredBox>& boxes = retiredBoxes_[id >> kChunkBits];
    auto it = std::lower_bound(boxes.begin(), boxes.end(), id,
                               [](const RetiredBox& b, uint32_t i) { return b.id < i; });
    return it != boxes.end() && it->id == id ? it->box : nullptr;
}

uint32_t Registry::add(const Entry& e) {
    if (next_ == kBadId) throw std::length_error("handle registry is full");
    const uint32_t c = next_ >> kChunkBits;
    if (c == chunks_.size()) {
        // Room in every per-chunk table first, so that a failure leaves them all as they were.
        if (chunks_.capacity() == c) {
            const size_t want = size_t(c) * 2;
            chunks_.reserve(want);
            held_.reserve(want);
            retiredKinds_.reserve(want);
            retiredBoxes_.reserve(want);
        }
        Entry* chunk;
        if (!spare_.empty()) {
            chunk = spare_.back();
            spare_.pop_back();
        } else {
            chunk = static_cast<Entry*>(::operator new(sizeof(Entry) * kChunkEntries));
        }
        chunks_.push_back(chunk);
        held_.push_back(0);
        retiredKinds_.emplace_back();
        retiredBoxes_.emplace_back();
        // Full now: retired when nothing in it is held (unless its last release did so already).
        if (held_[c - 1] == 0 && !retired(c - 1)) retire(c - 1);
    }
    Entry* at = &chunks_[c][next_ & kChunkMask];
    // Ids are handed out in order and never again: the lines of the entries a few ids on are
    // asked for now, to be written (past the chunk's end this does no harm).
    __builtin_prefetch(at + 16, 1);
    new (at) Entry(e);
    ++held_[c];
    return next_++;
}

void Registry::retire(uint32_t c) {
    // Called from kill, also on the way out of destructors: without memory for the kinds the
    // chunk simply stays. A chunk is retired once: its memory is in the spare list by then.
    if (retired(c)) return;
    std::unique_ptr<uint8_t[]> kinds(new (std::nothrow) uint8_t[kChunkEntries]);
    if (!kinds) return;
    Entry* chunk = chunks_[c];
    std::vector<RetiredBox> boxes;
    try {
        for (uint32_t i = 0; i < kChunkEntries; ++i) {
            const Entry& e = chunk[i];
            kinds[i] = e.kind ? static_cast<uint8_t>(__builtin_ctz(e.kind) + 1) : 0;
            if ((e.kind & kBoxed) && e.ptr) boxes.push_back({(c << kChunkBits) | i, e.ptr});
        }
        boxes.shrink_to_fit();
    } catch (...) {
        return;
    }
    try {
        spare_.push_back(chunk);
    } catch (...) {
        ::operator delete(chunk);
    }
    chunks_[c] = deadChunk();
    retiredKinds_[c] = std::move(kinds);
    retiredBoxes_[c] = std::move(boxes);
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
    // (Destroying may retire a chunk under the walk: its entries then read as dead.)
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
    const uint32_t kind = registry.kindOf(id);  // also of a retired entry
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

void Host::Impl::killOwner(uint32_t id) {
    Entry* e = entry(id);
    if (!e || !e->alive) return;
    if ((e->kind & kBoxed) && e->ownsPayload) {
        // The box stays as long as the Host, and its entry keeps the box's address.
        TextData* data = static_cast<TextData*>(static_cast<Payload*>(e->ptr));
        e->ptr = const_cast<void*>(data->storage);
        e->alive = false;
        e->ownsPayload = false;
        delete data;
        registry.released(id);  // may retire its chunk: `e` is not read after this
        return;
    }
    if (e->ownsPayload) delete static_cast<Payload*>(e->ptr);
    e->alive = false;
    e->ptr = nullptr;
    e->ownsPayload = false;
    registry.released(id);  // may retire its chunk: `e` is not read after this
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

void Host::Impl::report(const char* op, const char* message) {
    report(std::string(op), std::string(message));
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
    impl_->entry(IdOf(d->root_->handle()))->special = true;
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
