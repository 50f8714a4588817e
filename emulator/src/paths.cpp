// Host paths: text inside, '/' as the separator. Plugin storage (its own, or storage from
// AllocatePathStorage) is set up with InitPath and torn down with DestroyPath; paths the host
// allocates for the plugin (GetPathDirectory) come in boxes released with FreePath (what paths
// and strings share is in text.cpp).
#include "call.hpp"
#include "memory.hpp"
#include "services.hpp"

namespace emu {
namespace {

// The folder that holds `path`: "" for a bare name, "/" for an entry of the root folder.
std::string Directory(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names b
    const size_t slash = path.rfind('/', end - (end > 0 ? 1 : 0));
    if (slash == std::string::npos || end == 0) return "";
    if (slash == 0) return "/";
    size_t dirEnd = slash;
    while (dirEnd > 1 && path[dirEnd - 1] == '/') --dirEnd;
    return path.substr(0, dirEnd);
}

void* AllocatePathStorage(size_t size, int32_t reserved1, int32_t reserved2) noexcept {
    return Serve("AllocatePathStorage", static_cast<void*>(nullptr), [&](const Call& call) -> void* {
        if (reserved1 != 0 || reserved2 != 0) call.report("the last two arguments must be 0");
        if (size < sizeof(HostPath))
            call.report("size " + std::to_string(size) + " is smaller than a path object (" +
                        std::to_string(sizeof(HostPath)) + " bytes)");
        if (call.fails(Service::PathStorage)) return nullptr;
        return NewBlock(call.host, size < sizeof(HostPath) ? sizeof(HostPath) : size, kPathStorage);
    });
}

void FreePath(HostPath* path) noexcept {
    Serve("FreePath", [&](const Call& call) {
        if (!path) return call.report("null path");
        Host::Impl& host = call.host;
        // Storage the plugin released is not read again: ReleaseBlock reports it.
        const bool released = host.blockIds.count(path) == 0 && host.releasedBlocks.count(path) != 0;
        if (!released && ReleaseBox(call, path)) return;
        auto block = host.blockIds.find(path);
        if (block != host.blockIds.end() && host.entry(block->second)->kind == kPathStorage) {
            const Entry* held = host.registry.liveOf(IdOf(path->impl), kPluginPath);
            if (held && held->at == path) {
                call.report("the storage still holds a path (DestroyPath first)");
                host.kill(IdOf(path->impl));
            }
        }
        ReleaseBlock(call, path, kPathStorage);
    });
}

void SetPathFromString(HostPath* path, const HostString* text) noexcept {
    Serve("SetPathFromString", [&](const Call& call) {
        TextData* p = WritableText(call, path);
        TextData* s = call.string(text);
        if (p && s) p->text = s->text;
    });
}

void AppendPath(HostPath* path, const HostPath* part) noexcept {
    Serve("AppendPath", [&](const Call& call) {
        TextData* p = WritableText(call, path);
        TextData* q = call.path(part, kAnyPath, "part");
        if (!p || !q) return;
        const std::string tail = q->text;  // may be the same path
        if (tail.empty()) return;
        if (p->text.empty()) {
            p->text = tail;
            return;
        }
        if (p->text.back() != '/') p->text += '/';
        p->text += tail[0] == '/' ? tail.substr(1) : tail;
    });
}

HostPath* GetPathDirectory(const HostPath* path) noexcept {
    return Serve("GetPathDirectory", static_cast<HostPath*>(nullptr), [&](const Call& call) -> HostPath* {
        TextData* p = call.path(path);
        if (!p || call.fails(Service::PathDirectory)) return nullptr;
        return call.host.newPathBox(kAllocatedPath, Directory(p->text));
    });
}

HostString* PathToString(const HostPath* path) noexcept {
    return Serve("PathToString", static_cast<HostString*>(nullptr), [&](const Call& call) -> HostString* {
        TextData* p = call.path(path);
        if (!p || call.fails(Service::PathString)) return nullptr;
        return call.host.newStringBox(kAllocatedString, p->text);
    });
}

}  // namespace

void InstallPathServices(HostTable& t) {
    t.AllocatePathStorage = AllocatePathStorage;
    t.FreePath = FreePath;
    t.SetPathFromString = SetPathFromString;
    t.AppendPath = AppendPath;
    t.GetPathDirectory = GetPathDirectory;
    t.PathToString = PathToString;
}

}  // namespace emu
