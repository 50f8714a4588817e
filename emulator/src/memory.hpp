// Memory blocks and path storage: real zero-filled memory the plugin writes into, registered by
// address so that a foreign, released or wrong-kind address is reported instead of freed.
#pragma once

#include "call.hpp"

#include <cstddef>
#include <cstdint>

namespace emu {

// A new block of `kind` (kMemory or kPathStorage), size 0 taken as 1; null when too large or
// when there is no memory.
void* NewBlock(Host::Impl& host, size_t size, uint32_t kind);
// Gives a block's memory back, without a word about it (the handle is the caller's).
void DropBlock(Host::Impl& host, void* block);
// Releases a block of `kind`; reports (under the call's name) and answers false for an address
// that is not one.
bool ReleaseBlock(const Call& call, void* block, uint32_t kind);

}  // namespace emu
