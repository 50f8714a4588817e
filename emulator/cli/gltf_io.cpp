// The one translation unit that holds tinygltf's implementation (RapidJSON path, no image
// decoding). The writer below drives tinygltf's own serialisers and then restores, from the
// original JSON text that the loader keeps, what those serialisers would drop or alter
// (extras and extensions with empty members, nulls or 64-bit numbers, sampler names, the
// extensions of buffers, views, accessors, skins and cameras), so that what the command did
// not touch leaves the writer as it came in.

#include "gltf_io.hpp"

#include "gltf_check.hpp"

// RapidJSON's settings come first in every translation unit (rapidjson_config.hpp).
#define TINYGLTF_IMPLEMENTATION
#include <tiny_gltf.h>  // the declarations came with gltf_io.hpp; this brings the implementation

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filewritestream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace gltfhost {

// tinygltf's own serialisers (internal to this translation unit).
using tinygltf::SerializeGltfBuffer;
using tinygltf::SerializeGltfBufferBin;
using tinygltf::SerializeGltfImage;
using tinygltf::SerializeGltfModel;
using tinygltf::SerializeNumberProperty;
using tinygltf::SerializeStringProperty;
using tinygltf::SerializeValue;
using tinygltf::WriteBinaryGltfStream;
using tinygltf::WriteGltfStream;
using tinygltf::JsonToString;

// The message is built from copies of the three strings before they are moved into the fields,
// since a base class is initialised ahead of members. With place "buffers[0].uri" the text reads
// "a.gltf: buffers[0].uri: ..."; with an empty place that part and its colon are left out.
GltfError::GltfError(std::string f, std::string p, std::string m)
    : std::runtime_error(f + ": " + (p.empty() ? std::string() : p + ": ") + m),
      file(std::move(f)), place(std::move(p)), message(std::move(m)) {}

namespace {

// ---- Reading ------------------------------------------------------------------------------

bool ReadRegularFile(const std::string& path, std::vector<unsigned char>* out, std::string* why) {
    struct stat st {};
    // stat follows symbolic links, so a link that leads to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    // Folders, pipes and devices are turned away before fopen: opening a pipe could block, and
    // their st_size says nothing about how many bytes could be read.
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = std::strerror(errno);
        return false;
    }
    // The buffer takes its size from stat, so the read below must fill it exactly; a file that
    // shrank in between gives a short count and ends as "read error". An empty file skips fread,
    // because data() of an empty vector may be null, and succeeds with no bytes.
    out->resize(static_cast<size_t>(st.st_size));
    const size_t got = out->empty() ? 0 : std::fread(out->data(), 1, out->size(), f);
    // The error flag has to be taken before fclose, after which the handle is no longer valid.
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad || got != out->size()) {
        *why = "read error";
        return false;
    }
    return true;
}

// Handed to tinygltf as the user pointer of the file callbacks. FsFileExists compares candidate
// paths with baseDir, so it must be spelled exactly as the folder given to the loader.
struct FsContext {
    std::string baseDir;
};

// tinygltf looks for a resource in the file's folder and then in the current folder; only the
// first is meant, so any other candidate is reported as absent.
bool FsFileExists(const std::string& path, void* user) {
    const auto* ctx = static_cast<const FsContext*>(user);
    // A plain text prefix test: with baseDir "models", "models/a.bin" goes on to stat while
    // "./a.bin" is reported as absent even if such a file exists. An empty baseDir would match
    // every path, which is why LoadBytes turns it into "." first.
    if (path.compare(0, ctx->baseDir.size(), ctx->baseDir) != 0) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Hands the path back as it is, so characters such as "~" or "$" in a file name stay literal and
// are not expanded.
std::string FsExpand(const std::string& path, void*) { return path; }

// Resources go through the same reader as the main file, so they too must be regular files that
// can be read to their full length. The reason for a failure is appended to the text tinygltf is
// collecting, not put in its place.
bool FsRead(std::vector<unsigned char>* out, std::string* err, const std::string& path, void*) {
    std::string why;
    if (ReadRegularFile(path, out, &why)) return true;
    if (err) *err += why;
    return false;
}

// Refuses each call: output goes through WriteGltfFile, which puts its own temporary files in
// place.
bool FsWrite(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
    if (err) *err += "writing through the loader is not used";
    return false;
}

// Images are not decoded. An image embedded as a data: URI keeps its URI (tinygltf would
// otherwise hand over only the decoded bytes); images in buffer views and external files
// need nothing.
bool KeepImage(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
               const unsigned char* bytes, int size, void*) {
    // An empty uri together with no buffer view marks the data: case. The URI is built anew from
    // the decoded bytes: the three bytes "abc" with type image/png become
    // "data:image/png;base64,YWJj". Without a type the generic binary one is used, so the URI
    // still states one.
    if (image->uri.empty() && image->bufferView < 0 && size > 0) {
        const std::string mime = image->mimeType.empty() ? "application/octet-stream" : image->mimeType;
        image->uri = "data:" + mime + ";base64," + tinygltf::base64_encode(bytes, static_cast<unsigned>(size));
    }
    // Returning true tells the loader that the image was accepted; false would make it report a
    // failed image.
    return true;
}

// Makes a loader message fit on one line: trailing newlines, spaces and carriage returns go, and
// inner newlines become semicolons, so "a\nb\n" turns into "a;b".
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    for (char& c : s)
        if (c == '\n') c = ';';
    return s;
}

std::string LineColumn(const char* text, size_t length, size_t offset) {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < offset && i < length; ++i) {
        if (text[i] == '\n') ++line, col = 1;
        else ++col;
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

// Nesting deeper than this is refused before parsing: tinygltf converts extras recursively.
constexpr int kMaxJsonDepth = 200;

// Refuses nesting deeper than kMaxJsonDepth before anything parses the text.
void CheckJsonDepth(const std::string& file, const char* text, size_t length, const std::string& where) {
    // A single pass over the bytes without recursion, so its own stack use does not grow with the
    // nesting it measures. It only counts brackets outside strings; whether the brackets match is
    // left to the parser.
    int depth = 0;
    const char* p = text;
    const char* const end = text + length;
    while (p < end) {
        const char c = *p++;
        if (c == '"') {  // skip the string: up to a quote not escaped by an odd run of backslashes
            // Brackets inside a string must not count, so the scan jumps from quote to quote. One
            // backslash before a quote means the quote is escaped and the search goes on; two are
            // an escaped backslash, so the quote ends the string. A string without an end moves p
            // to the end of the text, and the parser reports it later.
            while (p < end) {
                const char* q = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
                if (!q) {
                    p = end;
                    break;
                }
                size_t slashes = 0;
                for (const char* b = q; b > p && b[-1] == '\\'; --b) ++slashes;
                p = q + 1;
                if (slashes % 2 == 0) break;
            }
        } else if (c == '{' || c == '[') {
            // Depth 200 still passes and the 201st open bracket throws. The offset is p - 1
            // because p has already moved past the bracket.
            if (++depth > kMaxJsonDepth)
                throw GltfError(file, where + LineColumn(text, length, size_t(p - 1 - text)),
                                "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        } else if (c == '}' || c == ']') {
            // Unmatched closing brackets may take the count below zero; that raises no error here
            // because the JSON parser stops at the first of them.
            --depth;
        }
    }
}

std::string PercentDecode(const std::string& s);
bool HasScheme(const std::string& uri);

// After tinygltf refused the file: a buffer whose file is missing, unreadable or of another
// length than its byteLength says, named by its place.
void DiagnoseBuffers(const std::string& file, const rapidjson::Value& d, const std::string& baseDir) {
    auto buffers = d.FindMember("buffers");
    // With no usable array there is nothing to name, and returning leaves the loader's own message
    // to be reported. The odd entries skipped in the loop below are treated the same way.
    if (buffers == d.MemberEnd() || !buffers->value.IsArray()) return;
    for (rapidjson::SizeType i = 0; i < buffers->value.Size(); ++i) {
        const auto& b = buffers->value[i];
        if (!b.IsObject()) continue;
        auto uri = b.FindMember("uri");
        if (uri == b.MemberEnd() || !uri->value.IsString()) continue;
        const std::string u = uri->value.GetString();
        if (HasScheme(u)) continue;  // data: URIs and the like are tinygltf's to judge
        const std::string place = "buffers[" + std::to_string(i) + "]";
        // URIs are percent-encoded while file names are not, so "my%20mesh.bin" is looked up as
        // "my mesh.bin".
        const fs::path path = fs::path(baseDir) / PercentDecode(u);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            throw GltfError(file, place + ".uri", "buffer file '" + path.string() + "' cannot be read: " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw GltfError(file, place + ".uri", "buffer file '" + path.string() + "' is not a regular file");
        auto length = b.FindMember("byteLength");
        // The lengths are compared only when byteLength is a non-negative integer; with byteLength
        // 100 and a 96-byte file, the message states both numbers. A byteLength that is missing or
        // of another kind is passed over here.
        if (length != b.MemberEnd() && length->value.IsUint64() && uint64_t(st.st_size) != length->value.GetUint64())
            throw GltfError(file, place + ".byteLength",
                            "byteLength is " + std::to_string(length->value.GetUint64()) + " but buffer file '" + path.string() +
                                "' holds " + std::to_string(st.st_size) + " bytes");
    }
}

// After tinygltf refused the file: where the JSON text is broken, if it is.
void DiagnoseJsonText(const std::string& file, const char* text, size_t length, const std::string& where,
                      const std::string& baseDir) {
    // Parses the text a second time just to find a place for the error. It throws when it finds
    // one and returns normally when it does not, so the caller must still throw its own general
    // error afterwards.
    rapidjson::Document d;
    d.Parse(text, length);
    // The offset counts from the start of the JSON text, not of the file. For a .glb the caller
    // therefore passes a prefix in `where` saying that the line and column lie within the JSON
    // chunk.
    if (d.HasParseError()) {
        throw GltfError(file, where + LineColumn(text, length, d.GetErrorOffset()),
                        std::string("broken JSON: ") + rapidjson::GetParseError_En(d.GetParseError()));
    }
    // This has to come before the member lookups below, because FindMember may only be called on
    // an object.
    if (!d.IsObject()) throw GltfError(file, where + "line 1", "the JSON text is not an object");
    // tinygltf checks primitive indices before the model is complete (and before CheckModel
    // can); name the place of what it found.
    auto count = [&](const char* key) -> rapidjson::SizeType {
        // A missing member, or one that is not an array, counts as 0, so a primitive that refers
        // to it is reported as pointing to something that does not exist.
        auto it = d.FindMember(key);
        return it != d.MemberEnd() && it->value.IsArray() ? it->value.Size() : 0;
    };
    DiagnoseBuffers(file, d, baseDir);
    const rapidjson::SizeType accessors = count("accessors"), views = count("bufferViews");
    auto meshes = d.FindMember("meshes");
    if (meshes == d.MemberEnd() || !meshes->value.IsArray()) return;
    for (rapidjson::SizeType i = 0; i < meshes->value.Size(); ++i) {
        const auto& mesh = meshes->value[i];
        if (!mesh.IsObject() || !mesh.HasMember("primitives") || !mesh["primitives"].IsArray()) continue;
        const auto& prims = mesh["primitives"];
        for (rapidjson::SizeType j = 0; j < prims.Size(); ++j) {
            // Primitives without indices are valid, and an index that is not an int is passed
            // over; only a proper int can be compared with the number of accessors.
            if (!prims[j].IsObject() || !prims[j].HasMember("indices") || !prims[j]["indices"].IsInt()) continue;
            const int a = prims[j]["indices"].GetInt();
            const std::string place = "meshes[" + std::to_string(i) + "].primitives[" + std::to_string(j) + "].indices";
            // The negative test comes first because the cast to an unsigned type would turn -1
            // into a huge number. With 3 accessors, indices 0 to 2 pass and 3 is reported.
            if (a < 0 || rapidjson::SizeType(a) >= accessors)
                throw GltfError(file, place, "accessor " + std::to_string(a) + " does not exist (the file has " + std::to_string(accessors) + ")");
            // Reading "accessors" directly is fine here: the range check above passes only when
            // count() found an array longer than `a`.
            const auto& acc = d["accessors"][rapidjson::SizeType(a)];
            if (!acc.IsObject() || !acc.HasMember("bufferView") || !acc["bufferView"].IsInt() || acc["bufferView"].GetInt() < 0 ||
                rapidjson::SizeType(acc["bufferView"].GetInt()) >= views)
                throw GltfError(file, "accessors[" + std::to_string(a) + "].bufferView",
                                "the index accessor of " + place + " needs a bufferView that exists");
        }
    }
}

// Puts the number together byte by byte, lowest first, as GLB stores it, so neither the byte order
// of the machine nor the alignment of p matters. The bytes 02 00 00 00 give 2. The caller must
// make sure that four bytes are there.
uint32_t ReadU32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The sparse parts of accessors that carry extras or extensions, from the JSON text (read again
// only when the model has a sparse accessor).
void KeepSparseJson(const char* text, size_t length, GltfFile& f) {
    // Leaves before the costly second parse when no accessor is sparse.
    if (std::none_of(f.model.accessors.begin(), f.model.accessors.end(), [](const tinygltf::Accessor& a) { return a.sparse.isSparse; }))
        return;
    rapidjson::Document d;
    d.Parse(text, length);
    const rapidjson::Value* accessors = nullptr;
    if (!d.HasParseError() && d.IsObject())
        if (auto it = d.FindMember("accessors"); it != d.MemberEnd() && it->value.IsArray()) accessors = &it->value;
    if (!accessors) return;
    // Only sparse objects with something to preserve are kept, whether the extras or extensions
    // sit on the object itself or on its "indices" or "values" part.
    auto carries = [](const rapidjson::Value& o) { return o.IsObject() && (o.HasMember("extras") || o.HasMember("extensions")); };
    for (rapidjson::SizeType i = 0; i < accessors->Size(); ++i) {
        const rapidjson::Value& a = (*accessors)[i];
        if (!a.IsObject()) continue;
        auto sp = a.FindMember("sparse");
        if (sp == a.MemberEnd() || !sp->value.IsObject()) continue;
        const rapidjson::Value& s = sp->value;
        bool keep = carries(s);
        for (const char* part : {"indices", "values"})
            if (auto p = s.FindMember(part); p != s.MemberEnd()) keep = keep || carries(p->value);
        if (!keep) continue;
        // The sparse object is stored whole and not just its extras, because WriteGltfFile puts
        // the text back as the complete "sparse" member. The accessor index saved with it says
        // where it belongs.
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        s.Accept(w);
        f.sparse.push_back({i, sb.GetString()});
    }
}

GltfFile LoadBytes(const unsigned char* data, size_t size, const std::string& name, std::string baseDir) {
    GltfFile f;
    f.path = name;
    // A bare file name such as "a.gltf" has an empty parent folder, which here means the current
    // one.
    if (baseDir.empty()) baseDir = ".";
    f.baseDir = baseDir;
    // The size is cast to unsigned for the loader calls below, and a larger value would be cut off
    // silently.
    if (size > UINT_MAX) throw GltfError(name, "", "file too large (more than 4 GiB)");
    // The content decides between binary and text, not the file extension. The size test comes
    // first so that memcmp does not read past a shorter input.
    f.binary = size >= 4 && std::memcmp(data, "glTF", 4) == 0;

    // Check the JSON text first: its errors then name the line and column.
    if (f.binary) {
        // 20 bytes are the 12-byte file header plus the 8-byte header of the first chunk. The
        // reads at offsets 4, 8, 12 and 16 depend on this check.
        if (size < 20) throw GltfError(name, "GLB header", "file too short for a GLB header");
        const uint32_t total = ReadU32(data + 8), chunk = ReadU32(data + 12), kind = ReadU32(data + 16);
        if (ReadU32(data + 4) != 2) throw GltfError(name, "GLB header", "version is not 2");
        if (total > size) throw GltfError(name, "GLB header", "length " + std::to_string(total) + " exceeds the file size " + std::to_string(size));
        if (kind != 0x4E4F534Au) throw GltfError(name, "GLB chunk 0", "first chunk is not JSON");
        // The sum is done in 64 bits: a chunk length of 0xFFFFFFF0 plus 20 would wrap round to 4
        // in 32 bits and pass. Together with the check of total against size, this keeps the JSON
        // chunk, from byte 20 on, inside the data, and the code after the load relies on it too.
        if (uint64_t(chunk) + 20 > total) throw GltfError(name, "GLB chunk 0", "JSON chunk runs past the end of the file");
        CheckJsonDepth(name, reinterpret_cast<const char*>(data + 20), chunk, "JSON chunk, ");
    } else {
        CheckJsonDepth(name, reinterpret_cast<const char*>(data), size, "");
    }

    // The callbacks hold a pointer to this local, so it has to stay alive until the load call has
    // returned.
    FsContext ctx{baseDir};
    tinygltf::FsCallbacks cb{};
    cb.FileExists = &FsFileExists;
    cb.ExpandFilePath = &FsExpand;
    cb.ReadWholeFile = &FsRead;
    cb.WriteWholeFile = &FsWrite;
    cb.user_data = &ctx;

    tinygltf::TinyGLTF loader;
    loader.SetFsCallbacks(cb);
    loader.SetImageLoader(&KeepImage, nullptr);
    // Makes tinygltf keep the original text of extras and extensions in the *_json_string fields.
    // RestoreMember works from those strings and does nothing when they are empty, so without this
    // setting the writer would have nothing to restore.
    loader.SetStoreOriginalJSONForExtrasAndExtensions(true);
    std::string err, warn;
    bool ok;
    if (f.binary)
        ok = loader.LoadBinaryFromMemory(&f.model, &err, &warn, data, static_cast<unsigned>(size), baseDir);
    else
        ok = loader.LoadASCIIFromString(&f.model, &err, &warn, reinterpret_cast<const char*>(data),
                                        static_cast<unsigned>(size), baseDir);
    // The JSON text, for what tinygltf does not tell or keep.
    const char* const json = reinterpret_cast<const char*>(f.binary ? data + 20 : data);
    // Reading the chunk length again is sound only because the header checks above have already
    // held it against the data.
    const size_t jsonLength = f.binary ? ReadU32(data + 12) : size;
    if (!ok) {
        // Throws by itself when it can name a place in the file. The line after it runs only when
        // it found none, and reports the loader's text or, if there is none, a general message.
        DiagnoseJsonText(name, json, jsonLength, f.binary ? "JSON chunk, " : "", baseDir);
        throw GltfError(name, "", Trimmed(err.empty() ? "cannot be read as glTF 2.0" : err));
    }
    if (!warn.empty()) f.warnings.push_back(Trimmed(warn));
    // The checks run only on a model that loaded, and before the sparse parts are kept, so a model
    // they refuse does not cost another parse.
    CheckModel(f.model, name);
    KeepSparseJson(json, jsonLength, f);
    return f;
}

// ---- Writing ------------------------------------------------------------------------------

// Replaces (or adds) member `key` of `o` with the JSON text kept by the loader.
void RestoreMember(json& o, const char* key, const std::string& text) {
    // Empty text means that nothing was kept, and the member stays as the serialiser wrote it.
    // Text that does not parse is passed over in the same way.
    if (text.empty()) return;
    rapidjson::Document parsed;
    parsed.Parse(text.c_str(), text.size());
    if (parsed.HasParseError()) return;
    // A deep copy into the allocator that the output document uses: `parsed` owns its memory and
    // is gone when this function returns.
    json value(parsed, GetAllocator());
    // A value that has had no member added yet is still null, and FindMember needs an object.
    if (!o.IsObject()) o.SetObject();
    // An existing member is overwritten because AddMember does not look for duplicates and would
    // write the key twice.
    auto it = o.FindMember(key);
    if (it != o.MemberEnd()) it->value = std::move(value);
    else o.AddMember(json(key, GetAllocator()), std::move(value), GetAllocator());
}

// Works for any tinygltf type that has both kept strings. Call it after the item has been
// serialised, so that the kept text has the last word.
template <class T>
void RestoreExtras(json& o, const T& item) {
    RestoreMember(o, "extras", item.extras_json_string);
    RestoreMember(o, "extensions", item.extensions_json_string);
}

// The pointer leads into the members of `o`. Adding a member to `o` may move them, so look the
// array up again after such a change.
json* ArrayMember(json& o, const char* key) {
    auto it = o.FindMember(key);
    return it != o.MemberEnd() && it->value.IsArray() ? &it->value : nullptr;
}

// Items are matched by position alone. If the serialiser wrote a different number of entries, the
// positions can no longer be relied on and the array is left alone rather than given the extras of
// other items.
template <class T>
void RestoreArray(json& root, const char* key, const std::vector<T>& items) {
    json* a = ArrayMember(root, key);
    if (!a || a->Size() != items.size()) return;
    for (rapidjson::SizeType i = 0; i < a->Size(); ++i) RestoreExtras((*a)[i], items[i]);
}

// The bounds are held as doubles, and writing them as such would turn 4294967295 into
// 4294967295.0. The upper limit is exclusive because 2^63 itself does not fit int64_t and the cast
// would be undefined.
void SetIntegerArray(json& o, const char* key, const std::vector<double>& values) {
    json arr(rapidjson::kArrayType);
    for (double v : values) {
        // Whole numbers that a 64-bit integer holds are written as integers; any other value
        // (a fraction, or beyond that range) as the number it was.
        if (std::trunc(v) == v && v >= -9223372036854775808.0 && v < 9223372036854775808.0)
            arr.PushBack(json(static_cast<int64_t>(v)), GetAllocator());
        else
            arr.PushBack(json(v), GetAllocator());
    }
    auto it = o.FindMember(key);
    if (it != o.MemberEnd()) it->value = std::move(arr);
    else o.AddMember(json(key, GetAllocator()), std::move(arr), GetAllocator());
}

void RestoreWhatTheWriterDrops(const tinygltf::Model& m, json& root) {
    // At the top level the text "null" counts as no value; without this test a file could gain an
    // "extras" or "extensions" member that is just null.
    if (m.extras_json_string != "null") RestoreMember(root, "extras", m.extras_json_string);
    if (m.extensions_json_string != "null") RestoreMember(root, "extensions", m.extensions_json_string);
    if (auto it = root.FindMember("asset"); it != root.MemberEnd()) RestoreExtras(it->value, m.asset);

    // These calls reach only the entries directly in the top-level arrays; objects nested inside
    // them, such as primitives, channels and projections, are handled further down. Buffers and
    // images are not in `root` yet, and the code that adds them restores their extras itself.
    RestoreArray(root, "accessors", m.accessors);
    RestoreArray(root, "bufferViews", m.bufferViews);
    RestoreArray(root, "cameras", m.cameras);
    RestoreArray(root, "materials", m.materials);
    RestoreArray(root, "meshes", m.meshes);
    RestoreArray(root, "nodes", m.nodes);
    RestoreArray(root, "samplers", m.samplers);
    RestoreArray(root, "scenes", m.scenes);
    RestoreArray(root, "skins", m.skins);
    RestoreArray(root, "textures", m.textures);
    RestoreArray(root, "animations", m.animations);

    if (json* a = ArrayMember(root, "meshes"); a && a->Size() == m.meshes.size()) {
        for (size_t i = 0; i < m.meshes.size(); ++i) {
            json* prims = ArrayMember((*a)[rapidjson::SizeType(i)], "primitives");
            // One mesh whose primitive count differs is skipped on its own, and the other meshes
            // are still restored.
            if (!prims || prims->Size() != m.meshes[i].primitives.size()) continue;
            for (size_t p = 0; p < m.meshes[i].primitives.size(); ++p)
                RestoreExtras((*prims)[rapidjson::SizeType(p)], m.meshes[i].primitives[p]);
        }
    }
    if (json* a = ArrayMember(root, "animations"); a && a->Size() == m.animations.size()) {
        for (size_t i = 0; i < m.animations.size(); ++i) {
            json& an = (*a)[rapidjson::SizeType(i)];
            const auto& src = m.animations[i];
            if (json* ch = ArrayMember(an, "channels"); ch && ch->Size() == src.channels.size()) {
                for (size_t c = 0; c < src.channels.size(); ++c) {
                    json& cj = (*ch)[rapidjson::SizeType(c)];
                    RestoreExtras(cj, src.channels[c]);
                    // The extensions of a channel's target are kept in a field of the channel, so
                    // they go one level deeper than the channel's own extras.
                    if (auto t = cj.FindMember("target"); t != cj.MemberEnd())
                        RestoreMember(t->value, "extensions", src.channels[c].target_extensions_json_string);
                }
            }
            if (json* sa = ArrayMember(an, "samplers"); sa && sa->Size() == src.samplers.size())
                for (size_t s = 0; s < src.samplers.size(); ++s) RestoreExtras((*sa)[rapidjson::SizeType(s)], src.samplers[s]);
        }
    }
    if (json* a = ArrayMember(root, "samplers"); a && a->Size() == m.samplers.size()) {
        // Samplers without a name are left out, so that no empty "name" member appears.
        for (size_t i = 0; i < m.samplers.size(); ++i)
            if (!m.samplers[i].name.empty()) SerializeStringProperty("name", m.samplers[i].name, (*a)[rapidjson::SizeType(i)]);
    }
    if (json* a = ArrayMember(root, "skins"); a && a->Size() == m.skins.size()) {
        for (size_t i = 0; i < m.skins.size(); ++i) {
            // Only for extras that exist as a value without kept text. Where there is text,
            // RestoreArray has already put the member in, and serialising it again would add a
            // second one.
            if (m.skins[i].extras_json_string.empty() && m.skins[i].extras.Type() != tinygltf::NULL_TYPE)
                SerializeValue("extras", m.skins[i].extras, (*a)[rapidjson::SizeType(i)]);
        }
    }
    // Integer bounds and offsets beyond 32-bit signed range.
    if (json* a = ArrayMember(root, "accessors"); a && a->Size() == m.accessors.size()) {
        for (size_t i = 0; i < m.accessors.size(); ++i) {
            const auto& acc = m.accessors[i];
            json& aj = (*a)[rapidjson::SizeType(i)];
            if (acc.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT && acc.componentType != TINYGLTF_COMPONENT_TYPE_DOUBLE) {
                // Tells whether a bound lies outside the range of int, as 4294967295 does for
                // unsigned 32-bit components. Only then is the whole array replaced; smaller
                // bounds stay as the serialiser wrote them. Float and double accessors are left
                // out because their bounds need not be whole numbers.
                auto wide = [](const std::vector<double>& v) {
                    for (double x : v)
                        if (x > INT_MAX || x < INT_MIN) return true;
                    return false;
                };
                if (wide(acc.minValues)) SetIntegerArray(aj, "min", acc.minValues);
                if (wide(acc.maxValues)) SetIntegerArray(aj, "max", acc.maxValues);
            }
            // An offset such as 3000000000 does not fit a signed 32-bit int, so the full value is
            // set again. Only a member that is already there is changed.
            if (acc.byteOffset > size_t(INT_MAX)) {
                auto it = aj.FindMember("byteOffset");
                if (it != aj.MemberEnd()) it->value.SetUint64(acc.byteOffset);
            }
        }
    }
    // The camera projections' own extensions.
    if (json* a = ArrayMember(root, "cameras"); a && a->Size() == m.cameras.size()) {
        for (size_t i = 0; i < m.cameras.size(); ++i) {
            json& cj = (*a)[rapidjson::SizeType(i)];
            if (auto p = cj.FindMember("perspective"); p != cj.MemberEnd()) RestoreExtras(p->value, m.cameras[i].perspective);
            if (auto p = cj.FindMember("orthographic"); p != cj.MemberEnd()) RestoreExtras(p->value, m.cameras[i].orthographic);
        }
    }
}

// The match is case-sensitive and must be at the start; a string shorter than five characters
// compares unequal.
bool IsDataUri(const std::string& uri) { return uri.compare(0, 5, "data:") == 0; }

// Looks at what stands before the first colon: "data:..." and "https:..." have a scheme, while
// "a.png" has no colon and "tex/a:b.png" has a slash before it, so both count as paths. A colon in
// first place does not make a scheme.
bool HasScheme(const std::string& uri) {
    const size_t colon = uri.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i)
        if (!std::isalnum(static_cast<unsigned char>(uri[i])) && uri[i] != '+' && uri[i] != '-' && uri[i] != '.') return false;
    return true;
}

std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Both characters after the percent sign must be there and be hex digits, which also means
        // that stoi always gets something it can convert. A lone sign, as in "100%", is copied
        // unchanged. The result is not decoded again: "%2541" becomes "%41".
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string PercentEncodePath(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The loop variable is unsigned so that bytes above 127 give valid table indices: 0xC3 becomes
    // "%C3" and a space "%20". Slashes stay, since they separate folders. The percent sign is
    // encoded as "%25", so PercentDecode gives the same name back.
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::strchr("-._~/!$&'()*+,;=:@", c)) out += static_cast<char>(c);
        else out += '%', out += hex[c >> 4], out += hex[c & 15];
    }
    return out;
}

// A relative image URI of the source file, seen from the output folder.
std::string RebaseUri(const std::string& uri, const fs::path& fromDir, const fs::path& toDir) {
    // URIs with a scheme, absolute ones and empty ones do not depend on the folder of the file
    // that holds them, so they are returned unchanged.
    if (uri.empty() || IsDataUri(uri) || HasScheme(uri) || uri[0] == '/') return uri;
    std::error_code ec;
    // Both folders are resolved first, so that symbolic links and different spellings of one
    // folder do not lead to a wrong relative path. When that fails, or the two are the same
    // folder, the URI keeps its original spelling.
    const fs::path from = fs::weakly_canonical(fromDir, ec);
    if (ec) return uri;
    const fs::path to = fs::weakly_canonical(toDir, ec);
    if (ec || from == to) return uri;
    // From /a/in to /a/out, "tex/x.png" becomes the target /a/in/tex/x.png and then
    // "../in/tex/x.png". Both steps work on the path text alone, so the image itself need not
    // exist.
    const fs::path target = (from / PercentDecode(uri)).lexically_normal();
    const fs::path rel = target.lexically_relative(to);
    if (rel.empty()) return uri;
    return PercentEncodePath(rel.generic_string());
}

// Owns the temporary files while an output is being written: whichever throw ends the work, the
// destructor deletes those still listed. The order of the entries matters, since PlaceWrittenFiles
// renames them in that order.
struct TempFiles {
    std::vector<std::pair<std::string, std::string>> files;  // temp, final
    ~TempFiles() {
        for (auto& f : files) ::unlink(f.first.c_str());
    }
};

std::string MakeTemp(const fs::path& dir, const std::string& finalName, const std::string& outPath) {
    // The temporary file sits in the folder of its final name, so the later rename stays within
    // one file system; across two it would fail.
    std::string templ = (dir / ("." + finalName + ".tmp-XXXXXX")).string();
    // mkstemp writes the chosen characters into the buffer it is given, so it needs a writable
    // copy that ends in a null character.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) throw GltfError(outPath, "", std::string("cannot be written: ") + std::strerror(errno));
    // mkstemp makes the file private; the result gets the permissions any new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    // The file now exists, is empty and is closed. The caller opens it again by name and is
    // responsible for deleting or renaming it.
    return std::string(buf.data());
}

// Renames every temporary file to its final name, all or nothing: a file in the way is kept
// under a second name (a hard link) until every new file is in place, so that when one rename
// fails the earlier ones are undone and the files from before are as they were. A folder in
// the way is refused before anything is renamed.
std::vector<std::string> PlaceWrittenFiles(TempFiles& temps, const std::string& outPath) {
    struct Placed {
        std::string final, kept;  // kept: the earlier file's second name; "" when there is none
        bool existed = false;     // a file was there before
    };
    std::vector<Placed> placed;
    // Works backwards through the renames done so far. Putting a kept file back replaces the new
    // one in a single step; where nothing stood before, the new file is deleted. A file that
    // existed but got no second name keeps its new content.
    auto undo = [&placed] {
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
            if (!it->kept.empty()) ::rename(it->kept.c_str(), it->final.c_str());
            else if (!it->existed) ::unlink(it->final.c_str());
        }
    };
    // A separate pass over the whole list, so that a throw here comes before the first rename.
    // lstat looks at a symbolic link itself, so a link to a folder is not refused: rename replaces
    // the link.
    for (const auto& [tmp, final] : temps.files) {
        struct stat st;
        if (::lstat(final.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw GltfError(outPath, "", "cannot be written: " + final + " is a folder");
    }
    for (auto& [tmp, final] : temps.files) {
        Placed p{final, "", false};
        struct stat st;
        if (::lstat(final.c_str(), &st) == 0) {
            p.existed = true;
            // A fresh name beside it (made, then freed for the link).
            const fs::path at(final);
            try {
                // MakeTemp is used for its unique name only. The empty file it makes has to go
                // again, because link refuses a name that is taken.
                p.kept = MakeTemp(at.parent_path(), at.filename().string() + ".old", outPath);
                ::unlink(p.kept.c_str());
                if (::link(final.c_str(), p.kept.c_str()) != 0) p.kept.clear();  // no second name: not undone
            } catch (const GltfError&) {
                p.kept.clear();
            }
        }
        if (std::rename(tmp.c_str(), final.c_str()) != 0) {
            // errno is saved at once, since the unlink and rename calls that follow may change it.
            const std::string why = std::strerror(errno);
            // The current file is not in `placed` yet, so undo does not know about its second
            // name. The final name still holds the earlier file, and only the extra link has to
            // go.
            if (!p.kept.empty()) ::unlink(p.kept.c_str());
            undo();
            throw GltfError(outPath, "", "cannot rename " + tmp + " to " + final + ": " + why);
        }
        // The temporary name no longer exists after the rename. The emptied entry gives the
        // TempFiles destructor nothing to delete if a later rename throws.
        tmp.clear();
        placed.push_back(std::move(p));
    }
    std::vector<std::string> written;
    // The second names are dropped only after the last rename has worked, because until then undo
    // may need them. The result keeps the order of the renames, which puts the main file last.
    for (const Placed& p : placed) {
        if (!p.kept.empty()) ::unlink(p.kept.c_str());
        written.push_back(p.final);
    }
    temps.files.clear();
    return written;
}

// Compares the size on disk with the number of bytes that should be there, which catches a write
// that was cut short without an error being reported.
void CheckSize(const std::string& temp, size_t expected, const std::string& outPath) {
    struct stat st {};
    if (::stat(temp.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != expected)
        throw GltfError(outPath, "", "could not be written completely (disk full?)");
}

std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

GltfFile LoadGltfFile(const std::string& path) {
    std::vector<unsigned char> bytes;
    std::string why;
    if (!ReadRegularFile(path, &bytes, &why)) throw GltfError(path, "", "cannot be read: " + why);
    // This folder is where relative buffer and image URIs are looked up. It is empty for a bare
    // file name, and LoadBytes then uses the current folder.
    std::string base = fs::path(path).parent_path().string();
    return LoadBytes(bytes.data(), bytes.size(), path, base);
}

GltfFile LoadGltfMemory(const unsigned char* data, size_t size, const std::string& name, const std::string& baseDir) {
    // The name serves for error messages and as the path in the result; nothing is opened under
    // it. Files the data refers to are looked up in baseDir.
    return LoadBytes(data, size, name, baseDir);
}

namespace {

// Serialises everything but buffers and images, then restores what the serialisers drop.
void SerializeBody(tinygltf::Model& model, json& out) {
    // Lights are written from the model's own extension map (KHR_lights_punctual as read);
    // tinygltf's light writer would add a second copy of the member.
    std::vector<tinygltf::Light> lights;
    lights.swap(model.lights);
    SerializeGltfModel(&model, out);
    lights.swap(model.lights);
    // Has to follow the serialiser, since it fills in the arrays that the serialiser has just
    // written to `out`.
    RestoreWhatTheWriterDrops(model, out);
}

void AddImages(const tinygltf::Model& model, json& out, const fs::path& fromDir, const fs::path& toDir, bool rebase) {
    // Without images the member is left out, as glTF does not allow an empty array there.
    if (model.images.empty()) return;
    json images(rapidjson::kArrayType);
    for (const auto& image : model.images) {
        json ij;
        // Rebasing is wanted only when the JSON moves to another folder. SerializeGltfJson has no
        // output folder and keeps the URIs as they are.
        const std::string uri = rebase ? RebaseUri(image.uri, fromDir, toDir) : image.uri;
        SerializeGltfImage(image, uri, ij);
        // A data: URI already names the type in its own text, so the separate member is written
        // only for images that refer to a file.
        if (!uri.empty() && !IsDataUri(uri) && !image.mimeType.empty())
            SerializeStringProperty("mimeType", image.mimeType, ij);
        RestoreExtras(ij, image);
        images.PushBack(std::move(ij), GetAllocator());
    }
    out.AddMember("images", std::move(images), GetAllocator());
}

}  // namespace

std::string SerializeGltfJson(tinygltf::Model& model) {
    JsonDocument out;
    SerializeBody(model, out);
    if (!model.buffers.empty()) {
        json buffers(rapidjson::kArrayType);
        for (const auto& b : model.buffers) {
            json bj;
            // The length comes from the bytes held in memory. The bytes themselves are not written
            // by this function; a buffer without a URI is described by its length alone.
            SerializeNumberProperty("byteLength", b.data.size(), bj);
            if (!b.uri.empty()) SerializeStringProperty("uri", b.uri, bj);
            if (!b.name.empty()) SerializeStringProperty("name", b.name, bj);
            RestoreExtras(bj, b);
            buffers.PushBack(std::move(bj), GetAllocator());
        }
        out.AddMember("buffers", std::move(buffers), GetAllocator());
    }
    AddImages(model, out, {}, {}, false);
    return JsonToString(out, 2);
}

std::vector<std::string> WriteGltfFile(tinygltf::Model& model, const std::string& sourceDir,
                                       const std::string& outPath, const WriteOptions& options) {
    const fs::path out(outPath);
    // Lower-cased so that "scene.GLB" is accepted as well. The extension alone picks the output
    // format, whatever the input was.
    const std::string ext = Lower(out.extension().string());
    if (ext != ".gltf" && ext != ".glb")
        throw GltfError(outPath, "", "the output file must end in .gltf or .glb");
    const bool glb = ext == ".glb";
    fs::path dir = out.parent_path();
    // A bare output name has no parent folder; the current one is then used for the temporary
    // files and for rebasing the image URIs.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw GltfError(outPath, "", "cannot be written: folder " + dir.string() + " does not exist");
    const std::string stem = out.stem().string();
    const std::string name = out.filename().string();

    // Declared before the first temporary file is made, so that each throw further down removes
    // what was written up to that point.
    TempFiles temps;
    JsonDocument doc;
    SerializeBody(model, doc);
    // Replaces the complete "sparse" member with the text saved by KeepSparseJson. An entry whose
    // accessor index lies beyond the output's array is skipped.
    if (options.sparse) {
        json* accessors = ArrayMember(doc, "accessors");
        for (const SparseJson& sp : *options.sparse)
            if (accessors && sp.accessor < accessors->Size()) RestoreMember((*accessors)[rapidjson::SizeType(sp.accessor)], "sparse", sp.json);
    }
    // By now the document holds everything except buffers and images, so the rest of the model can
    // be freed before the large output is built. The caller's model is changed by this: afterwards
    // it has only its buffers and images.
    if (options.releaseModel) {
        tinygltf::Model rest;
        rest.buffers = std::move(model.buffers);
        rest.images = std::move(model.images);
        model = std::move(rest);
    }

    // Buffers.
    std::vector<unsigned char> bin;
    if (!model.buffers.empty()) {
        // The file names depend on how many separate buffer files there will be, so they are
        // counted before the first one is named. The condition must match the branches of the loop
        // below.
        size_t external = 0;
        for (size_t i = 0; i < model.buffers.size(); ++i)
            if (!(glb && i == 0) && !IsDataUri(model.buffers[i].uri)) ++external;
        size_t n = 0;
        json buffers(rapidjson::kArrayType);
        for (size_t i = 0; i < model.buffers.size(); ++i) {
            const auto& b = model.buffers[i];
            json bj;
            if (glb && i == 0) {
                // In a .glb the first buffer goes to the BIN chunk even if it came as a data: URI,
                // since this test comes first. glTF lets only buffer 0 refer to that chunk.
                SerializeGltfBufferBin(b, bj, bin);
            } else if (IsDataUri(b.uri)) {
                SerializeGltfBuffer(b, bj);
            } else {
                // A single file is called scene.bin; several are scene_0.bin, scene_1.bin and so
                // on. n advances only for separate files: in a .glb with three such buffers,
                // buffer 0 is in the BIN chunk and buffer 1 gets scene_0.bin.
                const std::string fileName =
                    external == 1 ? stem + ".bin" : stem + "_" + std::to_string(n++) + ".bin";
                const std::string temp = MakeTemp(dir, fileName, outPath);
                // Listed straight after it is made, so that a failure in the write below still
                // deletes it.
                temps.files.emplace_back(temp, (dir / fileName).string());
                // The bytes go to the temporary file while the JSON already carries the final
                // name, so the reference is right once the rename is done.
                if (!SerializeGltfBuffer(b, bj, temp, PercentEncodePath(fileName)))
                    throw GltfError(outPath, "", "cannot write " + fileName);
                CheckSize(temp, b.data.size(), outPath);
            }
            RestoreExtras(bj, b);
            buffers.PushBack(std::move(bj), GetAllocator());
        }
        doc.AddMember("buffers", std::move(buffers), GetAllocator());
    }
    AddImages(model, doc, sourceDir.empty() ? fs::path(".") : fs::path(sourceDir), dir, true);

    // The main file. A .gltf streams straight from the document; a .glb needs the JSON's
    // length first.
    const std::string temp = MakeTemp(dir, name, outPath);
    // Added after the buffers, so it is renamed last: a new main file does not appear before the
    // buffers it refers to.
    temps.files.emplace_back(temp, out.string());
    if (glb) {
        // The text is built in memory without whitespace, because its length must be known for the
        // header; options.pretty has no effect on a .glb.
        const std::string content = JsonToString(doc, -1);
        // A .glb states its length and its chunks' lengths in 32 bits.
        const auto padded = [](uint64_t n) { return (n + 3) / 4 * 4; };
        // 12 bytes of file header, then 8 per chunk plus its content rounded up to a multiple of
        // 4. With 101 bytes of JSON and 10 of binary data: 12 + 8 + 104 + 8 + 12 = 144. The sum is
        // kept in 64 bits so that it can exceed the limit instead of wrapping.
        const uint64_t total = 12 + 8 + padded(content.size()) + (bin.empty() ? 0 : 8 + padded(bin.size()));
        if (total > UINT32_MAX)
            throw GltfError(outPath, "", "is too large for a .glb file (" + std::to_string(total) +
                                             " bytes; at most 4 GiB): write a .gltf file instead");
        std::ofstream os(temp, std::ios::binary | std::ios::trunc);
        if (!os) throw GltfError(outPath, "", std::string("cannot be written: ") + std::strerror(errno));
        WriteBinaryGltfStream(os, content, bin);
        // Closed by hand so that an error in writing the last buffered bytes shows in the stream
        // state; the destructor would swallow it.
        os.close();
        if (!os) throw GltfError(outPath, "", "could not be written completely (disk full?)");
    } else {
        std::FILE* f = std::fopen(temp.c_str(), "wb");
        if (!f) throw GltfError(outPath, "", std::string("cannot be written: ") + std::strerror(errno));
        // The stream writes through this memory without owning it, so it must outlive the stream.
        std::vector<char> buffer(1 << 16);
        rapidjson::FileWriteStream stream(f, buffer.data(), buffer.size());
        bool ok;
        if (options.pretty) {
            rapidjson::PrettyWriter<rapidjson::FileWriteStream> w(stream);
            w.SetIndent(' ', 2);
            ok = doc.Accept(w);
        } else {
            rapidjson::Writer<rapidjson::FileWriteStream> w(stream);
            ok = doc.Accept(w);
        }
        stream.Put('\n');
        // FileWriteStream does not flush when it is destroyed, so the newline would be lost
        // without this call.
        stream.Flush();
        ok = ok && !std::ferror(f);
        // fclose stands first so that the file is closed even when an earlier step failed. Its
        // result counts too, since a full disk may show only when the last data is written out.
        ok = (std::fclose(f) == 0) && ok;
        if (!ok) throw GltfError(outPath, "", "could not be written completely (disk full?)");
    }

    // Up to this point nothing has been created or replaced under a final name.
    return PlaceWrittenFiles(temps, outPath);
}

}  // namespace gltfhost
