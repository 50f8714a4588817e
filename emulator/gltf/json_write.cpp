/*
 * Turns values or existing JSON text into laid-out JSON and moves the bytes to a sink. A
 * JsonWriter collects tokens in a string and hands it on in chunks, while ReformatSink is itself a
 * sink that lays passing text out anew for another one. Both follow a Layout, fixed or detected
 * from a file's first member, and hold it and their sink by reference, so both must outlive them.
 * FileSink ends the chain at a file descriptor.
 */
#include "json_write.hpp"

#include "json_scan.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace gltftext {

namespace {
constexpr size_t kFileBuffer = size_t(1) << 20;
// A threshold and not a cap: JsonWriter and ReformatSink test it only at certain points, so their
// buffers can grow past it.
constexpr size_t kWriterChunk = size_t(1) << 16;
}  // namespace

FileSink::FileSink(int fd, std::string file)
    : fd_(fd), file_(std::move(file)), buffer_(std::make_unique_for_overwrite<char[]>(kFileBuffer)) {}

FileSink::~FileSink() {
    // Destructors must not throw, so an owner who needs to learn of a failed write calls flush()
    // first.
    try {
        flush();
    } catch (...) {  // a failure was already reported by the flush the owner made, or is moot
    }
}

void FileSink::writeAll(const char* p, size_t n) {
    while (n) {
        // write() may take fewer bytes than asked, so the loop goes on from where it stopped; a
        // call interrupted by a signal is simply repeated.
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw TextError(file_, "", std::string("cannot be written: ") + std::strerror(errno));
        }
        p += w;
        n -= size_t(w);
    }
}

void FileSink::put(std::string_view bytes) {
    if (used_ + bytes.size() > kFileBuffer) flush();
    if (bytes.size() >= kFileBuffer / 2) {
        writeAll(bytes.data(), bytes.size());
        return;
    }
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
}

void FileSink::flush() {
    const size_t n = used_;
    // Reset before the write, so that when writeAll throws, the destructor's flush finds nothing
    // and does not send the same bytes again.
    used_ = 0;
    writeAll(buffer_.get(), n);
}

Layout CompactLayout() { return Layout{}; }

Layout IndentedLayout() {
    Layout l;
    l.indented = true;
    l.colon = ": ";
    l.finalNewline = true;
    return l;
}

Layout DetectLayout(std::string_view json) {
    Layout l;
    const size_t open = json.find('{');
    if (open == std::string_view::npos) return l;
    const size_t close = json.rfind('}');
    if (close != std::string_view::npos) l.finalNewline = json.find('\n', close) != std::string_view::npos;
    const size_t first = json.find_first_not_of(" \t\r\n", open + 1);
    if (first == std::string_view::npos) return l;
    // For "{", a newline, four spaces and then a quote, the gap is the newline and the spaces, and
    // the indent becomes the four spaces after its last newline.
    const std::string_view gap = json.substr(open + 1, first - open - 1);
    const size_t nl = gap.rfind('\n');
    if (nl != std::string_view::npos) {
        l.indented = true;
        l.indent = std::string(gap.substr(nl + 1));
        // Members that start at the line's edge give no indent to copy, so two spaces stand in.
        if (l.indent.empty()) l.indent = "  ";
        l.newline = nl > 0 && gap[nl - 1] == '\r' ? "\r\n" : "\n";
    }
    if (json[first] == '"') {
        // The first member's separator: from the end of its name to the start of its value.
        Scanner sc(json, {});
        sc.seek(uint32_t(first));
        try {
            const uint32_t nameEnd = sc.string().span.end;
            sc.expect(':');
            sc.peek();
            // Taken with any whitespace on either side of the colon, so a name followed by " : "
            // yields exactly that.
            l.colon = std::string(json.substr(nameEnd, sc.pos() - nameEnd));
            // What follows the first value, up to the next member, on its line.
            const uint32_t valueEnd = sc.skip(1).end;
            const size_t next = json.find_first_not_of(" \t", valueEnd);
            // Only unindented text uses the comma setting: {"a":1, "b":2} gives ", ", while a
            // single member leaves the default.
            if (!l.indented && next != std::string_view::npos && json[next] == ',') {
                const size_t after = json.find_first_not_of(" \t", next + 1);
                if (after != std::string_view::npos && json[after] != '\n' && json[after] != '\r')
                    l.comma = std::string(json.substr(next, after - next));
            }
        } catch (const TextError&) {  // broken text has no layout to follow
        }
    }
    return l;
}

void AppendNumber(std::string& out, double v) {
    // Checked before anything is appended, since to_chars would write inf or nan, which JSON does
    // not have.
    if (!std::isfinite(v)) throw std::invalid_argument("JSON has no spelling for a number that is not finite");
    char b[32];
    const auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr);
}

std::string FormatNumber(double v) {
    std::string s;
    AppendNumber(s, v);
    return s;
}

void AppendQuoted(std::string& out, std::string_view s) {
    static const char* const kHex = "0123456789abcdef";
    out += '"';
    for (const char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += kHex[(c >> 4) & 0xF];
                out += kHex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

JsonWriter::JsonWriter(Sink& sink, const Layout& layout, int depth) : sink_(sink), layout_(layout), depth_(depth) {}

JsonWriter::~JsonWriter() {
    try {
        flush();
    } catch (...) {  // the owner flushes explicitly where a failure must be seen
    }
}

void JsonWriter::flush() {
    if (!buf_.empty()) sink_.put(buf_);
    buf_.clear();
}

void JsonWriter::maybeFlush() {
    if (buf_.size() >= kWriterChunk) flush();
}

void JsonWriter::newline(int depth) {
    buf_ += layout_.newline;
    for (int i = 0; i < depth; ++i) buf_ += layout_.indent;
}

// Runs before every key and value to write what separates it from the one before. A value right
// after a key needs nothing, because key() already did this for the pair, and neither does a value
// outside any container opened here.
void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (count_.empty()) return;
    if (count_.back()) buf_ += layout_.indented ? std::string_view(",") : std::string_view(layout_.comma);
    count_.back() = 1;
    if (layout_.indented) newline(depth_);
}

void JsonWriter::beginObject() {
    beforeValue();
    buf_ += '{';
    count_.push_back(0);
    ++depth_;
}

void JsonWriter::close(char bracket) {
    // Lowered first so that the bracket lines up with the line that opened the container. With a
    // starting depth of 1, members sit at two indents and the closing bracket at one. An empty
    // container closes on the same line.
    --depth_;
    const bool any = count_.back();
    count_.pop_back();
    if (any && layout_.indented) newline(depth_);
    buf_ += bracket;
    maybeFlush();
}

void JsonWriter::endObject() { close('}'); }

void JsonWriter::beginArray() {
    beforeValue();
    buf_ += '[';
    count_.push_back(0);
    ++depth_;
}

void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view name) {
    beforeValue();
    AppendQuoted(buf_, name);
    buf_ += layout_.colon;
    afterKey_ = true;
}

void JsonWriter::number(double v) {
    beforeValue();
    AppendNumber(buf_, v);
}

void JsonWriter::integer(int64_t v) {
    beforeValue();
    // The longest int64_t takes 20 characters with its sign, so the buffer is large enough.
    char b[24];
    buf_.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

void JsonWriter::string(std::string_view s) {
    beforeValue();
    AppendQuoted(buf_, s);
}

void JsonWriter::boolean(bool v) {
    beforeValue();
    buf_ += v ? "true" : "false";
}

void JsonWriter::null() {
    beforeValue();
    buf_ += "null";
}

void JsonWriter::raw(std::string_view json) {
    beforeValue();
    buf_.append(json);
    maybeFlush();
}

}  // namespace gltftext

namespace gltftext {

ReformatSink::ReformatSink(Sink& out, const Layout& layout) : out_(out), layout_(layout) {}

void ReformatSink::newline() {
    if (!layout_.indented) return;
    buf_ += layout_.newline;
    for (int i = 0; i < depth_; ++i) buf_ += layout_.indent;
}

// The state lives in members, so a piece may end anywhere, even inside a string or between a
// backslash and the character it escapes.
void ReformatSink::put(std::string_view bytes) {
    for (const char c : bytes) {
        if (inString_) {
            buf_ += c;
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and the second of two backslashes does not start a new escape.
            if (escaped_) escaped_ = false;
            else if (c == '\\') escaped_ = true;
            else if (c == '"') inString_ = false;
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        // The line break after an opening bracket waits for the next token. In {"a":[]} the quote
        // raises the depth to 1 and starts a line, but ] follows [ directly, so the depth never
        // rose for it and must not be lowered.
        if (opened_) {
            // An empty object or array stays on one line.
            opened_ = false;
            if (c == '}' || c == ']') {
                buf_ += c;
                continue;
            }
            ++depth_;
            newline();
        }
        switch (c) {
        case '{':
        case '[':
            buf_ += c;
            opened_ = true;
            break;
        case '}':
        case ']':
            --depth_;
            newline();
            buf_ += c;
            break;
        case ',':
            buf_ += layout_.indented ? std::string_view(",") : std::string_view(layout_.comma);
            newline();
            break;
        case ':': buf_ += layout_.colon; break;
        case '"':
            inString_ = true;
            buf_ += c;
            break;
        default: buf_ += c;
        }
    }
    if (buf_.size() >= kWriterChunk) {
        out_.put(buf_);
        buf_.clear();
    }
}

// Must be called once after the last put(): there is no flush on destruction, so text still
// buffered would otherwise be lost.
void ReformatSink::finish() {
    if (layout_.finalNewline) buf_ += layout_.newline;
    out_.put(buf_);
    buf_.clear();
}

}  // namespace gltftext
