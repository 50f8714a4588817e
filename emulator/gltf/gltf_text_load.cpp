// Getting the bytes (a file read or bytes handed over) and taking a .glb container apart.
#include "gltf_splice.hpp"
#include "gltf_text_internal.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

namespace gltftext {

struct Source::Impl {
    std::string bytes;
};

Source::Source() : impl_(std::make_unique<Impl>()) {}
Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
Source::~Source() = default;

std::string_view Source::bytes() const { return impl_ ? std::string_view(impl_->bytes) : std::string_view(); }

Source Source::Own(std::string bytes) {
    Source s;
    s.impl_->bytes = std::move(bytes);
    return s;
}

Source Source::Read(const std::string& path) {
    const auto cannot = [&](const std::string& why) { return TextError(path, "", "cannot be read: " + why); };
    std::ifstream in(path, std::ios::binary);
    if (!in) throw cannot(std::strerror(errno));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw cannot("not a regular file");
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) throw cannot(ec.message());
    if (size > std::numeric_limits<uint32_t>::max() - 1) throw TextError(path, "", "file too large (more than 4 GiB)");
    Source s;
    s.impl_->bytes.resize(size_t(size));
    if (!in.read(s.impl_->bytes.data(), std::streamsize(size)) || in.gcount() != std::streamsize(size))
        throw cannot("the file changed while it was read");
    return s;
}

namespace {

uint32_t ReadU32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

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
    if (ReadU32(b + 16) != kGlbJsonChunk) throw TextError(d.file, "GLB chunk 0", "first chunk is not JSON");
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
        if (type == kGlbBinChunk && !g.hasBin) {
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

Document LoadGltf(const std::string& path) { return ReadGltf(Source::Read(path), path); }

}  // namespace gltftext
