// The handle registry: ids, kinds and the end of a handle.
#include "registry.hpp"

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

Registry::Registry() { chunks_.push_back(std::make_unique<Entry[]>(kChunkEntries)); }

uint32_t Registry::add(uint32_t kind, void* at, std::unique_ptr<Payload> payload) {
    if (next_ == kBadId) throw std::length_error("handle registry is full");
    if (next_ / kChunkEntries == chunks_.size()) chunks_.push_back(std::make_unique<Entry[]>(kChunkEntries));
    Entry& e = chunks_[next_ / kChunkEntries][next_ % kChunkEntries];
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
