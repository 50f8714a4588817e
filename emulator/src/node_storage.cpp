// Node storage (see node_storage.hpp). Under AddressSanitizer a free slot is poisoned, so that a
// stale pointer into it is caught; elsewhere the marks do nothing.
#include "node_storage.hpp"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace emu {

NodeStorage::NodeStorage(size_t nodeBytes)
    : slotBytes_((nodeBytes + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                 alignof(std::max_align_t)),
      slotsPerBlock_(kBlockBytes / slotBytes_) {}

NodeStorage::~NodeStorage() {
    for (Block& b : blocks_) {
        ASAN_UNPOISON_MEMORY_REGION(b.base, kBlockBytes);
        munmap(b.base, kBlockBytes);
    }
}

namespace {
// A block straight from the system, aligned to its size so that it can be one large page, and
// given back to the system when the host ends (not left as a hole in the C library's heap).
char* MapBlock(size_t bytes) {
    void* mapped = mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    char* start = static_cast<char*>(mapped);
    char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + bytes - 1) & ~(bytes - 1));
    if (base > start) munmap(start, static_cast<size_t>(base - start));
    munmap(base + bytes, static_cast<size_t>(start + 2 * bytes - (base + bytes)));
    madvise(base, bytes, MADV_HUGEPAGE);
    return base;
}
}  // namespace

void NodeStorage::addBlock() {
    blocks_.reserve(blocks_.size() + 1);
    char* base = MapBlock(kBlockBytes);
    ASAN_POISON_MEMORY_REGION(base, kBlockBytes);
    Block b{base, std::vector<uint64_t>((slotsPerBlock_ + 63) / 64, ~uint64_t(0)), slotsPerBlock_};
    if (slotsPerBlock_ % 64) b.free.back() = (uint64_t(1) << (slotsPerBlock_ % 64)) - 1;
    const auto at = std::upper_bound(blocks_.begin(), blocks_.end(), base,
                                     [](const char* p, const Block& x) { return p < x.base; });
    cursor_ = std::min(cursor_, static_cast<size_t>(at - blocks_.begin()));
    blocks_.insert(at, std::move(b));
}

void* NodeStorage::take() {
    while (cursor_ < blocks_.size() && blocks_[cursor_].freeCount == 0) ++cursor_;
    if (cursor_ == blocks_.size()) addBlock();
    while (blocks_[cursor_].freeCount == 0) ++cursor_;  // the new block may lie below others
    Block& b = blocks_[cursor_];
    size_t word = 0;
    while (b.free[word] == 0) ++word;
    const unsigned bit = static_cast<unsigned>(__builtin_ctzll(b.free[word]));
    b.free[word] &= b.free[word] - 1;
    --b.freeCount;
    char* slot = b.base + (word * 64 + bit) * slotBytes_;
    ASAN_UNPOISON_MEMORY_REGION(slot, slotBytes_);
    return slot;
}

void NodeStorage::give(void* p) {
    char* slot = static_cast<char*>(p);
    const auto at = std::upper_bound(blocks_.begin(), blocks_.end(), slot,
                                     [](const char* q, const Block& x) { return q < x.base; }) - 1;
    const size_t n = static_cast<size_t>(slot - at->base) / slotBytes_;
    at->free[n / 64] |= uint64_t(1) << (n % 64);
    ++at->freeCount;
    cursor_ = std::min(cursor_, static_cast<size_t>(at - blocks_.begin()));
    ASAN_POISON_MEMORY_REGION(slot, slotBytes_);
}

}  // namespace emu
