// Memory blocks, and the entries AllocateMemory and FreeMemory.
#include "memory.hpp"

#include "services.hpp"

#include <sys/mman.h>

#include <cstdlib>

namespace emu {

namespace {
// Larger requests answer null without asking the C library (a sanitizer would abort on them).
constexpr size_t kMaxBlock = sizeof(void*) == 8 ? (size_t(1) << 40) : size_t(0x7FFFFFFF);
// A block from this size on comes straight from the system: its pages are zero already and
// count only once written. A plugin that sizes a table for every object and writes some of the
// entries pays for those: the regrouping's sort table of 10^6 objects, 128 MB of which the
// polygon objects' two thirds are written, was zeroed whole by the C library, at the command's
// peak (the run's peak 434 -> 411 MB at 10^6, 93 -> 87 MB at 2x10^5).
constexpr size_t kMappedFrom = size_t(1) << 20;

void* ZeroedMemory(Host::Impl& host, size_t size) {
    if (size < kMappedFrom) return std::calloc(size ? size : 1, 1);
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    try {
        host.mappedBlocks[block] = size;
    } catch (...) {
        ::munmap(block, size);
        throw;
    }
    return block;
}
}  // namespace

void DropBlock(Host::Impl& host, void* block) {
    auto mapped = host.mappedBlocks.find(block);
    if (mapped == host.mappedBlocks.end()) return std::free(block);
    ::munmap(block, mapped->second);
    host.mappedBlocks.erase(mapped);
}

void* NewBlock(Host::Impl& host, size_t size, uint32_t kind) {
    if (size > kMaxBlock) return nullptr;
    void* block = ZeroedMemory(host, size);
    if (!block) return nullptr;
    uint32_t id = 0;
    try {
        id = host.add(kind, block);
        host.blockIds[block] = id;
        host.releasedBlocks.erase(block);
    } catch (...) {
        host.kill(id);
        host.blockIds.erase(block);
        DropBlock(host, block);
        throw;
    }
    return block;
}

bool ReleaseBlock(const Call& call, void* block, uint32_t kind) {
    Host::Impl& host = call.host;
    auto it = host.blockIds.find(block);
    if (it == host.blockIds.end()) {
        if (host.releasedBlocks.count(block))
            call.report(std::string("double release of a ") + KindName(kind));
        else
            call.report(std::string("not a ") + KindName(kind) + " of this host");
        return false;
    }
    const Entry& e = *host.entry(it->second);
    if (e.kind != kind) {
        call.report(std::string("wrong kind: the address is a ") + KindName(e.kind) + ", not a " +
                    KindName(kind));
        return false;
    }
    host.kill(it->second);
    host.blockIds.erase(it);
    host.releasedBlocks.insert(block);
    DropBlock(host, block);
    return true;
}

namespace {

void* AllocateMemory(size_t size, int32_t reserved1, int32_t reserved2) noexcept {
    return Serve("AllocateMemory", static_cast<void*>(nullptr), [&](const Call& call) -> void* {
        if (reserved1 != 0 || reserved2 != 0) call.report("the last two arguments must be 0");
        if (call.fails(Service::Memory)) return nullptr;
        return NewBlock(call.host, size, kMemory);
    });
}

void FreeMemory(void* block) noexcept {
    Serve("FreeMemory", [&](const Call& call) {
        if (block) ReleaseBlock(call, block, kMemory);
    });
}

}  // namespace

void InstallMemoryServices(HostTable& t) {
    t.AllocateMemory = AllocateMemory;
    t.FreeMemory = FreeMemory;
}

}  // namespace emu
