// Writing a document back by splicing: the output is the input's JSON text with chosen byte
// ranges replaced by new text (a top-level property's value, one element's text, one index
// inside an untouched element); every byte outside them comes out as it went in.
#pragma once

#include "gltf_text.hpp"

#include <functional>

namespace gltftext {

// Writes fresh text for a replaced range straight to the output.
using Producer = std::function<void(Sink&)>;

class Splice {
public:
    explicit Splice(const Document& doc);

    // Replaces the bytes of `span` (an empty span inserts). Replaced ranges must not overlap;
    // insertions at one place come out in the order made.
    void replace(Span span, std::string text);
    void replace(Span span, Producer produce);

    // Replaces the value of a top-level property, or adds the property at the end of the
    // top-level object in the document's layout.
    void setProperty(std::string_view key, std::string valueText);
    void setProperty(std::string_view key, Producer produce);
    // Removes a top-level property with its separator. Answers false when there is none.
    bool removeProperty(std::string_view key);

    // The JSON text.
    void write(Sink& sink) const;
    std::string text() const;
    bool unchanged() const { return edits_.empty(); }

private:
    struct Edit {
        Span span;
        std::string text;
        Producer produce;
        size_t order;
    };
    const Document& doc_;
    std::vector<Edit> edits_;

    void add(Span span, std::string text, Producer produce);
    void addProperty(std::string_view key, std::string text, Producer produce);
};

// The output file: the JSON text for a .gltf; for a .glb the same container with the new JSON
// chunk and every chunk after it as it was (the BIN chunk's bytes are never decoded).
void WriteDocument(const Document& doc, const Splice& splice, Sink& sink);

// The 20 bytes that open a .glb: its header and the JSON chunk's header.
std::string GlbHead(uint32_t total, uint32_t jsonChunkLength);
// A chunk's header.
std::string ChunkHead(uint32_t length, uint32_t type);
constexpr uint32_t kGlbJsonChunk = 0x4E4F534Au, kGlbBinChunk = 0x004E4942u;

// Writes a .glb container around `json` with `rest` (the chunks after the JSON one) after it.
void WriteGlb(std::string_view json, char pad, std::string_view rest, Sink& sink);

}  // namespace gltftext
