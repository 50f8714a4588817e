// Reading a document: a .glb container taken apart, then the JSON.
#include "gltf_splice.hpp"
#include "gltf_text_internal.hpp"

#include <cstring>

namespace gltftext {

namespace {

// Puts the little-endian bytes together one by one, so neither the host's byte order nor the
// pointer's alignment matters. Going through unsigned char keeps bytes from 0x80 up from being
// sign-extended.
uint32_t ReadU32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

// The container's header and chunks; the JSON chunk becomes d.json.
void ReadGlb(Document& d, std::string_view bytes) {
    const size_t size = bytes.size();
    const char* b = bytes.data();
    // The 12-byte file header and the 8-byte header of the first chunk make 20, so all the fixed
    // reads below stay inside the file.
    if (size < 20) throw TextError(d.file, "GLB header", "file too short for a GLB header");
    if (ReadU32(b + 4) != 2) throw TextError(d.file, "GLB header", "version is not 2");
    GlbParts& g = d.glb;
    g.length = ReadU32(b + 8);
    if (g.length > size)
        throw TextError(d.file, "GLB header", "length " + std::to_string(g.length) + " exceeds the file size " + std::to_string(size));
    if (g.length < 20) throw TextError(d.file, "GLB header", "length " + std::to_string(g.length) + " is too short for a JSON chunk");
    g.jsonLength = ReadU32(b + 12);
    if (ReadU32(b + 16) != kGlbJsonChunk) throw TextError(d.file, "GLB chunk 0", "first chunk is not JSON");
    // Added in 64 bits, as a length near 2^32 would wrap to a small sum and pass.
    if (uint64_t(g.jsonLength) + 20 > g.length) throw TextError(d.file, "GLB chunk 0", "JSON chunk runs past the end of the file");
    g.restAt = 20 + g.jsonLength;
    // Padding is spaces, which are JSON whitespace; some writers pad with zero bytes instead.
    uint32_t jsonEnd = g.restAt;
    while (jsonEnd > 20 && b[jsonEnd - 1] == '\0') --jsonEnd;
    if (jsonEnd < g.restAt) g.pad = '\0';
    // A view into the source's bytes, not a copy. The trailing zero bytes are cut off because the
    // JSON scanner would not take them for whitespace.
    d.json = bytes.substr(20, jsonEnd - 20);
    size_t at = g.restAt;
    for (int chunk = 1; at < g.length; ++chunk) {
        const std::string place = "GLB chunk " + std::to_string(chunk);
        if (g.length - at < 8) throw TextError(d.file, place, "chunk header runs past the end of the file");
        const uint32_t length = ReadU32(b + at), type = ReadU32(b + at + 4);
        if (uint64_t(length) + 8 > g.length - at) throw TextError(d.file, place, "chunk runs past the end of the file");
        // Other chunk types are stepped over, and so is a further BIN chunk once the first has
        // been taken.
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

// The source moves into the document before any view is taken, because d.json points into the
// bytes that d.source holds. The check comes last, as it needs the tables the reading fills.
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

Document LoadGltf(const std::string& path, size_t readBelow) { return ReadGltf(Source::Read(path, readBelow), path); }

}  // namespace gltftext
