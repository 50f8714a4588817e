// The entries and rules strings and paths share (see text.hpp). Names and reports differ only
// in the word: "string" or "path".
#include "text.hpp"

#include "call.hpp"
#include "services.hpp"

#include <type_traits>

namespace emu {
namespace {

// Declared without a body, so a type other than the two specialised below fails to compile instead
// of running with the wrong kinds or names.
template <class S>
struct TextKind;
template <>
struct TextKind<HostString> {
    static constexpr const char* noun = "string";
    static constexpr uint32_t plugin = kPluginString, allocated = kAllocatedString, owned = kOwnedString;
    static constexpr uint32_t any = kAnyString, writable = kWritableString;
    static constexpr const char *init = "InitString", *destroy = "DestroyString",
                                *free = "FreeString", *copy = "CopyString";
};
template <>
struct TextKind<HostPath> {
    static constexpr const char* noun = "path";
    static constexpr uint32_t plugin = kPluginPath, allocated = kAllocatedPath, owned = kOwnedPath;
    static constexpr uint32_t any = kAnyPath, writable = kWritablePath;
    static constexpr const char *init = "InitPath", *destroy = "DestroyPath", *free = "FreePath",
                                *copy = "CopyPath";
};

// The branch not taken is discarded at compile time for each S, so every handle goes to the lookup
// of its own type.
template <class S>
TextData* Lookup(const Call& call, const S* s, uint32_t kinds, const char* what) {
    if constexpr (std::is_same_v<S, HostString>)
        return call.string(s, kinds, what);
    else
        return call.path(s, kinds, what);
}

template <class S>
void InitText(S* storage) noexcept {
    using K = TextKind<S>;
    Serve(K::init, [&](const Call& call) {
        if (!storage) return call.report("null storage");
        Host::Impl& host = call.host;
        if (host.boxId(storage, storage->impl)) {
            // Setting it up would take the host's string away from the host.
            return call.report(std::string("storage is a ") + K::noun +
                               " the host handed out, not plugin storage");
        }
        // An id found in the storage counts as a live predecessor only if its entry was registered
        // at this same address. A struct copied bytewise from a live string carries that string's
        // id, and without the address test setting up the copy would kill the original.
        const Entry* old = host.registry.liveOf(IdOf(storage->impl), K::plugin);
        if (old && old->at == storage) {
            call.report(std::string("storage still holds a live ") + K::noun + " \"" +
                        static_cast<TextData*>(host.registry.payload(*old))->text + "\" (it would leak; " +
                        K::destroy + " first)");
            host.kill(IdOf(storage->impl));
        }
        // The text itself belongs to the registry entry and starts empty; the storage holds only
        // the handle that leads to it.
        storage->impl = HandleOf<void*>(host.add(K::plugin, storage, std::make_unique<TextData>()));
    });
}

template <class S>
void DestroyText(S* storage) noexcept {
    using K = TextKind<S>;
    Serve(K::destroy, [&](const Call& call) {
        if (!storage) return call.report("null storage");
        const uint32_t id = IdOf(storage->impl);
        // Owned and allocated kinds are asked for first, so that the report can name the actual
        // mistake; only plugin storage gets as far as the kill below.
        if (call.host.registry.liveOf(id, K::owned))
            return call.report(std::string("releasing a host-owned ") + K::noun);
        if (call.host.registry.liveOf(id, K::allocated))
            return call.report(std::string("the ") + K::noun + " was allocated by the host: release it with " +
                               K::free);
        // The word keeps the dead id, so that a second release is reported as such.
        if (call.live(storage->impl, K::plugin, K::noun)) call.host.kill(id);
    });
}

template <class S>
void CopyText(const S* source, S* destination) noexcept {
    using K = TextKind<S>;
    Serve(K::copy, [&](const Call& call) {
        // Both lookups run before either result is tested, so one call can report a bad source and
        // a bad destination together.
        TextData* from = Lookup(call, source, K::any, (std::string("source ") + K::noun).c_str());
        TextData* to = WritableText(call, destination);
        if (from && to && from != to) to->text = from->text;
    });
}

}  // namespace

template <class S>
TextData* WritableText(const Call& call, const S* s) {
    using K = TextKind<S>;
    // A null pointer skips this test, which would read through it, and is left to Lookup.
    if (s && call.host.registry.liveOf(IdOf(s->impl), K::owned)) {
        call.report(std::string("a host-owned ") + K::noun + " cannot be changed (copy it first)");
        return nullptr;
    }
    return Lookup(call, s, K::writable, K::noun);
}

template <class S>
bool ReleaseBox(const Call& call, S* s) {
    using K = TextKind<S>;
    const uint32_t box = call.host.boxId(s, s->impl);
    // Nothing has been reported at this point, so a caller that gets false must do so itself, as
    // FreeString does.
    if (!box) return false;
    const Entry& e = *call.host.entry(box);
    // The mask covers both owned kinds, and the order decides the wording: a host-owned path given
    // to FreeString is reported as host-owned, and an already released path box as the wrong kind,
    // not as a double release.
    if (e.kind & (kOwnedString | kOwnedPath))
        call.report(std::string("releasing a host-owned ") + K::noun);
    else if (e.kind != K::allocated)
        call.report(std::string("not a ") + K::noun + ": a " + KindName(e.kind));
    else if (!e.alive)
        call.report(std::string("double release of a ") + K::noun + " the host allocated");
    else
        call.host.kill(box);
    // True means the call was dealt with, even if it only led to a report.
    return true;
}

// The header only declares these templates, so other files such as strings.cpp link against the
// instantiations made here; another S would need its own lines and a TextKind.
template TextData* WritableText(const Call&, const HostString*);
template TextData* WritableText(const Call&, const HostPath*);
template bool ReleaseBox(const Call&, HostString*);
template bool ReleaseBox(const Call&, HostPath*);

void InstallTextServices(HostTable& t) {
    t.InitString = InitText<HostString>;
    t.InitPath = InitText<HostPath>;
    t.DestroyString = DestroyText<HostString>;
    t.DestroyPath = DestroyText<HostPath>;
    t.CopyString = CopyText<HostString>;
    t.CopyPath = CopyText<HostPath>;
}

}  // namespace emu
