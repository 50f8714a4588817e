// String resources: the reader of a plugin's .str files and the table entries OpenResources,
// CloseResources and GetResourceString.
#include "emu/loader.hpp"

#include "call.hpp"
#include "services.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace emu {
namespace {

namespace fs = std::filesystem;

// Larger files are refused rather than read: a string table is a few kilobytes.
constexpr std::uintmax_t kMaxResourceFileSize = 16u << 20;

// Answers the length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // Bytes 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only begin overlong
    // two-byte forms, so none of them is accepted as a first byte.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each further byte adds six bits: for E2 82 AC the value goes from 0x2 to 0x82 and then
        // to 0x20AC.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                        // surrogate
    if (cp > 0x10FFFF) return 0;
    return n;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Parses one non-blank, non-comment line. Answers an empty string on success, else what was
// wrong (with the column, 1-based, where it was found).
std::string ParseLine(std::string_view line, int32_t* id, std::string* text) {
    // Columns count bytes, not characters, so a two-byte character earlier in the line moves the
    // reported column by two.
    const auto at = [](size_t pos, const std::string& what) {
        return "column " + std::to_string(pos + 1) + ": " + what;
    };
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t idStart = i;
    int64_t value = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        value = value * 10 + (line[i] - '0');
        // Tested after every digit, so the 64-bit value cannot overflow however long the number
        // is. Leading zeros are accepted: 007 reads as 7.
        if (value > INT32_MAX) return at(idStart, "id is larger than 2147483647");
        ++i;
    }
    if (i == idStart) return at(idStart, "expected a decimal string id");
    if (value == 0) return at(idStart, "id 0 is not allowed (ids are 1 to 2147483647)");
    // The three tests from here on tell 12x, a bare 12 and 12"Hi" apart, so that each gets its own
    // message. Past them, line[i] is known to be a blank.
    if (i < line.size() && !IsBlank(line[i]) && line[i] != '"')
        return at(i, "expected whitespace after the id");
    if (i == line.size()) return at(i, "expected whitespace and a quoted text after the id");
    if (line[i] == '"') return at(i, "expected whitespace between the id and the text");
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size() || line[i] != '"') return at(i, "expected a double-quoted text");
    ++i;
    std::string out;
    bool closed = false;
    // Copies plain bytes and decoded escapes until a quote that has no backslash before it. The
    // caller's id and text are set only once the whole line has passed, so a refused line leaves
    // both as they were.
    while (i < line.size()) {
        const char c = line[i];
        if (c == '"') {
            closed = true;
            ++i;
            break;
        }
        if (c == '\\') {
            // Tested first, because the switch reads the byte after the backslash.
            if (i + 1 == line.size()) return at(i, "a backslash ends the line");
            switch (line[i + 1]) {
                case '\\': out += '\\'; break;
                case '"': out += '"'; break;
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                default: {
                    std::string shown(1, line[i + 1]);
                    // Keeps a raw control byte out of the message itself.
                    if (static_cast<unsigned char>(line[i + 1]) < 0x20) shown = "a control character";
                    return at(i, "unknown escape \\" + shown + " (known: \\\\ \\\" \\n \\t)");
                }
            }
            i += 2;
            continue;
        }
        // Compared as unsigned: where char is signed, the bytes of a multi-byte character would be
        // negative and be taken for control characters.
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F)
            return at(i, "control character " + std::to_string(u) + " in the text (use \\n or \\t)");
        out += c;
        ++i;
    }
    if (!closed) return at(line.size(), "the text has no closing double quote");
    while (i < line.size() && IsBlank(line[i])) ++i;
    // Only blanks may follow the text, so a comment cannot share the line: 5 "a" # note is refused
    // at the #.
    if (i != line.size()) return at(i, "unexpected text after the closing quote");
    *id = static_cast<int32_t>(value);
    *text = std::move(out);
    return {};
}

}  // namespace

// Adds the strings of one file to `into`, which may already hold those of earlier files. Reading
// stops at the first problem, and what was added before it stays, so after a false answer `into`
// may be partly filled. `error` may be null.
bool ReadResourceFile(const std::string& file, StringResources& into, std::string* error) {
    const auto fail = [&](const std::string& what) {
        if (error) *error = what;
        return false;
    };
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return fail(file + ": cannot read: " + ec.message());
    if (size > kMaxResourceFileSize)
        return fail(file + ": too large for a string resource file (" + std::to_string(size) +
                    " bytes; at most " + std::to_string(kMaxResourceFileSize) + ")");
    // Binary mode hands over the bytes as they are on disk, so line endings are dealt with below
    // in the same way on each platform.
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(file + ": cannot open: " + std::strerror(errno));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(file + ": read error");

    std::string_view rest(content);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);  // a byte-order mark
    into.files.push_back(file);
    int lineNo = 0;
    while (!rest.empty()) {
        ++lineNo;
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // After the last newline nl is npos: the line is then the whole rest, and removing all of
        // it ends the loop.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // Lines may end in CR LF. A CR left in place would be refused as text after the closing
        // quote.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string where = file + ":" + std::to_string(lineNo);
        // Runs before comment lines are skipped, so invalid UTF-8 in a comment also refuses the
        // file.
        for (size_t i = 0; i < line.size();) {
            const size_t n = Utf8SequenceLength(line, i);
            if (n == 0)
                return fail(where + ": column " + std::to_string(i + 1) + ": invalid UTF-8");
            i += n;
        }
        size_t first = 0;
        while (first < line.size() && IsBlank(line[first])) ++first;
        if (first == line.size() || line[first] == '#') continue;
        int32_t id = 0;
        std::string text;
        const std::string problem = ParseLine(line, &id, &text);
        if (!problem.empty()) return fail(where + ": " + problem);
        // The origins cover all files read into the same table, so an id used in two files is
        // caught as well, and the message names the place that defined it first.
        if (auto it = into.origins.find(id); it != into.origins.end())
            return fail(where + ": id " + std::to_string(id) + " is already defined at " +
                        it->second);
        into.strings.emplace(id, std::move(text));
        into.origins.emplace(id, where);
    }
    return true;
}

namespace {
// The string folder for `language`, or for en-US when the language has none; empty when
// neither exists.
fs::path FindStringFolder(const std::string& pluginFolder, const std::string& language) {
    const fs::path res = fs::path(pluginFolder) / "res";
    std::error_code ec;
    // The asked-for language comes first, so en-US serves only as the fallback. A folder that
    // cannot be examined counts as absent, since is_directory then answers false.
    for (const std::string& lang : {language, std::string("en-US")}) {
        fs::path dir = res / ("strings_" + lang);
        if (fs::is_directory(dir, ec)) return dir;
    }
    return {};
}

std::string NoStringFolder(const std::string& pluginFolder, const std::string& language) {
    const fs::path res = fs::path(pluginFolder) / "res";
    std::string text = (res / ("strings_" + language)).string() + ": no string folder";
    if (language != "en-US") text += " (nor " + (res / "strings_en-US").string() + ")";
    return text;
}

bool ReadStringFolder(const fs::path& dir, StringResources& into, std::string* error) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // An error code of its own: an entry that cannot be examined is passed over, while an
        // error in `ec` would end the listing.
        std::error_code fec;
        if (it->path().extension() == ".str" && it->is_regular_file(fec)) files.push_back(it->path());
    }
    if (ec) {
        if (error) *error = dir.string() + ": cannot list: " + ec.message();
        return false;
    }
    // A directory is listed in no fixed order. Sorting makes the files load in the same order each
    // time, and with it decides which of two duplicate ids is reported.
    std::sort(files.begin(), files.end());
    for (const auto& f : files)
        if (!ReadResourceFile(f.string(), into, error)) return false;
    return true;
}
}  // namespace

// Takes the same two steps as OpenResources, finding the folder and then reading it, but makes no
// handle and gives the problem to the caller.
bool ReadPluginResources(const std::string& pluginFolder, const std::string& language,
                         StringResources& into, std::string* error) {
    const fs::path dir = FindStringFolder(pluginFolder, language);
    if (dir.empty()) {
        if (error) *error = NoStringFolder(pluginFolder, language);
        return false;
    }
    return ReadStringFolder(dir, into, error);
}

// ---- The table entries ----------------------------------------------------------------------

namespace {

// The strings of one OpenResources handle, and the host-owned strings handed out for them (one
// per id asked for, valid until the resources are closed).
struct ResourcesData : Payload {
    std::string folder;
    StringResources resources;
    // Each box is a registry entry of its own, so the end of this payload does not end them.
    // CloseResources has to do that.
    std::unordered_map<int32_t, HostString*> handedOut;
};

// Each refusal answers null and leaves its reason in the host's resourceError, and a success
// clears it. Only some refusals are also reported as faults: a missing string folder is not, a
// malformed file is.
HostResources OpenResources(const HostPath* folder) noexcept {
    return Serve("OpenResources", HostResources(nullptr), [&](const Call& call) -> HostResources {
        std::string& error = call.host.resourceError;
        TextData* path = call.path(folder, kAnyPath, "folder");
        if (!path) {
            error = "OpenResources: the folder is not a valid path";
            return nullptr;
        }
        if (call.fails(Service::Resources)) {
            error = path->text + ": resources not opened (fault injection)";
            return nullptr;
        }
        if (path->text.empty()) {
            // What a plugin passes when it could not keep its own file path: no folder to read.
            error = "OpenResources: the plugin folder is empty";
            return nullptr;
        }
        // Owned here until the registry takes it over, so a read that fails halfway drops the
        // partly filled table on return.
        auto data = std::make_unique<ResourcesData>();
        data->folder = path->text;
        const fs::path dir = FindStringFolder(data->folder, call.host.language);
        if (dir.empty()) {
            // No strings shipped: the plugin's situation to handle, not a fault.
            error = NoStringFolder(data->folder, call.host.language);
            return nullptr;
        }
        if (!ReadStringFolder(dir, data->resources, &error)) {
            call.report(error);  // a malformed or unreadable file of the plugin's shipment
            return nullptr;
        }
        error.clear();
        // The entry has no address, because everything the handle stands for lies in the payload,
        // which the registry deletes with the handle.
        return HandleOf<HostResources>(call.host.add(kResources, nullptr, std::move(data)));
    });
}

void CloseResources(HostResources resources) noexcept {
    Serve("CloseResources", [&](const Call& call) {
        if (!resources) return;  // nothing to close
        auto* data = call.data<ResourcesData>(resources, kResources, "resources");
        if (!data) return;
        // The strings go first, while their list can still be read: killing the resources handle
        // below deletes `data` and the list with it.
        for (auto& [id, box] : data->handedOut) call.host.kill(call.host.boxId(box, box->impl));
        data->handedOut.clear();
        call.host.kill(IdOf(resources));
    });
}

// The host's empty string, the answer when there is nothing better (never null while a Host runs).
const HostString* EmptyString() {
    Host* host = Host::current();
    return host ? host->table()->emptyString : nullptr;
}

const HostString* GetResourceString(HostResources resources, int32_t id) noexcept {
    return Serve("GetResourceString", EmptyString(), [&](const Call& call) -> const HostString* {
        auto* data = call.data<ResourcesData>(resources, kResources, "resources");
        if (!data) return call.host.table.emptyString;
        // Asking for an id again gives the same pointer, so repeated calls do not pile up boxes.
        if (const auto known = data->handedOut.find(id); known != data->handedOut.end()) return known->second;
        const auto it = data->resources.strings.find(id);
        // An id that no file defines gets a box with an empty text. It is listed like the others,
        // so asking for it again makes no second one.
        HostString* box = call.host.newStringBox(kOwnedString,
                                                 it == data->resources.strings.end() ? std::string() : it->second);
        // Listed only once it exists: a failure to make it leaves no empty entry for closing to
        // release.
        try {
            data->handedOut.emplace(id, box);
        } catch (...) {
            // A box that could not be listed would be missed by CloseResources and stay alive, so
            // it is ended here before the exception goes on.
            call.host.kill(IdOf(box->impl));
            throw;
        }
        return box;
    });
}

}  // namespace

void InstallResourceServices(HostTable& t) {
    t.OpenResources = OpenResources;
    t.CloseResources = CloseResources;
    t.GetResourceString = GetResourceString;
}

// The reason left by an OpenResources that answered null, empty after one that succeeded.
std::string ResourceError(Host& host) { return host.impl().resourceError; }

}  // namespace emu
