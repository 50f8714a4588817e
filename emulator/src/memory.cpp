// Memory blocks: real zero-filled memory from calloc, registered by address so that a foreign,
// released or wrong-kind address is reported instead of handed to free().
//
// Large blocks the plugin releases are kept for its next large requests (see SpareBlocks): a
// command that allocates its tables again on every run finds their pages already mapped,
// instead of having the system map and clear fresh ones each time.
#include "host_impl.hpp"

#include <cstdlib>
#include <cstring>

namespace emu {

namespace {
// Larger requests answer null without asking the C library (a sanitizer would abort on them).
constexpr size_t kMaxBlock = sizeof(void*) == 8 ? (size_t(1) << 40) : size_t(0x7FFFFFFF);
}  // namespace

void* NewBlock(Host::Impl& I, size_t size, uint32_t kind) {
    if (size > kMaxBlock) return nullptr;
    if (size == 0) size = 1;
    size_t capacity = 0;
    void* block = I.spareBlocks.take(size, &capacity);
    if (block)
        std::memset(block, 0, size);  // what lies past `size` is never the plugin's
    else
        block = std::calloc(size, 1);
    if (!block) return nullptr;
    uint32_t id = 0;
    try {
        id = I.add(kind, block);
        I.blockIds[block] = id;
        I.releasedBlocks.erase(block);
        if (SpareBlocks::large(size)) I.largeBlocks[block] = capacity ? capacity : size;
    } catch (...) {
        if (id) I.kill(id);
        I.blockIds.erase(block);
        std::free(block);
        throw;
    }
    return block;
}

void* SpareBlocks::take(size_t size, size_t* capacity) {
#ifdef EMU_ASAN
    (void)size;
    (void)capacity;
    return nullptr;  // every block fresh, so that the sanitizer sees its true bounds
#else
    if (!large(size)) return nullptr;
    // The smallest that fits, if it is not more than twice the size.
    auto it = blocks_.lower_bound(size);
    if (it == blocks_.end() || it->first / 2 > size) return nullptr;
    void* block = it->second;
    *capacity = it->first;
    bytes_ -= it->first;
    blocks_.erase(it);
    return block;
#endif
}

void SpareBlocks::give(void* block, size_t capacity) {
#ifndef EMU_ASAN
    if (bytes_ + capacity <= kMaxBytes) {
        try {
            blocks_.emplace(capacity, block);
            bytes_ += capacity;
            return;
        } catch (...) {
        }
    }
#else
    (void)capacity;  // nothing is kept under the sanitizer
#endif
    std::free(block);
}

SpareBlocks::~SpareBlocks() {
    for (auto& [capacity, block] : blocks_) std::free(block);
}

bool ReleaseBlock(Host::Impl& I, void* block, uint32_t kind, const char* op) {
    auto it = I.blockIds.find(block);
    if (it == I.blockIds.end()) {
        if (I.releasedBlocks.count(block))
            I.report(op, std::string("double release of a ") + KindName(kind));
        else
            I.report(op, std::string("not a ") + KindName(kind) + " of this host");
        return false;
    }
    Entry& e = *I.entry(it->second);
    if (e.kind != kind) {
        I.report(op, std::string("wrong kind: the address is a ") + KindName(e.kind) + ", not a " +
                         KindName(kind));
        return false;
    }
    I.kill(it->second);
    I.blockIds.erase(it);
    I.releasedBlocks.insert(block);
    auto large = I.largeBlocks.find(block);
    if (large == I.largeBlocks.end()) {
        std::free(block);
    } else {
        const size_t capacity = large->second;
        I.largeBlocks.erase(large);
        I.spareBlocks.give(block, capacity);
    }
    return true;
}

namespace {

void* AllocateMemory(size_t size, int32_t reserved1, int32_t reserved2) noexcept {
    return Guard("AllocateMemory", static_cast<void*>(nullptr), [&]() -> void* {
        Host::Impl* I = CurrentImpl("AllocateMemory");
        if (!I) return nullptr;
        if (reserved1 != 0 || reserved2 != 0)
            I->report("AllocateMemory", "the last two arguments must be 0");
        if (I->shouldFail(Service::Memory)) return nullptr;
        return NewBlock(*I, size, kMemory);
    });
}

void FreeMemory(void* block) noexcept {
    GuardVoid("FreeMemory", [&] {
        Host::Impl* I = CurrentImpl("FreeMemory");
        if (!I || !block) return;
        ReleaseBlock(*I, block, kMemory, "FreeMemory");
    });
}

}  // namespace

void InstallMemoryServices(HostTable& t) {
    t.AllocateMemory = AllocateMemory;
    t.FreeMemory = FreeMemory;
}

}  // namespace emu
