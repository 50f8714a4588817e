// The handle registry. Every handle the host gives the plugin (node, document, string, path,
// memory block, bitmap, node array, resources, settings container) is an id in this table with
// its kind and whether it is alive. Ids are handed out in order and never again, so a stale,
// forged or wrong-kind handle is always told apart from a good one, and reported.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace emu {

// Handle kinds, as bit flags so that a lookup may accept several.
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

// Data a handle owns, deleted when the handle dies (or when the Host ends).
struct Payload {
    virtual ~Payload() = default;
};

// Sixteen bytes: a document holds a handle per glTF node and per texture tag. What a handle
// owns (text, node array, bitmap, ...) lies in the registry beside the entries
// (Registry::payload): nodes, nearly all the handles, own nothing.
struct Entry {
    // What the handle stands for: a node, a document, a memory block, or the place a string,
    // path or container lives (plugin storage or the host's box). A dead box keeps its address,
    // so that it is still told by it; other dead entries keep nothing.
    void* at = nullptr;
    uint32_t kind = kNone;
    uint32_t payloadAt : 31 = 0;  // its place in the registry's payloads (0: none)
    uint32_t alive : 1 = 0;
};

class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    uint32_t next() const { return next_; }  // the id the next add gets
    // The entry of an id handed out, or null. An entry stays where it is for the Host's life.
    Entry* find(uint32_t id) {
        return id > 0 && id < next_ ? &chunks_[id / kChunkEntries].get()[id % kChunkEntries] : nullptr;
    }
    // The entry of `id` when it is alive and of one of `kinds`; null otherwise.
    Entry* liveOf(uint32_t id, uint32_t kinds) {
        Entry* e = find(id);
        return e && e->alive && (e->kind & kinds) ? e : nullptr;
    }
    // A new live entry; throws std::length_error when every id has been used.
    uint32_t add(uint32_t kind, void* at, std::unique_ptr<Payload> payload = nullptr);
    // Marks the entry dead for good and deletes what it owns.
    void kill(uint32_t id);
    // What the entry owns, or null.
    Payload* payload(const Entry& e) const { return e.payloadAt ? payloads_[e.payloadAt].get() : nullptr; }
    void dropPayload(Entry& e);  // deletes what the entry owns
    // Calls f(id, entry) for every entry from id `from` on, in id order.
    template <class F>
    void forEach(uint32_t from, F&& f) {
        for (uint32_t id = from > 0 ? from : 1; id < next_; ++id) f(id, *find(id));
    }

private:
    // Entries live in chunks that never move, so that adding one neither copies the others nor
    // moves an entry a caller holds, and entries of handles made one after another lie side by
    // side. An entry is made only when its id is handed out: the chunk's memory stays untouched
    // until then, which keeps starting a host cheap (a run over many files starts one for each,
    // and most use a small part of the first chunk).
    static constexpr uint32_t kChunkEntries = 1u << 16;
    struct FreeChunk {
        void operator()(Entry* chunk) const { ::operator delete(chunk); }
    };
    std::vector<std::unique_ptr<Entry, FreeChunk>> chunks_;
    uint32_t next_ = 1;  // id 0 is the null handle, never alive
    std::vector<std::unique_ptr<Payload>> payloads_{1};  // [0]: none
    std::vector<uint32_t> freePayloads_;                 // places in payloads_ to use again
};

// ---- Handles <-> ids -----------------------------------------------------------------------

constexpr uint32_t kBadId = 0xFFFFFFFFu;  // never handed out

inline uint32_t IdOf(const void* handle) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    return v < kBadId ? static_cast<uint32_t>(v) : kBadId;
}
template <class H>
H HandleOf(uint32_t id) {
    return reinterpret_cast<H>(static_cast<uintptr_t>(id));
}

}  // namespace emu
