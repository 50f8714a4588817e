// Benchmarks of the sort-by-material command, through the real plugin library loaded by the
// host emulator (see README.md in this folder for how to run them and what to look for).
//
//   Regroup/N/M     one run of the command on one selected container holding N polygon
//                   objects spread over two levels of nulls, using M materials
//   BareWalk/N/M    a walk through the same host table over the same scene that reads each
//                   object's type, world matrix, first texture tag and its material: the floor
//                   that any regrouping has to pay
//   UndoRecord/N/M  the undo record the command makes of its container before regrouping it
//                   (the host copies the whole subtree): the host's share of a run
//   Reference/N/M   the reference regrouping of the tests (one rescan of the sort table per
//                   material) on the same scene, for comparison; one iteration
//
// Scene building happens outside the timed region; each run gets a freshly built scene.
#include "emu/host.hpp"
#include "emu/loader.hpp"

// The scene helpers of the tests, compiled into this program (they need no test framework).
#include "scene_random.cpp"
#include "scene_reference.cpp"
#include "scene_tree.cpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int32_t kCommandId = 1024944;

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

Scene MakeScene(Env& env, int objects, int materials) {
    Scene s;
    s.doc = &env.host.newDocument();
    s.container = s.doc->addObject(HOST_TYPE_NULL_OBJECT, "C");
    scene::SpreadScene(*s.doc, s.container, objects, materials);
    s.doc->select(s.container);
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

void Regroup(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0)), materials = static_cast<int>(state.range(1));
    Env env;
    if (!env.command) {
        state.SkipWithError(("command not registered: " + env.notes).c_str());
        return;
    }
    const int groups = std::min(objects, materials);
    for (auto _ : state) {
        // A fresh scene for each run, built like the one the bare walk reads.
        state.PauseTiming();
        Scene s = MakeScene(env, objects, materials);
        state.ResumeTiming();
        env.host.executeCommand(*env.command, *s.doc);
        state.PauseTiming();
        const bool ok = CountChildren(s.container) == groups && env.host.reports().empty();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the run did not give the expected groups, or the host reported misuse");
            break;
        }
    }
    PerObject(state, objects);
}

void BareWalk(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0)), materials = static_cast<int>(state.range(1));
    Env env;
    Scene s = MakeScene(env, objects, materials);
    const HostTable& t = *env.host.table();
    std::vector<HostNode> stack;
    int visited = 0;
    for (auto _ : state) {
        HostMatrix m;
        uintptr_t sum = 0;
        visited = 0;
        stack.clear();
        if (HostNode first = t.GetFirstChild(s.container->handle())) stack.push_back(first);
        while (!stack.empty()) {
            HostNode n = stack.back();
            stack.pop_back();
            for (; n; n = t.GetNextNode(n)) {
                ++visited;
                sum += static_cast<uintptr_t>(t.GetNodeType(n));
                t.GetWorldMatrix(n, &m);
                if (HostNode tag = t.FindTag(n, HOST_TYPE_TEXTURE_TAG, 0))
                    sum += reinterpret_cast<uintptr_t>(t.GetTagMaterial(tag, 0));
                if (HostNode child = t.GetFirstChild(n)) stack.push_back(child);
            }
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(m);
    }
    if (visited < objects) state.SkipWithError("the walk missed objects");
    PerObject(state, objects);
}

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

// Each size gets its own registration so that it gets its own iteration count; the
// arguments are appended to the name (Regroup/objects/materials).
void Register() {
    for (int objects : {1000, 10000, 100000, 1000000}) {
        for (int materials : {1, 100, objects}) {
            benchmark::RegisterBenchmark("Regroup", Regroup)
                ->Args({objects, materials})
                ->Iterations(IterationsFor(objects))
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("BareWalk", BareWalk)
                ->Args({objects, materials})
                ->Iterations(IterationsFor(objects))
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark("UndoRecord", UndoRecord)
            ->Args({objects, 100})
            ->Iterations(IterationsFor(objects))
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("Regroup", Regroup)
        ->Args({100000, 50000})
        ->Iterations(IterationsFor(100000))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Reference", Reference)
        ->Args({100000, 50000})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
