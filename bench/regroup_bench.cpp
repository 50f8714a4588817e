// Benchmarks of the sort-by-material command, through the real plugin library loaded by the
// host emulator (see README.md in this folder for how to run them and what to look for).
//
//   Regroup/N/M          one run of the command on one selected container holding N polygon
//                        objects spread over two levels of nulls, using M materials, on a host
//                        whose undo recording is off: the command's own cost
//   RegroupWithUndo/N/M  the same with the host's undo on, as a user runs it: the host also
//                        copies the container's subtree for the undo step
//   UndoRecord/N/M       the undo record the command makes of its container before regrouping
//                        it (the host copies the whole subtree): the host's share of a run
//   Reference/N/M        the reference regrouping of the tests (one rescan of the sort table per
//                        material) on the same scene, for comparison; one iteration
//
// Scene building happens outside the timed region; each run gets a freshly built scene. After
// the table of runs, a summary prints the figures the targets are about.
#include "emu/host.hpp"
#include "emu/loader.hpp"
#include "plugin_id.h"
#include "scene_random.hpp"
#include "scene_reference.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int32_t kCommandId = CHROMARANK_PLUGIN_ID;

// A host with the plugin folder loaded; each benchmark run gets its own, so that the memory
// of its scenes goes back when the run ends.
struct Env {
    emu::Host host;
    emu::PluginLoader loader{host};
    const emu::RegisteredCommand* command = nullptr;
    std::string notes;

    Env() {
        std::vector<std::string> n;
        loader.loadAll(REGROUP_PLUGIN_DIR, &n);
        for (const std::string& s : n) notes += s + "; ";
        command = host.findCommand(kCommandId);
    }
};

struct Scene {
    emu::Document* doc = nullptr;
    emu::Object* container = nullptr;
};

// The scene as a host holds it when the user runs a command: built, then drawn at least once,
// so that every world matrix has been evaluated.
Scene MakeScene(Env& env, int objects, int materials) {
    Scene s;
    s.doc = &env.host.newDocument();
    s.container = s.doc->addObject(HOST_TYPE_NULL_OBJECT, "C");
    scene::SpreadScene(*s.doc, s.container, objects, materials);
    s.doc->select(s.container);
    std::vector<const emu::Object*> stack{s.container};
    while (!stack.empty()) {
        const emu::Object* o = stack.back();
        stack.pop_back();
        benchmark::DoNotOptimize(o->world());
        for (const emu::Object* c = o->firstChild(); c; c = c->next()) stack.push_back(c);
    }
    return s;
}

int CountChildren(const emu::Object* o) {
    int n = 0;
    for (const emu::Object* c = o->firstChild(); c; c = c->next()) ++n;
    return n;
}

void PerObject(benchmark::State& state, int objects) {
    state.counters["objects"] = objects;
    state.counters["per_object"] =
        benchmark::Counter(objects, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * objects);
}

// Times `run(scene, prepared)` once per iteration, each time on a freshly built scene (only one
// scene alive at a time), after one run before the timed ones, as on a host that has run
// commands before: the process's heap and the host's node storage have grown to their size
// once. Outside the timed region, `prepare(scene)` makes what a run needs (and its memory goes
// back there, too) and `check(scene, prepared)` tells whether the run did its work; the first
// failed check ends the benchmark with `failure`.
template <class Prepare, class Run, class Check>
void TimeOnFreshScenes(benchmark::State& state, Env& env, Prepare prepare, Run run, Check check,
                       const char* failure) {
    const int objects = static_cast<int>(state.range(0)), materials = static_cast<int>(state.range(1));
    {
        Scene s = MakeScene(env, objects, materials);
        run(s, prepare(s));
        env.host.closeDocument(*s.doc);
    }
    std::optional<decltype(prepare(std::declval<Scene&>()))> prepared;
    for (auto _ : state) {
        state.PauseTiming();
        Scene s = MakeScene(env, objects, materials);
        prepared = prepare(s);
        state.ResumeTiming();
        run(s, *prepared);
        state.PauseTiming();
        const bool ok = check(s, *prepared);
        env.host.closeDocument(*s.doc);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError(failure);
            break;
        }
    }
    PerObject(state, objects);
}

// One run of the command per iteration; `undo` leaves the host's undo recording on (the run
// then includes the host's copy of the container for the undo step).
void RunRegroup(benchmark::State& state, bool undo) {
    Env env;
    if (!env.command) {
        state.SkipWithError(("command not registered: " + env.notes).c_str());
        return;
    }
    env.host.setUndoRecording(undo);
    const int groups = static_cast<int>(std::min(state.range(0), state.range(1)));
    TimeOnFreshScenes(
        state, env, [](Scene&) { return 0; },
        [&](Scene& s, int) { env.host.executeCommand(*env.command, *s.doc); },
        [&](Scene& s, int) {
            return CountChildren(s.container) == groups && env.host.reports().empty() &&
                   s.doc->undoRecordCount(s.doc->undoStepCount() - 1) == (undo ? 1 : 0);
        },
        "the run did not give the expected groups, or the host reported misuse");
}

void Regroup(benchmark::State& state) { RunRegroup(state, false); }
void RegroupWithUndo(benchmark::State& state) { RunRegroup(state, true); }

// The share of the host's undo in a run: the command records its container (kind 40, the
// object with its whole subtree) before regrouping it.
void UndoRecord(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0)), materials = static_cast<int>(state.range(1));
    Env env;
    Scene s = MakeScene(env, objects, materials);
    const HostTable& t = *env.host.table();
    const HostDocument doc = s.doc->handle();
    for (auto _ : state) {
        t.OpenUndoStep(doc);
        t.RecordUndo(doc, HOST_UNDO_OBJECT_SUBTREE, s.container->handle());
        t.CloseUndoStep(doc);
    }
    if (s.doc->undoStepCount() != static_cast<int>(state.iterations()) || !env.host.reports().empty())
        state.SkipWithError("the undo steps were not recorded");
    PerObject(state, objects);
}

void Reference(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0)), materials = static_cast<int>(state.range(1));
    Env env;
    Scene s = MakeScene(env, objects, materials);
    size_t rows = 0;
    for (auto _ : state) {
        rows = scene::ReferenceRegroup(*s.container).size();
        benchmark::DoNotOptimize(rows);
    }
    if (rows != static_cast<size_t>(1 + std::min(objects, materials) + objects))
        state.SkipWithError("the reference gave an unexpected scene");
    PerObject(state, objects);
}

// Enough iterations to be steady, few enough that the largest scenes finish in seconds.
int IterationsFor(int objects) { return std::clamp(1000000 / objects, 2, 100); }

void Add(const char* name, void (*fn)(benchmark::State&), int objects, int materials,
         int iterations) {
    benchmark::RegisterBenchmark(name, fn)
        ->Args({objects, materials})
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);
}

// Each size gets its own registration so that it gets its own iteration count; the
// arguments are appended to the name (Regroup/objects/materials).
void Register() {
    for (int objects : {1000, 10000, 100000, 1000000}) {
        for (int materials : {1, 100, objects}) {
            Add("Regroup", Regroup, objects, materials, IterationsFor(objects));
        }
        Add("RegroupWithUndo", RegroupWithUndo, objects, 100, IterationsFor(objects));
        Add("UndoRecord", UndoRecord, objects, 100, IterationsFor(objects));
    }
    // The comparison with the reference: the same generated scene for both.
    Add("Regroup", Regroup, 100000, 50000, IterationsFor(100000));
    Add("RegroupWithUndo", RegroupWithUndo, 100000, 50000, IterationsFor(100000));
    // Tens of seconds: once, whatever --benchmark_repetitions says.
    benchmark::RegisterBenchmark("Reference", Reference)
        ->Args({100000, 50000})
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
}

// The console table as usual, and the CPU time per object of every run, kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(bool color) : ConsoleReporter(color ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            auto objects = r.counters.find("objects");
            if (objects == r.counters.end() || objects->second.value <= 0) continue;
            // With --benchmark_repetitions, the best repetition: on a shared machine the others
            // carry what other processes did to the caches.
            const double v = r.cpu_accumulated_time / static_cast<double>(r.iterations) / objects->second.value;
            auto [it, fresh] = perObject_.emplace(r.run_name.function_name + "/" + r.run_name.args, v);
            if (!fresh) it->second = std::min(it->second, v);
        }
    }

    // The figures of the targets, for whatever the filter let run.
    void PrintSummary() const {
        if (perObject_.empty()) return;
        std::printf("\nSummary (CPU time per object; the best repetition of each)\n");
        std::printf("%-9s %-9s %12s %12s %12s\n", "objects", "materials", "Regroup", "WithUndo", "UndoRecord");
        for (const auto& [args, regroup] : Sorted("Regroup")) {
            const auto [objects, materials] = Split(args);
            std::printf("%-9s %-9s %10.0fns", objects.c_str(), materials.c_str(), regroup * 1e9);
            for (const char* other : {"RegroupWithUndo/", "UndoRecord/"}) {
                const double v = Find(other + args);
                if (v > 0) std::printf(" %10.0fns", v * 1e9);
                else std::printf(" %12s", "-");
            }
            std::printf("\n");
        }
        // Flatness: per mix (1, 100, one per object), the spread of Regroup from 10^4 to 10^6.
        for (const char* mix : {"1", "100", "N"}) {
            double lo = 0, hi = 0;
            for (int objects : {10000, 100000, 1000000}) {
                const std::string materials = std::string(mix) == "N" ? std::to_string(objects) : mix;
                const double v = Find("Regroup/" + std::to_string(objects) + "/" + materials);
                if (v <= 0) continue;
                lo = lo > 0 ? std::min(lo, v) : v;
                hi = std::max(hi, v);
            }
            if (lo > 0)
                std::printf("Regroup per object, 10^4..10^6, %s material(s): %.0f..%.0f ns, spread %.2fx (target <= 2x)\n",
                            mix, lo * 1e9, hi * 1e9, hi / lo);
        }
        const double ref = Find("Reference/100000/50000"), cmd = Find("Regroup/100000/50000");
        const double cmdUndo = Find("RegroupWithUndo/100000/50000");
        if (ref > 0 && cmd > 0)
            std::printf("Reference / Regroup at 100000/50000: %.0fx (target >= 1000x; with the undo copy: %s)\n",
                        ref / cmd, cmdUndo > 0 ? (std::to_string(static_cast<long>(ref / cmdUndo)) + "x").c_str() : "-");
    }

private:
    double Find(const std::string& key) const {
        auto it = perObject_.find(key);
        return it == perObject_.end() ? 0 : it->second;
    }
    // The runs of one benchmark, by number of objects then of materials.
    std::vector<std::pair<std::string, double>> Sorted(const std::string& name) const {
        std::vector<std::pair<std::string, double>> out;
        for (const auto& [key, v] : perObject_)
            if (key.compare(0, name.size() + 1, name + "/") == 0) out.emplace_back(key.substr(name.size() + 1), v);
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            const auto [ao, am] = Split(a.first);
            const auto [bo, bm] = Split(b.first);
            return std::make_pair(std::stol(ao), std::stol(am)) < std::make_pair(std::stol(bo), std::stol(bm));
        });
        return out;
    }
    static std::pair<std::string, std::string> Split(const std::string& args) {
        const size_t slash = args.find('/');
        return {args.substr(0, slash), slash == std::string::npos ? "" : args.substr(slash + 1)};
    }

    std::map<std::string, double> perObject_;
};

}  // namespace

int main(int argc, char** argv) {
    Register();
    // Colours on a terminal unless --benchmark_color says otherwise (the library applies the
    // flag only to its own reporter).
    bool color = isatty(fileno(stdout)) != 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--benchmark_color=", 0) == 0) {
            const std::string v = a.substr(a.find('=') + 1);
            color = v == "true" || v == "yes" || v == "1" || (v == "auto" && color);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter(color);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
