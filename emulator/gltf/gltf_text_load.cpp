// Getting the bytes (a mapped file or bytes handed over) and taking a .glb container apart.
#include "gltf_text_internal.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gltftext {

struct Source::Impl {
    std::vector<char> owned;
    void* map = nullptr;
    size_t mapLength = 0;
    ~Impl() {
        if (map) ::munmap(map, mapLength);
    }
};

Source::Source() : impl_(std::make_unique<Impl>()) {}
Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
Source::~Source() = default;

std::string_view Source::bytes() const {
    if (!impl_) return {};
    if (impl_->map) return {static_cast<const char*>(impl_->map), impl_->mapLength};
    return {impl_->owned.data(), impl_->owned.size()};
}

Source Source::Own(std::string bytes) {
    Source s;
    s.impl_->owned.assign(bytes.begin(), bytes.end());
    return s;
}

Source Source::Map(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw TextError(path, "", std::string("cannot be read: ") + std::strerror(errno));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw TextError(path, "", std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw TextError(path, "", "cannot be read: not a regular file");
    if (uint64_t(st.st_size) > std::numeric_limits<uint32_t>::max() - 1)
        throw TextError(path, "", "file too large (more than 4 GiB)");
    Source s;
    const size_t length = size_t(st.st_size);
    if (length == 0) return s;
    // Populating the mapping at once costs less than a page fault per page.
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) throw TextError(path, "", std::string("cannot be read: ") + std::strerror(errno));
    s.impl_->map = map;
    s.impl_->mapLength = length;
    return s;
}

namespace {

uint32_t ReadU32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

constexpr uint32_t kJsonChunk = 0x4E4F534Au, kBinChunk = 0x004E4942u;

// The container's header and chunks; the JSON chunk becomes d.json.
void ReadGlb(Document& d, std::string_view bytes) {
    const size_t size = bytes.size();
    const char* b = bytes.data();
    if (size < 20) throw TextError(d.file, "GLB header", "file too short for a GLB header");
    if (ReadU32(b + 4) != 2) throw TextError(d.file, "GLB header", "version is not 2");
    GlbParts& g = d.glb;
    g.length = ReadU32(b + 8);
    if (g.length > size)
        throw TextError(d.file, "GLB header", "length " + std::to_string(g.length) + " exceeds the file size " + std::to_string(size));
    if (g.length < 20) throw TextError(d.file, "GLB header", "length " + std::to_string(g.length) + " is too short for a JSON chunk");
    g.jsonLength = ReadU32(b + 12);
    if (ReadU32(b + 16) != kJsonChunk) throw TextError(d.file, "GLB chunk 0", "first chunk is not JSON");
    if (uint64_t(g.jsonLength) + 20 > g.length) throw TextError(d.file, "GLB chunk 0", "JSON chunk runs past the end of the file");
    g.restAt = 20 + g.jsonLength;
    // Padding is spaces, which are JSON whitespace; some writers pad with zero bytes instead.
    uint32_t jsonEnd = g.restAt;
    while (jsonEnd > 20 && b[jsonEnd - 1] == '\0') --jsonEnd;
    if (jsonEnd < g.restAt) g.pad = '\0';
    d.json = bytes.substr(20, jsonEnd - 20);
    size_t at = g.restAt;
    for (int chunk = 1; at < g.length; ++chunk) {
        const std::string place = "GLB chunk " + std::to_string(chunk);
        if (g.length - at < 8) throw TextError(d.file, place, "chunk header runs past the end of the file");
        const uint32_t length = ReadU32(b + at), type = ReadU32(b + at + 4);
        if (uint64_t(length) + 8 > g.length - at) throw TextError(d.file, place, "chunk runs past the end of the file");
        if (type == kBinChunk && !g.hasBin) {
            if (chunk != 1) throw TextError(d.file, place, "the BIN chunk must follow the JSON chunk");
            g.hasBin = true;
            g.binAt = uint32_t(at + 8);
            g.binLength = length;
        }
        at += 8 + size_t(length);
    }
}

}  // namespace

Document ReadGltf(Source source, std::string file) {
    Document d;
    d.file = std::move(file);
    d.source = std::move(source);
    const std::string_view bytes = d.source.bytes();
    d.binary = bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0;
    if (d.binary) ReadGlb(d, bytes);
    else d.json = bytes;
    ReadJsonText(d, d.binary ? "JSON chunk, " : "");
    CheckDocument(d);
    return d;
}

Document LoadGltf(const std::string& path) { return ReadGltf(Source::Map(path), path); }

}  // namespace gltftext
