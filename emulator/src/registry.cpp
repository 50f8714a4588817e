// The handle registry: ids, kinds and the end of a handle.
#include "registry.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace emu {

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

namespace {
Entry* NewChunk(size_t entries) { return static_cast<Entry*>(::operator new(entries * sizeof(Entry))); }
}  // namespace

Registry::Registry() { chunks_.emplace_back(NewChunk(kChunkEntries)); }

Registry::~Registry() {
    // Chunk by chunk, each from its last entry back, as arrays of entries would end.
    for (size_t c = 0; c < chunks_.size(); ++c) {
        const uint32_t first = c == 0 ? 1 : uint32_t(c * kChunkEntries);
        for (uint32_t id = std::min<uint32_t>(next_, uint32_t((c + 1) * kChunkEntries)); id-- > first;)
            chunks_[c].get()[id % kChunkEntries].~Entry();
    }
}

uint32_t Registry::add(uint32_t kind, void* at, std::unique_ptr<Payload> payload) {
    if (next_ == kBadId) throw std::length_error("handle registry is full");
    if (next_ / kChunkEntries == chunks_.size()) {
        chunks_.reserve(chunks_.size() + 1);  // the chunk is not lost when the list cannot grow
        chunks_.emplace_back(NewChunk(kChunkEntries));
    }
    Entry& e = *new (&chunks_[next_ / kChunkEntries].get()[next_ % kChunkEntries]) Entry;
    e.kind = kind;
    e.alive = true;
    e.at = at;
    e.payload = std::move(payload);
    return next_++;
}

void Registry::kill(uint32_t id) {
    Entry* e = find(id);
    if (!e || !e->alive) return;
    e->alive = false;
    e->payload.reset();
    if (!(e->kind & kBoxed)) e->at = nullptr;
}

}  // namespace emu
