/*
 * Turns edits of a loaded document's JSON text into output. Each edit pairs a byte range of the
 * input with new text or a producer, and add checks and stores it. Nothing is put together until
 * write sorts the edits and alternates untouched input with replacements. For a .gltf that goes
 * straight to the sink; an edited .glb needs the whole text first, because its lengths precede it.
 */
#include "gltf_splice.hpp"

#include <algorithm>
#include <stdexcept>

namespace gltftext {

Splice::Splice(const Document& doc) : doc_(doc) {}

// Overlaps are not looked for here, since edits may arrive in any order; write finds them after
// sorting. An empty range at the very end of the text is allowed.
void Splice::add(Span span, std::string text, Producer produce) {
    if (span.begin > span.end || span.end > doc_.json.size()) throw std::out_of_range("a spliced range lies outside the JSON text");
    edits_.push_back({span, std::move(text), std::move(produce), edits_.size()});
}

void Splice::replace(Span span, std::string text) { add(span, std::move(text), nullptr); }
void Splice::replace(Span span, Producer produce) { add(span, {}, std::move(produce)); }

void Splice::addProperty(std::string_view key, std::string text, Producer produce) {
    if (const Property* p = doc_.property(key)) return add(p->value, std::move(text), std::move(produce));
    // A new member after the last one, laid out like the others.
    const Layout& l = doc_.layout;
    // Without members the insertion point is just before the closing brace; otherwise it is right
    // after the last value, and the head opens with the comma.
    std::string head;
    Span at{doc_.root.end - 1, doc_.root.end - 1};
    if (!doc_.properties.empty()) {
        head += ',';
        at = {doc_.properties.back().value.end, doc_.properties.back().value.end};
    }
    if (l.indented) head += l.newline + l.indent;
    AppendQuoted(head, key);
    head += l.colon;
    if (doc_.properties.empty() && l.indented) {
        // `{}` becomes `{ <member> <newline> }`; the member's own head starts the line.
        add(at, head, nullptr);
        add(at, std::move(text), std::move(produce));
        // The three insertions share one offset and rely on write keeping the order in which they
        // were made.
        add(at, l.newline, nullptr);
        return;
    }
    add(at, std::move(head), nullptr);
    add(at, std::move(text), std::move(produce));
}

void Splice::setProperty(std::string_view key, std::string valueText) { addProperty(key, std::move(valueText), nullptr); }
void Splice::setProperty(std::string_view key, Producer produce) { addProperty(key, {}, std::move(produce)); }

// In {"a":1,"b":2,"c":3}, removing b cuts from the end of 1 to the end of 2, and removing a cuts
// from its key to b's key.
bool Splice::removeProperty(std::string_view key) {
    const auto& props = doc_.properties;
    for (size_t i = 0; i < props.size(); ++i) {
        if (props[i].key != key) continue;
        // With the separator before it; the first member takes the one after it instead.
        if (i > 0) add({props[i - 1].value.end, props[i].value.end}, {}, nullptr);
        else if (props.size() > 1) add({props[0].keyText.begin, props[1].keyText.begin}, {}, nullptr);
        else add({props[0].keyText.begin, props[0].value.end}, {}, nullptr);
        return true;
    }
    return false;
}

void Splice::write(Sink& sink) const {
    std::vector<const Edit*> order;
    order.reserve(edits_.size());
    for (const Edit& e : edits_) order.push_back(&e);
    // With an insertion at 5 and a replacement of [5,9), the insertion leaves at on 5 and the
    // replacement moves it to 9. The other way round, the insertion would start before 9 and be
    // taken for an overlap.
    std::sort(order.begin(), order.end(), [](const Edit* a, const Edit* b) {
        if (a->span.begin != b->span.begin) return a->span.begin < b->span.begin;
        // Insertions first, in the order made, then the replacement starting there.
        if (a->span.empty() != b->span.empty()) return a->span.empty();
        return a->order < b->order;
    });
    const std::string_view json = doc_.json;
    uint32_t at = 0;
    for (const Edit* e : order) {
        if (e->span.begin < at) throw std::logic_error("spliced ranges overlap");
        if (e->span.begin > at) {
            sink.put(json.substr(at, e->span.begin - at));
            doc_.source.letGoUpTo(json.data() + e->span.begin);  // written: not read again
        }
        if (e->produce) e->produce(sink);
        else sink.put(e->text);
        at = e->span.end;
    }
    if (at < json.size()) sink.put(json.substr(at));
}

std::string Splice::text() const {
    StringSink s;
    write(s);
    return std::move(s.out);
}

namespace {

void PutU32(std::string& out, uint32_t v) {
    // Lowest byte first, as .glb requires, whatever the host's own byte order: 2 becomes 02 00 00
    // 00.
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string ChunkHead(uint32_t length, uint32_t type) {
    std::string head;
    PutU32(head, length);
    PutU32(head, type);
    return head;
}

std::string GlbHead(uint32_t total, uint32_t jsonChunkLength) {
    std::string head("glTF", 4);
    PutU32(head, 2);
    PutU32(head, total);
    return head + ChunkHead(jsonChunkLength, kGlbJsonChunk);
}

void WriteGlb(std::string_view json, char pad, std::string_view rest, Sink& sink) {
    // Rounds up to a multiple of 4: 21 bytes become 24, with three pad characters. The chunk
    // length includes them, and the total adds the 20 opening bytes and rest.
    const size_t padded = (json.size() + 3) & ~size_t(3);
    const uint64_t total = 20 + uint64_t(padded) + rest.size();
    if (total > 0xFFFFFFFFu) throw std::length_error("a .glb holds at most 4 GiB");
    sink.put(GlbHead(uint32_t(total), uint32_t(padded)));
    sink.put(json);
    sink.put(std::string(padded - json.size(), pad));
    sink.put(rest);
}

void WriteDocument(const Document& doc, const Splice& splice, Sink& sink) {
    if (!doc.binary) return splice.write(sink);
    const std::string_view bytes = doc.source.bytes();
    // Ends at the length the header gives, so bytes after that are not carried over.
    const std::string_view rest = bytes.substr(doc.glb.restAt, doc.glb.length - doc.glb.restAt);
    if (splice.unchanged()) {
        // The JSON chunk as it was, its padding included.
        WriteGlb(bytes.substr(20, doc.glb.jsonLength), doc.glb.pad, rest, sink);
        return;
    }
    // The chunk's length goes before it: the new text is made first.
    WriteGlb(splice.text(), doc.glb.pad, rest, sink);
}

}  // namespace gltftext
