// Bad input to the command-line host: each case exits non-zero with an error naming the file
// and the place, and leaves no output file (nor a temporary one) behind.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gltf_fixtures.hpp"
#include "input_faults.hpp"
#include "output_files.hpp"
#include "emu/loader.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

using namespace gltftest;
namespace fs = std::filesystem;

namespace {

// A valid file to break: one mesh node below "Root", 8 positions (96 bytes) and 36 indices.
std::string Valid(const std::string& patch = "") {
    // The cases that swap the whole node list repeat this text byte for byte, so the two must
    // change together.
    std::string nodes = R"("nodes":[{"name":"Root","children":[1]},{"name":"Box","mesh":0}])";
    // The sizes fit with nothing to spare: 8 positions of 12 bytes fill the first 96 bytes and 36
    // two-byte indices the other 72, 168 in all. One more of anything, or one byte less, breaks
    // the file.
    std::string s = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],)" + nodes + R"(,
"meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1,"material":0}]}],
"materials":[{"name":"M"}],
"accessors":[{"bufferView":0,"componentType":5126,"count":8,"type":"VEC3","min":[0,0,0],"max":[1,1,1]},
             {"bufferView":1,"componentType":5123,"count":36,"type":"SCALAR"}],
"bufferViews":[{"buffer":0,"byteLength":96},{"buffer":0,"byteOffset":96,"byteLength":72}],
"buffers":[{"uri":"in.bin","byteLength":168}]})";
    // A patch reads "old=new" and is split at its first '=', so the old text cannot contain one
    // while the new text may. For example "count":36="count":37 swaps the index count. Just the
    // first match is replaced, and an old text that is not found leaves the file valid.
    if (!patch.empty()) {
        const size_t at = s.find(patch.substr(0, patch.find('=')));
        if (at != std::string::npos) s.replace(at, patch.find('='), patch.substr(patch.find('=') + 1));
    }
    return s;
}

// `gltf` with one point light among its extensions.
std::string WithOneLight(std::string gltf) {
    // This text brings its own opening brace and ends in a comma, so it can take the place of the
    // first character of `gltf`, which must be a '{' followed by at least one member.
    const std::string lights =
        R"({"extensionsUsed":["KHR_lights_punctual"],"extensions":{"KHR_lights_punctual":{"lights":[{"type":"point"}]}},)";
    return gltf.replace(0, 1, lights);
}

// The cases fill this in by position, so the order of the fields matters. The output name comes
// last because few cases change it.
struct BadCase {
    const char* name;
    std::string gltf;                        // in.gltf ("" : not written)
    size_t binBytes = 168;                   // in.bin of this length (0: absent)
    std::vector<std::string> extraArgs;      // after "run in.gltf -o out.gltf"
    std::vector<const char*> expect;         // substrings of the error
    const char* output = "out.gltf";
};

// GoogleTest finds this by argument lookup and prints the name in place of the whole struct with
// its JSON text.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

std::vector<BadCase> Cases() {
    // The old half of a patch, ending in '=': a case appends the node list it wants instead.
    const std::string two = R"("nodes":[{"name":"Root","children":[1]},{"name":"Box","mesh":0}]=)";
    // Most cases change one thing so that a single check must catch it. ViewBeyondBuffer ends at
    // 100 + 72 = 172 of 168 bytes; AccessorBeyondView needs 37 * 2 = 74 of 72. In Cycle, node 1
    // gets a second parent, while in PureCycle nodes 1 and 2 have one parent each, so just a
    // search for cycles finds them. In PlacementBeyondFloats 1e30 and 1e10 each fit a 32-bit
    // float, but their product 1e40 does not. The command ID would become 1024944 if cut to 32
    // bits, so the error must quote it in full.
    return {
        {"BrokenJson", R"({"asset":{"version":"2.0"},
 "nodes":[{"name":"a"} {"name":"b"}]})", 168, {}, {"in.gltf", "line 2, column", "broken JSON"}},
        {"NotAnObject", "[1,2,3]", 168, {}, {"in.gltf", "not an object"}},
        {"TooDeep", std::string(300, '[') + std::string(300, ']'), 168, {}, {"in.gltf", "deeper than"}},
        {"NestedTooDeep", R"({"asset":{"version":"2.0"},"extras":)" + std::string(300, '[') + std::string(300, ']') + "}", 168, {},
         {"in.gltf", "deeper than"}},
        {"NoAsset", Valid(R"({"asset":{"version":"2.0"},={)"), 168, {}, {"in.gltf", "asset", "missing"}},
        {"NoVersion", Valid(R"("asset":{"version":"2.0"}="asset":{"generator":"g"})"), 168, {}, {"in.gltf", "asset", "has no version"}},
        {"MissingBuffer", Valid(), 0, {}, {"in.gltf", "buffers[0].uri", "in.bin"}},
        {"ShortBuffer", Valid(), 100, {}, {"in.gltf", "buffers[0].byteLength", "in.bin", "holds 100 bytes"}},
        {"ViewBeyondBuffer", Valid(R"("byteOffset":96,"byteLength":72=)" R"("byteOffset":100,"byteLength":72)"), 168, {},
         {"in.gltf", "bufferViews[1]", "beyond the end"}},
        {"AccessorBeyondView", Valid(R"("count":36=)" R"("count":37)"), 168, {}, {"in.gltf", "accessors[1]"}},
        {"ChildOutOfRange", Valid(two + R"("nodes":[{"name":"Root","children":[1,7]},{"name":"Box","mesh":0}])"), 168, {},
         {"in.gltf", "nodes[0].children[1]", "node 7 does not exist"}},
        {"MaterialOutOfRange", Valid(R"("material":0=)" R"("material":3)"), 168, {}, {"in.gltf", "meshes[0].primitives[0].material"}},
        {"IndicesOutOfRange", Valid(R"("indices":1=)" R"("indices":5)"), 168, {}, {"in.gltf", "meshes[0].primitives[0].indices", "accessor 5"}},
        {"MeshOutOfRange", Valid(R"("mesh":0=)" R"("mesh":-2)"), 168, {}, {"in.gltf", "nodes[1].mesh"}},
        {"Cycle", Valid(two + R"("nodes":[{"name":"Root","children":[1]},{"name":"Box","mesh":0,"children":[2]},{"name":"C","children":[1]}])"),
         168, {}, {"in.gltf", "already has parent"}},
        {"PureCycle", Valid(two + R"("nodes":[{"name":"Root"},{"name":"Box","mesh":0,"children":[2]},{"name":"C","children":[1]}])"),
         168, {}, {"in.gltf", "cycle"}},
        {"TwoParents", Valid(two + R"("nodes":[{"name":"Root","children":[1,2]},{"name":"Box","mesh":0},{"name":"C","children":[1]}])"),
         168, {}, {"in.gltf", "nodes[2].children[0]", "already has parent node 0"}},
        {"SceneRootWithParent", Valid(R"("scenes":[{"nodes":[0]}]=)" R"("scenes":[{"nodes":[0,1]}])"), 168, {},
         {"in.gltf", "scenes[0].nodes[1]", "cannot be a scene root"}},
        {"SceneRootListedTwice", Valid(R"("scenes":[{"nodes":[0]}]=)" R"("scenes":[{"nodes":[0]},{"nodes":[0,0]}])"), 168, {},
         {"in.gltf", "scenes[1].nodes[1]", "node 0 is listed twice"}},
        {"MatrixNotAffine", Valid(R"({"name":"Root",={"name":"Root","matrix":[1,0,0,1, 0,1,0,0, 0,0,1,0, 0,0,0,1],)"), 168, {},
         {"in.gltf", "nodes[0].matrix", "affine"}},
        {"LightIndexBeyondAnyIndex",
         Valid(R"({"name":"Box",={"name":"Box","extensions":{"KHR_lights_punctual":{"light":1e20}},)"), 168, {},
         {"in.gltf", "nodes[1].extensions.KHR_lights_punctual.light"}},
        {"LightIndexFraction",  // light 0 exists: 0.5 must not be taken for it
         WithOneLight(Valid(R"({"name":"Box",={"name":"Box","extensions":{"KHR_lights_punctual":{"light":0.5}},)")), 168, {},
         {"in.gltf", "nodes[1].extensions.KHR_lights_punctual.light"}},
        {"TranslationBeyondFloats", Valid(R"({"name":"Root",={"name":"Root","translation":[1e39,0,0],)"), 168, {},
         {"in.gltf", "nodes[0]", "32-bit floats"}},
        {"PlacementBeyondFloats",
         Valid(two + R"("nodes":[{"name":"Root","scale":[1e30,1e30,1e30],"children":[1]},{"name":"Box","mesh":0,"translation":[1e10,0,0]}])"),
         168, {}, {"in.gltf", "nodes[1]", "32-bit floats"}},
        {"CommandIdBeyond32Bits", Valid(), 168, {"--command", "4295992240"}, {"no command with plugin ID 4295992240"}},
        {"UnknownSelect", Valid(), 168, {"--select", "Nope"}, {"in.gltf", "--select 'Nope'", "no node"}},
        {"AmbiguousSelect", Valid(two + R"("nodes":[{"name":"Root","children":[1,2]},{"name":"Box","mesh":0},{"name":"Box"}])"), 168,
         {"--select", "Box"}, {"in.gltf", "--select 'Box'", "2 nodes match"}},
        {"SelectIndexOutOfRange", Valid(), 168, {"--select", "#9"}, {"in.gltf", "--select '#9'", "no node 9"}},
        {"NoPluginFound", Valid(), 168, {"--plugins", "EMPTY"}, {"in.gltf", "no plugin"}},
        {"MissingInput", "", 0, {}, {"in.gltf", "cannot be read"}},
        {"OutputFolderMissing", Valid(), 168, {}, {"no/such/folder/out.gltf", "does not exist"}, "no/such/folder/out.gltf"},
        {"OutputNotGltf", Valid(), 168, {}, {"out.txt", "must end in .gltf or .glb"}, "out.txt"},
    };
}

// The fixture holds no state: what a case needs is in its parameter and in a folder of its own.
class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, ClearErrorNonZeroExitNoOutput) {
    const BadCase& c = GetParam();
    // The case name becomes part of the folder name, so it has to be unique and usable in a path.
    const std::string dir = TempDir(std::string("bad-") + c.name);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the host starts.
    if (!c.gltf.empty()) std::ofstream(dir + "/in.gltf") << c.gltf;
    if (c.binBytes) std::ofstream(dir + "/in.bin", std::ios::binary) << std::string(c.binBytes, '\0');
    // Made for every case, though just one uses it as its plugin folder; the check for leftovers
    // therefore allows it.
    fs::create_directories(dir + "/empty");
    std::vector<std::string> args = {"run", dir + "/in.gltf", "-o", dir + "/" + c.output};
    // The table is built before any folder exists, so it writes EMPTY where the path of the empty
    // folder belongs.
    for (const std::string& a : c.extraArgs) args.push_back(a == "EMPTY" ? dir + "/empty" : a);
    // The usual plugin folder is added unless the case names its own, which would otherwise be
    // given twice.
    if (std::find(args.begin(), args.end(), "--plugins") == args.end()) args.insert(args.end(), {"--plugins", REGROUP_PLUGIN_DIR});
    const HostRun r = RunHost(args);
    EXPECT_NE(r.status, 0) << r.out;
    // Together with the check above this accepts 1 to 63.
    EXPECT_LT(r.status, 64) << "an error, not a crash:\n" << r.err;
    for (const char* e : c.expect) EXPECT_NE(r.err.find(e), std::string::npos) << "missing '" << e << "' in:\n" << r.err;
    // The walk is recursive and the list names what the test itself made, so a temporary file
    // fails the test, and so does a folder "no" created for the missing output path.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string f = e.path().filename().string();
        EXPECT_TRUE(f == "in.gltf" || f == "in.bin" || f == "empty") << "left behind: " << e.path();
    }
}

// The case name becomes the test's name, so it may hold just letters, digits and underscores and
// must not repeat. A single case can then be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Files, BadInput, ::testing::ValuesIn(Cases()), [](const auto& i) { return std::string(i.param.name); });

// An output whose files cannot all be put in place replaces none of them: the files from before
// stay as they were, and nothing temporary is left.
TEST(GltfInput, OutputInTheWayLeavesTheEarlierFiles) {
    const std::string dir = TempDir("in-the-way");
    std::ofstream(dir + "/in.gltf") << Valid();
    std::ofstream(dir + "/in.bin", std::ios::binary) << std::string(168, '\0');
    // A file cannot be renamed over a folder, so the main output has no way into place, although
    // the input itself is valid.
    fs::create_directories(dir + "/out.gltf");  // the main file's name is a folder
    // A known text, so that the comparison after the run shows whether the buffer was replaced
    // before the main file failed.
    std::ofstream(dir + "/out.bin") << "the earlier buffer";
    const HostRun r = RunHost({"run", dir + "/in.gltf", "-o", dir + "/out.gltf", "--plugins", REGROUP_PLUGIN_DIR});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_LT(r.status, 64) << r.err;
    EXPECT_NE(r.err.find("is a folder"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(dir + "/out.bin"), "the earlier buffer");
    // The folder must survive as well: making room by deleting it would count as a failure.
    EXPECT_TRUE(fs::is_directory(dir + "/out.gltf"));
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string f = e.path().filename().string();
        EXPECT_TRUE(f == "in.gltf" || f == "in.bin" || f == "out.gltf" || f == "out.bin") << "left behind: " << e.path();
    }
}

// The output is the input's text with the edits: an input rewritten in place while it was held
// is refused rather than spliced from bytes that are no longer the ones read. One replaced by
// another file under its name (as --in-place and editors do) is still the one read. Both for a
// small file and for a large one, whose pages are let go while the host holds the scene.
TEST(GltfInput, InputRewrittenInPlaceWhileHeldIsNotWritten) {
    const std::string dir = TempDir("rewritten");
    std::ofstream(dir + "/in.bin", std::ios::binary) << std::string(168, '\0');
    for (const bool large : {false, true}) {
        // A patch for Valid() that adds 20 MiB of padding inside the asset. The small case passes
        // an empty patch and gets the plain file.
        const std::string pad = large ? R"("asset":{"version":"2.0"}="asset":{"version":"2.0","extras":")" + std::string(20 << 20, 'x') + "\"}" : "";
        for (const bool inPlace : {true, false}) {
            // The input is written anew each time round, since the previous round left the changed
            // text under this name.
            std::ofstream(dir + "/in.gltf") << Valid(pad);
            gltfhost::Document doc = gltfhost::LoadGltfFile(dir + "/in.gltf");
            doc.letGoNumbers();  // as while the host holds the scene: read again before the writing
            std::string changed = Valid(pad);
            // The text replaced is 13 characters long and the new one 14, so the changed file is
            // one byte longer and still valid JSON.
            changed.replace(changed.find(R"("name":"Root")"), 13, R"("name":"Roots")");
            if (inPlace) {
                // Opening the existing file truncates and refills it, so the document loaded above
                // now looks at changed bytes.
                std::ofstream(dir + "/in.gltf") << changed;
            } else {
                // The rename gives the name to a new file. The one that was loaded lives on
                // without a name for as long as it is held, with its bytes untouched.
                std::ofstream(dir + "/new.gltf") << changed;
                fs::rename(dir + "/new.gltf", dir + "/in.gltf");
            }
            // No edits are added, so a successful write must give back the text as it was read.
            gltftext::Splice splice(doc);
            const std::string out = dir + "/out.gltf";
            // The small replaced case writes this file just before the large rewritten one checks
            // that it does not exist. Removing a file that is not there is no error.
            fs::remove(out);
            SCOPED_TRACE(std::string(large ? "large" : "small") + (inPlace ? ", rewritten in place" : ", replaced"));
            if (inPlace) {
                // Reading again and writing are tried separately because each has to notice the
                // change by itself, and they throw different types: TextError from the text layer,
                // GltfError with the file's name from the writer. ADD_FAILURE is reached when
                // nothing was thrown.
                try {
                    doc.readNumbersAgain();
                    ADD_FAILURE() << "placements read again from a file that changed";
                } catch (const gltftext::TextError& e) {
                    EXPECT_NE(std::string(e.what()).find("the file changed while it was being read"), std::string::npos) << e.what();
                }
                try {
                    gltfhost::WriteGltfFile(doc, splice, out);
                    ADD_FAILURE() << "written from a file that changed";
                } catch (const gltfhost::GltfError& e) {
                    EXPECT_NE(std::string(e.what()).find("in.gltf: the file changed while it was being read"), std::string::npos) << e.what();
                }
                EXPECT_FALSE(fs::exists(out));
            } else {
                // The numbers were let go above, so they are read back before the writing, this
                // time from the unchanged old file.
                doc.readNumbersAgain();
                gltfhost::WriteGltfFile(doc, splice, out);
                // The closing quote is part of the search, so "Roots" from the new file would not
                // match.
                EXPECT_NE(Slurp(out).find(R"("name":"Root")"), std::string::npos);  // the bytes read
            }
        }
    }
}

// A file that another program cuts short while the run has it mapped faults where its bytes are
// read past the new end: the run ends with a line naming the file, status 1 and its temporary
// output files removed; also with the plugins' crash handling in place, which asks first.
TEST(GltfInputDeathTest, InputCutShortWhileReadEndsTheRunCleanly) {
    const std::string dir = TempDir("cut-short");
    std::ofstream(dir + "/in.bin", std::ios::binary) << std::string(168, '\0');
    for (const bool crashHandling : {false, true}) {
        SCOPED_TRACE(crashHandling ? "with the plugins' crash handling" : "without it");
        // Written again for each round, because the child process cuts the real file on disk to
        // nothing.
        std::ofstream(dir + "/in.gltf") << Valid();
        // The block runs in a child process, so its signal handlers and its exit do not touch the
        // test program. The handler for short input is installed before the crash handling, which
        // then sits in front of it. The temporary output is created before the cut so that there
        // is something to clean up. The volatile read forces a real access to the page that is
        // gone. Status 3 means the cut failed and 0 that the read went through; the test passes on
        // 1 with the message.
        EXPECT_EXIT(
            {
                gltfhost::EndRunsWhoseInputIsCutShort();
                emu::Host host;
                if (crashHandling) emu::InstallCrashHandling(host);
                const gltfhost::Document doc = gltfhost::LoadGltfFile(dir + "/in.gltf");
                gltfhost::OutputFiles files(dir + "/out.gltf");
                ::close(files.create(dir + "/out.gltf"));
                if (::truncate((dir + "/in.gltf").c_str(), 0) != 0) std::exit(3);
                const volatile char last = doc.json.back();
                (void)last;
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "in.gltf: the file was cut short by another program while it was being read");
        // The parent looks for leftovers after the child has ended. A result of 0 from rfind would
        // mean that the name starts with the temporary prefix.
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().rfind(".out.gltf.tmp", 0), std::string::npos) << e.path();
    }
}

TEST(GltfInput, GlbContainerErrorsNameTheChunk) {
    const std::string dir = TempDir("bad-glb");
    ModelBuilder b;
    b.scene({b.node({.name = "Root", .mesh = b.mesh({-1})})});
    // A good file is built once and both broken ones are made from its bytes, so each differs from
    // it in one way.
    const std::string bytes = Slurp(WriteModel(b, dir, "good.glb"));
    // The GLB header states the length of the whole file, which half the bytes cannot match, so
    // the error is about the header and not about a chunk.
    std::ofstream(dir + "/cut.glb", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    HostRun r = RunHost({"tree", dir + "/cut.glb"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cut.glb: GLB header"), std::string::npos) << r.err;
    std::string badJson = bytes;
    badJson[20] = '#';  // the opening brace of the JSON chunk
    std::ofstream(dir + "/json.glb", std::ios::binary) << badJson;
    r = RunHost({"tree", dir + "/json.glb"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("json.glb: JSON chunk, line 1, column 1"), std::string::npos) << r.err;
}

TEST(GltfInput, HelpOnEverySubcommandAndUsageErrors) {
    // Help has to work without the arguments a subcommand otherwise requires, and it goes to
    // standard output with status 0.
    for (const char* sub : {"plugins", "tree", "run", "copy"}) {
        const HostRun r = RunHost({sub, "--help"});
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << sub << ":\n" << r.out;
    }
    // No subcommand, a subcommand without its input and an unknown one: the exit status is what
    // counts here, not the wording.
    EXPECT_NE(RunHost({}).status, 0);
    EXPECT_NE(RunHost({"run"}).status, 0);
    EXPECT_NE(RunHost({"frobnicate"}).status, 0);
}

}  // namespace
