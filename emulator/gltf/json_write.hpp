// Writing JSON: where bytes go (Sink), how a file lays its text out (Layout), and fresh values
// written in that layout (JsonWriter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gltftext {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void put(std::string_view bytes) = 0;
};

class StringSink : public Sink {
public:
    std::string out;
    void put(std::string_view bytes) override { out.append(bytes); }
};

// Writes to an open file descriptor through a buffer that is used again and again (fresh memory
// costs more than copying into warm memory); long pieces go straight to the file.
// Throws TextError naming `file` when a write fails.
class FileSink : public Sink {
public:
    FileSink(int fd, std::string file);
    ~FileSink() override;
    void put(std::string_view bytes) override;
    void flush();

private:
    int fd_;
    std::string file_;
    std::unique_ptr<char[]> buffer_;  // not cleared: a small file touches only its first pages
    size_t used_ = 0;
    void writeAll(const char* p, size_t n);
};

// How a file lays out its JSON, for fresh text to match it.
struct Layout {
    bool indented = false;
    std::string indent = "  ";     // one level
    std::string newline = "\n";
    std::string colon = ":";       // between a member's name and its value
    std::string comma = ",";       // between values on one line (", " in some compact files)
    bool finalNewline = false;     // after the top-level object
};

Layout CompactLayout();
Layout IndentedLayout();  // two spaces, "\n", ": "
// The layout of `json` (a top-level object), from its first member.
Layout DetectLayout(std::string_view json);

// The shortest text that reads back as `v` (which must be finite).
std::string FormatNumber(double v);
void AppendNumber(std::string& out, double v);
// `s` as a JSON string, quotes included.
void AppendQuoted(std::string& out, std::string_view s);

// Fresh JSON in a layout. `depth` is the nesting level of the first value written (1 for the
// value of a top-level property), so that indented text lines up with what surrounds it.
class JsonWriter {
public:
    JsonWriter(Sink& sink, const Layout& layout, int depth = 0);
    ~JsonWriter();

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);
    void number(double v);
    void integer(int64_t v);
    void string(std::string_view s);
    void boolean(bool v);
    void null();
    void raw(std::string_view json);  // a value kept as text, written as it is
    // The same, its text appended by `write(std::string&)` straight to what is buffered.
    template <class F>
    void rawWith(F&& write) {
        beforeValue();
        write(buf_);
        maybeFlush();
    }

    // Pushes what is buffered to the sink (also done on destruction).
    void flush();

private:
    Sink& sink_;
    const Layout& layout_;
    int depth_;
    std::string buf_;
    std::vector<uint8_t> count_;  // per open container: 0 empty so far, 1 has members
    bool afterKey_ = false;

    void beforeValue();
    void close(char bracket);
    void newline(int depth);
    void maybeFlush();
};

}  // namespace gltftext

namespace gltftext {

// Passes JSON text on laid out anew in `layout`: whitespace between tokens is dropped and
// written as the layout has it; strings, numbers and literals go through as they are.
class ReformatSink : public Sink {
public:
    ReformatSink(Sink& out, const Layout& layout);
    void put(std::string_view bytes) override;
    // Ends the text (the layout's final newline) and passes on what is buffered.
    void finish();

private:
    Sink& out_;
    const Layout& layout_;
    std::string buf_;
    int depth_ = 0;
    bool inString_ = false, escaped_ = false, opened_ = false;
    void newline();
};

}  // namespace gltftext
