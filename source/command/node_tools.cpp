#include "node_tools.h"

#include <string.h>

void* AllocateArray(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return AllocateMemory(count * size);
}

bool GrowItems(void** items, size_t* capacity, size_t used, size_t itemSize) {
    size_t grown = *capacity ? *capacity * 2 : 64;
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

NodeMap::~NodeMap() {
    if (slots_) FreeMemory(slots_);
}

bool NodeMap::Reserve(size_t count) {
    // At most half full, so that probe sequences stay short.
    unsigned bits = 3;
    while (bits < sizeof(size_t) * 8 - 1 && (size_t(1) << bits) / 2 < count) ++bits;
    size_t capacity = size_t(1) << bits;
    if (capacity / 2 < count) return false;
    Slot* slots = static_cast<Slot*>(AllocateArray(capacity, sizeof(Slot)));
    if (!slots) return false;
    if (slots_) FreeMemory(slots_);
    slots_ = slots;
    mask_ = capacity - 1;
    bits_ = bits;
    count_ = 0;
    return true;
}

bool NodeMap::Grow() {
    // At most half full after one more key: move everything into a map twice the size.
    Slot* old = slots_;
    size_t oldCapacity = old ? mask_ + 1 : 0;
    unsigned bits = bits_ + 1;
    if (bits >= sizeof(size_t) * 8 - 1) return false;
    Slot* slots = static_cast<Slot*>(AllocateArray(size_t(1) << bits, sizeof(Slot)));
    if (!slots) return false;
    slots_ = slots;
    mask_ = (size_t(1) << bits) - 1;
    bits_ = bits;
    count_ = 0;
    bool moved = false;
    // The keys land all over the new map: each one's line is asked for a few keys ahead.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < oldCapacity; ++i) {
        if (i + kAhead < oldCapacity && old[i + kAhead].key) Prefetch(old[i + kAhead].key);
        if (old[i].key) FindOrInsert(old[i].key, old[i].value, &moved);
    }
    if (old) FreeMemory(old);
    return true;
}

int32_t NodeMap::Find(HostNode key) const {
    if (!slots_ || !key) return -1;
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
        const Slot& slot = slots_[i];
        if (slot.key == key) return slot.value;
        if (!slot.key) return -1;
    }
}
