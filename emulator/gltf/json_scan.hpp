// A validating JSON scanner over text kept in memory. It never builds a tree: callers walk the
// values they need and skip the rest, and every value is known by its byte range in the text,
// which is what writing by splicing needs. Broken JSON is reported with line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace gltftext {

// Every error about input names the file and the place in it ("nodes[12].children[3]", or
// "line 3, column 14" for broken JSON).
class TextError : public std::runtime_error {
public:
    TextError(std::string file, std::string place, std::string message);
    const std::string file, place, message;
};

// Byte offsets [begin, end) into a document's JSON text.
struct Span {
    uint32_t begin = 0, end = 0;
    uint32_t size() const { return end - begin; }
    bool empty() const { return end == begin; }
    std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
    friend bool operator==(const Span&, const Span&) = default;
};

// Nesting deeper than this is refused: nothing a glTF file needs comes near it, and it bounds
// the recursion of everything that walks values.
constexpr int kMaxJsonDepth = 200;

// "line L, column C" of a byte offset (columns count bytes, from 1).
std::string LineColumn(std::string_view text, size_t offset);

// A place in the JSON, built only when an error names it: each level lives on the stack of
// the code reading it and points at the level above.
struct Place {
    const Place* up = nullptr;
    std::string_view key;  // member name (empty: the element `index` of an array)
    size_t index = 0;
    Place at(std::string_view member) const { return {this, member, 0}; }
    Place at(size_t element) const { return {this, {}, element}; }
    std::string text() const;
};

class Scanner {
public:
    // `where` prefixes line/column places ("JSON chunk, " for a .glb).
    Scanner(std::string_view text, std::string file, std::string where = {});

    std::string_view text() const { return text_; }
    uint32_t pos() const { return pos_; }
    void seek(uint32_t pos) { pos_ = pos; }
    const std::string& file() const { return file_; }

    // Skips whitespace and answers the next byte (0 at the end of the text).
    char peek();
    bool atEnd();

    // Object and array walks. `member(key, place)` gets the key as written between its quotes
    // (escapes decoded when it has any) and must consume the value; `element(i)` likewise.
    // Answers the span of the whole value, brackets included.
    template <class F>
    Span object(int depth, F&& member);
    template <class F>
    Span array(int depth, F&& element);
    // The elements of an array from the one at the current position through its ']', as
    // array() walks them; `element(i)` counts from `first`.
    template <class F>
    void elementsFrom(size_t first, F&& element);

    // Any value, checked and skipped.
    Span skip(int depth);

    // A string value: its span (quotes included) and whether it holds escapes.
    struct String {
        Span span;
        bool escaped = false;
    };
    String string();
    // A number value: its span; `value` answers it as a double.
    Span number();
    static bool ToDouble(std::string_view written, double* out);

    // Broken JSON at the current position (or `at`).
    [[noreturn]] void broken(const std::string& what);
    [[noreturn]] void brokenAt(uint32_t at, const std::string& what);
    // A well-formed value that is not what glTF wants there.
    [[noreturn]] void invalid(const Place& place, const std::string& what) const;

    void expect(char c);

private:
    std::string_view text_;
    std::string file_, where_;
    uint32_t pos_ = 0;

    std::string key(String s);
    void literal(const char* word, size_t n);
    void tooDeep();
};

// The value of a string as the scanner found it, escapes decoded.
std::string DecodeString(std::string_view quoted);

template <class F>
Span Scanner::object(int depth, F&& member) {
    if (depth > kMaxJsonDepth) tooDeep();
    const uint32_t begin = pos_;
    expect('{');
    if (peek() == '}') {
        ++pos_;
        return {begin, pos_};
    }
    for (;;) {
        if (peek() != '"') broken("expected a member name in quotes");
        const String k = string();
        expect(':');
        peek();
        if (k.escaped) {
            const std::string decoded = DecodeString(k.span.in(text_));
            member(std::string_view(decoded), k.span);
        } else {
            member(text_.substr(k.span.begin + 1, k.span.size() - 2), k.span);
        }
        const char c = peek();
        ++pos_;
        if (c == '}') return {begin, pos_};
        if (c != ',') brokenAt(pos_ - 1, "expected ',' or '}' after an object member");
    }
}

template <class F>
Span Scanner::array(int depth, F&& element) {
    if (depth > kMaxJsonDepth) tooDeep();
    const uint32_t begin = pos_;
    expect('[');
    if (peek() == ']') {
        ++pos_;
        return {begin, pos_};
    }
    elementsFrom(0, element);
    return {begin, pos_};
}

template <class F>
void Scanner::elementsFrom(size_t first, F&& element) {
    for (size_t i = first;; ++i) {
        element(i);
        const char c = peek();
        ++pos_;
        if (c == ']') return;
        if (c != ',') brokenAt(pos_ - 1, "expected ',' or ']' after an array element");
        peek();
    }
}

}  // namespace gltftext
