/*
 * Supplies the host-memory storage behind scene walks: overflow-checked arrays, doubling growth
 * and a linear-probing map keyed by node handle. The map relies on zero-filled slots, where a null
 * key means free, and on staying at most half full. A caller either sizes it once with Reserve and
 * uses FindOrInsert, or lets FindOrAdd grow it.
 */
#include "node_tools.h"

#include <string.h>

void* AllocateArray(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return AllocateMemory(count * size);
}

bool GrowItems(void** items, size_t* capacity, size_t used, size_t itemSize) {
    size_t grown = *capacity ? *capacity * 2 : 64;
    // Doubling wrapped around. On each failure the caller's block and capacity stay as they were.
    if (grown < *capacity) return false;
    void* block = AllocateArray(grown, itemSize);
    if (!block) return false;
    if (*items) {
        memcpy(block, *items, used * itemSize);
        FreeMemory(*items);
    }
    *items = block;
    *capacity = grown;
    return true;
}

namespace {

constexpr unsigned kSmallestMapBits = 3;

}  // namespace

NodeMap::~NodeMap() {
    if (slots_) FreeMemory(slots_);
}

size_t NodeMap::Home(HostNode key) const {
    // Fibonacci hashing: the high bits of the product mix every bit of the handle, also the
    // low bits that aligned addresses leave zero.
    uint64_t k = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
    uint64_t h = k * 0x9E3779B97F4A7C15ull;
    // The shift needs bits_ of at least 1, so a map without slots must not get here.
    return static_cast<size_t>(h >> (64 - bits_)) & mask_;
}

bool NodeMap::Reserve(size_t count) {
    // At most half full, so that probe sequences stay short.
    unsigned bits = kSmallestMapBits;
    while (bits < sizeof(size_t) * 8 - 1 && (size_t(1) << bits) / 2 < count) ++bits;
    // Five keys need 16 slots, since half of 8 holds only four.
    size_t capacity = size_t(1) << bits;
    if (capacity / 2 < count) return false;
    Slot* slots = static_cast<Slot*>(AllocateArray(capacity, sizeof(Slot)));
    if (!slots) return false;
    // Keys stored earlier are dropped here, not moved as Grow does.
    if (slots_) FreeMemory(slots_);
    slots_ = slots;
    mask_ = capacity - 1;
    bits_ = bits;
    count_ = 0;
    return true;
}

int32_t NodeMap::FindOrInsert(HostNode key, int32_t value, bool* inserted) {
    // Ends only at the key or a free slot, so a full map would loop forever on a new key.
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (slot.key == key) {
            *inserted = false;
            return slot.value;
        }
        if (!slot.key) {
            slot.key = key;
            slot.value = value;
            ++count_;
            *inserted = true;
            return value;
        }
    }
}

int32_t NodeMap::FindOrAdd(HostNode key, int32_t value, bool* inserted) {
    // With 8 slots the fifth key triggers growth. The test precedes the lookup, so a key already
    // present can trigger it too.
    if (count_ + 1 > (slots_ ? (mask_ + 1) / 2 : 0) && !Grow()) return -1;
    return FindOrInsert(key, value, inserted);
}

bool NodeMap::Grow() {
    // At most half full after one more key: move everything into a map twice the size.
    Slot* old = slots_;
    size_t oldCapacity = old ? mask_ + 1 : 0;
    unsigned bits = old ? bits_ + 1 : kSmallestMapBits;
    if (bits >= sizeof(size_t) * 8 - 1) return false;
    Slot* slots = static_cast<Slot*>(AllocateArray(size_t(1) << bits, sizeof(Slot)));
    if (!slots) return false;
    // The new fields must be in place before reinserting, because Home depends on bits_ and mask_;
    // FindOrInsert counts the keys afresh.
    slots_ = slots;
    mask_ = (size_t(1) << bits) - 1;
    bits_ = bits;
    count_ = 0;
    bool moved = false;
    for (size_t i = 0; i < oldCapacity; ++i)
        if (old[i].key) FindOrInsert(old[i].key, old[i].value, &moved);
    if (old) FreeMemory(old);
    return true;
}

int32_t NodeMap::Find(HostNode key) const {
    if (!slots_ || !key) return -1;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.key == key) return slot.value;
        // Keys are never removed singly, so a free slot proves the key absent.
        if (!slot.key) return -1;
    }
}
