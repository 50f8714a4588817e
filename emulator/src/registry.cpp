// The handle registry: ids, kinds and the end of a handle.
#include "registry.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace emu {

// Hands out numbered handles, keeps an entry behind each one and deletes what a handle owns when
// it dies. Adding a handle writes an entry into a chunk and puts anything it owns in a separate
// list, whose places are used again. Killing a handle marks the entry dead and frees that place,
// but the id is not given out again, because the counter only goes up.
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
    // What the handles still own goes from the last handle back.
    for (uint32_t id = next_; id-- > 1;) dropPayload(*find(id));
}

uint32_t Registry::add(uint32_t kind, void* at, std::unique_ptr<Payload> payload) {
    if (next_ == kBadId) throw std::length_error("handle registry is full");
    // Ids index straight into the chunks: with 65536 entries in each, id 65536 gives 65536 / 65536
    // = 1, which equals the count while there is one chunk, so a second is made.
    if (next_ / kChunkEntries == chunks_.size()) {
        chunks_.reserve(chunks_.size() + 1);  // the chunk is not lost when the list cannot grow
        chunks_.emplace_back(NewChunk(kChunkEntries));
    }
    uint32_t payloadAt = 0;
    if (payload) {
        if (freePayloads_.empty()) {
            if (payloads_.size() >= (size_t(1) << 31)) throw std::length_error("handle registry is full");
            payloads_.emplace_back();
            freePayloads_.push_back(uint32_t(payloads_.size() - 1));
        }
        payloadAt = freePayloads_.back();
        freePayloads_.pop_back();
        payloads_[payloadAt] = std::move(payload);
    }
    // The counter moves on only at the return, after the steps that can throw, so a failed add
    // uses up no id.
    Entry& e = *new (&chunks_[next_ / kChunkEntries].get()[next_ % kChunkEntries]) Entry;
    e.kind = kind;
    e.alive = 1;
    e.at = at;
    e.payloadAt = payloadAt;
    return next_++;
}

void Registry::dropPayload(Entry& e) {
    if (!e.payloadAt) return;
    const uint32_t at = e.payloadAt;
    // Cleared first, so that a second call returns at once and the place is not listed as free
    // twice.
    e.payloadAt = 0;
    payloads_[at].reset();
    freePayloads_.push_back(at);
}

void Registry::kill(uint32_t id) {
    Entry* e = find(id);
    if (!e || !e->alive) return;
    e->alive = 0;
    dropPayload(*e);
    if (!(e->kind & kBoxed)) e->at = nullptr;
}

}  // namespace emu
