#include "json_scan.hpp"

#include <charconv>
#include <cstring>

namespace gltftext {

// The base class is initialised before the members, so the full message is built while the three
// strings are still whole; only then are they moved. An empty place is left out together with its
// colon.
TextError::TextError(std::string f, std::string p, std::string m)
    : std::runtime_error(f + ": " + (p.empty() ? std::string() : p + ": ") + m),
      file(std::move(f)), place(std::move(p)), message(std::move(m)) {}

std::string LineColumn(std::string_view text, size_t offset) {
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n') ++line, lineStart = i + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// The outer places are written first, by recursion through `up`. An empty key marks an array
// element, so "nodes", then index 3, then "mesh" gives nodes[3].mesh.
std::string Place::text() const {
    std::string s;
    if (up) s = up->text();
    if (!key.empty()) {
        if (!s.empty()) s += '.';
        s += key;
    } else {
        s += '[' + std::to_string(index) + ']';
    }
    return s;
}

namespace {

// What the string scanner must stop at: the closing quote, an escape, a control character
// (not allowed raw in JSON strings) and the start of a multi-byte UTF-8 sequence.
struct StringStops {
    bool stop[256] = {};
    constexpr StringStops() {
        for (int c = 0; c < 0x20; ++c) stop[c] = true;
        for (int c = 0x80; c < 0x100; ++c) stop[c] = true;
        stop[int('"')] = stop[int('\\')] = true;
    }
};
// Filled at compile time. It has an entry for each byte value, so it must be indexed with an
// unsigned char: a plain char may be negative from 0x80 on.
constexpr StringStops kStops;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at `p` (which has at least four bytes), or -1.
long Hex4(const char* p) {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = HexDigit(p[i]);
        // Four digits give at most 65535, so -1 can't be mistaken for a value.
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Length of the well-formed UTF-8 sequence starting at `p` (before `end`), or 0.
size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    size_t n;
    // Narrowing the second byte rejects overlong forms (after E0 and F0), surrogates (after ED)
    // and code points above 10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;  // no surrogates
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else return 0;
    // Must come before p[1] is looked at, since the text may end inside the sequence.
    if (size_t(end - p) < n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

// Expects a code point up to 10FFFF that is no surrogate. For E9 the second branch writes C3 (C0 |
// 3) and A9 (80 | 29).
void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// `where` is put directly before "line ..." in syntax errors, so it has to bring its own
// separator.
Scanner::Scanner(std::string_view text, std::string file, std::string where)
    : text_(text), file_(std::move(file)), where_(std::move(where)) {}

// Moves the position past white space but not past the character returned. A zero byte in the text
// also gives 0, so callers compare pos_ with the size to recognise the end.
char Scanner::peek() {
    const size_t n = text_.size();
    while (pos_ < n) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
        ++pos_;
    }
    return 0;
}

bool Scanner::atEnd() {
    peek();
    return pos_ >= text_.size();
}

void Scanner::expect(char c) {
    if (peek() != c) {
        if (pos_ >= text_.size()) broken(std::string("the text ends where '") + c + "' was expected");
        broken(std::string("expected '") + c + "'");
    }
    ++pos_;
}

// Always throws, so code after a call to it or to broken doesn't run. Positions are 32 bits wide;
// Source::Read refuses files too large for that.
void Scanner::brokenAt(uint32_t at, const std::string& what) {
    throw TextError(file_, where_ + LineColumn(text_, at), "broken JSON: " + what);
}

void Scanner::broken(const std::string& what) { brokenAt(pos_, what); }

void Scanner::invalid(const Place& place, const std::string& what) const { throw TextError(file_, place.text(), what); }

void Scanner::tooDeep() {
    throw TextError(file_, where_ + LineColumn(text_, pos_),
                    "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

// The position must be on the opening quote. The span returned includes both quotes, and without
// an escape the bytes between them are already the decoded text. pos_ changes only on success; an
// unclosed string is reported at its opening quote.
Scanner::String Scanner::string() {
    const uint32_t begin = pos_;
    const char* const base = text_.data();
    const size_t n = text_.size();
    size_t p = size_t(pos_) + 1;  // past the opening quote
    bool escaped = false;
    for (;;) {
        while (p < n && !kStops.stop[static_cast<unsigned char>(base[p])]) ++p;
        if (p >= n) brokenAt(begin, "a string is not closed");
        const unsigned char c = static_cast<unsigned char>(base[p]);
        if (c == '"') break;
        if (c == '\\') {
            escaped = true;
            if (p + 1 >= n) brokenAt(begin, "a string is not closed");
            const char e = base[p + 1];
            if (e == 'u') {
                if (n - p < 6) brokenAt(uint32_t(p), "\\u needs four hex digits");
                const long cp = Hex4(base + p + 2);
                if (cp < 0) brokenAt(uint32_t(p), "\\u needs four hex digits");
                p += 6;
                if (cp >= 0xDC00 && cp <= 0xDFFF) brokenAt(uint32_t(p - 6), "a low surrogate without a high one");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // Bad hex digits give -1, which the range check below rejects along with a
                    // missing second escape.
                    const long lo = n - p >= 6 && base[p] == '\\' && base[p + 1] == 'u' ? Hex4(base + p + 2) : -1;
                    if (lo < 0xDC00 || lo > 0xDFFF) brokenAt(uint32_t(p - 6), "a high surrogate without a low one");
                    p += 6;
                }
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                p += 2;
            } else {
                brokenAt(uint32_t(p), "unknown escape in a string");
            }
        } else if (c < 0x20) {
            brokenAt(uint32_t(p), "a control character inside a string (it must be escaped)");
        } else {
            const auto* u = reinterpret_cast<const unsigned char*>(base);
            const size_t len = Utf8Length(u + p, u + n);
            if (!len) brokenAt(uint32_t(p), "a string is not valid UTF-8");
            // Steps over the whole sequence, as its continuation bytes are stops too and would
            // fail as first bytes.
            p += len;
        }
    }
    pos_ = uint32_t(p + 1);
    return {{begin, pos_}, escaped};
}

// Takes the longest number at the position and doesn't judge what follows: "12x" ends before the
// x, which is left to the caller. "-0" passes, "01" does not.
Span Scanner::number() {
    const uint32_t begin = pos_;
    const char* const s = text_.data();
    const size_t n = text_.size();
    size_t p = pos_;
    auto digit = [&](size_t i) { return i < n && s[i] >= '0' && s[i] <= '9'; };
    if (p < n && s[p] == '-') ++p;
    if (!digit(p)) brokenAt(uint32_t(p), "a number needs a digit here");
    if (s[p] == '0') {
        ++p;
        if (digit(p)) brokenAt(uint32_t(p), "a number may not start with 0");
    } else {
        while (digit(p)) ++p;
    }
    if (p < n && s[p] == '.') {
        ++p;
        if (!digit(p)) brokenAt(uint32_t(p), "a number needs a digit after its '.'");
        while (digit(p)) ++p;
    }
    if (p < n && (s[p] == 'e' || s[p] == 'E')) {
        ++p;
        if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
        if (!digit(p)) brokenAt(uint32_t(p), "a number needs a digit in its exponent");
        while (digit(p)) ++p;
    }
    pos_ = uint32_t(p);
    return {begin, pos_};
}

// from_chars ignores the locale, so the decimal point is always '.'.
bool Scanner::ToDouble(std::string_view w, double* out) {
    const char* first = w.data();
    const char* last = w.data() + w.size();
    auto [end, ec] = std::from_chars(first, last, *out);
    if (ec == std::errc::result_out_of_range) {
        // Too small for a double is zero; too large has no value.
        const size_t e = w.find_first_of("eE");
        if (e != std::string_view::npos && e + 1 < w.size() && w[e + 1] == '-') {
            *out = w[0] == '-' ? -0.0 : 0.0;
            return true;
        }
        return false;
    }
    // The whole of `w` must be used up: for "12x" `end` stops at the x and the result is false.
    return ec == std::errc() && end == last;
}

void Scanner::literal(const char* word, size_t n) {
    // The length is compared first, so memcmp can't read past the end of the text.
    if (text_.size() - pos_ < n || std::memcmp(text_.data() + pos_, word, n) != 0) broken("not a JSON value");
    pos_ += uint32_t(n);
}

// Values inside objects and arrays are skipped by recursion with depth + 1, so they get the same
// syntax checks as values that are read.
Span Scanner::skip(int depth) {
    const uint32_t begin = pos_;
    switch (peek()) {
    case '{':
        return object(depth, [&](std::string_view, Span) { skip(depth + 1); });
    case '[':
        return array(depth, [&](size_t) { skip(depth + 1); });
    case '"':
        return string().span;
    case 't':
        literal("true", 4);
        break;
    case 'f':
        literal("false", 5);
        break;
    case 'n':
        literal("null", 4);
        break;
    // Either the end of the text or a zero byte in it; pos_ tells which. Both calls throw, so
    // control never reaches the default case.
    case 0:
        if (pos_ >= text_.size()) broken("the text ends where a value was expected");
        broken("not a JSON value");
    default:
        return number();
    }
    return {begin, pos_};
}

std::string DecodeString(std::string_view q) {
    std::string out;
    out.reserve(q.size());
    // Leaves out the quotes at both ends; fewer than two bytes give an empty string.
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        const char c = q[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        const char e = q[++i];
        switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            unsigned long cp = static_cast<unsigned long>(Hex4(q.data() + i + 1));
            // Leaves i on the last hex digit, and the loop's ++i then moves on to the next
            // character.
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF) {  // the scanner made sure a low surrogate follows
                const unsigned long lo = static_cast<unsigned long>(Hex4(q.data() + i + 3));
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
            }
            AppendUtf8(out, cp);
            break;
        }
        default: out += e; break;  // '"', '\\', '/'
        }
    }
    return out;
}

}  // namespace gltftext
