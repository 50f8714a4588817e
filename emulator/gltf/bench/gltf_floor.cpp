// The floor under reading and writing a glTF file: what any program that reads a whole .gltf,
// checks all of its JSON and writes it back has to pay, with nothing of glTF understood. Timed
// from outside (bench/gltf_bench.sh runs it under /usr/bin/time like the programs it compares),
// so that process start, page faults and the kernel's copying count as they do for them.
//   gltf_floor [--parser scan|simdjson] IN.gltf OUT.gltf
// scan (default): the JSON scanner the command-line host reads with, every value checked.
// simdjson: simdjson's DOM parser, for reference (only when it was found at build time).
// Prints "read R s, parse P s, write W s" on stderr.
#include "json_scan.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifdef GLTF_FLOOR_SIMDJSON
#include <simdjson.h>
#endif

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "gltf_floor: %s\n", what.c_str());
    std::exit(1);
}

std::string Errno(const char* path) { return std::string(path) + ": " + std::strerror(errno); }

// simdjson reads up to this many bytes past the text; the scanner needs none.
#ifdef GLTF_FLOOR_SIMDJSON
constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
#else
constexpr size_t kPadding = 0;
#endif

struct Bytes {
    std::unique_ptr<char[]> data;  // not zeroed first: the read fills it
    size_t size = 0;
};

Bytes ReadAll(const char* path) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) Fail(Errno(path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) Fail(Errno(path));
    Bytes b{std::unique_ptr<char[]>(new char[size_t(st.st_size) + kPadding]), size_t(st.st_size)};
    for (size_t got = 0; got < b.size;) {
        const ssize_t r = ::read(fd, b.data.get() + got, b.size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) Fail(Errno(path));
        if (r == 0) Fail(std::string(path) + ": shorter than its size");
        got += size_t(r);
    }
    ::close(fd);
    std::memset(b.data.get() + b.size, 0, kPadding);
    return b;
}

void WriteAll(const char* path, const Bytes& b) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Fail(Errno(path));
    for (size_t put = 0; put < b.size;) {
        const ssize_t w = ::write(fd, b.data.get() + put, b.size - put);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) Fail(Errno(path));
        put += size_t(w);
    }
    if (::close(fd) != 0) Fail(Errno(path));
}

void Scan(const char* path, const Bytes& b) {
    try {
        gltftext::Scanner sc(std::string_view(b.data.get(), b.size), path);
        sc.skip(0);
        if (!sc.atEnd()) sc.broken("text after the top-level value");
    } catch (const gltftext::TextError& e) {
        Fail(e.file + ": " + e.place + ": " + e.message);
    }
}

#ifdef GLTF_FLOOR_SIMDJSON
void Simdjson(const char* path, const Bytes& b) {
    simdjson::dom::parser parser;
    const auto doc = parser.parse(b.data.get(), b.size, false);
    if (doc.error()) Fail(std::string(path) + ": " + simdjson::error_message(doc.error()));
}
#endif

double Since(std::chrono::steady_clock::time_point& t) {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - t).count();
    t = now;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::string parser = "scan";
    int a = 1;
    if (argc > 2 && std::strcmp(argv[1], "--parser") == 0) {
        parser = argv[2];
        a = 3;
    }
    if (argc - a != 2) Fail("usage: gltf_floor [--parser scan|simdjson] IN.gltf OUT.gltf");
    const char* in = argv[a];
    const char* out = argv[a + 1];

    auto t = std::chrono::steady_clock::now();
    const Bytes bytes = ReadAll(in);
    if (bytes.size >= 4 && std::memcmp(bytes.data.get(), "glTF", 4) == 0) Fail(std::string(in) + ": a .glb; this floor reads .gltf only");
    const double read = Since(t);
    if (parser == "scan") {
        Scan(in, bytes);
#ifdef GLTF_FLOOR_SIMDJSON
    } else if (parser == "simdjson") {
        Simdjson(in, bytes);
#endif
    } else {
        Fail("no parser '" + parser + "' in this build");
    }
    const double parse = Since(t);
    WriteAll(out, bytes);
    const double write = Since(t);
    std::fprintf(stderr, "read %.3f s, parse %.3f s, write %.3f s\n", read, parse, write);
    return 0;
}
