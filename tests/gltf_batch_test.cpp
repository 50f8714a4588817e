// The command-line host on many files at once: workers that run file after file, each file with
// a fresh host, so that a refused, crashing or hanging file fails alone and nothing of one file
// reaches the next; results mirrored below --out-dir and the same whatever the number of
// workers; inputs never replaced without --in-place; a JSON stream a script reads line by line.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gltf_fixtures.hpp"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

extern char** environ;

using namespace gltftest;
namespace fs = std::filesystem;

namespace {

const std::string kStreet = std::string(REGROUP_SAMPLES_DIR) + "/street/street.gltf";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every file below `dir` with its bytes, by its path below `dir`.
std::map<std::string, std::string> FilesBelow(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path().lexically_relative(dir).string()] = Slurp(e.path().string());
    return files;
}

std::vector<std::string> TempFilesBelow(const std::string& dir) {
    std::vector<std::string> temps;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (Contains(e.path().filename().string(), ".tmp-")) temps.push_back(e.path().string());
    return temps;
}

// The line of the status output about `file`.
std::string LineOf(const std::string& out, const std::string& file) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (Contains(line, file + ":") || Contains(line, file + " ->")) return line;
    return "(no line about " + file + ")";
}

// A scene of two mesh nodes with materials `a` and `b` below a null "Root".
std::string WriteTwoMaterials(const std::string& dir, const std::string& name, const std::string& a, const std::string& b) {
    ModelBuilder m;
    const int ma = m.mesh({m.material(a)}), mb = m.mesh({m.material(b)});
    m.scene({m.node({.name = "Root", .children = {m.node({.name = "A", .mesh = ma}), m.node({.name = "B", .mesh = mb})}})});
    return WriteModel(m, dir, name);
}

// A scene whose first root is a camera: the batch plugin's command crashes on it; with an
// object below the camera it ends the process without a word.
void WriteCameraFirst(const std::string& dir, const std::string& name, bool quiet = false) {
    ModelBuilder m;
    std::vector<int> below;
    if (quiet) below.push_back(m.node({.name = "Below"}));
    m.scene({m.node({.name = "Cam", .camera = m.camera("Cam"), .children = below}), m.node({.name = "Root"})});
    WriteModel(m, dir, name);
}

// A scene whose first root is a light: the batch plugin's command hangs on it; with an object
// below the light it also holds SIGTERM back.
void WriteLightFirst(const std::string& dir, const std::string& name, bool deaf) {
    ModelBuilder m;
    std::vector<int> below;
    if (deaf) below.push_back(m.node({.name = "Below"}));
    m.scene({m.node({.name = "Lamp", .light = m.light("Lamp"), .children = below})});
    WriteModel(m, dir, name);
}

// The status output ends with the summary: "<n> files: <ok> ok, <failed> failed; ...".
TEST(GltfBatch, BadFilesFailAloneAndLeaveNothingHalfWritten) {
    const std::string dir = TempDir("batch-bad"), in = dir + "/in", out = dir + "/out";
    fs::create_directories(in + "/sub");
    fs::create_directories(out);
    const std::string good = WriteTwoMaterials(in, "good.gltf", "Red", "Blue");
    const std::string goodGlb = WriteTwoMaterials(in + "/sub", "good2.glb", "Red", "Blue");
    WriteFile(in + "/broken.gltf", "{\"asset\": {\"version\": \"2.0\"}, \"nodes\": [");
    WriteCameraFirst(in, "crash.gltf");
    WriteLightFirst(in, "hang.gltf", false);
    WriteLightFirst(in, "deaf.gltf", true);
    // What a worker killed while writing would leave: its own temporary names go, another's stay.
    WriteFile(out + "/.crash.gltf.tmp-a1B2c3", "half");
    WriteFile(out + "/.crash.bin.tmp-d4E5f6", "half");
    WriteFile(out + "/.other.gltf.tmp-g7H8i9", "someone else's");

    const HostRun r = RunHost({"run", in, "--plugins", BATCH_PLUGIN_DIR, "--command", "Batch Fixture", "--out-dir", out,
                               "--timeout", "2", "-j", "3"});
    EXPECT_NE(r.status, 0);
    const std::string p = in + "/";
    EXPECT_TRUE(LineOf(r.out, p + "good.gltf").starts_with("ok")) << r.out;
    EXPECT_TRUE(LineOf(r.out, p + "sub/good2.glb").starts_with("ok")) << r.out;
    EXPECT_TRUE(Contains(LineOf(r.out, p + "broken.gltf"), "failed  " + p + "broken.gltf: line 1")) << r.out;
    EXPECT_TRUE(Contains(LineOf(r.out, p + "crash.gltf"), "plugin crashed (signal 11)")) << r.out;
    EXPECT_TRUE(Contains(LineOf(r.out, p + "hang.gltf"), "timed out after 2 s")) << r.out;
    EXPECT_TRUE(Contains(LineOf(r.out, p + "deaf.gltf"), "killed: it did not end on SIGTERM")) << r.out;
    EXPECT_TRUE(Contains(r.out, "6 files: 2 ok, 4 failed;")) << r.out;

    // The command changes nothing: the good files come out as they went in; of the others,
    // nothing at all.
    const auto written = FilesBelow(out);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : written) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{".other.gltf.tmp-g7H8i9", "good.bin", "good.gltf", "sub/good2.glb"}));
    EXPECT_EQ(Slurp(out + "/good.gltf"), Slurp(good));
    EXPECT_EQ(Slurp(out + "/sub/good2.glb"), Slurp(goodGlb));
}

// One worker runs the files in turn: a file that fails in the middle of the list fails alone,
// with its own error, and the worker that takes over writes every file behind it.
TEST(GltfBatch, FileFailingInTheMiddleLeavesTheRestToANewWorker) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> writeMiddle;  // as b.gltf
        const char* error;
    };
    const std::vector<Case> cases = {
        {"crash", [](const std::string& d) { WriteCameraFirst(d, "b.gltf"); }, "plugin crashed (signal 11)"},
        // What the worker printed for the file before is not taken for this one's last word.
        {"silent end", [](const std::string& d) { WriteCameraFirst(d, "b.gltf", true); }, "the worker ended with status 3 without a report"},
        {"hang", [](const std::string& d) { WriteLightFirst(d, "b.gltf", false); }, "timed out after 1 s"},
        {"refused", [](const std::string& d) { WriteFile(d + "/b.gltf", R"({"asset": {"version": "2.0"}, "nodes": [{"children": [5]}]})"); },
         "node 5 does not exist"},
    };
    for (const Case& c : cases) {
        const std::string dir = TempDir(std::string("batch-middle-") + c.name), in = dir + "/in", out = dir + "/out";
        fs::create_directories(in);
        std::vector<std::string> good;
        for (const char* name : {"a.gltf", "c.gltf", "d.gltf"}) good.push_back(WriteTwoMaterials(in, name, "Red", "Blue"));
        c.writeMiddle(in);
        const HostRun r = RunHost({"run", in, "--plugins", BATCH_PLUGIN_DIR, "--out-dir", out, "--timeout", "1", "-j", "1"});
        EXPECT_EQ(r.status, 1) << c.name;
        const std::string failed = LineOf(r.out, in + "/b.gltf");
        EXPECT_TRUE(failed.starts_with("failed  " + in + "/b.gltf: ")) << c.name << ": " << r.out;
        EXPECT_TRUE(Contains(failed, c.error)) << c.name << ": " << r.out;
        EXPECT_FALSE(Contains(failed, "nothing changed")) << c.name << ": " << r.out;
        for (const std::string& g : good) {
            const std::string name = fs::path(g).filename().string();
            EXPECT_TRUE(LineOf(r.out, g).starts_with("ok")) << c.name << ": " << r.out;
            EXPECT_EQ(Slurp(out + "/" + name), Slurp(g)) << c.name << ": " << name;
        }
        EXPECT_TRUE(Contains(r.out, "4 files: 3 ok, 1 failed;")) << c.name << ": " << r.out;
        EXPECT_FALSE(fs::exists(out + "/b.gltf")) << c.name;
        EXPECT_TRUE(TempFilesBelow(out).empty()) << c.name;
    }
}

// Files run one after another in one worker report only their own warnings and merges.
TEST(GltfBatch, NothingOfAFileReachesTheNextOnesReport) {
    const std::string dir = TempDir("batch-own-report"), in = dir + "/in";
    fs::create_directories(in);
    ModelBuilder pointer;  // equal materials that animation pointers keep apart: a warning
    const int ma = pointer.mesh({pointer.material("Red")}), mb = pointer.mesh({pointer.material("Red")});
    pointer.scene({pointer.node({.name = "Root", .children = {pointer.node({.name = "A", .mesh = ma}), pointer.node({.name = "B", .mesh = mb})}})});
    pointer.json()["extensionsUsed"] = Json::array({"KHR_animation_pointer"});
    WriteModel(pointer, in, "a.gltf");
    WriteTwoMaterials(in, "b.gltf", "Red", "Blue");  // equal but for the name: merged, without a warning
    ModelBuilder apart;                               // neither
    const int mr = apart.mesh({apart.material("Red")}), mg = apart.mesh({apart.material("Glossy")});
    apart.json()["materials"][1]["pbrMetallicRoughness"] = {{"roughnessFactor", 0.1}};
    apart.scene({apart.node({.name = "Root", .children = {apart.node({.name = "A", .mesh = mr}), apart.node({.name = "B", .mesh = mg})}})});
    WriteModel(apart, in, "c.gltf");

    const HostRun r = RunHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--merge-equal-materials", "--dry-run", "--json", "-j", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    struct Seen {
        size_t warnings = 0, merges = 0, groups = 0;
        bool operator==(const Seen&) const = default;
    };
    std::map<std::string, Seen> seen;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        rapidjson::Document d;
        d.Parse(line.c_str());
        ASSERT_TRUE(d.IsObject()) << line;
        if (d.HasMember("file"))
            seen[fs::path(d["file"].GetString()).filename().string()] = {d["warnings"].Size(), d["materialMerges"].Size(), d["groupsMade"].GetUint()};
    }
    EXPECT_TRUE(seen == (std::map<std::string, Seen>{{"a.gltf", {1, 0, 2}}, {"b.gltf", {0, 1, 1}}, {"c.gltf", {0, 0, 2}}})) << r.out;
}

// A plugin library the system does not unload keeps its variables: the next file would start
// the plugin on them. Each such file gets a worker of its own.
TEST(GltfBatch, PluginThatStaysLoadedMeetsNoOtherFile) {
    const std::string dir = TempDir("batch-stays"), in = dir + "/in";
    fs::create_directories(in);
    for (const char* name : {"a.gltf", "b.gltf", "c.gltf"}) WriteTwoMaterials(in, name, "Red", "Blue");
    const HostRun r = RunHost({"run", in, "--plugins", STAYING_PLUGIN_DIR, "--out-dir", dir + "/out", "-j", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "3 files: 3 ok, 0 failed;")) << r.out;
}

// The real command over a folder and a file: results mirrored below --out-dir, the same bytes
// with one worker and with two, and with --json a stream of one object per line.
TEST(GltfBatch, MirroredOutputsTheSameWhateverTheWorkers) {
    const std::string dir = TempDir("batch-mirror"), in = dir + "/in";
    fs::create_directories(in + "/a/b");
    fs::create_directories(in + "/.hidden");
    for (const char* f : {"street.gltf", "street.bin"}) fs::copy_file(fs::path(kStreet).parent_path() / f, in + "/a/" + f);
    WriteTwoMaterials(in, "two.gltf", "Red", "Blue");
    WriteTwoMaterials(in + "/a/b", "deep.glb", "Red", "Red");
    WriteTwoMaterials(in + "/.hidden", "skipped.gltf", "Red", "Blue");
    WriteFile(in + "/a/notes.txt", "not a scene");
    WriteFile(in + "/broken.glb", "glTF");
    const std::string single = WriteTwoMaterials(dir, "single.gltf", "Green", "Blue");

    const HostRun one = RunHost({"run", in, single, "--plugins", REGROUP_PLUGIN_DIR, "--out-dir", dir + "/out1", "-j", "1"});
    const HostRun two = RunHost({"run", in, single, "--plugins", REGROUP_PLUGIN_DIR, "--out-dir", dir + "/out2", "-j", "2", "--json"});
    EXPECT_EQ(one.status, 1) << one.out << one.err;
    EXPECT_EQ(two.status, 1) << two.out << two.err;
    const auto files = FilesBelow(dir + "/out1");
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a/b/deep.glb", "a/street.bin", "a/street.gltf", "single.bin", "single.gltf",
                                               "two.bin", "two.gltf"}));
    EXPECT_TRUE(files == FilesBelow(dir + "/out2"));
    EXPECT_EQ(gltftest::ChildNames(gltfhost::LoadGltfFile(dir + "/out1/two.gltf"), "Root"),
              (std::vector<std::string>{"Mat<Red>", "Mat<Blue>"}));

    // Every line is a JSON object: one per file, in any order, then the summary.
    std::istringstream lines(two.out);
    std::map<std::string, bool> ok;
    std::string line, last;
    while (std::getline(lines, line)) {
        rapidjson::Document d;
        d.Parse(line.c_str());
        ASSERT_FALSE(d.HasParseError()) << line;
        ASSERT_TRUE(d.IsObject()) << line;
        last = line;
        if (!d.HasMember("file")) continue;
        ok[d["file"].GetString()] = d["ok"].GetBool();
        if (d["ok"].GetBool()) {
            EXPECT_TRUE(d["error"].IsNull()) << line;
            EXPECT_TRUE(d["groupsMade"].IsUint() && d["objectsMoved"].IsUint() && d["written"].IsArray()) << line;
        } else {
            EXPECT_TRUE(d["error"].IsString()) << line;
        }
    }
    EXPECT_EQ(ok, (std::map<std::string, bool>{{in + "/a/b/deep.glb", true},
                                               {in + "/a/street.gltf", true},
                                               {in + "/broken.glb", false},
                                               {in + "/two.gltf", true},
                                               {single, true}}));
    rapidjson::Document summary;
    summary.Parse(last.c_str());
    ASSERT_TRUE(summary.IsObject() && summary.HasMember("summary")) << last;
    EXPECT_EQ(summary["files"].GetUint(), 5u);
    EXPECT_EQ(summary["failed"].GetUint(), 1u);
    EXPECT_EQ(summary["groupsMade"].GetUint(), 4u + 2u + 2u + 2u);  // street, two, deep, single

    // A survey writes nothing.
    const HostRun survey = RunHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--out-dir", dir + "/out3", "--dry-run"});
    EXPECT_TRUE(Contains(survey.out, "4 files: 3 ok, 1 failed;")) << survey.out;
    EXPECT_FALSE(fs::exists(dir + "/out3") && !fs::is_empty(dir + "/out3"));

    // An output folder inside the input folder is not searched: a second run takes the same files.
    for (int run = 0; run < 2; ++run) {
        const HostRun again = RunHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--out-dir", in + "/regrouped"});
        EXPECT_TRUE(Contains(again.out, "4 files: 3 ok, 1 failed;")) << again.out;
    }
}

// Inputs are replaced only with --in-place; outputs that would land on each other are refused
// before anything runs.
TEST(GltfBatch, InputsAndOutputsNeverOverwrittenUnasked) {
    const std::string dir = TempDir("batch-refuse"), in = dir + "/in";
    fs::create_directories(in + "/x");
    fs::create_directories(in + "/y");
    const std::string a = WriteTwoMaterials(in + "/x", "a.gltf", "Red", "Blue");
    WriteTwoMaterials(in + "/y", "a.gltf", "Red", "Blue");
    const std::string before = Slurp(a);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"-o onto the input", {a, "-o", a}, "give --in-place"},
        {"--out-dir onto the inputs", {in + "/x", "--out-dir", in + "/x"}, "give --in-place"},
        {"two files with one name", {in + "/x/a.gltf", in + "/y/a.gltf", "--out-dir", dir + "/out"}, "would both be written to"},
        {"-o for many", {in, "-o", dir + "/one.gltf"}, "-o writes one file, and 2 files"},
        {"a file given twice", {in, a}, "are the same file"},
        {"nothing to run", {in + "/x", in + "/empty", "--out-dir", dir + "/out"}, "no .gltf or .glb file"},
    };
    fs::create_directories(in + "/empty");
    for (const Case& c : cases) {
        std::vector<std::string> args = {"run", "--plugins", REGROUP_PLUGIN_DIR};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const HostRun r = RunHost(args);
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_TRUE(Contains(r.err, c.error)) << c.name << ": " << r.err;
        EXPECT_EQ(Slurp(a), before) << c.name;
        EXPECT_FALSE(fs::exists(dir + "/out") || fs::exists(dir + "/one.gltf")) << c.name;
    }

    // A .gltf and a .glb of one name would share their buffer files' names.
    fs::create_directories(dir + "/pair");
    WriteTwoMaterials(dir + "/pair", "p.gltf", "Red", "Blue");
    WriteTwoMaterials(dir + "/pair", "p.glb", "Red", "Blue");
    HostRun r = RunHost({"run", dir + "/pair", "--plugins", REGROUP_PLUGIN_DIR, "--in-place"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(Contains(r.err, "whose buffer files share their names")) << r.err;

    // Asked for: each input replaced by its result.
    r = RunHost({"run", in + "/x", in + "/y", "--plugins", REGROUP_PLUGIN_DIR, "--in-place"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* sub : {"/x/a.gltf", "/y/a.gltf"})
        EXPECT_EQ(ChildNames(gltfhost::LoadGltfFile(in + sub), "Root"), (std::vector<std::string>{"Mat<Red>", "Mat<Blue>"})) << sub;
    EXPECT_TRUE(TempFilesBelow(in).empty());
}

// Stopped by a signal, the run stops its workers (their handlers remove their temporary
// files), says what was done and ends with the signal's status.
TEST(GltfBatch, StoppedRunStopsItsWorkers) {
    const std::string dir = TempDir("batch-stop");
    WriteTwoMaterials(dir, "a.gltf", "Red", "Blue");
    WriteLightFirst(dir, "b.gltf", false);
    WriteTwoMaterials(dir, "c.gltf", "Red", "Blue");
    std::vector<std::string> all = HostCommand();
    for (const char* a : {"run", "--plugins", BATCH_PLUGIN_DIR, "-j", "1", "--timeout", "0"}) all.push_back(a);
    all.push_back(dir);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // a.gltf's line comes when its worker is done; b.gltf's worker, which never ends, is next.
    std::string text;
    char buf[4096];
    for (ssize_t n; !Contains(text, "\n") && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    EXPECT_TRUE(text.starts_with("ok      " + dir + "/a.gltf")) << text;
    ::kill(pid, SIGTERM);
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << text;
    EXPECT_FALSE(Contains(text, dir + "/c.gltf")) << text;
    EXPECT_TRUE(Contains(text, "3 files: 1 ok, ")) << text;
    EXPECT_TRUE(Contains(text, "not run (interrupted)")) << text;
}

}  // namespace
