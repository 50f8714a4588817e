// Memory blocks: real zero-filled memory from calloc, registered by address so that a foreign,
// released or wrong-kind address is reported instead of handed to free().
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
    void* block = std::calloc(size, 1);
    if (!block) return nullptr;
    uint32_t id = 0;
    try {
        id = I.add(kind, block);
        I.blockIds[block] = id;
        I.releasedBlocks.erase(block);
    } catch (...) {
        if (id) I.kill(id);
        I.blockIds.erase(block);
        std::free(block);
        throw;
    }
    return block;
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
    std::free(block);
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
