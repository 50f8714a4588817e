#include "object_edit.hpp"

#include <charconv>
#include <stdexcept>

namespace gltftext {

std::string FreshValue(const Layout& layout, int depth, const std::function<void(JsonWriter&)>& write) {
    StringSink sink;
    {
        JsonWriter w(sink, layout, depth);
        write(w);
    }
    return std::move(sink.out);
}

ObjectEdit::ObjectEdit(const Document& doc, Span object, int depth)
    : doc_(doc), object_(object), depth_(depth), lineStart_(doc.layout.newline) {
    for (int i = 0; i <= depth_; ++i) lineStart_ += doc_.layout.indent;
}

void ObjectEdit::reset(Span object) {
    object_ = object;
    edits_.clear();
    values_.clear();
}

void ObjectEdit::add(Edit e) {
    // write() marks the edits it meets in 64 bits; an object has a handful of members.
    if (edits_.size() == 64) throw std::logic_error("more than 64 edits of one object");
    edits_.push_back(std::move(e));
}

void ObjectEdit::set(std::string_view key, std::string_view valueText) {
    add({key, Edit::Set, uint32_t(values_.size()), uint32_t(valueText.size()), {}});
    values_.append(valueText);
}

void ObjectEdit::set(std::string_view key, const std::function<void(JsonWriter&)>& write) {
    set(key, FreshValue(doc_.layout, depth_ + 1, write));
}

void ObjectEdit::drop(std::string_view key) { add({key, Edit::Drop, 0, 0, {}}); }

void ObjectEdit::renumber(std::string_view key, std::function<int64_t(int64_t)> map) {
    add({key, Edit::Renumber, 0, 0, std::move(map)});
}

const ObjectEdit::Edit* ObjectEdit::find(std::string_view key) const {
    for (const Edit& e : edits_)
        if (e.key == key) return &e;
    return nullptr;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the string whose opening quote is at `p`: just past its closing quote.
uint32_t StringEnd(std::string_view json, uint32_t p) {
    for (++p; json[p] != '"'; ++p)
        if (json[p] == '\\') ++p;
    return p + 1;
}

// The end of the value that begins at `p`.
uint32_t ValueEnd(std::string_view json, uint32_t p) {
    const char c = json[p];
    if (c == '"') return StringEnd(json, p);
    if (c == '{' || c == '[') {
        int depth = 0;
        do {
            const char b = json[p];
            if (b == '"') {
                p = StringEnd(json, p);
                continue;
            }
            if (b == '{' || b == '[') ++depth;
            else if (b == '}' || b == ']') --depth;
            ++p;
        } while (depth > 0);
        return p;
    }
    while (p < json.size() && json[p] != ',' && json[p] != '}' && json[p] != ']' && !IsSpace(json[p])) ++p;  // a number or a literal
    return p;
}

// Each member of the object at `object` as `member(key span with quotes, value span)`. The
// object's text was checked when the document was read: its members are found by their quotes
// and brackets alone, without checking or converting anything again.
template <class F>
void ForEachMember(std::string_view json, Span object, F&& member) {
    uint32_t p = object.begin + 1;
    for (;;) {
        while (IsSpace(json[p]) || json[p] == ',') ++p;
        if (json[p] == '}') return;
        const uint32_t keyEnd = StringEnd(json, p);
        const Span key{p, keyEnd};
        p = keyEnd;
        while (IsSpace(json[p]) || json[p] == ':') ++p;
        const uint32_t valueEnd = ValueEnd(json, p);
        member(key, Span{p, valueEnd});
        p = valueEnd;
    }
}

void AppendInteger(std::string& out, int64_t v) {
    char b[24];
    out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

// `value` (a number or an array of numbers) with each number mapped.
void AppendRenumbered(const Document& doc, Span value, int depth, const std::function<int64_t(int64_t)>& map, std::string& out) {
    Scanner sc(doc.json, doc.file);
    sc.seek(value.begin);
    uint32_t at = value.begin;
    auto one = [&] {
        const Span n = sc.number();
        out.append(doc.json.substr(at, n.begin - at));
        double v = 0;
        Scanner::ToDouble(n.in(doc.json), &v);
        AppendInteger(out, map(int64_t(v)));
        at = n.end;
    };
    if (sc.peek() == '[') sc.array(depth, [&](size_t) { one(); });
    else one();
    out.append(doc.json.substr(at, value.end - at));
}

}  // namespace

void ObjectEdit::write(std::string& out) const {
    const std::string_view json = doc_.json;
    if (edits_.empty()) {
        out.append(object_.in(json));
        return;
    }
    const Layout& l = doc_.layout;
    // One pass over the members as they stand: each is written, written anew or left out as
    // the edits say, and the edits it meets are marked, so that the others are added after.
    uint64_t met = 0;  // bit i: edits_[i] found its member
    size_t members = 0, written = 0;
    uint32_t lastEnd = 0;              // where the previous member's value ends
    std::string_view colon = l.colon;  // as the file writes it after a key
    std::string_view separator;        // between members, as the file writes it (from the first two)
    std::string decoded;
    const size_t start = out.size();
    ForEachMember(json, object_, [&](Span key, Span value) {
        const uint32_t before = lastEnd;  // the separator runs from here to the key
        if (members == 0) {
            out.append(json.substr(object_.begin, key.begin - object_.begin));
            colon = json.substr(key.end, value.begin - key.end);
        } else if (members == 1) {
            separator = json.substr(before, key.begin - before);
        }
        ++members;
        lastEnd = value.end;
        std::string_view name = json.substr(key.begin + 1, key.size() - 2);
        // A key with escapes is compared by what it decodes to.
        if (name.find('\\') != std::string_view::npos) name = decoded = DecodeString(key.in(json));
        const Edit* e = find(name);
        if (e) met |= uint64_t(1) << (e - edits_.data());
        if (e && e->kind == Edit::Drop) return;
        if (written) out.append(json.substr(before, key.begin - before));
        out.append(json.substr(key.begin, value.begin - key.begin));
        if (!e) out.append(value.in(json));
        else if (e->kind == Edit::Set) out.append(values_, e->valueAt, e->valueSize);
        else AppendRenumbered(doc_, value, depth_ + 1, e->map, out);
        ++written;
    });
    if (members == 0) out += '{';
    std::string indentedSeparator;
    if (members < 2) {
        if (l.indented) separator = indentedSeparator = "," + lineStart_;
        else separator = l.comma;
    }
    for (size_t i = 0; i < edits_.size(); ++i) {
        const Edit& e = edits_[i];
        if (e.kind != Edit::Set || (met >> i & 1) || find(e.key) != &e) continue;
        if (written) out += separator;
        else if (members == 0 && l.indented) out += lineStart_;
        AppendQuoted(out, e.key);
        out += colon;
        out.append(values_, e.valueAt, e.valueSize);
        ++written;
    }
    if (written == 0) {  // every member went
        out.resize(start);
        out += "{}";
    } else if (members == 0) {
        if (l.indented) {
            out += l.newline;
            for (int i = 0; i < depth_; ++i) out += l.indent;
        }
        out += '}';
    } else {
        out.append(json.substr(lastEnd, object_.end - lastEnd));
    }
}

std::string ObjectEdit::text() const {
    std::string s;
    write(s);
    return s;
}

}  // namespace gltftext
