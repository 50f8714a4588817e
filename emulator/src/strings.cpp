// Host strings: UTF-8 inside, lengths and positions in code points. Plugin storage is set up and
// torn down with InitString/DestroyString, strings the host allocates for the plugin come in
// boxes released with FreeString, host-owned strings are only read (what strings and paths
// share is in text.cpp).
#include "call.hpp"
#include "services.hpp"

#include <cstring>

namespace emu {
namespace {

bool IsCodePointStart(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

void FreeString(HostString* string) noexcept {
    Serve("FreeString", [&](const Call& call) {
        if (!string) return call.report("null string");
        if (ReleaseBox(call, string)) return;
        if (const Entry* e = call.host.registry.liveOf(IdOf(string->impl), kPluginString); e && e->at == string)
            return call.report("the string lives in plugin storage: tear it down with DestroyString");
        call.report("not a string the host allocated");
    });
}

void SetStringFromText(HostString* string, const char* text, int32_t length,
                       int32_t encoding) noexcept {
    Serve("SetStringFromText", [&](const Call& call) {
        TextData* s = WritableText(call, string);
        if (!s) return;
        if (!text) return call.report("null text");
        if (length < -1)
            return call.report("length must be -1 or at least 0, got " + std::to_string(length));
        if (encoding != 0)
            call.report("unknown encoding " + std::to_string(encoding) + " (0: UTF-8); taken as UTF-8");
        s->text.assign(text, length == -1 ? std::strlen(text) : static_cast<size_t>(length));
    });
}

int32_t GetStringLength(const HostString* string) noexcept {
    return Serve("GetStringLength", int32_t(0), [&](const Call& call) -> int32_t {
        TextData* s = call.string(string);
        if (!s) return 0;
        int32_t n = 0;
        for (char c : s->text) n += IsCodePointStart(c);
        return n;
    });
}

void InsertString(HostString* string, int32_t position, const HostString* other) noexcept {
    Serve("InsertString", [&](const Call& call) {
        TextData* s = WritableText(call, string);
        TextData* o = call.string(other, kAnyString, "string to insert");
        if (!s || !o) return;
        // One pass: the byte offset of code point `position`, and whether there is one.
        size_t at = s->text.size(), length = 0;
        for (size_t i = 0; i < s->text.size(); ++i) {
            if (!IsCodePointStart(s->text[i])) continue;
            if (position >= 0 && length == static_cast<size_t>(position)) at = i;
            ++length;
        }
        if (position < 0 || static_cast<size_t>(position) > length)
            return call.report("position " + std::to_string(position) + " outside 0.." + std::to_string(length));
        s->text.insert(at, std::string(o->text));  // a copy first: it may be the same string
    });
}

HostString* StringFromInteger(int32_t value) noexcept {
    return Serve("StringFromInteger", static_cast<HostString*>(nullptr), [&](const Call& call) -> HostString* {
        if (call.fails(Service::IntegerString)) return nullptr;
        return call.host.newStringBox(kAllocatedString, std::to_string(value));
    });
}

}  // namespace

void InstallStringServices(HostTable& t) {
    t.FreeString = FreeString;
    t.SetStringFromText = SetStringFromText;
    t.GetStringLength = GetStringLength;
    t.InsertString = InsertString;
    t.StringFromInteger = StringFromInteger;
}

}  // namespace emu
