#include "object_edit.hpp"

#include <charconv>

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

void ObjectEdit::set(std::string_view key, std::string_view valueText) {
    edits_.push_back({key, Edit::Set, uint32_t(values_.size()), uint32_t(valueText.size()), {}});
    values_.append(valueText);
}

void ObjectEdit::set(std::string_view key, const std::function<void(JsonWriter&)>& write) {
    set(key, FreshValue(doc_.layout, depth_ + 1, write));
}

void ObjectEdit::drop(std::string_view key) { edits_.push_back({key, Edit::Drop, 0, 0, {}}); }

void ObjectEdit::renumber(std::string_view key, std::function<int64_t(int64_t)> map) {
    edits_.push_back({key, Edit::Renumber, 0, 0, std::move(map)});
}

const ObjectEdit::Edit* ObjectEdit::find(std::string_view key) const {
    for (const Edit& e : edits_)
        if (e.key == key) return &e;
    return nullptr;
}

std::string_view ObjectEdit::nameOf(const Member& m) const {
    if (!m.decoded.empty()) return m.decoded;  // an escape never decodes to nothing
    return doc_.json.substr(m.key.begin + 1, m.key.size() - 2);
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
    std::vector<Member> members;
    ForEachMember(json, object_, [&](Span key, Span value) {
        Member& m = members.emplace_back();
        m.key = key;
        m.value = value;
        // A key with escapes is compared by what it decodes to.
        if (json.substr(key.begin + 1, key.size() - 2).find('\\') != std::string_view::npos) m.decoded = DecodeString(key.in(json));
    });
    auto between = [&](size_t i) {  // what the object has between member i - 1 and member i
        return json.substr(members[i - 1].value.end, members[i].key.begin - members[i - 1].value.end);
    };

    const Layout& l = doc_.layout;
    std::string indentedSeparator;
    std::string_view separator = l.comma;
    if (members.size() >= 2) separator = between(1);
    else if (l.indented) separator = indentedSeparator = "," + lineStart_;
    const std::string_view colon = members.empty() ? std::string_view(l.colon) : json.substr(members[0].key.end, members[0].value.begin - members[0].key.end);

    const size_t start = out.size();
    size_t written = 0;
    auto open = [&](size_t i) {  // what goes before member i of the original, or a new one
        if (written == 0) return;
        out += i > 0 && i < members.size() ? between(i) : separator;
    };
    if (members.empty()) {
        out += '{';
    } else {
        out.append(json.substr(object_.begin, members[0].key.begin - object_.begin));
    }
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        const Edit* e = find(nameOf(m));
        if (e && e->kind == Edit::Drop) continue;
        open(i);
        out.append(json.substr(m.key.begin, m.value.begin - m.key.begin));
        if (!e) out.append(m.value.in(json));
        else if (e->kind == Edit::Set) out.append(values_, e->valueAt, e->valueSize);
        else AppendRenumbered(doc_, m.value, depth_ + 1, e->map, out);
        ++written;
    }
    for (const Edit& e : edits_) {
        if (e.kind != Edit::Set) continue;
        bool present = false;
        for (const Member& m : members) present = present || nameOf(m) == e.key;
        if (present) continue;
        if (written == 0 && members.empty() && l.indented) out += lineStart_;
        else if (written == 0 && !members.empty()) {
        } else {
            open(members.size());
        }
        AppendQuoted(out, e.key);
        out += colon;
        out.append(values_, e.valueAt, e.valueSize);
        ++written;
    }
    if (written == 0) {  // every member went
        out.resize(start);
        out += "{}";
    } else if (members.empty()) {
        if (l.indented) {
            out += l.newline;
            for (int i = 0; i < depth_; ++i) out += l.indent;
        }
        out += '}';
    } else {
        out.append(json.substr(members.back().value.end, object_.end - members.back().value.end));
    }
}

std::string ObjectEdit::text() const {
    std::string s;
    write(s);
    return s;
}

}  // namespace gltftext
