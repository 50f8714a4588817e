#include "run.hpp"

#include "heap_return.hpp"
#include "host_bridge.hpp"

#include "emu/loader.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unordered_map>

namespace fs = std::filesystem;

namespace gltfhost {
namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::string Reports(const emu::Host& host) {
    std::string s;
    for (const emu::Report& r : host.reports()) s += "\n  " + r.operation + ": " + r.message;
    return s;
}

// A host with the plugins of `folder` running; shut down and checked when it goes.
struct RunningHost {
    emu::Host host;
    emu::PluginLoader loader{host};
    std::vector<std::string> notes;
    std::string folder;

    // An empty folder: a host without plugins.
    explicit RunningHost(const std::string& dir) : folder(dir) {
        if (dir.empty()) return;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) throw HostError("plugins folder " + dir + " does not exist");
        emu::InstallCrashHandling(host);
        loader.loadAll(dir, &notes);
    }
    void checkClean(const std::string& when) {
        if (!host.reports().empty()) throw HostError("the host found misuse " + when + ":" + Reports(host));
    }
};

const emu::RegisteredCommand& FindCommand(const emu::Host& host, const std::string& wanted, const std::string& folder) {
    const auto& all = host.commands();
    if (all.empty()) throw HostError("no plugin with a command was found in " + folder);
    if (wanted.empty()) {
        if (all.size() == 1) return all[0];
        std::string names;
        for (const auto& c : all) names += "\n  " + std::to_string(c.pluginId) + "  " + c.name;
        throw HostError(std::to_string(all.size()) + " commands are loaded; choose one with --command:" + names);
    }
    char* end = nullptr;
    errno = 0;
    const long long id = std::strtoll(wanted.c_str(), &end, 10);
    if (!wanted.empty() && *end == '\0') {
        // Plugin IDs are 32-bit: a larger number names none (rather than the one it wraps to).
        if (errno == 0 && id >= INT32_MIN && id <= INT32_MAX)
            if (const auto* c = host.findCommand(static_cast<int32_t>(id))) return *c;
        throw HostError("no command with plugin ID " + wanted + " in " + folder);
    }
    if (const auto* c = host.findCommand(std::string_view(wanted))) return *c;
    auto lower = [](std::string s) {
        for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    for (const auto& c : all)
        if (lower(c.name) == lower(wanted)) return c;
    throw HostError("no command named '" + wanted + "' in " + folder);
}

// By entry of `selection` (glTF nodes): the entry of the outermost other selected node above
// it, or -1. The host hands the command only the outermost selected objects (a command that
// moves or destroys what lies below a container must not meet it again), so the others are
// regrouped as part of those.
std::vector<int32_t> OuterSelected(const Document& file, const std::vector<uint32_t>& selection) {
    std::vector<int32_t> outer(selection.size(), -1);
    if (selection.size() < 2) return outer;
    std::vector<int32_t> parent(file.nodes.size(), -1);
    for (size_t n = 0; n < file.nodes.size(); ++n)
        for (uint32_t c : file.children(file.nodes[n])) parent[c] = int32_t(n);
    std::unordered_map<uint32_t, int32_t> entryOf;  // the first entry of each selected node
    for (size_t k = 0; k < selection.size(); ++k) entryOf.try_emplace(selection[k], int32_t(k));
    for (size_t k = 0; k < selection.size(); ++k)
        for (int32_t p = parent[selection[k]]; p >= 0; p = parent[size_t(p)])
            if (auto it = entryOf.find(uint32_t(p)); it != entryOf.end()) outer[k] = it->second;
    return outer;
}

// The containers the command worked on, as the scene after it shows them.
std::vector<ContainerReport> Containers(const Document& file, const std::vector<uint32_t>& selection, const std::vector<int32_t>& outer,
                                        const std::vector<std::string>& names, const SceneTree& after) {
    std::vector<int32_t> objectOf(file.nodes.size(), -1);
    for (size_t i = 0; i < after.objects.size(); ++i)
        if (after.objects[i].source >= 0 && size_t(after.objects[i].source) < objectOf.size()) objectOf[size_t(after.objects[i].source)] = int32_t(i);
    std::vector<ContainerReport> list;
    std::vector<char> listed(file.nodes.size(), 0);
    for (size_t k = 0; k < selection.size(); ++k) {
        const uint32_t n = selection[k];
        if (outer[k] >= 0 || listed[n] || objectOf[n] < 0) continue;
        listed[n] = 1;
        ContainerReport& c = list.emplace_back();
        c.name = names[k];
        c.node = n;
        for (int32_t g = after.objects[size_t(objectOf[n])].firstChild; g >= 0; g = after.objects[size_t(g)].next) {
            GroupReport& gr = c.groups.emplace_back();
            gr.name = after.objects[size_t(g)].name;
            for (int32_t o = after.objects[size_t(g)].firstChild; o >= 0; o = after.objects[size_t(o)].next) ++gr.objects;
        }
    }
    return list;
}

}  // namespace

std::vector<std::string> RunResult::allWarnings() const {
    std::vector<std::string> all = loadWarnings;
    all.insert(all.end(), warnings.begin(), warnings.end());
    all.insert(all.end(), summary.warnings.begin(), summary.warnings.end());
    return all;
}

std::string DefaultPluginsDir(const std::string& argv0) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) exe = fs::path(argv0);
    const fs::path installed = exe.parent_path().parent_path() / "plugins";
    if (exe.parent_path().filename() == "bin" && fs::is_directory(installed, ec)) return installed.string();
#ifdef REGROUP_BUILD_PLUGINS
    return REGROUP_BUILD_PLUGINS;
#else
    return installed.string();
#endif
}

PluginListing ListPlugins(const std::string& folder) {
    RunningHost h(folder);
    PluginListing l;
    l.folder = folder;
    l.notes = h.notes;
    for (const emu::LoadedPlugin* p : h.loader.plugins())
        if (p->started) l.libraries.push_back(p->path);
    for (const auto& c : h.host.commands()) {
        CommandInfo ci;
        ci.pluginId = c.pluginId;
        ci.name = c.name;
        ci.help = c.help;
        ci.iconWidth = c.iconWidth;
        ci.iconHeight = c.iconHeight;
        if (c.plugin) ci.library = c.plugin->path;
        l.commands.push_back(ci);
    }
    l.console = h.host.console();
    h.loader.shutdown();
    h.checkClean("while loading the plugins");
    return l;
}

RunResult RunOnFile(const RunRequest& req, const ProgressFn& progress) {
    auto say = [&](const std::string& s) {
        if (progress) progress(s);
    };
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r;
    r.dryRun = req.dryRun;

    say("reading " + req.input);
    Document file = LoadGltfFile(req.input, req.inWorker ? gltftext::Source::kWorkerReadBelow : 0);
    // The scene as plain data only where it is shown or a selection is looked up in it: the
    // document is filled straight from the file.
    if (req.keepTrees || !req.select.empty()) {
        say("building the scene");
        r.before = BuildSceneTree(file);
    }

    std::vector<uint32_t> selection;  // glTF nodes
    if (!req.noCommand) {
        if (req.select.empty()) selection = DefaultSelectionNodes(file);
        for (const std::string& s : req.select) selection.push_back(uint32_t(r.before.objects[size_t(ResolveSelection(r.before, s, req.input))].source));
        for (uint32_t n : selection) {
            // An unnamed node is shown as --select would name it.
            const std::string_view name = file.name(file.nodes[n]);
            r.selected.push_back(name.empty() ? "#" + std::to_string(n) : std::string(name));
        }
    }
    const std::vector<int32_t> outer = OuterSelected(file, selection);
    for (size_t k = 0; k < selection.size(); ++k)
        if (outer[k] >= 0) {
            const std::string& container = r.selected[size_t(outer[k])];
            r.warnings.push_back("'" + r.selected[k] + "' is selected but lies below the selected '" + container +
                                 "': it is regrouped as part of '" + container + "'");
        }

    EqualMaterials equal;
    if (req.mergeEqualMaterials) {
        say("finding equal materials");
        equal = FindEqualMaterials(file);
        r.materialMerges = equal.merges;
        r.warnings.insert(r.warnings.end(), equal.warnings.begin(), equal.warnings.end());
    }

    std::unique_ptr<RunningHost> h;
    const emu::RegisteredCommand* command = nullptr;
    if (!req.noCommand) {
        say("loading plugins");
        h = std::make_unique<RunningHost>(req.pluginsDir);
        command = &FindCommand(h->host, req.command, req.pluginsDir);
        r.commandName = command->name;
        r.pluginId = command->pluginId;
        h->checkClean("while loading the plugins");
    } else {
        h = std::make_unique<RunningHost>(std::string());
    }

    // Nothing can undo the step once the run is over, so the host keeps the undo copy of the
    // containers only for the undo self-test: without it, the copy would cost as much memory as
    // the scene itself and a good part of the command's time.
    h->host.setUndoRecording(req.undoCheck);
    emu::Document& doc = h->host.newDocument();
    // The document is filled from the file's model alone (its names are kept apart from the
    // text): the bytes are not read again until the scene is mapped back.
    file.source.letGo();
    say("filling the document");
    NumbersTaken taken(file);
    DocumentObjects objs = FillDocument(doc, file, equal.standIn, &taken);
    const size_t objects = objs.objects.size();
    for (uint32_t n : selection)
        if (objs.objectOfNode[n] >= 0) doc.select(objs.objects[size_t(objs.objectOfNode[n])]);
    // The document holds the objects and their placements now: room for the command.
    objs = DocumentObjects{};
    if (!req.keepTrees) r.before = SceneTree{};
    file.letGoNumbers();
    ReturnFreedHeap(objects);
    if (!req.noCommand) {
        const SceneTree original = req.undoCheck ? ReadDocument(doc) : SceneTree{};
        say("running " + r.commandName);
        const auto c0 = std::chrono::steady_clock::now();
        h->host.executeCommand(*command, doc);
        r.commandSeconds = Seconds(c0, std::chrono::steady_clock::now());
        h->checkClean("while the command ran");
        say("reading the document");
        ReturnFreedHeap(objects);
        r.after = ReadDocument(doc, objects + 1024);
        r.containers = Containers(file, selection, outer, r.selected, r.after);
        if (req.undoCheck) {
            r.undoChecked = true;
            if (!doc.undo()) {
                r.undoProblem = "the command left no undo step";
            } else {
                r.undoProblem = DiffScenes(original, ReadDocument(doc));
                if (r.undoProblem.empty()) {
                    if (!doc.redo()) r.undoProblem = "redo failed";
                    else if (std::string d = DiffScenes(r.after, ReadDocument(doc)); !d.empty()) r.undoProblem = "after redo: " + d;
                }
            }
            h->checkClean("during undo and redo");
        }
        say("ending the plugins");
        h->loader.shutdown();
        h->checkClean("when the plugins ended");
    } else {
        r.after = ReadDocument(doc, objects);
    }
    say("closing the host");
    h.reset();
    ReturnFreedHeap(objects);

    say("mapping the scene back");
    file.readNumbersAgain();
    gltftext::Splice splice(file);
    r.summary = ApplySceneTree(file, r.after, splice, equal.standIn);
    // The nodes are placed: what the writing needs of their numbers is in the splice's edits.
    file.letGoNumbers();
    ReturnFreedHeap(objects);
    if (!req.keepTrees) r.before = SceneTree{};
    if (!req.output.empty() && !req.dryRun) {
        say("writing " + req.output);
        // The splice writes from r.after: it is released only after the writing.
        r.written = WriteGltfFile(file, splice, req.output, WriteOptions{req.layout});
    }
    if (!req.keepTrees) r.after = SceneTree{};
    say("");
    r.totalSeconds = Seconds(t0, std::chrono::steady_clock::now());
    return r;
}

std::string DiffScenes(const SceneTree& a, const SceneTree& b) {
    std::vector<int32_t> oa, ob;
    a.forEachPreorder([&](int32_t i) { oa.push_back(i); });
    b.forEachPreorder([&](int32_t i) { ob.push_back(i); });
    if (oa.size() != ob.size())
        return std::to_string(oa.size()) + " objects against " + std::to_string(ob.size());
    std::vector<int32_t> posA(a.objects.size(), -1), posB(b.objects.size(), -1);
    for (size_t k = 0; k < oa.size(); ++k) posA[size_t(oa[k])] = int32_t(k), posB[size_t(ob[k])] = int32_t(k);
    for (size_t k = 0; k < oa.size(); ++k) {
        const SceneObject& x = a.objects[size_t(oa[k])];
        const SceneObject& y = b.objects[size_t(ob[k])];
        const std::string where = "object " + std::to_string(k) + " '" + x.name + "'";
        if (x.type != y.type) return where + ": type differs";
        if (x.name != y.name) return where + ": name differs ('" + y.name + "')";
        if (x.source != y.source) return where + ": node differs";
        const int32_t px = x.parent >= 0 ? posA[size_t(x.parent)] : -1;
        const int32_t py = y.parent >= 0 ? posB[size_t(y.parent)] : -1;
        if (px != py) return where + ": parent differs";
        if (!Close(x.local, y.local, 1e-9)) return where + ": placement differs";
        const std::span<const SceneTag> xt = a.tagsOf(x), yt = b.tagsOf(y);
        if (xt.size() != yt.size()) return where + ": texture tags differ";
        for (size_t t = 0; t < xt.size(); ++t) {
            const SceneTag& u = xt[t];
            const SceneTag& v = yt[t];
            if (u.part != v.part) return where + ": texture tag parts differ";
            const int64_t mu = u.material >= 0 ? a.materials[size_t(u.material)].source : -2;
            const int64_t mv = v.material >= 0 ? b.materials[size_t(v.material)].source : -2;
            if (mu != mv) return where + ": texture tag materials differ";
        }
    }
    return {};
}

}  // namespace gltfhost
