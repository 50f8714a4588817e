// Private parts of the host emulator shared by its service files: Host::Impl (the handle
// registry, fault counters, reports, console, the table itself), the payloads that handles
// name, and the helpers the table entries use to look handles up strictly.
//
// Handles given to the plugin are registry ids (never reused); the registry is a table of
// fixed-size chunks indexed by id, so every lookup is O(1), and the check of a good handle is
// inline: only a bad one leaves the fast path to be reported. Objects and tags live in per-host pools (NodePool).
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

// Free slots of the node pools are poisoned for AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define EMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EMU_ASAN 1
#endif
#endif
#ifdef EMU_ASAN
#include <sanitizer/asan_interface.h>
#define EMU_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define EMU_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define EMU_POISON(p, n) ((void)(p), (void)(n))
#define EMU_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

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

    // Made and ended for every string and name the plugin handles: taken from a free list of
    // slots instead of the heap (the slots stay for the process, as few as were live at once).
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size) noexcept;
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
    // An object that is a document's root or holds an undo record: attaching checks those
    // (on another line of the object) only for such a one.
    bool special = false;
};

// ---- The handle registry ---------------------------------------------------------------

// Entries by id, in chunks of kChunkEntries that never move: the registry grows without
// copying what it holds, and a handle's entry stays where it is for the Host's life. A chunk
// whose ids have all been handed out and whose entries are all dead is retired: its memory
// goes to a spare list that new chunks are taken from, and what is left of it is one byte per
// id, the kind it had, so that a stale handle into it is still reported as released, with its
// kind; and the addresses of its dead string and path boxes (which stay as long as the Host),
// so that such a box is still told by its address. Lookups of a retired chunk's ids read a
// shared chunk of dead entries.
class Registry {
public:
    static constexpr unsigned kChunkBits = 16;
    static constexpr uint32_t kChunkEntries = uint32_t(1) << kChunkBits;
    static constexpr uint32_t kChunkMask = kChunkEntries - 1;

    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    uint32_t next() const { return next_; }  // the id the next add gets; ids below were given
    // The entry of an id handed out (retired: a dead entry of kind kNone), or null.
    Entry* find(uint32_t id) {
        return id > 0 && id < next_ ? &chunks_[id >> kChunkBits][id & kChunkMask] : nullptr;
    }
    // The entry of `id` when it is alive and of one of `kinds`; null otherwise.
    Entry* liveOf(uint32_t id, uint32_t kinds) {
        if (id < next_) {
            Entry& e = chunks_[id >> kChunkBits][id & kChunkMask];  // id 0 is never alive
            // Handles are mostly looked up in the order they were made: the entries a few
            // lines on are asked for (a prefetch past the chunk's end does no harm).
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(&e) + 256));
            if (e.alive && (e.kind & kinds)) return &e;
        }
        return nullptr;
    }
    // The kind an id handed out has or had (also in a retired chunk).
    uint32_t kindOf(uint32_t id) const;
    // The address of the dead box whose id `id` is, in a retired chunk; null when none.
    const void* retiredBox(uint32_t id) const;
    uint32_t add(const Entry& e);  // throws std::length_error when every id has been used
    // To be called when the entry of `id` has died (a dead box's entry keeps only its address).
    void released(uint32_t id) {
        const uint32_t c = id >> kChunkBits;
        if (--held_[c] == 0 && (uint64_t(c) + 1) * kChunkEntries <= next_) retire(c);
    }
    bool retired(uint32_t chunk) const { return chunks_[chunk] == deadChunk(); }
    uint32_t chunkCount() const { return static_cast<uint32_t>(chunks_.size()); }
    // Calls f(id, entry) for every entry not in a retired chunk, in id order.
    template <class F>
    void forEach(uint32_t from, F&& f) {
        for (uint32_t id = from > 0 ? from : 1; id < next_;) {
            const uint32_t c = id >> kChunkBits;
            const uint32_t end = std::min<uint64_t>(uint64_t(c + 1) * kChunkEntries, next_);
            if (!retired(c))
                for (; id < end; ++id) f(id, chunks_[c][id & kChunkMask]);
            id = end;
        }
    }

private:
    static Entry* deadChunk();
    void retire(uint32_t chunk);
    std::vector<Entry*> chunks_;
    std::vector<uint32_t> held_;  // per chunk: entries alive
    std::vector<std::unique_ptr<uint8_t[]>> retiredKinds_;  // per chunk: kinds of a retired one
    struct RetiredBox {
        uint32_t id;
        const void* box;
    };
    std::vector<std::vector<RetiredBox>> retiredBoxes_;  // per chunk, by id
    std::vector<Entry*> spare_;   // memory of retired chunks, for new ones
    uint32_t next_ = 1;           // id 0 is the null handle
};

// ---- Memory blocks ---------------------------------------------------------------------

// Large blocks released by the plugin, kept (up to kMaxBytes in all) for its next large
// requests, which take the smallest one that fits and is at most twice their size. Under
// AddressSanitizer nothing is kept, so that every block has its exact bounds.
class SpareBlocks {
public:
    static constexpr size_t kLargeBytes = size_t(128) << 10;
    static constexpr size_t kMaxBytes = sizeof(void*) == 8 ? size_t(1) << 30 : size_t(64) << 20;
    static bool large(size_t size) { return size >= kLargeBytes; }

    SpareBlocks() = default;
    ~SpareBlocks();
    SpareBlocks(const SpareBlocks&) = delete;
    SpareBlocks& operator=(const SpareBlocks&) = delete;

    // A kept block of at least `size` bytes (its capacity in *capacity), not zero-filled; or
    // null.
    void* take(size_t size, size_t* capacity);
    void give(void* block, size_t capacity);  // kept, or freed when there is no room

private:
    std::multimap<size_t, void*> blocks_;  // by capacity
    size_t bytes_ = 0;
};

// The size of a node pool's slot for a node of `size` bytes: whole cache lines, so that a
// node's fields fall on the same lines every time.
constexpr size_t PoolSlotBytes(size_t size) { return (size + 63) / 64 * 64; }

// ---- Node storage ----------------------------------------------------------------------

// Fixed-size slots for the scene's objects and tags, with no heap call per node. A new node
// takes the free slot with the lowest address, so that a scene built in one go lies in memory
// in the order it was built, also in slots that earlier scenes gave back: walks then read
// memory front to back. Each block keeps a bitmap of its free slots. The blocks go back with
// the Host. Under AddressSanitizer a free slot is poisoned, so a stale pointer into it is
// still caught.
class NodePool {
public:
    explicit NodePool(size_t slotSize);
    ~NodePool();
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    void* take();           // an uninitialised slot (throws std::bad_alloc without memory)
    void give(void* slot);  // a slot whose object has been destroyed (inline: below)

private:
    // Blocks are aligned to their size, and their first word points to their Block record, so
    // that the block of a slot is found from its address alone. They are carved from arenas
    // that double in size (up to kMaxArenaBlocks blocks), so that aligning them costs at most
    // one block of address space per arena (which matters in a 32-bit process).
    static constexpr size_t kBlockBytes = size_t(1) << 20;
    static constexpr size_t kHeaderBytes = 64;
    static constexpr size_t kMaxArenaBlocks = 64;
    static constexpr size_t kTakeAhead = 4;  // slots on whose lines take() asks for
    struct Block {
        char* base = nullptr;
        size_t index = 0;      // place in blocks_
        size_t freeCount = 0;
        size_t firstWord = 0;  // no free slot in the words before it
        std::vector<uint64_t> free;  // bit set: the slot is free
    };

    void addBlock();  // a new block, all free, in address order; the cursor on it
    size_t slotSize_;
    size_t slotsPerBlock_;
    uint64_t slotReciprocal_;
    struct Arena {
        void* base;
        size_t bytes;
    };
    std::vector<Arena> arenas_;  // mapped from the system
    char* carve_ = nullptr;  // the next aligned block of the newest arena
    char* carveEnd_ = nullptr;
    std::vector<std::unique_ptr<Block>> blocks_;  // by address
    size_t cursor_ = 0;                           // no free slot in the blocks before it
};

// Freeing is as frequent as taking, and a slot's number comes without a division.
inline void NodePool::give(void* slot) {
    char* p = static_cast<char*>(slot);
    char* base = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kBlockBytes - 1));
    Block& b = **reinterpret_cast<Block**>(base);
    const uint64_t lines = static_cast<uint64_t>(p - base - kHeaderBytes) / 64;
    const size_t n = static_cast<size_t>((lines * slotReciprocal_) >> 32);
    b.free[n / 64] |= uint64_t(1) << (n % 64);
    ++b.freeCount;
    if (n / 64 < b.firstWord) b.firstWord = n / 64;
    if (b.index < cursor_) cursor_ = b.index;
    EMU_POISON(slot, slotSize_);
}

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
    // After a change of the object's local matrix (localChanged) or of its parent: the world
    // matrices cached for it and below it are no longer valid. touch and worldOf are defined
    // inline in scene.cpp, the only file that calls them (the scene model's hot paths).
    static void touch(const Object* o, bool localChanged);
    static void touchWithChildren(const Object* o, bool localChanged);  // touch of a parent
    // The object's world matrix, brought up to date in its cache (see Object::world).
    static const Matrix& worldOf(const Object* o);
    static const Matrix& computeWorld(const Object* o);  // worldOf when the cache is stale
    // Gives an object below `parent` the local matrix that puts it at `world`, without moving
    // its children in the world (they keep their local matrices).
    static void placeBelowParent(Object* o, const Object* parent, const HostMatrix& world);
    static uint32_t worldVersion(const Object* o) { return o->worldVersion_; }
    // The inverse of the object's world matrix (for placing objects below it).
    static const Matrix& inverseWorldOf(const Object* o);
    static bool isAncestorOf(const Object* a, const Object* b);  // a strictly above b
    static Object* rootOf(Object* o);                              // topmost ancestor (or o)
    // The document's selected objects in selection order that lie in its tree; flag 0: only
    // those with no selected object above them. Linear in the objects passed, in total.
    static void collectSelected(Document* d, int32_t flag, std::vector<HostNode>& out);
    static void setHeldByUndo(Host::Impl& I, Object* o, bool on);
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
    // Prefetching along the pools. A scene built in one go lies in its pools in the order a
    // walk visits it (NodePool), but a walk reaches each next object through a link of the one
    // before, too late to wait for its line: the entries ask the memory for the lines of the
    // objects a few slots further on in the pool while the plugin still works on this one. A
    // prefetch never faults, so an address past the end of a pool's block does no harm.
    static constexpr size_t kPrefetchSlots = 8;
    static const void* ahead(const void* field, size_t slotBytes, size_t slots = kPrefetchSlots) {
        return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(field) + slots * slotBytes);
    }
    static constexpr size_t kMoveSlots = 16;
    // What a walk reads: the links, and the world matrix and first texture tag when the walk
    // has been reading those (a walk that only counts would waste the memory's time on them).
    static constexpr size_t kObjectSlot = PoolSlotBytes(sizeof(Object));
    static constexpr size_t kTagSlot = PoolSlotBytes(sizeof(Tag));
    static void prefetchWalk(const Object* o, bool world, bool tags) {
        __builtin_prefetch(ahead(&o->type_, kObjectSlot));
        if (world) {
            __builtin_prefetch(ahead(&o->world_, kObjectSlot));
            __builtin_prefetch(ahead(&o->world_.v3, kObjectSlot));
        }
        if (tags)
            if (const Tag* t = o->firstTag_) __builtin_prefetch(ahead(&t->type_, kTagSlot));
    }
    // What moving an object reads and writes: links, local matrix, first tag.
    static void prefetchMove(const Object* o) {
        __builtin_prefetch(ahead(&o->type_, kObjectSlot, kMoveSlots), 1);
        __builtin_prefetch(ahead(&o->local_, kObjectSlot, kMoveSlots), 1);
        __builtin_prefetch(ahead(&o->local_.v3, kObjectSlot, kMoveSlots), 1);
        if (const Tag* t = o->firstTag_) {
            __builtin_prefetch(ahead(&t->type_, kTagSlot, kMoveSlots), 1);
            __builtin_prefetch(ahead(t, kTagSlot, kMoveSlots), 1);
        }
    }
    // What placing objects below a new parent reads and writes of the parent: its links, world
    // matrix and local matrix. New parents made one after another (a null for each group of a
    // scene) lie one after another in the pool.
    static void prefetchParent(const Object* p) {
        __builtin_prefetch(ahead(&p->type_, kObjectSlot, kMoveSlots), 1);
        __builtin_prefetch(ahead(&p->world_, kObjectSlot, kMoveSlots));
        __builtin_prefetch(ahead(&p->world_.v3, kObjectSlot, kMoveSlots));
        __builtin_prefetch(ahead(&p->local_, kObjectSlot, kMoveSlots), 1);
    }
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
    // walks up to the top, which a deep hierarchy makes long.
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
    // For CollectSelectedObjects' memo: one count for all documents, since objects move
    // between them and keep their marks.
    uint64_t walkStamp = 0;

    // Registry. Id 0 is never used (it is the null handle).
    Registry registry;
    std::unordered_map<const void*, uint32_t> blockIds;   // memory / path storage by address
    std::unordered_set<const void*> releasedBlocks;        // released, address not reused yet
    std::unordered_map<const void*, size_t> largeBlocks;   // live large blocks: their capacity
    SpareBlocks spareBlocks;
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
    void kill(uint32_t id) {
        // The usual case, a node's handle (nothing owned behind it), without a call.
        Entry* e = entry(id);
        if (e && e->alive && !e->ownsPayload) {
            e->alive = false;
            e->ptr = nullptr;
            registry.released(id);  // may retire its chunk: `e` is not read after this
            return;
        }
        killOwner(id);
    }
    void killOwner(uint32_t id);  // kill of any entry, also one that owns its payload
    // The id of the string or path box at `box` (one of stringBoxes/pathBoxes, alive or not),
    // or 0 when `box` is none. `word` is the box's own word (HostString::impl/HostPath::impl):
    // a box keeps its id there, and its entry remembers the box's address (alive: in its
    // payload; dead: in place of it).
    uint32_t boxId(const void* box, void* word) {
        const uint32_t id = IdOf(word);
        const Entry* e = entry(id);
        if (!e) return 0;
        if (registry.retired(id >> Registry::kChunkBits)) return registry.retiredBox(id) == box ? id : 0;
        if (!(e->kind & kBoxed) || !e->ptr) return 0;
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

    // What the plugin's walk has been reading lately, for the entries that step to the next
    // object to prefetch: each read of a world matrix or a texture tag sets its count, each
    // step counts it down.
    static constexpr uint8_t kRecentReads = 4;
    uint8_t recentWorldReads = 0;
    uint8_t recentTagReads = 0;
    void prefetchStep(const Object* o) {
        const bool world = recentWorldReads > 0, tags = recentTagReads > 0;
        recentWorldReads -= world;
        recentTagReads -= tags;
        detail::Access::prefetchWalk(o, world, tags);
    }

    // Storage of the scene's objects and tags.
    NodePool objectPool{sizeof(Object)};
    NodePool tagPool{sizeof(Tag)};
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
    // The same for fixed texts, and for a text about a named node ("object \"name\" ..."):
    // out of line, so that an entry that may report keeps its own way short.
    [[gnu::cold, gnu::noinline]] void report(const char* op, const char* message);
    [[gnu::cold, gnu::noinline]] void reportNamed(const char* op, const char* before, const Node* n,
                                                 const char* after);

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
// report and the entry's failure answer. The handling is out of line, so that the guard costs
// the entries nothing on their way.
[[gnu::cold, gnu::noinline]] void ReportInternalError(const char* op) noexcept;  // in a handler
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

// UTF-8 helpers: number of code points, and the byte offset of code point `index` (clamped).
size_t CodePointCount(std::string_view s);
size_t CodePointOffset(std::string_view s, size_t index);

}  // namespace emu
