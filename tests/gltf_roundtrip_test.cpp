// Loading and writing without a command keeps a file equivalent: the same model (everything
// tinygltf reads), the same buffer bytes, the same extras and extensions JSON, valid output.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gltf_fixtures.hpp"
#include "node_stash.hpp"
#include "run.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

using namespace gltftest;

namespace {

using NodeDesc = ModelBuilder::NodeSpec;

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads the JSON file at `path` into `d`; false when it does not parse.
bool ReadJson(const std::string& path, rapidjson::Document& d) {
    d.Parse(Slurp(path).c_str());
    return !d.HasParseError();
}

// dir/base.gltf (with its buffer file): one mesh of one material below "Root"; answers the path.
std::string OneMeshBase(const std::string& dir) {
    ModelBuilder b;
    b.scene({b.node({.name = "Root", .mesh = b.mesh({b.material("M")})})});
    return WriteModel(b.model(), dir, "base.gltf");
}

// Writes `d`, the JSON of dir/base.gltf as edited by a test, as dir/in.gltf beside a copy of
// its buffer file; answers the path.
std::string WriteEdited(const rapidjson::Document& d, const std::string& dir) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    const std::string in = dir + "/in.gltf";
    std::ofstream(in) << sb.GetString();
    std::filesystem::copy_file(dir + "/base.bin", dir + "/in.bin");
    return in;
}

// Runs the host with `args` and "-o out", then reads what it wrote into `o`; answers "" on
// success, else what went wrong (the host's exit status and error output, or the unreadable file).
std::string RunAndReadJson(std::vector<std::string> args, const std::string& out, rapidjson::Document& o) {
    args.insert(args.end(), {"-o", out});
    const HostRun r = RunHost(args);
    if (r.status != 0) return "exit status " + std::to_string(r.status) + ": " + r.err;
    if (!ReadJson(out, o)) return out + " is no JSON";
    return "";
}

// The model as JSON with buffer URIs blanked (their names follow the output file).
std::string Canonical(tinygltf::Model m) {
    for (auto& b : m.buffers) b.uri.clear();
    return gltfhost::SerializeGltfJson(m);
}

// A scene with a bit of everything the writer has to carry.
tinygltf::Model Everything() {
    ModelBuilder b;
    const int red = b.material("Red");
    b.model().materials[size_t(red)].extras_json_string = "";
    const int m = b.mesh({red, -1}, "two");
    const int lamp = b.node({.name = "Lamp", .light = b.light("Bulb")});
    const int cam = b.node({.name = "Cam", .camera = b.camera("View"), .t = {0, 1, 5}});
    const int part = b.node({.name = "Part", .mesh = m, .matrix = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1}});
    const int spin = b.node({.name = "Spin", .mesh = m, .r = {0, 0.3826834, 0, 0.9238795}});
    b.animate(spin, "rotation", "turn");
    const int bone = b.node({.name = "Bone"});
    const int skinned = b.node({.name = "Skinned", .mesh = b.skinnedMesh(red)});
    b.model().nodes[size_t(skinned)].skin = b.skin({bone});
    tinygltf::Sampler s;
    s.name = "nearest";
    s.magFilter = TINYGLTF_TEXTURE_FILTER_NEAREST;
    b.model().samplers.push_back(s);
    b.scene({b.node({.name = "Root", .children = {lamp, cam, part, spin, bone, skinned}})});
    b.scene({b.node({.name = "Other scene root"})});
    return b.model();
}

class RoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(RoundTrip, CopyKeepsTheModel) {
    const std::string ext = GetParam();
    const std::string dir = TempDir(std::string("roundtrip") + ext);
    const std::string in = WriteModel(Everything(), dir, "in" + ext);
    const std::string out = dir + "/out" + ext;
    const HostRun r = RunHost({"copy", in, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto a = gltfhost::LoadGltfFile(in), b = gltfhost::LoadGltfFile(out);
    EXPECT_EQ(Canonical(a.model), Canonical(b.model));
    ASSERT_EQ(a.model.buffers.size(), b.model.buffers.size());
    for (size_t i = 0; i < a.model.buffers.size(); ++i) EXPECT_TRUE(a.model.buffers[i].data == b.model.buffers[i].data);
    EXPECT_EQ(CompareLook(a.model, b.model), "");
    const Validation v = Validate(out);
    if (!v.ran) GTEST_SKIP() << v.why;
    EXPECT_EQ(v.errors, 0) << ::testing::PrintToString(v.messages);
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::Values(".gltf", ".glb"),
                         [](const auto& i) { return std::string(i.param + 1); });

// Extras and extensions come back exactly, with what tinygltf's own values would lose: empty
// objects and arrays, nulls, 64-bit integers; and so do the members its writer leaves out.
TEST(GltfRoundTrip, ExtrasExtensionsAndNamesSurviveExactly) {
    const std::string dir = TempDir("extras");
    rapidjson::Document d;
    ASSERT_TRUE(ReadJson(OneMeshBase(dir), d));
    auto set = [&](rapidjson::Value& o, const char* key, const char* json) {
        rapidjson::Document v(&d.GetAllocator());
        v.Parse(json);
        o.AddMember(rapidjson::Value(key, d.GetAllocator()), rapidjson::Value(v, d.GetAllocator()), d.GetAllocator());
    };
    const char* extras = R"({"empty":{},"list":[],"nothing":null,"big":3000000000,"neg":-9007199254740991,"f":0.1,"s":"x"})";
    set(d["nodes"][0], "extras", extras);
    set(d["materials"][0], "extensions", R"({"KHR_materials_unlit":{}})");
    set(d["bufferViews"][0], "extensions", R"({"EXT_example":{"a":1}})");
    set(d, "extras", extras);
    rapidjson::Value sampler(rapidjson::kObjectType);
    set(sampler, "name", R"("sampler name")");
    set(sampler, "extensions", R"({"EXT_example":{"b":[]}})");
    rapidjson::Value samplers(rapidjson::kArrayType);
    samplers.PushBack(sampler, d.GetAllocator());
    d.AddMember("samplers", samplers, d.GetAllocator());
    const std::string in = WriteEdited(d, dir);

    rapidjson::Document o;
    ASSERT_EQ(RunAndReadJson({"copy", in}, dir + "/out.gltf", o), "");
    EXPECT_TRUE(o["nodes"][0]["extras"] == d["nodes"][0]["extras"]);
    EXPECT_TRUE(o["extras"] == d["extras"]);
    EXPECT_TRUE(o["materials"][0]["extensions"] == d["materials"][0]["extensions"]);
    EXPECT_TRUE(o["bufferViews"][0]["extensions"] == d["bufferViews"][0]["extensions"]);
    EXPECT_TRUE(o["samplers"][0]["name"] == d["samplers"][0]["name"]);
    EXPECT_TRUE(o["samplers"][0]["extensions"] == d["samplers"][0]["extensions"]);
}

// Bounds of an integer accessor beyond 32 bits come back as the numbers they were: whole ones as
// integers, one beyond any 64-bit integer as the real number it was written as.
TEST(GltfRoundTrip, WideIntegerBoundsSurvive) {
    const std::string dir = TempDir("wide-bounds");
    rapidjson::Document d;
    ASSERT_TRUE(ReadJson(OneMeshBase(dir), d));
    rapidjson::SizeType index = 0;
    while (index < d["accessors"].Size() && d["accessors"][index]["componentType"].GetInt() == 5126) ++index;
    ASSERT_LT(index, d["accessors"].Size()) << "no integer accessor in the scene";
    rapidjson::Value& acc = d["accessors"][index];
    rapidjson::Document bounds(&d.GetAllocator());
    bounds.Parse(R"({"min":[5000000000],"max":[1e20]})");
    acc.RemoveMember("min");
    acc.RemoveMember("max");
    acc.AddMember("min", rapidjson::Value(bounds["min"], d.GetAllocator()), d.GetAllocator());
    acc.AddMember("max", rapidjson::Value(bounds["max"], d.GetAllocator()), d.GetAllocator());
    const std::string in = WriteEdited(d, dir);

    rapidjson::Document o;
    ASSERT_EQ(RunAndReadJson({"copy", in}, dir + "/out.gltf", o), "");
    const rapidjson::Value& min = o["accessors"][index]["min"][0];
    const rapidjson::Value& max = o["accessors"][index]["max"][0];
    ASSERT_TRUE(min.IsInt64());
    EXPECT_EQ(min.GetInt64(), 5000000000);
    ASSERT_TRUE(max.IsNumber());
    EXPECT_EQ(max.GetDouble(), 1e20);
}

// tinygltf keeps no extras or extensions in an accessor's sparse part: they come back from the
// file as read, through a copy and through a command that removes nodes.
TEST(GltfRoundTrip, SparseAccessorExtrasSurvive) {
    const std::string dir = TempDir("sparse");
    ModelBuilder b;
    const int box = b.node({.name = "Box", .mesh = b.mesh({b.material("M")})});
    b.scene({b.node({.name = "Root", .children = {box, b.node({.name = "Empty"})}})});
    rapidjson::Document d;
    ASSERT_TRUE(ReadJson(WriteModel(b.model(), dir, "base.gltf"), d));
    rapidjson::Document sparse(&d.GetAllocator());
    sparse.Parse(R"({"count":1,"indices":{"bufferView":1,"componentType":5123,"extras":{"i":1}},)"
                 R"("values":{"bufferView":0,"extensions":{"EXT_example":{}}},"extras":{"note":"kept"}})");
    ASSERT_FALSE(sparse.HasParseError());
    d["accessors"][0].AddMember("sparse", rapidjson::Value(sparse, d.GetAllocator()), d.GetAllocator());
    const std::string in = WriteEdited(d, dir);

    for (const std::vector<std::string>& args : {std::vector<std::string>{"copy", in}, {"run", in, "--quiet"}}) {
        rapidjson::Document o;
        ASSERT_EQ(RunAndReadJson(args, dir + "/out-" + args[0] + ".gltf", o), "");
        EXPECT_TRUE(o["accessors"][0]["sparse"] == d["accessors"][0]["sparse"]) << args[0];
    }
}

// Buffers: a .gltf's buffer file is named after the output; data: URIs stay embedded; relative
// image URIs still find their files from the new place.
TEST(GltfRoundTrip, BuffersAndImageUrisFollowTheOutput) {
    const std::string dir = TempDir("uris");
    ModelBuilder b;
    b.scene({b.node({.name = "Root", .mesh = b.mesh({b.material("M")})})});
    tinygltf::Image img;
    img.uri = "textures/brick%20wall.png";
    b.model().images.push_back(img);
    const std::string embedded = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    tinygltf::Image inline_;
    inline_.uri = embedded;
    b.model().images.push_back(inline_);
    tinygltf::Texture tex;
    tex.source = 0;
    b.model().textures.push_back(tex);
    b.model().materials[0].pbrMetallicRoughness.baseColorTexture.index = 0;
    std::filesystem::create_directories(dir + "/src/textures");
    std::ofstream(dir + "/src/textures/brick wall.png") << "not decoded";
    const std::string in = WriteModel(b.model(), dir + "/src", "scene.gltf");
    std::filesystem::create_directories(dir + "/elsewhere/deeper");
    const HostRun r = RunHost({"copy", in, "-o", dir + "/elsewhere/deeper/result.gltf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir + "/elsewhere/deeper/result.bin"));
    const auto out = gltfhost::LoadGltfFile(dir + "/elsewhere/deeper/result.gltf").model;
    EXPECT_EQ(out.buffers[0].uri, "result.bin");
    EXPECT_EQ(out.images[0].uri, "../../src/textures/brick%20wall.png");
    ASSERT_EQ(out.images.size(), 2u);
    EXPECT_EQ(out.images[1].uri, embedded);
    // No temporary files are left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir + "/elsewhere/deeper"))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// While the host holds the scene the model's nodes wait packed; unpacked they are the nodes
// that were packed, whatever they hold, across many chunks of the packing.
TEST(GltfRoundTrip, PackedNodesComeBackEqual) {
    using Node = tinygltf::Node;
    const std::vector<std::function<void(Node&)>> forms = {
        [](Node&) {},
        [](Node& n) { n.translation = {1, 2, 3}, n.rotation = {0, 0.6, 0, 0.8}, n.scale = {1, 2, 0.5}; },
        [](Node& n) { n.mesh = 3, n.skin = 1, n.camera = 2, n.children = {7, 8, 9}; },
        [](Node& n) { n.matrix = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1}; },
        [](Node& n) { n.weights = {0.25, 0.75}, n.mesh = 1; },
        [](Node& n) { n.extras = tinygltf::Value(tinygltf::Value::Object{{"k", tinygltf::Value(5)}}); },
        [](Node& n) { n.extras_json_string = R"({"k":5})", n.translation = {4, 5, 6}; },
        [](Node& n) { n.extensions["KHR_lights_punctual"] = tinygltf::Value(tinygltf::Value::Object{{"light", tinygltf::Value(0)}}); },
        [](Node& n) { n.extensions_json_string = R"({"EXT_x":{}})"; },
        [](Node& n) { n.translation = {1, 2}; },  // a length the file had wrong is kept as it was
        [](Node& n) { n.name.clear(), n.scale = {3, 3, 3}; },
    };
    tinygltf::Model model;
    for (size_t i = 0; i < 1000; ++i) {
        Node n;
        n.name = "node " + std::to_string(i) + " with a name longer than a short string";
        forms[i % forms.size()](n);
        model.nodes.push_back(n);
    }
    model.meshes.resize(4);
    const tinygltf::Model original = model;
    gltfhost::NodeStash stash;
    stash.pack(model);
    EXPECT_TRUE(model.nodes.empty());
    EXPECT_EQ(stash.size(), original.nodes.size());
    stash.unpack(model);
    ASSERT_EQ(model.nodes.size(), original.nodes.size());
    for (size_t i = 0; i < model.nodes.size(); ++i) EXPECT_TRUE(model.nodes[i] == original.nodes[i]) << "node " << i;
    EXPECT_TRUE(model == original);
    EXPECT_EQ(stash.size(), 0u);
}

}  // namespace
