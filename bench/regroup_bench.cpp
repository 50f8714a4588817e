// Benchmarks of the sort-by-material command, through the real plugin library loaded by the
// host emulator (see README.md in this folder for how to run them and what to look for).
//
//   Regroup/N/M          one run of the command on one selected container holding N polygon
//                        objects spread over two levels of nulls, using M materials, on a host
//                        whose undo recording is off: the command's own cost
//   RegroupWithUndo/N/M  the same with the host's undo on, as a user runs it: the host also
//                        copies the container's subtree for the undo step
//   BareWalk/N/M         a walk through the same host table over the same scene that reads each
//                        object's type, world matrix, first texture tag and its material: the
//                        floor that any regrouping has to pay
//   HostCalls/N/M        the host calls a regrouping of the same scene is made of, and nothing
//                        else: counting, gathering (type, world matrix, texture tag and its
//                        material), the table's block, making, placing and naming the group
//                        nulls, moving each object with its world matrix and tag, removing the
//                        old content; which object goes to which group comes from a plan made
//                        before timing. What any regrouping through this host pays before its
//                        own bookkeeping
//   UndoRecord/N/M       the undo record the command makes of its container before regrouping
//                        it (the host copies the whole subtree): the host's share of a run
//   Reference/N/M        the reference regrouping of the tests (one rescan of the sort table per
//                        material) on the same scene, for comparison; one iteration
//
// Scene building happens outside the timed region; each run gets a freshly built scene. After
// the table of runs, a summary prints the ratios the targets are about.
#include "emu/host.hpp"
#include "emu/loader.hpp"

// The scene helpers of the tests, compiled into this program (they need no test framework).
#include "scene_random.cpp"
#include "scene_reference.cpp"
#include "scene_tree.cpp"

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

constexpr int32_t kCommandId = 1024944;
const HostMatrix kIdentityMatrix = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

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
// so that every world matrix has been evaluated (the bare walk reads them so, too).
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
        Scene s = MakeScene(env, objects, materials);  // built like the one the bare walk reads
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

// Which group each polygon object of a scene goes to, in walk order: group 0 is the "none"
// group when there is one, then the materials in the order they first occur.
struct Plan {
    std::vector<HostNode> objects;        // the polygon objects, in walk order
    std::vector<int> groupOf;             // per polygon object, in walk order
    std::vector<HostNode> groupMaterial;  // per group; null for the "none" group
};

Plan MakePlan(const emu::Object* container) {
    Plan plan;
    std::vector<const emu::Material*> materials;  // per polygon object
    std::vector<const emu::Object*> stack;
    for (const emu::Object* c = container->lastChild(); c; c = c->prev()) stack.push_back(c);
    bool none = false;
    while (!stack.empty()) {
        const emu::Object* o = stack.back();
        stack.pop_back();
        if (o->type() == HOST_TYPE_POLYGON_OBJECT) {
            plan.objects.push_back(o->handle());
            const emu::Tag* tag = o->findTag(HOST_TYPE_TEXTURE_TAG);
            materials.push_back(tag ? tag->material() : nullptr);
            none = none || !materials.back();
        }
        for (const emu::Object* c = o->lastChild(); c; c = c->prev()) stack.push_back(c);
    }
    std::map<const emu::Material*, int> group;
    if (none) {
        group[nullptr] = 0;
        plan.groupMaterial.push_back(nullptr);
    }
    for (const emu::Material* m : materials) {
        auto [it, fresh] = group.emplace(m, static_cast<int>(plan.groupMaterial.size()));
        if (fresh) plan.groupMaterial.push_back(m->handle());
        plan.groupOf.push_back(it->second);
    }
    return plan;
}

struct Gathered {
    HostNode object;
    HostMatrix world;
    HostNode tag;
};

// The host calls of one regrouping of `container` by `plan`, made straight through the table.
void RegroupByPlan(const HostTable& t, HostNode container, const Plan& plan,
                   std::vector<HostNode>& stack, std::vector<HostNode>& nulls,
                   std::vector<char>& opened) {
    HostMatrix containerWorld;
    t.GetWorldMatrix(container, &containerWorld);
    // Counting, for the table's size.
    size_t count = 0;
    stack.clear();
    if (HostNode first = t.GetFirstChild(container)) stack.push_back(first);
    while (!stack.empty()) {
        HostNode n = stack.back();
        stack.pop_back();
        for (; n; n = t.GetNextNode(n)) {
            ++count;
            if (HostNode child = t.GetFirstChild(n)) stack.push_back(child);
        }
    }
    auto* table = static_cast<Gathered*>(t.AllocateMemory((count + 1) * sizeof(Gathered), 0, 0));
    // Gathering, in walk order (an object, then everything below it, then its next sibling):
    // the next sibling waits on the stack while the walk goes down.
    size_t gathered = 0;
    for (HostNode n = t.GetFirstChild(container); n || !stack.empty();) {
        if (!n) {
            n = stack.back();
            stack.pop_back();
        }
        if (t.GetNodeType(n) == HOST_TYPE_POLYGON_OBJECT) {
            Gathered& g = table[gathered++];
            g.object = n;
            t.GetWorldMatrix(n, &g.world);
            g.tag = t.FindTag(n, HOST_TYPE_TEXTURE_TAG, 0);
            if (g.tag) benchmark::DoNotOptimize(t.GetTagMaterial(g.tag, 0));
        }
        const HostNode child = t.GetFirstChild(n), next = t.GetNextNode(n);
        if (child && next) stack.push_back(next);
        n = child ? child : next;
    }
    // The holding null and the group nulls, placed and named.
    HostNode holding = t.AllocateObject(HOST_TYPE_NULL_OBJECT, 0);
    t.SetWorldMatrix(holding, &containerWorld, 1);
    t.SetLocalMatrix(holding, &kIdentityMatrix, 1);
    HostString label;
    t.InitString(&label);
    nulls.clear();
    for (HostNode material : plan.groupMaterial) {
        HostNode g = t.AllocateObject(HOST_TYPE_NULL_OBJECT, 0);
        t.SetWorldMatrix(g, &containerWorld, 1);
        t.SetStringFromText(&label, material ? "Mat<>" : "Mat<none>", -1, 0);
        if (material) t.InsertString(&label, 4, t.GetNodeName(material));
        t.SetNodeName(g, &label);
        nulls.push_back(g);
    }
    t.DestroyString(&label);
    // Moving: each object under its group null with its world matrix; a material group's
    // first tag goes to the null, the others' go.
    opened.assign(nulls.size(), 0);
    for (size_t i = 0; i < gathered; ++i) {
        const Gathered& e = table[i];
        const int group = plan.groupOf[i];
        t.DetachNode(e.object);
        t.AttachUnder(e.object, nulls[group]);
        t.SetWorldMatrix(e.object, &e.world, 1);
        if (!plan.groupMaterial[group]) continue;
        t.DetachNode(e.tag);
        if (!opened[group]) {
            opened[group] = 1;
            t.AttachTag(nulls[group], e.tag, nullptr);
        } else {
            t.FreeNode(e.tag);
        }
    }
    for (HostNode g : nulls) {
        t.SetLocalMatrix(g, &kIdentityMatrix, 1);
        t.AttachUnder(g, holding);
    }
    // The old content goes; the group nulls take its place.
    for (HostNode c = t.GetFirstChild(container), next; c; c = next) {
        next = t.GetNextNode(c);
        t.DetachNode(c);
        t.FreeNode(c);
    }
    for (HostNode c = t.GetFirstChild(holding), next; c; c = next) {
        next = t.GetNextNode(c);
        t.DetachNode(c);
        t.AttachUnder(c, container);
    }
    t.FreeNode(holding);
    t.FreeMemory(table);
}

// Whether `container` holds one null per group of `plan`, in order, each holding exactly the
// group's objects in walk order.
bool GroupedByPlan(const emu::Object* container, const Plan& plan) {
    std::vector<std::vector<HostNode>> members(plan.groupMaterial.size());
    for (size_t i = 0; i < plan.objects.size(); ++i) members[plan.groupOf[i]].push_back(plan.objects[i]);
    size_t group = 0;
    for (const emu::Object* g = container->firstChild(); g; g = g->next(), ++group) {
        if (group == members.size()) return false;
        size_t k = 0;
        for (const emu::Object* c = g->firstChild(); c; c = c->next(), ++k)
            if (k == members[group].size() || c->handle() != members[group][k]) return false;
        if (k != members[group].size()) return false;
    }
    return group == members.size();
}

void HostCalls(benchmark::State& state) {
    Env env;
    env.host.setUndoRecording(false);
    const HostTable& t = *env.host.table();
    std::vector<HostNode> stack, nulls;
    std::vector<char> opened;
    TimeOnFreshScenes(
        state, env, [](Scene& s) { return MakePlan(s.container); },
        [&](Scene& s, const Plan& plan) { RegroupByPlan(t, s.container->handle(), plan, stack, nulls, opened); },
        [&](Scene& s, const Plan& plan) { return GroupedByPlan(s.container, plan) && env.host.reports().empty(); },
        "the host calls did not give the expected groups, or the host reported misuse");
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
            Add("BareWalk", BareWalk, objects, materials, IterationsFor(objects));
            // Where the scene fits in the caches, so that what it measures is the calls' own
            // work (in larger scenes this plain sequence of calls was slower than the command
            // itself, so it would be no floor there).
            if (objects == 1000) Add("HostCalls", HostCalls, objects, materials, IterationsFor(objects));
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

    // The ratios of the targets, for whatever the filter let run.
    void PrintSummary() const {
        if (perObject_.empty()) return;
        std::printf("\nSummary (CPU time per object; the best repetition of each)\n");
        std::printf("%-9s %-9s %12s %12s %8s %12s %8s %12s %8s\n", "objects", "materials", "Regroup",
                    "BareWalk", "ratio", "WithUndo", "ratio", "HostCalls", "ratio");
        for (const auto& [args, regroup] : Sorted("Regroup")) {
            const double walk = Find("BareWalk/" + args), undo = Find("RegroupWithUndo/" + args);
            const double calls = Find("HostCalls/" + args);
            const auto [objects, materials] = Split(args);
            std::printf("%-9s %-9s %10.0fns", objects.c_str(), materials.c_str(), regroup * 1e9);
            if (walk > 0)
                std::printf(" %10.0fns %7.2fx", walk * 1e9, regroup / walk);
            else
                std::printf(" %12s %8s", "-", "-");
            if (undo > 0 && walk > 0)
                std::printf(" %10.0fns %7.2fx", undo * 1e9, undo / walk);
            else if (undo > 0)
                std::printf(" %10.0fns %8s", undo * 1e9, "-");
            else
                std::printf(" %12s %8s", "-", "-");
            if (calls > 0 && walk > 0) std::printf(" %10.0fns %7.2fx", calls * 1e9, calls / walk);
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
                std::printf("Regroup per object, 10^4..10^6, %s material(s): %.0f..%.0f ns, spread %.2fx\n",
                            mix, lo * 1e9, hi * 1e9, hi / lo);
        }
        const double ref = Find("Reference/100000/50000"), cmd = Find("Regroup/100000/50000");
        const double cmdUndo = Find("RegroupWithUndo/100000/50000");
        if (ref > 0 && cmd > 0)
            std::printf("Reference / Regroup at 100000/50000: %.0fx (with the undo copy: %s)\n",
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
