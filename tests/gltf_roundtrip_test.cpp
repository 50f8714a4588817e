// Loading and writing without a command: the file comes back as it was, byte for byte, and so
// do its buffers; only the uris that must follow the output change. Its layout is kept unless
// another is asked for.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gltf_fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using namespace gltftest;
namespace fs = std::filesystem;

namespace {

using NodeDesc = ModelBuilder::NodeSpec;

// A scene with a bit of everything a file carries.
ModelBuilder Everything() {
    ModelBuilder b;
    const int red = b.material("Red");
    const int m = b.mesh({red, -1}, "two");
    const int lamp = b.node({.name = "Lamp", .light = b.light("Bulb")});
    const int cam = b.node({.name = "Cam", .camera = b.camera("View"), .t = {0, 1, 5}});
    const int part = b.node({.name = "Part", .mesh = m, .matrix = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1}});
    const int spin = b.node({.name = "Spin", .mesh = m, .r = {0, 0.3826834, 0, 0.9238795}});
    b.animate(spin, "rotation", "turn");
    const int bone = b.node({.name = "Bone"});
    const int skinned = b.node({.name = "Skinned", .mesh = b.skinnedMesh(red), .skin = b.skin({bone})});
    b.json()["samplers"] = Json::array({{{"name", "nearest"}, {"magFilter", 9728}}});
    b.scene({b.node({.name = "Root", .children = {lamp, cam, part, spin, bone, skinned}})});
    b.scene({b.node({.name = "Other scene root"})});
    return b;
}

// Every fixture kind, copied into another folder under the same name: every byte of the file
// and of its buffer files comes back.
struct FileKind {
    const char* name;
    std::function<std::string(const std::string& dir)> write;  // answers the path
};

void PrintTo(const FileKind& k, std::ostream* os) { *os << k.name; }

std::vector<FileKind> FileKinds() {
    return {
        {"CompactWithBin", [](const std::string& dir) { return WriteModel(Everything(), dir, "in.gltf"); }},
        {"IndentedWithBin", [](const std::string& dir) { return WriteModel(Everything(), dir, "in.gltf", {.indent = 2}); }},
        {"EmbeddedBuffer", [](const std::string& dir) { return WriteModel(Everything(), dir, "in.gltf", {.embedded = true}); }},
        {"Glb", [](const std::string& dir) { return WriteModel(Everything(), dir, "in.glb"); }},
        {"TabsAndCrlf",
         [](const std::string& dir) {
             const ModelBuilder b = Everything();
             std::string text = b.json().dump(1, '\t');
             for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.replace(at, 1, "\r\n");
             WriteFile(dir + "/in.bin", b.bin());
             WriteFile(dir + "/in.gltf", text.replace(text.find("\"byteLength\""), 0, "\"uri\": \"in.bin\", ") + "\r\n");
             return dir + "/in.gltf";
         }},
        {"HandWrittenWithExtrasEverywhere", [](const std::string& dir) { return WriteExtrasEverywhere(dir); }},
        {"GlbWithoutBin",
         [](const std::string& dir) {
             WriteFile(dir + "/in.glb", GlbBytes(R"({"asset":{"version":"2.0"},"nodes":[{"name":"Lonely"}]})", ""));
             return dir + "/in.glb";
         }},
    };
}

class CopyOf : public ::testing::TestWithParam<FileKind> {};

TEST_P(CopyOf, ComesBackByteForByte) {
    const std::string dir = TempDir(std::string("copy-") + GetParam().name);
    fs::create_directories(dir + "/src");
    fs::create_directories(dir + "/out");
    const std::string in = GetParam().write(dir + "/src");
    const std::string out = dir + "/out/" + fs::path(in).filename().string();
    const HostRun r = RunHost({"copy", in, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Slurp(out) == Slurp(in)) << "the copy differs:\n" << Slurp(out);
    for (const auto& e : fs::directory_iterator(dir + "/src")) {
        const fs::path copy = dir + "/out/" + e.path().filename().string();
        EXPECT_TRUE(fs::exists(copy)) << copy;
        EXPECT_TRUE(Slurp(e.path()) == Slurp(copy)) << copy;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/src"), {}), std::distance(fs::directory_iterator(dir + "/out"), {}))
        << "files beside the copy that the input did not have";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CopyOf, ::testing::ValuesIn(FileKinds()), [](const auto& i) { return std::string(i.param.name); });

// Every .gltf of the shared sample files: the copy's text is the input's but for the uris, which
// still name the same files (the buffer files, renamed after the output, with the same bytes).
TEST(GltfRoundTrip, SampleFilesComeBackByteForByte) {
    const fs::path samples = fs::path(REGROUP_SOURCE_DIR) / ".." / "shared" / "gltf-samples";
    if (!fs::is_directory(samples)) GTEST_SKIP() << "no sample files at " << samples;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(samples)) {
        if (e.path().extension() != ".gltf") continue;
        SCOPED_TRACE(e.path().string());
        ++files;
        const std::string dir = TempDir("copy-sample-" + e.path().stem().string());
        const std::string out = dir + "/" + e.path().filename().string();
        const HostRun r = RunHost({"copy", e.path().string(), "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        const Document a = gltfhost::LoadGltfFile(e.path().string()), b = gltfhost::LoadGltfFile(out);
        EXPECT_TRUE(MaskUris(a) == MaskUris(b)) << "the text differs beyond the uris";
        EXPECT_EQ(UrisFollow(a, b), "");
        EXPECT_TRUE(TempFilesIn(dir).empty());
    }
    EXPECT_GT(files, 0u);
}

// Buffers: a .gltf's buffer file is named after the output; data: URIs, absolute ones and those
// with a scheme stay as they are; relative image URIs still find their files from the new place.
TEST(GltfRoundTrip, BuffersAndImageUrisFollowTheOutput) {
    const std::string dir = TempDir("uris");
    ModelBuilder b;
    b.scene({b.node({.name = "Root", .mesh = b.mesh({b.material("M")})})});
    const std::string embedded = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    b.json()["images"] = Json::array({{{"uri", "textures/brick%20wall.png"}}, {{"uri", embedded}}, {{"uri", "https://example.com/a.png"}},
                                      {{"uri", "/absolute/b.png"}}});
    b.json()["textures"] = Json::array({{{"source", 0}}});
    b.json()["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"] = {{"index", 0}};
    fs::create_directories(dir + "/src/textures");
    WriteFile(dir + "/src/textures/brick wall.png", "not decoded");
    const std::string in = WriteModel(b, dir + "/src", "scene.gltf");
    fs::create_directories(dir + "/elsewhere/deeper");
    const std::string outPath = dir + "/elsewhere/deeper/result.gltf";
    const HostRun r = RunHost({"copy", in, "-o", outPath});
    ASSERT_EQ(r.status, 0) << r.err;
    const Document before = gltfhost::LoadGltfFile(in), out = gltfhost::LoadGltfFile(outPath);
    EXPECT_EQ(out.str(out.buffers[0].uri), "result.bin");
    EXPECT_EQ(out.str(out.images[0].uri), "../../src/textures/brick%20wall.png");
    EXPECT_EQ(UrisFollow(before, out), "");
    EXPECT_TRUE(MaskUris(before) == MaskUris(out));
    EXPECT_TRUE(TempFilesIn(dir + "/elsewhere/deeper").empty());
}

// A .gltf written as a .glb carries its buffer file in the BIN chunk, and back: the same
// content but for the buffer's uri, the same bytes, the same look.
TEST(GltfRoundTrip, GltfToGlbAndBack) {
    const std::string dir = TempDir("cross-format");
    const ModelBuilder b = Everything();
    const std::string in = WriteModel(b, dir, "in.gltf");
    ASSERT_EQ(RunHost({"copy", in, "-o", dir + "/mid.glb"}).status, 0);
    ASSERT_EQ(RunHost({"copy", dir + "/mid.glb", "-o", dir + "/back.gltf"}).status, 0);
    const Document a = gltfhost::LoadGltfFile(in), glb = gltfhost::LoadGltfFile(dir + "/mid.glb"),
                   back = gltfhost::LoadGltfFile(dir + "/back.gltf");
    auto withoutUri = [](const Document& d) {
        nlohmann::json j = nlohmann::json::parse(d.json);
        j["buffers"][0].erase("uri");
        return j;
    };
    ASSERT_TRUE(glb.binary && glb.glb.hasBin);
    EXPECT_EQ(withoutUri(glb), withoutUri(a));
    EXPECT_EQ(glb.json.substr(0, glb.json.find_last_not_of(' ') + 1).find('\n'), std::string::npos) << "the input was compact";
    EXPECT_TRUE(Slurp(dir + "/mid.glb").substr(glb.glb.binAt, b.bin().size()) == b.bin());
    EXPECT_EQ(withoutUri(back), withoutUri(a));
    EXPECT_EQ(back.str(back.buffers[0].uri), "back.bin");
    EXPECT_TRUE(Slurp(dir + "/back.bin").substr(0, b.bin().size()) == b.bin());
    EXPECT_LE(Slurp(dir + "/back.bin").size(), (b.bin().size() + 3) & ~size_t(3));
    EXPECT_EQ(CompareLook(a, glb), "");
    EXPECT_EQ(CompareLook(a, back), "");
    for (const std::string& f : {dir + "/mid.glb", dir + "/back.gltf"}) {
        const Validation v = Validate(f);
        if (!v.ran) GTEST_SKIP() << v.why;
        EXPECT_EQ(v.errors, 0) << f << ::testing::PrintToString(v.messages);
    }
}

// Where whitespace lies outside strings in `text`'s top-level object; npos when nowhere.
size_t WhitespaceOutsideStrings(std::string_view text) {
    const size_t end = text.find_last_of('}');
    bool inString = false;
    for (size_t i = text.find('{'); i < end; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            return i;
        }
    }
    return std::string_view::npos;
}

// "" when `text` is on several lines and every line starts with `unit` repeated as deep as the
// JSON nests there (a line that closes a bracket: one less), else the first line that does not.
std::string IndentationFault(std::string_view text, const std::string& unit) {
    int depth = 0, line = 1;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') --depth;
        else if (c == '\n') {
            ++line;
            size_t j = i + 1;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
            if (j == text.size()) break;
            const int expected = depth - (text[j] == '}' || text[j] == ']' ? 1 : 0);
            std::string want;
            for (int k = 0; k < expected; ++k) want += unit;
            if (text.substr(i + 1, j - i - 1) != want)
                return "line " + std::to_string(line) + " is not indented " + std::to_string(expected) + " levels: " +
                       std::string(text.substr(i + 1, std::min<size_t>(60, text.find('\n', i + 1) - i - 1)));
        }
    }
    return line > 1 ? "" : "the text is on one line";
}

// The output's layout: the input's, or what --compact or --pretty ask for, for a copy and for a
// run (whose fresh text must follow the same layout); the content is the same either way.
struct LayoutCase {
    const char* name;
    int inputIndent;  // -1: compact
    const char* option;
    bool run;
    int outputIndent;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, AsAskedWithTheSameContent) {
    const LayoutCase& c = GetParam();
    const std::string dir = TempDir(std::string("layout-") + c.name);
    fs::create_directories(dir + "/out");
    const std::string in = WriteModel(Everything(), dir, "in.gltf", {.indent = c.inputIndent});
    std::vector<std::string> args = {c.run ? "run" : "copy", in, "-o", dir + "/out/in.gltf"};
    if (c.run) args.insert(args.end(), {"--plugins", REGROUP_PLUGIN_DIR, "--quiet"});
    if (*c.option) args.push_back(c.option);
    const HostRun r = RunHost(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = Slurp(dir + "/out/in.gltf");
    if (c.outputIndent < 0) {
        const size_t at = WhitespaceOutsideStrings(text);
        EXPECT_EQ(at, std::string::npos) << "whitespace at byte " << at << ": " << text.substr(at > 40 ? at - 40 : 0, 80);
    } else {
        EXPECT_EQ(IndentationFault(text, std::string(size_t(c.outputIndent), ' ')), "");
    }
    // The content: the input's for a copy; for a run, what a run on the compact file writes.
    nlohmann::json expected = nlohmann::json::parse(Slurp(in));
    if (c.run) {
        const std::string compact = WriteModel(Everything(), dir, "reference.gltf");
        fs::create_directories(dir + "/reference");
        ASSERT_EQ(RunHost({"run", compact, "--plugins", REGROUP_PLUGIN_DIR, "--quiet", "-o", dir + "/reference/in.gltf"}).status, 0);
        expected = nlohmann::json::parse(Slurp(dir + "/reference/in.gltf"));
        EXPECT_NE(expected, nlohmann::json::parse(Slurp(in))) << "the run changed nothing";
    }
    EXPECT_EQ(nlohmann::json::parse(text), expected);
    EXPECT_EQ(Slurp(dir + "/out/in.bin"), Slurp(dir + "/in.bin"));
}

INSTANTIATE_TEST_SUITE_P(Options, Layout,
                         ::testing::Values(LayoutCase{"CopyCompactKept", -1, "", false, -1},
                                           LayoutCase{"CopyIndentedKept", 4, "", false, 4},
                                           LayoutCase{"CopyCompactToPretty", -1, "--pretty", false, 2},
                                           LayoutCase{"CopyIndentedToPretty", 4, "--pretty", false, 2},
                                           LayoutCase{"CopyIndentedToCompact", 4, "--compact", false, -1},
                                           LayoutCase{"RunCompactKept", -1, "", true, -1},
                                           LayoutCase{"RunIndentedKept", 4, "", true, 4},
                                           LayoutCase{"RunCompactToPretty", -1, "--pretty", true, 2},
                                           LayoutCase{"RunIndentedToCompact", 4, "--compact", true, -1}),
                         [](const auto& i) { return std::string(i.param.name); });

// A .glb's JSON chunk follows the options too, and the container stays whole.
TEST(GltfRoundTrip, GlbLayoutOptions) {
    const std::string dir = TempDir("glb-layout");
    const std::string in = WriteModel(Everything(), dir, "in.glb");
    ASSERT_EQ(RunHost({"copy", in, "-o", dir + "/pretty.glb", "--pretty"}).status, 0);
    ASSERT_EQ(RunHost({"copy", dir + "/pretty.glb", "-o", dir + "/compact.glb", "--compact"}).status, 0);
    const Document a = gltfhost::LoadGltfFile(in), pretty = gltfhost::LoadGltfFile(dir + "/pretty.glb"),
                   compact = gltfhost::LoadGltfFile(dir + "/compact.glb");
    EXPECT_EQ(IndentationFault(pretty.json, "  "), "");
    EXPECT_EQ(WhitespaceOutsideStrings(compact.json), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(pretty.json), nlohmann::json::parse(a.json));
    EXPECT_EQ(nlohmann::json::parse(compact.json), nlohmann::json::parse(a.json));
    const std::string bin = Slurp(in).substr(a.glb.binAt - 8);
    EXPECT_TRUE(Slurp(dir + "/compact.glb").substr(compact.glb.binAt - 8) == bin) << "the BIN chunk, header and all";
    EXPECT_EQ(Slurp(dir + "/compact.glb"), Slurp(in)) << "compact again: the bytes of the compact input";
}

}  // namespace
