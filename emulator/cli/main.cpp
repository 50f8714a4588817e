// regroup-host: runs host command plugins on glTF 2.0 scene files.
//
//   regroup-host plugins [--plugins DIR] [--json]
//   regroup-host tree FILE [--json]
//   regroup-host run FILE|FOLDER... [--command ID|NAME] [--select NAME|PATH|#N]...
//                         [-o OUT | --out-dir DIR | --in-place] [--dry-run] [-j N] [--timeout S]
//                         [--merge-equal-materials]
//                         [--undo] [--quiet] [--json] [--plugins DIR] [--compact|--pretty]
//   regroup-host copy FILE -o OUT [--compact|--pretty]
//
// Exit status 0 only on success; every error names the file and the place.
#include "batch_plan.hpp"
#include "batch_run.hpp"
#include "gltf_file.hpp"
#include "gltf_scene.hpp"
#include "huge_pages.hpp"
#include "input_faults.hpp"
#include "report_json.hpp"
#include "report_text.hpp"
#include "run.hpp"

#include <CLI/CLI.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>

using namespace gltfhost;

namespace {

// Returned for an exception caught in main, for a plugins listing without commands and for a
// failed undo check. Command line errors take the status that CLI11's exit() gives them instead.
constexpr int kExitError = 1;

// Progress on a terminal only: one line on stderr, rewritten in place, cleared when done.
struct TerminalProgress {
    // Set when stderr is a terminal and --json was not given; a batch gets the same value for its
    // own progress.
    bool on = false;
    // REGROUP_HOST_TIMING set: each phase with its start time and the resident size, for
    // benchmarks; set to "heap", also the heap in use (asking the heap walks every free block,
    // which after a large scene takes a tenth of a second a phase: not for timing); set to
    // "phases", the peak of each phase on its own (the process's peak starts again at each line,
    // so that what the system reports of the whole run is only the last phase's).
    bool timing = false, heap = false, phasePeaks = false;
    // Builds the callback that is told of each phase by name, an empty name meaning the run is
    // done. Timing wins over the terminal line, and with neither wanted the result is empty.
    ProgressFn fn() {
        if (timing) {
            // Everything is captured by value, so the callback does not depend on this struct
            // staying alive. The clock starts when fn() is called, after the files are planned, so
            // that work is not in the times.
            return [t0 = std::chrono::steady_clock::now(), withHeap = heap, phasePeaks = phasePeaks](const std::string& phase) {
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                // Both stay 0 where /proc cannot be read; the line is still printed.
                long rss = 0, peak = 0;
                if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
                    char line[256];
                    while (std::fgets(line, sizeof line, f)) {
                        // A line that does not match leaves the variable as it was, so each line
                        // can be tried against both patterns. The values are in kB.
                        std::sscanf(line, "VmRSS: %ld", &rss);
                        std::sscanf(line, "VmHWM: %ld", &peak);
                    }
                    std::fclose(f);
                }
                std::string heapInUse;
                if (withHeap) {
                    // Memory the heap keeps after a free still counts as resident.
                    const struct mallinfo2 mi = mallinfo2();
                    // Blocks in use inside the heap plus blocks mapped apart from it:
                    // HeapOnHugePages rules out the second kind only when it gets as far as
                    // changing the settings. The shift by 20 rounds down to whole MB.
                    heapInUse = "heap " + std::to_string((mi.uordblks + mi.hblkhd) >> 20) + " MB  ";
                }
                // kB to MB, rounded down: 121856 kB prints as 119 MB.
                std::fprintf(stderr, "%8.3f s  rss %6ld MB  peak %6ld MB  %s%s\n", s, rss / 1024, peak / 1024, heapInUse.c_str(),
                             phase.empty() ? "done" : phase.c_str());
                // Done after the line is printed, so the peak on a line covers the time since the
                // line before it, not the phase that the line names.
                if (phasePeaks)
                    if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
                        // Writing 5 to clear_refs sets the process's peak resident size back to
                        // its current one.
                        std::fputs("5", c);
                        std::fclose(c);
                    }
            };
        }
        if (!on) return {};
        return [](const std::string& phase) {
            // Back to the first column and erase to the end of the line, so a short phase name
            // leaves nothing of a longer one behind it.
            if (phase.empty()) std::fprintf(stderr, "\r\033[K");
            else std::fprintf(stderr, "\r\033[K%s ...", phase.c_str());
            std::fflush(stderr);
        };
    }
};

// Lists what was loaded from the folder, and counts a folder without any command as a failure.
int Plugins(const std::string& dir, bool json) {
    const PluginListing l = ListPlugins(dir);
    if (json) {
        std::cout << PluginsJson(l) << "\n";
    } else {
        std::cout << "Plugins folder: " << l.folder << "\n";
        for (const auto& lib : l.libraries) std::cout << "  library " << lib << "\n";
        for (const auto& n : l.notes) std::cout << "  note: " << n << "\n";
        std::cout << l.commands.size() << (l.commands.size() == 1 ? " command" : " commands") << "\n";
        for (const auto& c : l.commands)
            std::cout << "  " << c.pluginId << "  " << c.name << "\n      help: " << c.help << "\n      icon: "
                      << c.iconWidth << "x" << c.iconHeight << "\n";
    }
    // Checked after the listing is out, so the notes and libraries are still shown. With --json
    // too, a script has to look at the exit status.
    if (l.commands.empty()) {
        std::cerr << "regroup-host: " << dir << ": no plugin with a command was found\n";
        return kExitError;
    }
    return 0;
}

// Goes straight from the file to the scene tree, with no plugin loaded. Load errors are left to
// main's handler, which adds the file's name.
int Tree(const std::string& file, bool json) {
    const SceneTree t = BuildSceneTree(LoadGltfFile(file));
    if (json) std::cout << TreeJson(t) << "\n";
    else std::cout << TreeText(t);
    return 0;
}

// Used only to size the heap, so a file that cannot be examined counts as 0 bytes here instead of
// stopping the run. It counts the named file alone, not buffers kept in files beside it.
uint64_t FileBytes(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(path, ec);
    return ec ? 0 : uint64_t(n);
}

void PrintReport(const RunRequest& req, const RunResult& r, bool quiet) { std::cout << RunReportText(req, r, !quiet); }

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs host command plugins on glTF 2.0 scene files (.gltf or .glb)."};
    app.name("regroup-host");
    // Exactly one subcommand is taken, which is why they can bind their options to the same
    // variables (json, pluginsDir, req.input, compact, pretty).
    app.require_subcommand(1);
    // With argc 0 there is no program path in argv[0], hence the fixed name.
    const std::string defaultPlugins = DefaultPluginsDir(argc > 0 ? argv[0] : "regroup-host");

    std::string pluginsDir = defaultPlugins;
    bool json = false, quiet = false, undo = false, compact = false, pretty = false;
    RunRequest req;

    auto* plugins = app.add_subcommand("plugins", "List the plugins and commands loaded from a plugins folder.");
    plugins->add_option("--plugins", pluginsDir, "Plugins folder (scanned with its direct subfolders)")->capture_default_str();
    plugins->add_flag("--json", json, "Print JSON for scripts");

    auto* tree = app.add_subcommand("tree", "Show a scene file's tree: types, names, node indices, texture tags and their materials.");
    tree->add_option("file", req.input, "glTF file (.gltf or .glb)")->required();
    tree->add_flag("--json", json, "Print JSON for scripts");

    std::vector<std::string> inputs;
    OutputChoice output;
    unsigned jobs = DefaultJobs();
    // Reaches the workers only: one file run in this process has no time limit. Giving --timeout
    // is itself enough to move that file to a worker.
    double timeout = 600;
    auto* run = app.add_subcommand(
        "run",
        "Run a command on scene files. One file: print the tree before and after and a report. Several files, or "
        "folders (searched below for .gltf and .glb files), or -j or --timeout given: the files run in worker "
        "processes, each with a fresh host; a line per file as it finishes and a summary; a file that fails fails alone.");
    // Being required, it guarantees that inputs[0] exists when the heap is sized below.
    run->add_option("files", inputs, "glTF files (.gltf or .glb) and folders")->required();
    run->add_option("-c,--command", req.command, "Plugin ID or name of the command (default: the only command loaded)");
    // An option bound to a vector would otherwise take all the plain arguments after it: in `-s
    // Car a.gltf` the file would become a second name. Each -s therefore takes one value.
    run->add_option("-s,--select", req.select,
                    "Object to select: a name, a path of names from a top-level object ('Street/Car'), or a node index '#N'. "
                    "Repeatable. Default: the root nodes of the file's default scene")
        ->allow_extra_args(false);
    auto* outFile = run->add_option("-o,--output", output.file, "Write the result of the one input to this .gltf or .glb file (written under a temporary name, renamed at the end)");
    auto* outDir = run->add_option("--out-dir", output.folder, "Write the results below this folder: a folder's files at their paths below it, a file by its name (folders made where missing)");
    auto* inPlace = run->add_flag("--in-place", output.inPlace, "Replace each input file with its result (an input is never written otherwise)");
    // These two statements cover all three pairs, so at most one kind of output is ever set.
    outFile->excludes(outDir)->excludes(inPlace);
    outDir->excludes(inPlace);
    // Whether it was given matters below as well as its value: `-j 1` with one file still runs
    // that file in a worker.
    auto* jobsOption = run->add_option("-j,--jobs", jobs, "Files run at a time (default: the processors, " + std::to_string(jobs) + ")")
                           ->check(CLI::Range(1u, 4096u));
    auto* timeoutOption = run->add_option("--timeout", timeout, "Seconds a file may take before it is stopped and fails (0: no limit)")
                              ->check(CLI::NonNegativeNumber)
                              ->capture_default_str();
    run->add_flag("--undo", undo, "Self-test: after the command, undo its step and check that the scene is back as it was (then redo). Without it the host keeps no undo copy (nothing could undo the step once the run ends)");
    run->add_flag("--dry-run", req.dryRun, "Do everything but write: report the groups each container would get, the objects moved and removed, and the warnings");
    run->add_flag("--merge-equal-materials", req.mergeEqualMaterials,
                  "Take materials that differ only in name and extras as one: their objects share a group named after the first, "
                  "every primitive refers to it, and the others leave the file");
    run->add_flag("-q,--quiet", quiet, "Do not print the trees");
    run->add_flag("--json", json, "Print the report as JSON for scripts");
    // Run and copy each get their own pair of flags, writing to the same two variables.
    auto layoutFlags = [&](CLI::App* sub) {
        auto* c = sub->add_flag("--compact", compact, "Write the JSON without whitespace (default: laid out as the input is)");
        auto* p = sub->add_flag("--pretty", pretty, "Write the JSON indented, two spaces per level (default: laid out as the input is)");
        c->excludes(p);
    };
    layoutFlags(run);
    run->add_option("--plugins", pluginsDir, "Plugins folder")->capture_default_str();

    auto* copy = app.add_subcommand("copy", "Load a scene file into the host and write it back without running a command.");
    copy->add_option("file", req.input, "glTF file (.gltf or .glb)")->required();
    copy->add_option("-o,--output", req.output, "Output .gltf or .glb file")->required();
    layoutFlags(copy);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A request for help arrives here as well: CLI11 throws it as a parse error, and exit()
        // prints the text and returns 0 for it.
        return app.exit(e);
    }
    // Several files, folders, -j or --timeout: the files run in worker processes.
    const bool batch = *run && (inputs.size() > 1 || jobsOption->count() || timeoutOption->count() ||
                                std::any_of(inputs.begin(), inputs.end(), [](const std::string& i) {
                                    // The overload with an error code does not throw for a path
                                    // that cannot be examined. This runs before the try block,
                                    // where an exception would end the program without a message.
                                    std::error_code ec;
                                    return std::filesystem::is_directory(i, ec);
                                }));
    // Workers inherit the heap's setting; one file asks for a heap of about its size.
    HeapOnHugePages(batch ? UINT64_MAX : *run ? FileBytes(inputs[0]) : *tree || *copy ? FileBytes(req.input) : 0);
    EndRunsWhoseInputIsCutShort();

    TerminalProgress progress;
    progress.on = isatty(STDERR_FILENO) && !json;
    // Any value turns the timing lines on, even an empty one; only the exact words "heap" and
    // "phases" add to them. They are printed with --json too, on stderr.
    if (const char* t = std::getenv("REGROUP_HOST_TIMING")) {
        progress.timing = true;
        progress.heap = std::string_view(t) == "heap";
        progress.phasePeaks = std::string_view(t) == "phases";
    }
    try {
        if (*plugins) return Plugins(pluginsDir, json);
        if (*tree) return Tree(req.input, json);
        req.pluginsDir = pluginsDir;
        req.undoCheck = undo;
        req.layout = compact ? OutputLayout::Compact : pretty ? OutputLayout::Pretty : OutputLayout::Input;
        // A copy takes the same way through RunOnFile as a run, with the command left out.
        req.noCommand = bool(*copy);
        if (req.noCommand) quiet = true;
        // Has to follow the line that makes a copy quiet, or a copy would keep trees that nobody
        // prints.
        req.keepTrees = !quiet;
        if (*run) {
            // A dry run is planned like a real one; then its output paths are cleared and no
            // folders are made.
            std::vector<PlannedFile> files = PlanFiles(inputs, output);
            if (req.dryRun) {
                for (PlannedFile& f : files) f.output.clear();
            } else if (!output.folder.empty()) {
                MakeOutputFolders(files);
            }
            // The request serves as the pattern for every file: its input and output are still
            // empty here, and the paths come from the plan.
            if (batch) return RunBatch(files, BatchOptions{req, jobs, timeout, json, progress.on});
            // One input that is not a folder. Until this line req.input is empty for a run, so an
            // error from the planning above is reported without a file name from it.
            req.input = files[0].input;
            req.output = files[0].output;
        }
        const RunResult r = RunOnFile(req, progress.fn());
        if (json) std::cout << RunReportJson(req, r, /*withTrees=*/!quiet) << "\n";
        else PrintReport(req, r, quiet);
        // The report is already out by now, so a failed undo check still shows what the command
        // did, and the exit status tells of the failure.
        if (r.undoChecked && !r.undoProblem.empty()) {
            std::cerr << "regroup-host: " << req.input << ": undo check failed: " << r.undoProblem << "\n";
            return kExitError;
        }
        return 0;
    } catch (const std::exception& e) {
        // Clears a progress line that the failed phase left behind, so that the message starts on
        // a clean line.
        if (progress.on) std::fprintf(stderr, "\r\033[K");
        std::cerr << "regroup-host: " << ErrorText(e, req.input) << "\n";
    }
    return kExitError;
}
