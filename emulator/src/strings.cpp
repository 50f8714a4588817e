// Host strings: UTF-8 inside, lengths and positions in code points. Plugin storage is set up and
// torn down with InitString/DestroyString; strings the host allocates for the plugin come in
// boxes released with FreeString; host-owned strings are only read.
#include "host_impl.hpp"

#include <cstring>

namespace emu {

namespace {

size_t CodePointCount(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

#define ENTRY_IMPL(op, failure)       \
    Host::Impl* Ip = CurrentImpl(op); \
    if (!Ip) return failure;          \
    Host::Impl& I = *Ip

// A string the plugin may change: its own storage or one the host allocated for it.
TextData* Writable(Host::Impl& I, const HostString* s, const char* op) {
    if (s) {
        Entry* e = I.entry(IdOf(s->impl));
        if (e && e->alive && (e->kind & kWritableString)) return static_cast<TextData*>(e->ptr);
        if (e && e->alive && e->kind == kOwnedString) {
            I.report(op, "a host-owned string cannot be changed (copy it first)");
            return nullptr;
        }
    }
    return I.stringData(s, kWritableString, op);  // reports what is wrong with it
}

void InitString(HostString* storage) noexcept {
    GuardVoid("InitString", [&] {
        ENTRY_IMPL("InitString", void());
        if (!storage) {
            I.report("InitString", "null storage");
            return;
        }
        if (I.boxId(storage, storage->impl)) {
            // Setting it up would take the host's string away from the host.
            I.report("InitString", "storage is a string the host handed out, not plugin storage");
            return;
        }
        Entry* old = I.entry(IdOf(storage->impl));
        if (old && old->alive && old->kind == kPluginString &&
            static_cast<TextData*>(old->ptr)->storage == storage) {
            I.report("InitString", "storage still holds a live string \"" +
                                       static_cast<TextData*>(old->ptr)->text +
                                       "\" (it would leak; DestroyString first)");
            I.kill(IdOf(storage->impl));
        }
        auto data = std::make_unique<TextData>();
        data->storage = storage;
        storage->impl = HandleOf<void*>(I.add(kPluginString, std::move(data)));
    });
}

void DestroyString(HostString* storage) noexcept {
    GuardVoid("DestroyString", [&] {
        ENTRY_IMPL("DestroyString", void());
        if (!storage) {
            I.report("DestroyString", "null storage");
            return;
        }
        Entry* e = I.entry(IdOf(storage->impl));
        if (e && e->alive && e->kind == kOwnedString) {
            I.report("DestroyString", "releasing a host-owned string");
            return;
        }
        if (e && e->alive && e->kind == kAllocatedString) {
            I.report("DestroyString",
                     "the string was allocated by the host: release it with FreeString");
            return;
        }
        if (!I.live(IdOf(storage->impl), kPluginString, "DestroyString", "string")) return;
        // The word keeps the dead id, so that a second release is reported as such.
        I.kill(IdOf(storage->impl));
    });
}

void FreeString(HostString* string) noexcept {
    GuardVoid("FreeString", [&] {
        ENTRY_IMPL("FreeString", void());
        if (!string) {
            I.report("FreeString", "null string");
            return;
        }
        if (const uint32_t box = I.boxId(string, string->impl)) {
            const bool alive = I.entry(box)->alive;
            const uint32_t kind = I.entry(box)->kind;
            if (kind == kOwnedString || kind == kOwnedPath) {
                I.report("FreeString", "releasing a host-owned string");
            } else if (kind != kAllocatedString) {
                I.report("FreeString", std::string("not a string: a ") + KindName(kind));
            } else if (!alive) {
                I.report("FreeString", "double release of a string the host allocated");
            } else {
                I.kill(box);
            }
            return;
        }
        Entry* e = I.entry(IdOf(string->impl));
        if (e && e->alive && e->kind == kPluginString &&
            static_cast<TextData*>(e->ptr)->storage == string) {
            I.report("FreeString",
                     "the string lives in plugin storage: tear it down with DestroyString");
            return;
        }
        I.report("FreeString", "not a string the host allocated");
    });
}

void SetStringFromText(HostString* string, const char* text, int32_t length,
                       int32_t encoding) noexcept {
    GuardVoid("SetStringFromText", [&] {
        ENTRY_IMPL("SetStringFromText", void());
        TextData* s = Writable(I, string, "SetStringFromText");
        if (!s) return;
        if (!text) {
            I.report("SetStringFromText", "null text");
            return;
        }
        if (length < -1) {
            I.report("SetStringFromText", "length must be -1 or at least 0, got " +
                                              std::to_string(length));
            return;
        }
        if (encoding != 0)
            I.report("SetStringFromText", "unknown encoding " + std::to_string(encoding) +
                                              " (0: UTF-8); taken as UTF-8");
        s->text.assign(text, length == -1 ? std::strlen(text) : static_cast<size_t>(length));
    });
}

void CopyString(const HostString* source, HostString* destination) noexcept {
    GuardVoid("CopyString", [&] {
        ENTRY_IMPL("CopyString", void());
        TextData* from = I.stringData(source, kAnyString, "CopyString", "source string");
        TextData* to = Writable(I, destination, "CopyString");
        if (from && to && from != to) to->text = from->text;
    });
}

int32_t GetStringLength(const HostString* string) noexcept {
    return Guard("GetStringLength", int32_t(0), [&]() -> int32_t {
        ENTRY_IMPL("GetStringLength", 0);
        TextData* s = I.stringData(string, kAnyString, "GetStringLength");
        return s ? static_cast<int32_t>(CodePointCount(s->text)) : 0;
    });
}

void InsertString(HostString* string, int32_t position, const HostString* other) noexcept {
    GuardVoid("InsertString", [&] {
        ENTRY_IMPL("InsertString", void());
        TextData* s = Writable(I, string, "InsertString");
        TextData* o = I.stringData(other, kAnyString, "InsertString", "string to insert");
        if (!s || !o) return;
        // One pass: the byte offset of code point `position`, and whether there is one.
        size_t at = s->text.size(), length = 0;
        for (size_t i = 0; i < s->text.size(); ++i) {
            if ((static_cast<unsigned char>(s->text[i]) & 0xC0) == 0x80) continue;
            if (position >= 0 && length == static_cast<size_t>(position)) at = i;
            ++length;
        }
        if (position < 0 || static_cast<size_t>(position) > length) {
            I.report("InsertString", "position " + std::to_string(position) + " outside 0.." +
                                         std::to_string(length));
            return;
        }
        if (s == o)
            s->text.insert(at, std::string(o->text));  // a copy first: it is the same string
        else
            s->text.insert(at, o->text);
    });
}

HostString* StringFromInteger(int32_t value) noexcept {
    return Guard("StringFromInteger", static_cast<HostString*>(nullptr), [&]() -> HostString* {
        ENTRY_IMPL("StringFromInteger", nullptr);
        if (I.shouldFail(Service::IntegerString)) return nullptr;
        return I.newStringBox(kAllocatedString, std::to_string(value));
    });
}

}  // namespace

void InstallStringServices(HostTable& t) {
    t.InitString = InitString;
    t.DestroyString = DestroyString;
    t.FreeString = FreeString;
    t.SetStringFromText = SetStringFromText;
    t.CopyString = CopyString;
    t.GetStringLength = GetStringLength;
    t.InsertString = InsertString;
    t.StringFromInteger = StringFromInteger;
}

}  // namespace emu
