// Storage for the scene's objects and tags. A document of a large file is built right after
// the file's parse has freed its own data, and the system allocator, in a heap left full of
// holes, took three times as long to make the nodes and scattered them, so that every walk over
// them missed the caches: 10 to 15 % of a whole command-line run on a 2x10^5-node file. Here
// they come from blocks of slots, handed out in order; a freed slot is taken again first.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace emu {

template <class T>
class NodeStorage {
public:
    NodeStorage() = default;
    NodeStorage(const NodeStorage&) = delete;
    NodeStorage& operator=(const NodeStorage&) = delete;
    ~NodeStorage() {
        for (auto& block : blocks_) ASAN_UNPOISON_MEMORY_REGION(block.get(), sizeof(Slot) * kSlotsPerBlock);
    }

    // An uninitialised slot for one T (throws std::bad_alloc without memory).
    void* take() {
        Slot* slot = free_;
        if (slot) {
            ASAN_UNPOISON_MEMORY_REGION(slot, sizeof(Slot));
            free_ = slot->next;
        } else {
            if (blocks_.empty() || used_ == kSlotsPerBlock) {
                blocks_.emplace_back(new Slot[kSlotsPerBlock]);
                used_ = 0;
            }
            slot = &blocks_.back()[used_++];
        }
        return slot;
    }
    // A slot whose T has been destroyed. Under AddressSanitizer it is poisoned until taken
    // again, so that a stale pointer into it is caught (elsewhere the marks do nothing).
    void give(void* p) {
        Slot* slot = static_cast<Slot*>(p);
        slot->next = free_;
        free_ = slot;
        ASAN_POISON_MEMORY_REGION(slot, sizeof(Slot));
    }

private:
    static constexpr size_t kSlotsPerBlock = 4096;
    union Slot {
        Slot* next;  // while free
        alignas(T) unsigned char bytes[sizeof(T)];
    };
    std::vector<std::unique_ptr<Slot[]>> blocks_;
    size_t used_ = 0;  // slots of the newest block handed out
    Slot* free_ = nullptr;
};

}  // namespace emu
