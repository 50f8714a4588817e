// The command-line host as users and scripts meet it: plugins, tree and run, in text and JSON.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "gltf_fixtures.hpp"
#include "plugin_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace gltftest;

namespace {

const std::string kStreet = std::string(REGROUP_SAMPLES_DIR) + "/street/street.gltf";

nlohmann::json Report(const std::string& text) {
    const nlohmann::json d = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(d.is_discarded()) << text;
    return d;
}

TEST(GltfCli, PluginsListsTheCommandWithHelpAndIcon) {
    HostRun r = RunHost({"plugins", "--plugins", REGROUP_PLUGIN_DIR});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::to_string(CHROMARANK_PLUGIN_ID)), std::string::npos) << r.out;
    r = RunHost({"plugins", "--plugins", REGROUP_PLUGIN_DIR, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json d = Report(r.out);  // not const: a missing member reads as null, not a failed assertion
    ASSERT_EQ(d["commands"].size(), 1u);
    EXPECT_EQ(d["commands"][0]["pluginId"], CHROMARANK_PLUGIN_ID);
    EXPECT_GT(d["commands"][0]["help"].get<std::string>().size(), 0u);
    EXPECT_GT(d["commands"][0]["iconWidth"], 0);
    // An empty folder has no command: an error.
    const std::string empty = TempDir("no-plugins");
    r = RunHost({"plugins", "--plugins", empty});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("no plugin"), std::string::npos) << r.err;
}

TEST(GltfCli, TreeShowsTypesNamesAndTags) {
    HostRun r = RunHost({"tree", kStreet});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("polygon \"Body\" #4  tags 0:\"Paint\" 1:\"Glass\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("light \"Lamp\""), std::string::npos);
    EXPECT_NE(r.out.find("camera \"Camera\""), std::string::npos);
    EXPECT_NE(r.out.find("polygon \"Bench\" #10  tags 0:none"), std::string::npos);
    r = RunHost({"tree", kStreet, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json d = Report(r.out);
    EXPECT_EQ(d["materials"].size(), 4u);
    ASSERT_EQ(d["objects"].size(), 2u);  // Street and the camera
    EXPECT_EQ(d["objects"][0]["name"], "Street");
    EXPECT_EQ(d["objects"][1]["type"], "camera");
}

TEST(GltfCli, RunReportsAndWritesBothFormats) {
    const std::string dir = TempDir("cli-run");
    std::string notValidated;  // why the validator did not run, if it did not
    for (const char* ext : {".gltf", ".glb"}) {
        const std::string out = dir + "/street" + ext;
        const HostRun r = RunHost({"run", kStreet, "--plugins", REGROUP_PLUGIN_DIR, "--command", "Sort by Material", "--undo",
                                   "--json", "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json d = Report(r.out);
        EXPECT_EQ(d["pluginId"], CHROMARANK_PLUGIN_ID);
        EXPECT_EQ(d["groupsMade"], 4);
        EXPECT_EQ(d["objectsMoved"], 8);
        EXPECT_EQ(d["objectsRemoved"], 6);
        EXPECT_EQ(d["warnings"].size(), 1u);  // the lamp's light
        EXPECT_EQ(d["undo"], "ok");
        // The trees sit inside the report as its own members.
        ASSERT_TRUE(d.contains("before") && d.contains("after"));
        EXPECT_EQ(d["before"]["materials"].size(), 4u);
        std::vector<std::string> groups;
        for (const auto& g : d["after"]["objects"][0]["children"]) groups.push_back(g["name"]);
        EXPECT_EQ(groups, (std::vector<std::string>{"Mat<none>", "Mat<Paint>", "Mat<Rubber>", "Mat<Metal>"}));
        const Document m = gltfhost::LoadGltfFile(out);
        EXPECT_EQ(ChildNames(m, "Street"), (std::vector<std::string>{"Mat<none>", "Mat<Paint>", "Mat<Rubber>", "Mat<Metal>"}));
        const Validation v = Validate(out);
        if (v.ran) {
            EXPECT_EQ(v.errors, 0) << ::testing::PrintToString(v.messages);
        } else {
            notValidated = v.why;
        }
    }
    // Text report; a command by plugin ID; selection by path.
    const HostRun r = RunHost({"run", kStreet, "--plugins", REGROUP_PLUGIN_DIR, "-c", std::to_string(CHROMARANK_PLUGIN_ID), "--select", "Street/Block A/Car"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Before:"), std::string::npos);
    EXPECT_NE(r.out.find("groups made:     2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("objects removed: 1"), std::string::npos) << r.out;
    // An unknown command.
    const HostRun bad = RunHost({"run", kStreet, "--plugins", REGROUP_PLUGIN_DIR, "-c", "Frobnicate"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("no command named 'Frobnicate'"), std::string::npos) << bad.err;
    // Everything else was checked: the test still shows as skipped when the files written were
    // not validated.
    if (!notValidated.empty()) GTEST_SKIP() << "written files not validated: " << notValidated;
}

// A file whose extensions refer to nodes by index cannot lose nodes safely: refused.
TEST(GltfCli, NodeIndexExtensionsBlockRemovingNodes) {
    ModelBuilder b;
    b.scene({b.node({.name = "Root", .children = {b.node({.name = "Empty"}), b.node({.name = "Box", .mesh = b.mesh({-1})})}})});
    b.json()["extensionsUsed"] = {"MSFT_lod"};
    const std::string dir = TempDir("cli-lod");
    const std::string in = WriteModel(b, dir, "in.gltf");
    const HostRun r = RunHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "-o", dir + "/out.gltf"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("MSFT_lod"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.gltf"));
}

// A run lays its heap out on huge pages, unless the user set the C library's own setting: either
// way it gives the same report and the same bytes.
TEST(GltfCli, RunWithItsHeapOnHugePagesGivesTheSameResult) {
    const std::string dir = TempDir("cli-huge-pages");
    std::filesystem::copy_file(std::string(REGROUP_SAMPLES_DIR) + "/street/street.bin", dir + "/street.bin");
    std::string text = Slurp(kStreet);
    const std::string version = "\"version\": \"2.0\",";
    ASSERT_NE(text.find(version), std::string::npos);
    text.insert(text.find(version) + version.size(), "\n  \"extras\": {\"pad\": \"" + std::string(1200000, 'x') + "\"},");
    const std::string in = dir + "/large.gltf";
    std::ofstream(in) << text;
    std::string first;
    for (const bool laidOut : {true, false}) {
        // A heap setting of the user's own is kept: the heap is left as the C library makes it.
        if (!laidOut) ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=0", 1);
        const std::string out = dir + (laidOut ? "/laid-out" : "/as-is") + "/out.gltf";
        std::filesystem::create_directory(std::filesystem::path(out).parent_path());
        const HostRun r = RunHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--select", "Street/Block A", "--json", "-q", "-o", out});
        ::unsetenv("GLIBC_TUNABLES");
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json d = Report(r.out);
        EXPECT_EQ(d["groupsMade"], 4) << r.out;
        for (const char* apart : {"seconds", "commandSeconds", "written"}) d.erase(apart);
        if (laidOut) first = d.dump();
        else EXPECT_EQ(d.dump(), first);
    }
    EXPECT_EQ(Slurp(dir + "/laid-out/out.gltf"), Slurp(dir + "/as-is/out.gltf"));
}

}  // namespace
