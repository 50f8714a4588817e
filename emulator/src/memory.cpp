// Memory blocks, and the entries AllocateMemory and FreeMemory.
#include "memory.hpp"

#include "services.hpp"

#include <cstdlib>

namespace emu {

namespace {
// Larger requests answer null without asking the C library (a sanitizer would abort on them).
constexpr size_t kMaxBlock = sizeof(void*) == 8 ? (size_t(1) << 40) : size_t(0x7FFFFFFF);
}  // namespace

void* NewBlock(Host::Impl& host, size_t size, uint32_t kind) {
    if (size > kMaxBlock) return nullptr;
    void* block = std::calloc(size ? size : 1, 1);
    if (!block) return nullptr;
    uint32_t id = 0;
    try {
        id = host.add(kind, block);
        host.blockIds[block] = id;
        host.releasedBlocks.erase(block);
    } catch (...) {
        host.kill(id);
        host.blockIds.erase(block);
        std::free(block);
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
    std::free(block);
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
