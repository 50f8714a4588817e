// Private parts of the host emulator shared by its service files: Host::Impl (the handle
// registry, fault counters, reports, console, the table itself), the payloads that handles
// name, and the helpers the table entries use to look handles up strictly.
//
// Handles given to the plugin are registry ids (never reused); the registry is a table of
// entries indexed by id. Objects and tags are allocated one by one.
// Memory blocks and path storage are real addresses the plugin writes into; they are found
// through an address map. Host strings and paths that the host hands out by pointer
// (StringFromInteger, PathToString, GetPathDirectory, node names, the empty string, resource
// strings) live in "boxes" that stay allocated as long as the Host, so that a stale pointer is
// still recognised and reported instead of read from freed memory.
#pragma once

#include "emu/host.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace emu {

// ---- Handle kinds (bit flags, so that a lookup may accept several) ----------------------

enum Kind : uint32_t {
    kNone = 0,
    kDocument = 1u << 0,
    kObject = 1u << 1,
    kTag = 1u << 2,
    kMaterial = 1u << 3,
    kPluginString = 1u << 4,     // set up by InitString in plugin storage
    kAllocatedString = 1u << 5,  // made by the host for the plugin (FreeString releases it)
    kOwnedString = 1u << 6,      // the host's own (names, resources, the empty string)
    kPluginPath = 1u << 7,       // set up by InitPath in plugin storage
    kAllocatedPath = 1u << 8,    // made by the host for the plugin (FreePath releases it)
    kOwnedPath = 1u << 9,        // the host's own (e.g. the plugin file path)
    kPathStorage = 1u << 10,     // AllocatePathStorage block (an address)
    kMemory = 1u << 11,          // AllocateMemory block (an address)
    kBitmap = 1u << 12,
    kNodeArray = 1u << 13,
    kResources = 1u << 14,
    kContainer = 1u << 15,

    kAnyNode = kObject | kTag | kMaterial,
    // Strings and paths the host hands out by pointer, in boxes that live as long as the Host.
    kBoxed = kAllocatedString | kOwnedString | kAllocatedPath | kOwnedPath,
    kAnyString = kPluginString | kAllocatedString | kOwnedString,
    kWritableString = kPluginString | kAllocatedString,
    kAnyPath = kPluginPath | kAllocatedPath | kOwnedPath,
    kWritablePath = kPluginPath | kAllocatedPath,
    // What the plugin must give back before it ends (nodes are checked separately).
    kPluginHeld = kPluginString | kAllocatedString | kPluginPath | kAllocatedPath |
                  kPathStorage | kMemory | kBitmap | kNodeArray | kResources | kContainer,
};
// "node", "string set up by InitString", ...: for reports. For several bits, the lowest.
const char* KindName(uint32_t kind);

// Data a handle names, owned by its registry entry and deleted when the handle dies (or when
// the Host ends). Other service files derive their own (bitmaps, resources).
struct Payload {
    virtual ~Payload() = default;
};

// Strings and paths share one layout: UTF-8 text and, for plugin storage, where it was set up.
struct TextData : Payload {
    std::string text;
    const void* storage = nullptr;  // plugin storage (Init...) or the host's box
};
struct NodeArrayData : Payload {
    std::vector<HostNode> nodes;
};
struct ContainerData : Payload {
    int32_t id = -1;
    std::map<int32_t, int32_t> values;
    const void* storage = nullptr;
};

struct Entry {
    void* ptr = nullptr;  // Payload* when ownsPayload; Node*, Document* or a block address else
    uint32_t kind = kNone;
    bool alive = false;
    bool ownsPayload = false;
};

// ---- The handle registry ---------------------------------------------------------------

// Entries by id. Ids are handed out in order and never again, so an entry stays for the Host's
// life: a stale handle is told by its dead entry, with the kind it had.
class Registry {
public:
    Registry();

    uint32_t next() const { return static_cast<uint32_t>(entries_.size()); }  // the next id
    // The entry of an id handed out, or null.
    Entry* find(uint32_t id) { return id > 0 && id < entries_.size() ? &entries_[id] : nullptr; }
    // The entry of `id` when it is alive and of one of `kinds`; null otherwise.
    Entry* liveOf(uint32_t id, uint32_t kinds) {
        Entry* e = find(id);
        return e && e->alive && (e->kind & kinds) ? e : nullptr;
    }
    uint32_t add(const Entry& e);  // throws std::length_error when every id has been used
    // Calls f(id, entry) for every entry from id `from` on, in id order.
    template <class F>
    void forEach(uint32_t from, F&& f) {
        for (uint32_t id = from > 0 ? from : 1; id < entries_.size(); ++id) f(id, entries_[id]);
    }

private:
    std::deque<Entry> entries_;  // [0] is the null handle, never alive
};

// ---- Handles <-> ids -----------------------------------------------------------------------

constexpr uint32_t kBadId = 0xFFFFFFFFu;  // never allocated

inline uint32_t IdOf(const void* handle) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    return v <= 0xFFFFFFFEu ? static_cast<uint32_t>(v) : kBadId;
}
template <class H>
H HandleOf(uint32_t id) {
    return reinterpret_cast<H>(static_cast<uintptr_t>(id));
}

// The table entries register themselves per concern; the Host constructor calls each.
void InstallMemoryServices(HostTable& t);
void InstallStringServices(HostTable& t);
void InstallPathServices(HostTable& t);
void InstallConsoleServices(HostTable& t);
void InstallSceneServices(HostTable& t);
void InstallDocumentServices(HostTable& t);
void InstallBitmapServices(HostTable& t);        // bitmap.cpp
void InstallResourceServices(HostTable& t);      // resources.cpp
void InstallRegistrationServices(HostTable& t);  // registration.cpp

// ---- Scene internals -----------------------------------------------------------------------

bool IsObjectType(int32_t type);  // polygon, spline, light, camera, null

namespace detail {
// The emulator's own access to the private links of the scene classes.
struct Access {
    // Links a free object as the last child of `parent` / unlinks an object from its parent.
    static void link(Object* child, Object* parent);
    static void unlink(Object* o);
    static void linkTag(Object* o, Tag* tag, Tag* after);  // after null: first
    static void unlinkTag(Tag* tag);
    // Destroys a free object with everything below it and its tags, iteratively; every handle
    // in it dies. destroyTag: a free tag.
    static void destroy(Host::Impl& I, Object* o);
    static void destroyTag(Host::Impl& I, Tag* t);
    // A new free object/tag with its handle registered.
    static Object* newObject(Host::Impl& I, int32_t type, std::string name);
    static Tag* newTag(Host::Impl& I, int32_t type, std::string name);
    // Deep copy of an object's state (name, type, matrix, userId, tags with their material and
    // part, whole subtree in order), iterative; the copy is free and registered.
    static Object* copyTree(Host::Impl& I, const Object* o);
    // Exchanges the content (name, type, local matrix, userId, tags, children) of two objects;
    // each keeps its own handle and its place.
    static void swapContent(Host::Impl& I, Object* a, Object* b);
    // After a change of the object's local matrix or of its parent: the world matrices cached
    // for it and below it are no longer valid (see Object::world).
    static void touch(const Object* o);
    // The object's world matrix, brought up to date in its cache.
    static const Matrix& worldOf(const Object* o);
    static bool isAncestorOf(const Object* a, const Object* b);  // a strictly above b
    static Object* rootOf(Object* o);                              // topmost ancestor (or o)
    // The document's selected objects in selection order that lie in its tree; flag 0: only
    // those with no selected object above them. Linear in the objects passed, in total.
    static void collectSelected(Document* d, int32_t flag, std::vector<HostNode>& out);
    static void setHeldByUndo(Object* o, bool on) { o->heldByUndo_ = on; }
    static bool heldByUndo(const Object* o) { return o->heldByUndo_; }
    static uint32_t& nameId(Node* n) { return n->nameId_; }
    static void assignName(Node* n, const std::string& name) {  // reuses the name's storage
        n->name_ = name;
        n->nameId_ = 0;
    }
    static bool inList(const Object* o) { return o->parent_ || o->rootOf_; }
    static int32_t& materialIndex(Material* m) { return m->index_; }
    static Document* rootDocument(const Object* o) { return o->rootOf_; }
    static uint64_t treeStamp();  // changes whenever any tree's links change
};
}  // namespace detail

// One step of undo: each record is the recorded object (by id, it may die) and a free holder
// object that carries the other state (before the undo: the recorded state; after: the
// changed one).
struct UndoRecord {
    uint32_t objectId = 0;
    Object* holder = nullptr;
};
struct UndoStep {
    std::vector<UndoRecord> records;
};

struct Document::Impl {
    Host::Impl* host = nullptr;
    std::vector<UndoStep> steps;  // [0, done) can be undone, [done, size) redone
    size_t done = 0;
    bool stepOpen = false;
    std::map<int32_t, int32_t> settings;
    bool selectionDirty = false;  // selection_ holds nulls to compact
    // Whether the active object lies in this document, as found at a tree stamp: finding out
    // walks up to the top, which a deep hierarchy makes long, and a plugin may ask often.
    const Object* activeSeen = nullptr;
    uint64_t activeSeenStamp = 0;
    bool activeSeenHere = false;
};

// ---- The host ------------------------------------------------------------------------------

struct Host::Impl {
    explicit Impl(Host* self, int32_t version);
    ~Impl();
    void teardown();  // frees everything still alive (called by ~Host while still current)

    Host* self;
    HostTable table{};

    // Registry. Id 0 is never used (it is the null handle).
    Registry registry;
    std::unordered_map<const void*, uint32_t> blockIds;   // memory / path storage by address
    std::unordered_set<const void*> releasedBlocks;        // released, address not reused yet
    std::deque<HostString> stringBoxes;                    // never shrinks while the Host lives
    std::deque<HostPath> pathBoxes;

    uint32_t add(uint32_t kind, void* ptr, bool ownsPayload = false);
    uint32_t add(uint32_t kind, std::unique_ptr<Payload> payload) {
        return add(kind, payload.release(), true);
    }
    Entry* entry(uint32_t id) { return registry.find(id); }
    // The live entry of `id` when its kind is one of `kinds`. Otherwise reports, with the
    // operation's name, a null, unknown, released or wrong-kind handle and answers null.
    // `what` names the argument in the report ("node", "tag", "string"...).
    Entry* live(uint32_t id, uint32_t kinds, const char* op, const char* what) {
        if (Entry* e = registry.liveOf(id, kinds)) return e;
        return refuse(id, kinds, op, what);
    }
    // The report of a handle `live` does not accept; answers null.
    Entry* refuse(uint32_t id, uint32_t kinds, const char* op, const char* what);
    template <class T>
    T* livePtr(const void* handle, uint32_t kinds, const char* op, const char* what) {
        Entry* e = live(IdOf(handle), kinds, op, what);
        return e ? static_cast<T*>(e->ptr) : nullptr;
    }
    // Marks the handle dead (never reused) and deletes an owned payload; the dead entry of a
    // box keeps the box's address instead, so that the box is still told by it (boxId).
    void kill(uint32_t id);
    // The id of the string or path box at `box` (one of stringBoxes/pathBoxes, alive or not),
    // or 0 when `box` is none. `word` is the box's own word (HostString::impl/HostPath::impl):
    // a box keeps its id there, and its entry remembers the box's address (alive: in its
    // payload; dead: in place of it).
    uint32_t boxId(const void* box, void* word) {
        const uint32_t id = IdOf(word);
        const Entry* e = entry(id);
        if (!e || !(e->kind & kBoxed) || !e->ptr) return 0;
        const void* at = e->alive ? static_cast<const TextData*>(static_cast<Payload*>(e->ptr))->storage
                                  : e->ptr;
        return at == box ? id : 0;
    }

    // Node lookups by handle (report and null on a bad one).
    Node* nodeOf(HostNode h, const char* op, const char* what = "node") {
        return livePtr<Node>(h, kAnyNode, op, what);
    }
    Object* objectOf(HostNode h, const char* op, const char* what = "object") {
        return livePtr<Object>(h, kObject, op, what);
    }
    Tag* tagOf(HostNode h, const char* op, const char* what = "tag") {
        return livePtr<Tag>(h, kTag, op, what);
    }
    Document* documentOf(HostDocument d, const char* op) {
        return livePtr<Document>(d, kDocument, op, "document");
    }

    // Materials of closed documents: their handles are dead, but a tag outside the document
    // (one the plugin took off and still holds) may still point at one until the Host ends.
    std::vector<Material*> retiredMaterials;

    // Strings and paths: the live data behind plugin storage or a host box (report and null on
    // a bad one). `kinds` narrows what is accepted (e.g. kWritableString to change a text).
    TextData* stringData(const HostString* s, uint32_t kinds, const char* op,
                         const char* what = "string");
    TextData* pathData(const HostPath* p, uint32_t kinds, const char* op,
                       const char* what = "path");
    // A new box (host-allocated for the plugin, or host-owned) holding `text`.
    HostString* newStringBox(uint32_t kind, std::string text);
    HostPath* newPathBox(uint32_t kind, std::string text);
    // Ends a host-owned string box the host handed out (e.g. resource strings at close).
    void releaseOwnedString(const HostString* box);

    // Reports.
    std::vector<Report> reports;
    bool echoReports = true;
    void report(std::string op, std::string message);
    // A text about a named node: before + "\"name\"" + after.
    void reportNamed(const char* op, const char* before, const Node* n, const char* after);

    // Fault injection: counts the call for `s` and for Service::Any; answers true when this
    // call must fail.
    bool shouldFail(Service s);
    uint64_t callCount[static_cast<int>(Service::Count_)] = {};
    uint64_t failAt[static_cast<int>(Service::Count_)] = {};  // 0 = never
    bool failAll[static_cast<int>(Service::Count_)] = {};

    // Documents (owned; deleted with the Host).
    std::vector<Document*> documents;
    bool undoRecording = true;     // off: RecordUndo copies nothing (Host::setUndoRecording)
    int sceneUpdates = 0;          // RequestSceneUpdate calls
    int32_t lastSceneUpdateFlags = 0;

    // Console, debug output, command line.
    std::vector<std::string> console;
    std::string debugOutput;
    bool echoConsole = false;
    void printLine(std::string line);  // collects (and echoes) one console line
    std::vector<std::string> commandLine;
    bool hasCommandLine = false;
    std::deque<std::vector<char>> commandLineTexts;  // kept as long as the Host
    std::vector<char*> commandLineArgs;              // into commandLineTexts
    std::deque<std::vector<char*>> commandLineArrays;
    // A record of the command line for the plugin (QueryCommandLine, message 1002): a fresh
    // array each time, since the plugin may overwrite its entries; the texts and the array stay
    // valid as long as the Host.
    CommandLineRecord commandLineRecord();

    // Resources, bitmaps, registration (their service files keep their data here).
    std::string language = "en-US";
    std::vector<RegisteredCommand> commands;
    std::unordered_map<uint32_t, std::unique_ptr<Payload>> extra;  // free for those files
};

// The current Host's Impl, or null (table entries then answer null and print a line).
extern Host::Impl* g_currentImpl;
Host::Impl* NoCurrentHost(const char* op);  // prints the line, answers null
inline Host::Impl* CurrentImpl(const char* op) {
    return g_currentImpl ? g_currentImpl : NoCurrentHost(op);
}

// Runs a table entry's body so that no exception crosses the table: an internal error becomes a
// report and the entry's failure answer.
void ReportInternalError(const char* op) noexcept;  // in a handler
template <class R, class F>
inline R Guard(const char* op, R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        ReportInternalError(op);
        return failure;
    }
}
template <class F>
inline void GuardVoid(const char* op, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        ReportInternalError(op);
    }
}

// Memory blocks and path storage: real zero-filled memory (size 0 taken as 1) registered by
// address, or null (too large, or no memory). ReleaseBlock reports a bad address with `op`.
void* NewBlock(Host::Impl& I, size_t size, uint32_t kind);
bool ReleaseBlock(Host::Impl& I, void* block, uint32_t kind, const char* op);

}  // namespace emu
