// Host paths: text inside, '/' as the separator. Plugin storage (its own, or storage from
// AllocatePathStorage) is set up with InitPath and torn down with DestroyPath; paths the host
// allocates for the plugin (GetPathDirectory) come in boxes released with FreePath.
#include "host_impl.hpp"

namespace emu {

namespace {

#define ENTRY_IMPL(op, failure)       \
    Host::Impl* Ip = CurrentImpl(op); \
    if (!Ip) return failure;          \
    Host::Impl& I = *Ip

TextData* WritablePath(Host::Impl& I, const HostPath* p, const char* op) {
    if (p) {
        Entry* e = I.entry(IdOf(p->impl));
        if (e && e->alive && e->kind == kOwnedPath) {
            I.report(op, "a host-owned path cannot be changed (copy it first)");
            return nullptr;
        }
    }
    return I.pathData(p, kWritablePath, op);
}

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
    return Guard("AllocatePathStorage", static_cast<void*>(nullptr), [&]() -> void* {
        ENTRY_IMPL("AllocatePathStorage", nullptr);
        if (reserved1 != 0 || reserved2 != 0)
            I.report("AllocatePathStorage", "the last two arguments must be 0");
        if (size < sizeof(HostPath))
            I.report("AllocatePathStorage", "size " + std::to_string(size) +
                                                " is smaller than a path object (" +
                                                std::to_string(sizeof(HostPath)) + " bytes)");
        if (I.shouldFail(Service::PathStorage)) return nullptr;
        return NewBlock(I, size < sizeof(HostPath) ? sizeof(HostPath) : size, kPathStorage);
    });
}

void InitPath(HostPath* storage) noexcept {
    GuardVoid("InitPath", [&] {
        ENTRY_IMPL("InitPath", void());
        if (!storage) {
            I.report("InitPath", "null storage");
            return;
        }
        if (I.boxId(storage, storage->impl)) {
            // Setting it up would take the host's path away from the host.
            I.report("InitPath", "storage is a path the host handed out, not plugin storage");
            return;
        }
        Entry* old = I.entry(IdOf(storage->impl));
        if (old && old->alive && old->kind == kPluginPath &&
            static_cast<TextData*>(old->ptr)->storage == storage) {
            I.report("InitPath", "storage still holds a live path \"" +
                                     static_cast<TextData*>(old->ptr)->text +
                                     "\" (it would leak; DestroyPath first)");
            I.kill(IdOf(storage->impl));
        }
        auto data = std::make_unique<TextData>();
        data->storage = storage;
        storage->impl = HandleOf<void*>(I.add(kPluginPath, std::move(data)));
    });
}

void DestroyPath(HostPath* storage) noexcept {
    GuardVoid("DestroyPath", [&] {
        ENTRY_IMPL("DestroyPath", void());
        if (!storage) {
            I.report("DestroyPath", "null storage");
            return;
        }
        Entry* e = I.entry(IdOf(storage->impl));
        if (e && e->alive && e->kind == kOwnedPath) {
            I.report("DestroyPath", "releasing a host-owned path");
            return;
        }
        if (e && e->alive && e->kind == kAllocatedPath) {
            I.report("DestroyPath", "the path was allocated by the host: release it with FreePath");
            return;
        }
        if (!I.live(IdOf(storage->impl), kPluginPath, "DestroyPath", "path")) return;
        I.kill(IdOf(storage->impl));
    });
}

void FreePath(HostPath* path) noexcept {
    GuardVoid("FreePath", [&] {
        ENTRY_IMPL("FreePath", void());
        if (!path) {
            I.report("FreePath", "null path");
            return;
        }
        // Storage the plugin released is not read again: ReleaseBlock reports it.
        const bool released = I.blockIds.count(path) == 0 && I.releasedBlocks.count(path) != 0;
        if (const uint32_t box = released ? 0 : I.boxId(path, path->impl)) {
            const bool alive = I.entry(box)->alive;
            const uint32_t kind = I.entry(box)->kind;
            if (kind == kOwnedPath || kind == kOwnedString)
                I.report("FreePath", "releasing a host-owned path");
            else if (kind != kAllocatedPath)
                I.report("FreePath", std::string("not a path: a ") + KindName(kind));
            else if (!alive)
                I.report("FreePath", "double release of a path the host allocated");
            else
                I.kill(box);
            return;
        }
        auto block = I.blockIds.find(path);
        if (block != I.blockIds.end() && I.entry(block->second)->kind == kPathStorage) {
            Entry* held = I.entry(IdOf(path->impl));
            if (held && held->alive && held->kind == kPluginPath &&
                static_cast<TextData*>(held->ptr)->storage == path) {
                I.report("FreePath", "the storage still holds a path (DestroyPath first)");
                I.kill(IdOf(path->impl));
            }
        }
        ReleaseBlock(I, path, kPathStorage, "FreePath");
    });
}

void CopyPath(const HostPath* source, HostPath* destination) noexcept {
    GuardVoid("CopyPath", [&] {
        ENTRY_IMPL("CopyPath", void());
        TextData* from = I.pathData(source, kAnyPath, "CopyPath", "source path");
        TextData* to = WritablePath(I, destination, "CopyPath");
        if (from && to && from != to) to->text = from->text;
    });
}

void SetPathFromString(HostPath* path, const HostString* text) noexcept {
    GuardVoid("SetPathFromString", [&] {
        ENTRY_IMPL("SetPathFromString", void());
        TextData* p = WritablePath(I, path, "SetPathFromString");
        TextData* s = I.stringData(text, kAnyString, "SetPathFromString");
        if (p && s) p->text = s->text;
    });
}

void AppendPath(HostPath* path, const HostPath* part) noexcept {
    GuardVoid("AppendPath", [&] {
        ENTRY_IMPL("AppendPath", void());
        TextData* p = WritablePath(I, path, "AppendPath");
        TextData* q = I.pathData(part, kAnyPath, "AppendPath", "part");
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
    return Guard("GetPathDirectory", static_cast<HostPath*>(nullptr), [&]() -> HostPath* {
        ENTRY_IMPL("GetPathDirectory", nullptr);
        TextData* p = I.pathData(path, kAnyPath, "GetPathDirectory");
        if (!p) return nullptr;
        if (I.shouldFail(Service::PathDirectory)) return nullptr;
        return I.newPathBox(kAllocatedPath, Directory(p->text));
    });
}

HostString* PathToString(const HostPath* path) noexcept {
    return Guard("PathToString", static_cast<HostString*>(nullptr), [&]() -> HostString* {
        ENTRY_IMPL("PathToString", nullptr);
        TextData* p = I.pathData(path, kAnyPath, "PathToString");
        if (!p) return nullptr;
        if (I.shouldFail(Service::PathString)) return nullptr;
        return I.newStringBox(kAllocatedString, p->text);
    });
}

}  // namespace

void InstallPathServices(HostTable& t) {
    t.AllocatePathStorage = AllocatePathStorage;
    t.InitPath = InitPath;
    t.DestroyPath = DestroyPath;
    t.FreePath = FreePath;
    t.CopyPath = CopyPath;
    t.SetPathFromString = SetPathFromString;
    t.AppendPath = AppendPath;
    t.GetPathDirectory = GetPathDirectory;
    t.PathToString = PathToString;
}

}  // namespace emu
