// What a run of the command keeps of a file: every top-level property it has no reason to
// touch, byte for byte, and every buffer's bytes; extras and extensions wherever they sit, in
// moved nodes too; primitives it cannot read; and a second run on its own output changes
// nothing more.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gltf_fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

using namespace gltftest;
namespace fs = std::filesystem;

namespace {

// What the mapping out writes; everything else must stay as the file had it.
const std::set<std::string> kRewritten = {"nodes", "meshes", "scenes", "animations", "skins"};

// A regroup with something to do: Root holds meshes of two materials, one of them in a moved
// hierarchy, an animated node, a camera and a skin whose joint stays outside.
ModelBuilder Street() {
    ModelBuilder b;
    const int paint = b.material("Paint"), glass = b.material("Glass");
    const int body = b.mesh({paint, glass}, "body"), wheel = b.mesh({glass});
    const int w1 = b.node({.name = "W1", .mesh = wheel, .t = {1, 0, 0}}), w2 = b.node({.name = "W2", .mesh = wheel, .t = {-1, 0, 0}});
    const int axle = b.node({.name = "Axle", .children = {w1, w2}, .t = {0, 0.5, 0}});
    const int car = b.node({.name = "Car", .mesh = body, .children = {axle}, .t = {3, 0, 0}, .r = {0, 0.3826834, 0, 0.9238795}});
    b.animate(car, "scale", "pulse");
    const int bone = b.node({.name = "Bone"});
    const int skinned = b.node({.name = "Skinned", .mesh = b.skinnedMesh(paint), .skin = b.skin({bone})});
    const int cam = b.node({.name = "Cam", .camera = b.camera("View"), .t = {0, 1, 5}});
    b.json()["samplers"] = Json::array({{{"name", "nearest"}, {"magFilter", 9728}}});
    b.json()["x-tool"] = {{"kept", true}, {"n", 20.635540008544925}};
    b.scene({b.node({.name = "Root", .children = {car, skinned, cam}}), bone});
    return b;
}

struct Input {
    const char* name;
    std::function<std::string(const std::string& dir)> write;  // answers the path
    std::string select = "Root";
};

void PrintTo(const Input& i, std::ostream* os) { *os << i.name; }

const std::string kShared = std::string(REGROUP_SOURCE_DIR) + "/../shared/gltf-samples/";

std::vector<Input> Inputs() {
    auto sample = [](std::string path) {
        return [path](const std::string&) {
            if (!fs::exists(path)) return std::string();
            return path;
        };
    };
    return {
        {"Compact", [](const std::string& dir) { return WriteModel(Street(), dir, "in.gltf"); }},
        {"Indented", [](const std::string& dir) { return WriteModel(Street(), dir, "in.gltf", {.indent = 3}); }},
        {"Embedded", [](const std::string& dir) { return WriteModel(Street(), dir, "in.gltf", {.embedded = true}); }},
        {"Glb", [](const std::string& dir) { return WriteModel(Street(), dir, "in.glb"); }},
        {"ExtrasEverywhere", [](const std::string& dir) { return WriteExtrasEverywhere(dir); }},
        {"ProjectStreet", sample(std::string(REGROUP_SAMPLES_DIR) + "/street/street.gltf"), "Street"},
        {"FlightHelmet", sample(kShared + "FlightHelmet/FlightHelmet.gltf"), "FlightHelmet"},
        {"CesiumMilkTruck", sample(kShared + "CesiumMilkTruck/CesiumMilkTruck.gltf"), "#0"},
        {"RetroUFO", sample(kShared + "RetroUFO/retroufo.gltf"), "Group05"},
    };
}

class RunOn : public ::testing::TestWithParam<Input> {
protected:
    void SetUp() override {
        dir_ = TempDir(std::string("run-on-") + GetParam().name);
        fs::create_directories(dir_ + "/src");
        in_ = GetParam().write(dir_ + "/src");
        if (in_.empty()) GTEST_SKIP() << "sample file not there";
    }

    // Runs the command on `in`, writing <dir_>/<out>/<the input's file name>; answers the path.
    std::string Run(const std::string& in, const std::string& out) {
        fs::create_directories(dir_ + "/" + out);
        const std::string path = dir_ + "/" + out + "/" + fs::path(in).filename().string();
        const HostRun r = RunHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--select", GetParam().select, "--quiet", "-o", path});
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }

    std::string dir_, in_;
};

TEST_P(RunOn, KeepsUntouchedPropertiesAndBuffers) {
    const std::string out = Run(in_, "out");
    const Document a = gltfhost::LoadGltfFile(in_), b = gltfhost::LoadGltfFile(out);
    ASSERT_NE(a.text(a.property("nodes")->value), b.text(b.property("nodes")->value)) << "the run changed nothing";
    std::vector<std::string> keysIn, keysOut;
    for (const auto& p : b.properties) keysOut.push_back(p.key);
    for (const auto& p : a.properties) {
        keysIn.push_back(p.key);
        if (kRewritten.count(p.key)) continue;
        const gltftext::Property* kept = b.property(p.key);
        ASSERT_NE(kept, nullptr) << p.key << " is gone";
        EXPECT_TRUE(MaskUris(a, p.value) == MaskUris(b, kept->value)) << p.key << " changed:\n" << b.text(kept->value);
        EXPECT_EQ(a.text(p.keyText), b.text(kept->keyText));
    }
    EXPECT_EQ(keysIn, keysOut) << "properties added, removed or reordered";
    EXPECT_EQ(UrisFollow(a, b), "");
    if (a.binary) {
        ASSERT_TRUE(b.binary && b.glb.hasBin);
        EXPECT_TRUE(Slurp(in_).substr(a.glb.binAt, a.glb.binLength) == Slurp(out).substr(b.glb.binAt, b.glb.binLength));
    }
    EXPECT_EQ(CompareLook(a, b), "");
}

// run(run(x)) == run(x): the groups of a regrouped container are made again as they were, and
// the file written is the same, byte for byte, buffers too.
TEST_P(RunOn, SecondRunChangesNothingMore) {
    const std::string once = Run(in_, "once");
    const std::string twice = Run(once, "twice");
    EXPECT_TRUE(Slurp(once) == Slurp(twice)) << "the second run changed the file:\n" << Slurp(twice);
    for (const auto& e : fs::directory_iterator(dir_ + "/once")) {
        const fs::path other = dir_ + "/twice/" + e.path().filename().string();
        EXPECT_TRUE(Slurp(e.path()) == Slurp(other)) << other;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/once"), {}), std::distance(fs::directory_iterator(dir_ + "/twice"), {}));
}

INSTANTIATE_TEST_SUITE_P(Files, RunOn, ::testing::ValuesIn(Inputs()), [](const auto& i) { return std::string(i.param.name); });

// The element as it stands but for what refers to nodes or places them: what the mapping out
// may renumber or rewrite.
nlohmann::json WithoutNodeReferences(const std::string& array, nlohmann::json e) {
    if (array == "nodes")
        for (const char* k : {"children", "translation", "rotation", "scale", "matrix"}) e.erase(k);
    if (array == "scenes") e.erase("nodes");
    if (array == "skins") e.erase("joints"), e.erase("skeleton");
    if (array == "animations")
        for (auto& c : e["channels"]) c["target"].erase("node");
    return e;
}

// Extras and extensions at every level, and non-standard properties, survive a run that moves
// and removes nodes: each element of the output is the input's (nodes found by name) but for
// node references and placements.
TEST(GltfKeep, ExtrasAndExtensionsEverywhereSurviveARun) {
    const std::string dir = TempDir("extras-everywhere");
    const std::string in = WriteExtrasEverywhere(dir);
    const HostRun r = RunHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--select", "Root", "--quiet", "-o", dir + "/out.gltf"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Not const: a missing member reads as null, not a failed assertion.
    nlohmann::json a = nlohmann::json::parse(Slurp(in)), b = nlohmann::json::parse(Slurp(dir + "/out.gltf"));
    const Document out = gltfhost::LoadGltfFile(dir + "/out.gltf");
    EXPECT_EQ(ChildNames(out, "Root"), (std::vector<std::string>{"Mat<Red>", "Mat<Blue>"}));
    EXPECT_EQ(ChildNames(out, "Mat<Red>"), (std::vector<std::string>{"Box", "Skinned"}));
    EXPECT_EQ(ChildNames(out, "Mat<Blue>"), (std::vector<std::string>{"Ball"}));
    for (const auto& [key, value] : a.items()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(b.contains(key));
        if (key == "buffers") {
            nlohmann::json x = value, y = b[key];
            x[0].erase("uri"), y[0].erase("uri");
            EXPECT_EQ(x, y);
        } else if (key == "nodes") {
            std::set<std::string> gone;
            for (const auto& n : value) {
                const std::string name = n["name"];
                const auto it = std::find_if(b[key].begin(), b[key].end(), [&](const auto& m) { return m.value("name", "") == name; });
                if (it == b[key].end()) gone.insert(name);
                else EXPECT_EQ(WithoutNodeReferences(key, *it), WithoutNodeReferences(key, n)) << name;
            }
            EXPECT_EQ(gone, std::set<std::string>{"Group"});
        } else if (value.is_array()) {
            ASSERT_EQ(b[key].size(), value.size());
            for (size_t i = 0; i < value.size(); ++i) EXPECT_EQ(WithoutNodeReferences(key, b[key][i]), WithoutNodeReferences(key, value[i])) << i;
        } else {
            EXPECT_EQ(b[key], value);
        }
    }
    // The moved nodes' references follow them.
    EXPECT_EQ(b["animations"][0]["channels"][0]["target"]["node"], FindNode(out, "Ball"));
    EXPECT_EQ(b["skins"][0]["joints"][0], FindNode(out, "Bone"));
}

// An empty scene object comes back as one (not null), through a copy and through a run that
// renumbers the nodes of the scenes beside it.
TEST(GltfKeep, EmptySceneStaysAnObject) {
    ModelBuilder b;
    const int gone = b.node({.name = "Gone"});
    const int root = b.node({.name = "Root", .children = {gone, b.node({.name = "Box", .mesh = b.mesh({b.material("M")})})}});
    b.json()["scene"] = 1;
    b.json()["scenes"] = nlohmann::ordered_json::parse(R"([{}, {"nodes": [)" + std::to_string(root) + R"(]}, {"name": "named only"}])");
    const std::string dir = TempDir("empty-scene");
    const std::string in = WriteModel(b, dir, "in.gltf");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"copy", in}, {"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--quiet"}}) {
        SCOPED_TRACE(args[0]);
        const std::string out = dir + "/out-" + args[0] + ".gltf";
        std::vector<std::string> all = args;
        all.insert(all.end(), {"-o", out});
        const HostRun r = RunHost(all);
        ASSERT_EQ(r.status, 0) << r.err;
        const nlohmann::json scenes = nlohmann::json::parse(Slurp(out))["scenes"];
        ASSERT_EQ(scenes.size(), 3u);
        EXPECT_EQ(scenes[0], nlohmann::json::object());
        EXPECT_EQ(scenes[2], nlohmann::json({{"name", "named only"}}));
        const Document d = gltfhost::LoadGltfFile(out);
        ASSERT_EQ(d.scenes[1].nodeCount, 1u);
        EXPECT_EQ(d.name(d.nodes[d.list(d.scenes[1].nodeAt, 1)[0]]), "Root");
    }
}

// Primitives whose accessors have no bufferView, their data lying in a compression extension
// the host cannot read: the nodes are regrouped and the primitives pass through untouched.
TEST(GltfKeep, CompressedPrimitivesPassThrough) {
    const std::string dir = TempDir("draco");
    WriteFile(dir + "/in.bin", std::string(40, '\x5a'));
    const std::string in = dir + "/in.gltf";
    WriteFile(in, R"({"asset":{"version":"2.0"},
"extensionsUsed":["KHR_draco_mesh_compression"],"extensionsRequired":["KHR_draco_mesh_compression"],
"scene":0,"scenes":[{"nodes":[0]}],
"nodes":[{"name":"Root","children":[1,3]},{"name":"Holder","children":[2]},{"name":"A","mesh":0,"translation":[1,0,0]},{"name":"B","mesh":1}],
"meshes":[{"primitives":[{"attributes":{"POSITION":0,"NORMAL":1},"indices":2,"material":0,
  "extensions":{"KHR_draco_mesh_compression":{"bufferView":0,"attributes":{"POSITION":0,"NORMAL":1}}}}]},
 {"primitives":[{"attributes":{"POSITION":3},"indices":4,"material":1,"mode":4,
  "extensions":{"KHR_draco_mesh_compression":{"bufferView":1,"attributes":{"POSITION":0}}}}]}],
"materials":[{"name":"Red"},{"name":"Blue"}],
"accessors":[{"componentType":5126,"count":8,"type":"VEC3","min":[0,0,0],"max":[1,1,1]},{"componentType":5126,"count":8,"type":"VEC3"},
 {"componentType":5123,"count":36,"type":"SCALAR"},{"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},
 {"componentType":5123,"count":3,"type":"SCALAR"}],
"bufferViews":[{"buffer":0,"byteLength":24},{"buffer":0,"byteOffset":24,"byteLength":16}],
"buffers":[{"uri":"in.bin","byteLength":40}]})");
    const HostRun r = RunHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--quiet", "-o", dir + "/out.gltf"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Document a = gltfhost::LoadGltfFile(in), b = gltfhost::LoadGltfFile(dir + "/out.gltf");
    EXPECT_EQ(ChildNames(b, "Root"), (std::vector<std::string>{"Mat<Red>", "Mat<Blue>"}));
    for (const char* key : {"meshes", "accessors", "bufferViews", "extensionsUsed", "extensionsRequired"})
        EXPECT_EQ(a.text(a.property(key)->value), b.text(b.property(key)->value)) << key;
    EXPECT_EQ(CompareLook(a, b), "");
    EXPECT_EQ(Slurp(dir + "/out.bin"), Slurp(dir + "/in.bin"));
}

}  // namespace
