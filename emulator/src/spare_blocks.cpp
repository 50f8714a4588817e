// Kept blocks (see spare_blocks.hpp). Under AddressSanitizer a kept block is poisoned, and so is
// what lies past the size asked for when it is handed out again, so that the sanitizer still
// sees each block's true bounds; elsewhere the marks do nothing.
#include "spare_blocks.hpp"

#include <sanitizer/asan_interface.h>

#include <cstdlib>
#include <cstring>

namespace emu {

SpareBlocks::~SpareBlocks() {
    for (auto& [capacity, block] : kept_) {
        ASAN_UNPOISON_MEMORY_REGION(block, capacity);
        std::free(block);
    }
}

void* SpareBlocks::take(size_t size) {
    if (size == 0) size = 1;
    if (size < kLargeBytes) return std::calloc(size, 1);
    void* block = nullptr;
    size_t capacity = size;
    auto it = kept_.lower_bound(size);
    if (it != kept_.end() && it->first / 2 <= size) {
        capacity = it->first;
        block = it->second;
        kept_.erase(it);
        keptBytes_ -= capacity;
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        std::memset(block, 0, size);
    } else {
        block = std::calloc(size, 1);
        if (!block) return nullptr;
    }
    try {
        large_.emplace(block, capacity);
    } catch (...) {
        std::free(block);
        throw;
    }
    return block;
}

void SpareBlocks::give(void* block) {
    auto it = large_.find(block);
    if (it == large_.end()) return std::free(block);
    const size_t capacity = it->second;
    large_.erase(it);
    if (keptBytes_ + capacity <= kMaxKeptBytes) {
        try {
            kept_.emplace(capacity, block);
            keptBytes_ += capacity;
            ASAN_POISON_MEMORY_REGION(block, capacity);
            return;
        } catch (...) {
        }
    }
    std::free(block);
}

}  // namespace emu
