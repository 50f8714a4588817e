// The memory behind the plugin's blocks. Large blocks it releases are kept for its next large
// requests: a command that allocates its tables again on every run otherwise gets fresh pages
// from the system each time, and at 10^6 objects clearing them made a run cost 1.6 times as
// much per object as at 10^4, so that the benchmark was no longer flat.
#pragma once

#include <cstddef>
#include <map>
#include <unordered_map>

namespace emu {

class SpareBlocks {
public:
    SpareBlocks() = default;
    ~SpareBlocks();
    SpareBlocks(const SpareBlocks&) = delete;
    SpareBlocks& operator=(const SpareBlocks&) = delete;

    // A zero-filled block of `size` bytes (at least 1): a kept one when one fits, at most twice
    // the size; otherwise new. Null without memory.
    void* take(size_t size);
    // Releases a block made by take.
    void give(void* block);

private:
    static constexpr size_t kLargeBytes = size_t(128) << 10;
    static constexpr size_t kMaxKeptBytes = sizeof(void*) == 8 ? size_t(1) << 30 : size_t(64) << 20;
    std::unordered_map<void*, size_t> large_;  // large blocks handed out: their capacity
    std::multimap<size_t, void*> kept_;        // by capacity
    size_t keptBytes_ = 0;
};

}  // namespace emu
