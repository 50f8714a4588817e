// Reading and writing one large glTF file: the floor (the bytes read, parsed by the JSON
// libraries at hand, written back) beside this library's reading and writing.
//   gltf_text_bench [benchmark flags]   with GLTF_TEXT_BENCH_FILE=<file.gltf> (default: the
//   generated 2x10^5-node scene out/bench/large-200000.gltf) and output under $TMPDIR.
#include "gltf_splice.hpp"
#include "gltf_text.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef GLTF_TEXT_BENCH_SIMDJSON
#include <simdjson.h>
#endif
#ifdef GLTF_TEXT_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#endif

namespace {

using namespace gltftext;

std::string InputPath() {
    const char* f = std::getenv("GLTF_TEXT_BENCH_FILE");
    return f ? f : "out/bench/large-200000.gltf";
}

std::string OutputPath() {
    const char* t = std::getenv("TMPDIR");
    return std::string(t ? t : "/tmp") + "/gltf_text_bench.out";
}

// Into fresh memory each time, as a program reading one file does.
std::vector<char> ReadFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(fd, &st);
    // The vector is zero-filled before read overwrites it, so that pass over the memory is part of
    // the measured time.
    std::vector<char> bytes(size_t(st.st_size));
    size_t got = 0;
    // read may return fewer bytes than asked for, so each call continues at got until the size
    // from fstat is reached.
    while (got < bytes.size()) {
        const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (r <= 0) break;
        got += size_t(r);
    }
    ::close(fd);
    return bytes;
}

// The first call reads the file; later calls share that copy, so parsers working from it do not
// pay for input in each iteration.
const std::vector<char>& Bytes() {
    static const std::vector<char> bytes = ReadFile(InputPath());
    return bytes;
}

// Throughput counts input bytes once per iteration, even where a benchmark also writes: 10
// iterations over a 50 MB file report 500 MB. This keeps the rates comparable with each other.
void Report(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bytes().size())); }

void BM_ReadIntoFreshMemory(benchmark::State& state) {
    // The temporary vector dies at the end of the statement, so freeing the memory is timed as
    // well as allocating it.
    for (auto _ : state) benchmark::DoNotOptimize(ReadFile(InputPath()).data());
    Report(state);
}

void BM_WriteBack(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = ::open(OutputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        FileSink sink(fd, OutputPath());
        sink.put({Bytes().data(), Bytes().size()});
        // The flush has to come before the close, while the sink's descriptor is still open.
        sink.flush();
        ::close(fd);
    }
    Report(state);
}

#ifdef GLTF_TEXT_BENCH_SIMDJSON
void BM_SimdjsonDom(benchmark::State& state) {
    // simdjson may read a little past the end of the text, hence the padded copy. It is made once,
    // outside the timed loop, and the parser is also kept so that its buffers are reused.
    const simdjson::padded_string text(Bytes().data(), Bytes().size());
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto doc = parser.parse(text);
        if (doc.error()) state.SkipWithError("simdjson refused the file");
        benchmark::DoNotOptimize(doc);
    }
    Report(state);
}

// On-Demand checks only what is visited: every value is visited, as reading the file must.
size_t Walk(simdjson::ondemand::value v) {
    // The sum makes the result depend on the visited values, so the compiler cannot drop the
    // decoding. For {"a":[1,0,"bc"]} it is 1 for the key, 1 for the nonzero number, 0 for the zero
    // and 2 for the string: 4.
    size_t n = 0;
    switch (v.type()) {
    case simdjson::ondemand::json_type::object:
        for (auto f : v.get_object()) n += f.unescaped_key().value().size() + Walk(f.value());
        break;
    case simdjson::ondemand::json_type::array:
        for (auto e : v.get_array()) n += Walk(e.value());
        break;
    case simdjson::ondemand::json_type::number: n += size_t(double(v.get_double()) != 0); break;
    case simdjson::ondemand::json_type::string: n += std::string_view(v.get_string()).size(); break;
    case simdjson::ondemand::json_type::boolean: n += bool(v.get_bool()); break;
    case simdjson::ondemand::json_type::null: n += v.is_null(); break;
    }
    return n;
}

void BM_SimdjsonOnDemandWalk(benchmark::State& state) {
    const simdjson::padded_string text(Bytes().data(), Bytes().size());
    simdjson::ondemand::parser parser;
    for (auto _ : state) {
        // An On-Demand document is consumed as it is walked, so each iteration has to start a new
        // one over the same text.
        auto doc = parser.iterate(text);
        size_t n = 0;
        // Walk takes a value and the document is a type of its own, so the outermost object is
        // opened here. Its keys are not added to the sum.
        for (auto f : doc.get_object()) n += Walk(f.value());
        benchmark::DoNotOptimize(n);
    }
    Report(state);
}
#endif

#ifdef GLTF_TEXT_BENCH_RAPIDJSON
void BM_RapidJson(benchmark::State& state) {
    for (auto _ : state) {
        rapidjson::Document d;
        // By default RapidJSON accepts a small error in the last digits of a double; this flag
        // asks for correctly rounded numbers, at some cost in speed.
        d.Parse<rapidjson::kParseFullPrecisionFlag>(Bytes().data(), Bytes().size());
        if (d.HasParseError()) state.SkipWithError("RapidJSON refused the file");
    }
    Report(state);
}

void BM_RapidJsonInSitu(benchmark::State& state) {
    for (auto _ : state) {
        // In-situ parsing decodes strings inside the buffer it is given, so every iteration needs
        // its own copy and the copying is timed.
        std::vector<char> text(Bytes());
        // ParseInsitu takes no length and stops at the null byte. Appending it can make the vector
        // reallocate and copy the text a second time.
        text.push_back('\0');
        rapidjson::Document d;
        d.ParseInsitu<rapidjson::kParseFullPrecisionFlag>(text.data());
        if (d.HasParseError()) state.SkipWithError("RapidJSON refused the file");
    }
    Report(state);
}
#endif

// The scanner alone: every value checked, the top-level properties' ranges recorded.
void BM_ScanRanges(benchmark::State& state) {
    const std::string_view text(Bytes().data(), Bytes().size());
    for (auto _ : state) {
        Scanner sc(text, "bench");
        std::vector<Span> ranges;
        // The callback must consume the member's value itself: skip checks it, moves past it and
        // gives the range to record.
        sc.object(0, [&](std::string_view, Span) { ranges.push_back(sc.skip(1)); });
        benchmark::DoNotOptimize(ranges.data());
    }
    Report(state);
}

void BM_ReadModel(benchmark::State& state) {
    // This starts from the path, so opening the file, the index checks and freeing the document
    // are timed too, unlike the scan above.
    for (auto _ : state) benchmark::DoNotOptimize(LoadGltf(InputPath()).nodes.data());
    Report(state);
}

// The output must be a different file from the input: O_TRUNC would empty the input while the
// document still reads its text from it.
void WriteOut(const Document& d, const Splice& s) {
    const int fd = ::open(OutputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FileSink sink(fd, OutputPath());
    WriteDocument(d, s, sink);
    sink.flush();
    ::close(fd);
}

// Reading and writing back with nothing changed.
void BM_CopyUnchanged(benchmark::State& state) {
    for (auto _ : state) {
        const Document d = LoadGltf(InputPath());
        WriteOut(d, Splice(d));
    }
    Report(state);
}

// Reading, then every node written fresh from the model (name, children, mesh, placement), the
// most a command can change of them.
void BM_CopyNodesFresh(benchmark::State& state) {
    for (auto _ : state) {
        const Document d = LoadGltf(InputPath());
        Splice s(d);
        // The producer runs only when WriteOut reaches the edit. It captures d by reference, so d
        // has to live until then, as it does within one iteration.
        s.setProperty("nodes", [&](Sink& sink) {
            JsonWriter w(sink, d.layout, 1);
            w.beginArray();
            for (const Node& n : d.nodes) {
                w.beginObject();
                // The bit, not the text's length, decides this, so a name that is present but
                // empty is still written.
                if (n.has & kHasName) w.key("name"), w.string(d.name(n));
                // An empty children array is left out. Cameras, skins, lights and other node
                // members are not written either, so this output serves measurement, not
                // conversion.
                if (n.childCount) {
                    w.key("children");
                    w.beginArray();
                    for (uint32_t c : d.children(n)) w.integer(c);
                    w.endArray();
                }
                // Mesh 0 is a valid index; -1 stands for none.
                if (n.mesh >= 0) w.key("mesh"), w.integer(n.mesh);
                const Placement p = d.placement(n);
                auto numbers = [&](const char* key, const double* v, int k) {
                    if (!v) return;
                    w.key(key);
                    w.beginArray();
                    for (int i = 0; i < k; ++i) w.number(v[i]);
                    w.endArray();
                };
                // Absent parts come as null pointers, which the lambda skips, so a node without a
                // placement gets none of these four keys.
                numbers("matrix", p.matrix, 16);
                numbers("translation", p.translation, 3);
                numbers("rotation", p.rotation, 4);
                numbers("scale", p.scale, 3);
                w.endObject();
            }
            w.endArray();
        });
        WriteOut(d, s);
    }
    Report(state);
}

}  // namespace

// Benchmarks run in the order registered: the floor first, then the library's own work.
BENCHMARK(BM_ReadIntoFreshMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBack)->Unit(benchmark::kMillisecond);
#ifdef GLTF_TEXT_BENCH_SIMDJSON
BENCHMARK(BM_SimdjsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonOnDemandWalk)->Unit(benchmark::kMillisecond);
#endif
#ifdef GLTF_TEXT_BENCH_RAPIDJSON
BENCHMARK(BM_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonInSitu)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_ScanRanges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyNodesFresh)->Unit(benchmark::kMillisecond);
// Supplies main and handles the benchmark flags; --benchmark_filter=BM_Copy, for instance, runs
// just the two copying benchmarks.
BENCHMARK_MAIN();
