// Storage for the scene's objects and tags: blocks of slots on large pages, and a freed slot
// taken again lowest address first. Made one by one by the system allocator, the nodes of a
// 2x10^5-node file cost a page fault every 4 KiB and, in a heap the file's parse had just left
// full of holes, three times as long to make: 10 to 15 % of a whole command-line run. And a
// scene built where another was freed lies in the order it is built, not in the order the old
// one was freed: scattered, a walk over 10^6 regrouped objects took three times as long per
// object as over 10^4, and the benchmark was no longer flat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emu {

class NodeStorage {
public:
    explicit NodeStorage(size_t nodeBytes);
    ~NodeStorage();
    NodeStorage(const NodeStorage&) = delete;
    NodeStorage& operator=(const NodeStorage&) = delete;

    void* take();           // an uninitialised slot (throws std::bad_alloc without memory)
    void give(void* slot);  // a slot whose node has been destroyed

private:
    static constexpr size_t kBlockBytes = size_t(2) << 20;  // one large page
    struct Block {
        char* base;
        std::vector<uint64_t> free;  // a bit per slot, set while the slot is free
        size_t freeCount;
    };
    void addBlock();

    size_t slotBytes_;
    size_t slotsPerBlock_;
    std::vector<Block> blocks_;  // by address
    size_t cursor_ = 0;          // no free slot in the blocks before it
};

}  // namespace emu
