#include "gltf_file.hpp"

#include "gltf_scene.hpp"
#include "object_edit.hpp"
#include "output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace gltfhost {
namespace {

// ---- URIs ------------------------------------------------------------------------------------

bool IsDataUri(std::string_view uri) { return uri.substr(0, 5) == "data:"; }

bool HasScheme(std::string_view uri) {
    const size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i)
        if (!std::isalnum(static_cast<unsigned char>(uri[i])) && uri[i] != '+' && uri[i] != '-' && uri[i] != '.') return false;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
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
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::strchr("-._~/!$&'()*+,;=:@", c)) out += static_cast<char>(c);
        else out += '%', out += hex[c >> 4], out += hex[c & 15];
    }
    return out;
}

// A relative URI of the source file, seen from the output folder.
std::string RebaseUri(const std::string& uri, const fs::path& fromDir, const fs::path& toDir) {
    if (uri.empty() || IsDataUri(uri) || HasScheme(uri) || uri[0] == '/') return uri;
    std::error_code ec;
    const fs::path from = fs::weakly_canonical(fromDir, ec);
    if (ec) return uri;
    const fs::path to = fs::weakly_canonical(toDir, ec);
    if (ec || from == to) return uri;
    const fs::path target = (from / PercentDecode(uri)).lexically_normal();
    const fs::path rel = target.lexically_relative(to);
    if (rel.empty()) return uri;
    return PercentEncodePath(rel.generic_string());
}

fs::path FolderOf(const std::string& file) {
    const fs::path dir = fs::path(file).parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

std::string At(const char* array, size_t i, const char* member = "") {
    return std::string(array) + "[" + std::to_string(i) + "]" + member;
}

// The bytes a base64 data: URI holds, counted without decoding; -1 when it is not base64.
int64_t DataUriBytes(std::string_view uri) {
    const size_t comma = uri.find(',');
    if (comma == std::string_view::npos || comma < 7 || uri.substr(comma - 7, 7) != ";base64") return -1;
    std::string_view data = uri.substr(comma + 1);
    size_t pad = 0;
    while (!data.empty() && data.back() == '=') data.remove_suffix(1), ++pad;
    return int64_t(data.size() * 3 / 4);
}

// The host hands placements to commands as 32-bit floats: a node whose place in the world does
// not fit them (each number finite, the product of its transforms included) would come back
// from a command as infinities.
void CheckPlacementsFitFloats(const Document& doc) {
    std::vector<char> hasParent(doc.nodes.size(), 0);
    for (const gltftext::Node& node : doc.nodes)
        for (uint32_t c : doc.children(node)) hasParent[c] = 1;
    std::vector<std::pair<uint32_t, emu::Matrix>> stack;
    for (size_t n = 0; n < doc.nodes.size(); ++n)
        if (!hasParent[n]) stack.push_back({uint32_t(n), NodeLocal(doc, n)});
    while (!stack.empty()) {
        const auto [n, world] = stack.back();
        stack.pop_back();
        for (const emu::Vec3& v : {world.off, world.v1, world.v2, world.v3})
            for (const double x : {v.x, v.y, v.z})
                if (!std::isfinite(x) || std::fabs(x) > FLT_MAX)
                    throw GltfError(doc.file, At("nodes", n), "its place in the world holds a number beyond the range of 32-bit floats");
        for (uint32_t c : doc.children(doc.nodes[n])) stack.push_back({c, Multiply(world, NodeLocal(doc, c))});
    }
}

// Every buffer the file keeps elsewhere is there and long enough.
void CheckBuffers(const Document& doc) {
    const fs::path dir = FolderOf(doc.file);
    for (size_t i = 0; i < doc.buffers.size(); ++i) {
        const gltftext::Buffer& b = doc.buffers[i];
        if (b.uriText.empty()) {
            if (doc.binary && i == 0) continue;  // the BIN chunk, checked with the file
            throw GltfError(doc.file, At("buffers", i), "has no uri (only the first buffer of a .glb lies in its BIN chunk)");
        }
        const std::string_view uri = doc.str(b.uri);
        const std::string place = At("buffers", i, ".uri");
        if (IsDataUri(uri)) {
            const int64_t holds = DataUriBytes(uri);
            if (holds >= 0 && uint64_t(holds) < b.byteLength)
                throw GltfError(doc.file, place, "the data URI holds " + std::to_string(holds) + " bytes, fewer than byteLength " +
                                                     std::to_string(b.byteLength));
            continue;
        }
        if (HasScheme(uri)) throw GltfError(doc.file, place, "'" + std::string(uri) + "' is not a file: only files and data: URIs can be read");
        const fs::path path = dir / PercentDecode(uri);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            throw GltfError(doc.file, place, "buffer file '" + path.string() + "' cannot be read: " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw GltfError(doc.file, place, "buffer file '" + path.string() + "' is not a regular file");
        if (uint64_t(st.st_size) < b.byteLength)
            throw GltfError(doc.file, At("buffers", i, ".byteLength"),
                            "byteLength is " + std::to_string(b.byteLength) + " but buffer file '" + path.string() + "' holds " +
                                std::to_string(st.st_size) + " bytes");
    }
}

// ---- Writing ---------------------------------------------------------------------------------

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Copies up to `length` bytes of file `from` (all of it when length < 0) to `sink`.
void CopyInto(const fs::path& from, int64_t length, gltftext::Sink& sink, const std::string& outPath) {
    Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw GltfError(outPath, "", "cannot read buffer file " + from.string() + ": " + std::strerror(errno));
    std::vector<char> buf(size_t(1) << 20);
    uint64_t left = length < 0 ? UINT64_MAX : uint64_t(length);
    while (left > 0) {
        const ssize_t got = ::read(in.fd, buf.data(), size_t(std::min<uint64_t>(left, buf.size())));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw GltfError(outPath, "", "cannot read buffer file " + from.string() + ": " + std::strerror(errno));
        if (got == 0) break;
        sink.put(std::string_view(buf.data(), size_t(got)));
        left -= uint64_t(got);
    }
    if (length >= 0 && left > 0) throw GltfError(outPath, "", "buffer file " + from.string() + " became shorter while it was copied");
}

// Copies a whole file to `to`, in the kernel where it can.
void CopyFile(const fs::path& from, int to, const std::string& outPath) {
    Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw GltfError(outPath, "", "cannot read buffer file " + from.string() + ": " + std::strerror(errno));
    for (;;) {
        const ssize_t n = ::copy_file_range(in.fd, nullptr, to, nullptr, size_t(1) << 30, 0);
        if (n > 0) continue;
        if (n == 0) return;
        if (errno == EINTR) continue;
        break;  // not supported here: copied by hand
    }
    gltftext::FileSink sink(to, outPath);
    CopyInto(from, -1, sink, outPath);
    sink.flush();
}

void CloseChecked(Fd& f, const std::string& outPath) {
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) throw GltfError(outPath, "", std::string("could not be written completely: ") + std::strerror(errno));
}

// Counts what passes on.
class CountingSink : public gltftext::Sink {
public:
    explicit CountingSink(Sink& out) : out_(out) {}
    void put(std::string_view bytes) override {
        count += bytes.size();
        out_.put(bytes);
    }
    uint64_t count = 0;

private:
    Sink& out_;
};

// Bytes of the input (a .glb's binary chunk) into the file `sink` writes: copied by the system,
// or else written a slice at a time and let go once written, never all in memory at once.
void PutFromInput(const Document& doc, std::string_view bytes, gltftext::FileSink& sink, int fd, const std::string& outPath) {
    sink.flush();
    if (doc.source.copyTo(fd, uint64_t(bytes.data() - doc.source.bytes().data()), bytes.size(), outPath)) return;
    constexpr size_t kSlice = size_t(8) << 20;
    for (size_t at = 0; at < bytes.size(); at += kSlice) {
        const std::string_view slice = bytes.substr(at, kSlice);
        sink.put(slice);
        doc.source.letGoUpTo(slice.data() + slice.size());
    }
}

// The JSON text in the layout asked for.
void WriteJson(const Document& doc, const gltftext::Splice& splice, OutputLayout layout, gltftext::Sink& sink) {
    const gltftext::Layout wanted = layout == OutputLayout::Compact ? gltftext::CompactLayout() : gltftext::IndentedLayout();
    const gltftext::Layout& has = doc.layout;
    const bool same = has.indented == wanted.indented && (!has.indented || (has.indent == wanted.indent && has.colon == wanted.colon));
    if (layout == OutputLayout::Input || same) return splice.write(sink);
    gltftext::ReformatSink re(sink, wanted);
    splice.write(re);
    re.finish();
}

}  // namespace

Document LoadGltfFile(const std::string& path, size_t readBelow) {
    Document doc = gltftext::LoadGltf(path, readBelow);
    // Which glTF a file is, it says in asset.version (a version the reader does not take is
    // refused as it is read): without it, it is not a glTF file.
    if (!doc.property("asset")) throw GltfError(doc.file, "asset", "missing: a glTF file says its version there");
    if (doc.version.empty()) throw GltfError(doc.file, "asset", "has no version");
    CheckBuffers(doc);
    CheckPlacementsFitFloats(doc);
    return doc;
}

std::vector<std::string> WriteGltfFile(const Document& doc, gltftext::Splice& splice, const std::string& outPath,
                                       const WriteOptions& options) {
    const fs::path out(outPath);
    const std::string ext = Lower(out.extension().string());
    if (ext != ".gltf" && ext != ".glb") throw GltfError(outPath, "", "the output file must end in .gltf or .glb");
    const bool glb = ext == ".glb";
    const fs::path dir = FolderOf(outPath);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw GltfError(outPath, "", "cannot be written: folder " + dir.string() + " does not exist");
    const std::string stem = out.stem().string();
    const fs::path sourceDir = FolderOf(doc.file);
    // The text written is the input's own: the input must still be what was read, before the
    // writing and after it.
    auto stillAsRead = [&] {
        if (doc.source.changed()) throw GltfError(doc.file, "", "the file changed while it was being read: nothing written");
    };
    stillAsRead();
    OutputFiles files(outPath);

    // Buffers: where each one's bytes go.
    const bool binFromInput = glb && doc.binary && !doc.buffers.empty() && doc.buffers[0].uriText.empty();
    fs::path binFile;  // a .gltf's first buffer, carried in the .glb's BIN chunk
    uint64_t binLength = 0;
    std::vector<size_t> own;  // buffers written as files of their own
    for (size_t i = 0; i < doc.buffers.size(); ++i) {
        const gltftext::Buffer& b = doc.buffers[i];
        const bool inBin = b.uriText.empty();  // the input .glb's BIN chunk
        const std::string_view uri = doc.str(b.uri);
        if (glb && i == 0 && (inBin || !IsDataUri(uri))) {
            if (!inBin) {
                binFile = sourceDir / PercentDecode(uri);
                binLength = b.byteLength;
                gltftext::ObjectEdit e(doc, b.text, 2);
                e.drop("uri");
                splice.replace(b.text, e.text());
            }
            continue;
        }
        if (!inBin && IsDataUri(uri)) continue;
        own.push_back(i);
    }
    for (size_t j = 0; j < own.size(); ++j) {
        const gltftext::Buffer& b = doc.buffers[own[j]];
        const std::string name = own.size() == 1 ? stem + ".bin" : stem + "_" + std::to_string(j) + ".bin";
        Fd fd{files.create((dir / name).string())};
        if (b.uriText.empty()) {
            gltftext::FileSink sink(fd.fd, outPath);
            PutFromInput(doc, doc.source.bytes().substr(doc.glb.binAt, size_t(b.byteLength)), sink, fd.fd, outPath);
            sink.flush();
        } else {
            CopyFile(sourceDir / PercentDecode(doc.str(b.uri)), fd.fd, outPath);
        }
        CloseChecked(fd, outPath);
        const std::string uri = PercentEncodePath(name);
        if (b.uriText.empty() || doc.str(b.uri) != uri) {
            gltftext::ObjectEdit e(doc, b.text, 2);
            e.set("uri", [&](gltftext::JsonWriter& w) { w.string(uri); });
            splice.replace(b.text, e.text());
        }
    }

    // Images kept in files: the same files, seen from the output's folder.
    for (const gltftext::Image& image : doc.images) {
        if (image.uriText.empty()) continue;
        const std::string uri(doc.str(image.uri));
        const std::string rebased = RebaseUri(uri, sourceDir, dir);
        if (rebased == uri) continue;
        gltftext::ObjectEdit e(doc, image.text, 2);
        e.set("uri", [&](gltftext::JsonWriter& w) { w.string(rebased); });
        splice.replace(image.text, e.text());
    }

    // The main file, last.
    Fd fd{files.create(out.string())};
    {
        gltftext::FileSink sink(fd.fd, outPath);
        if (!glb) {
            WriteJson(doc, splice, options.layout, sink);
        } else {
            // The lengths go before the chunks: room is left for the header, written at the end.
            sink.put(std::string(20, '\0'));
            CountingSink json(sink);
            WriteJson(doc, splice, options.layout, json);
            const uint64_t padded = (json.count + 3) & ~uint64_t(3);
            sink.put(std::string(size_t(padded - json.count), doc.binary ? doc.glb.pad : ' '));
            uint64_t total = 20 + padded;
            if (binFromInput) {
                const std::string_view rest = doc.source.bytes().substr(doc.glb.restAt, doc.glb.length - doc.glb.restAt);
                PutFromInput(doc, rest, sink, fd.fd, outPath);
                total += rest.size();
            } else if (!binFile.empty()) {
                const uint64_t binPadded = (binLength + 3) & ~uint64_t(3);
                sink.put(gltftext::ChunkHead(uint32_t(binPadded), gltftext::kGlbBinChunk));
                CopyInto(binFile, int64_t(binLength), sink, outPath);
                sink.put(std::string(size_t(binPadded - binLength), '\0'));
                total += 8 + binPadded;
            }
            // A .glb states its length and its chunks' lengths in 32 bits.
            if (total > UINT32_MAX)
                throw GltfError(outPath, "", "is too large for a .glb file (" + std::to_string(total) +
                                                 " bytes; at most 4 GiB): write a .gltf file instead");
            sink.flush();
            const std::string head = gltftext::GlbHead(uint32_t(total), uint32_t(padded));
            if (::pwrite(fd.fd, head.data(), head.size(), 0) != ssize_t(head.size()))
                throw GltfError(outPath, "", std::string("could not be written completely: ") + std::strerror(errno));
        }
        sink.flush();
    }
    CloseChecked(fd, outPath);
    stillAsRead();
    return files.place();
}

}  // namespace gltfhost
