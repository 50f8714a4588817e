// The command on the project's sample street and, when they are there, on the third-party files
// of ../shared/gltf-samples (skipped when absent): the expected groups, an unchanged look, and
// no validator error that the input did not already have.
#include "gltf_fixtures.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

using namespace gltftest;
namespace fs = std::filesystem;

namespace {

struct Sample {
    const char* name;
    std::string path;
    const char* select;
    std::vector<std::string> groups;  // children of the selected node afterwards
};

void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

const std::string kShared = std::string(REGROUP_SOURCE_DIR) + "/../shared/gltf-samples/";

std::vector<Sample> Samples() {
    return {
        {"Street", std::string(REGROUP_SAMPLES_DIR) + "/street/street.gltf", "Street", {"Mat<none>", "Mat<Paint>", "Mat<Rubber>", "Mat<Metal>"}},
        {"FlightHelmet", kShared + "FlightHelmet/FlightHelmet.gltf", "FlightHelmet", std::vector<std::string>(5)},
        {"CesiumMilkTruck", kShared + "CesiumMilkTruck/CesiumMilkTruck.gltf", "#0", {"Mat<wheels>"}},
        {"TextureSettingsTest", kShared + "TextureSettingsTest/TextureSettingsTest.gltf", "#0", std::vector<std::string>(10)},
        {"ThreeMeshes", kShared + "ThreeMeshesTwoMaterialsOneNoMaterial/three_meshes_two_materials_one_no_material.gltf", "#0",
         {"Mat<none>", "Mat<>", "Mat<>"}},
        {"DuplicateMeshes", kShared + "DuplicateMeshes/duplicate_meshes.gltf", "#0", {"Mat<>", "Mat<>"}},
        {"Lantern", kShared + "Lantern/Lantern.gltf", "Lantern", std::vector<std::string>(1)},
        {"SimpleMeshes", kShared + "SimpleMeshes/SimpleMeshes.gltf", "#0", {}},
        {"RetroUFO", kShared + "RetroUFO/retroufo.gltf", "Group05", std::vector<std::string>(3)},
    };
}

class SampleFile : public ::testing::TestWithParam<Sample> {};

TEST_P(SampleFile, RegroupsAsExpected) {
    const Sample& s = GetParam();
    if (!fs::exists(s.path)) GTEST_SKIP() << s.path << " is not there";
    const std::string dir = TempDir(std::string("sample-") + s.name);
    gltfhost::RunRequest req;
    req.input = s.path;
    req.output = dir + "/out.glb";
    req.pluginsDir = REGROUP_PLUGIN_DIR;
    req.select = {s.select};
    req.undoCheck = true;
    const gltfhost::RunResult r = gltfhost::RunOnFile(req);
    EXPECT_EQ(r.undoProblem, "");
    const Document in = gltfhost::LoadGltfFile(s.path);
    const Document out = gltfhost::LoadGltfFile(req.output);
    EXPECT_EQ(CompareLook(in, out), "");
    // The selected node: by index (all these select node 0, which keeps its index), or by name.
    const int sel = s.select[0] == '#' ? std::atoi(s.select + 1) : FindNode(out, s.select);
    ASSERT_GE(sel, 0);
    std::vector<std::string> groups;
    for (uint32_t c : out.children(out.nodes[size_t(sel)])) groups.emplace_back(out.name(out.nodes[c]));
    ASSERT_EQ(groups.size(), s.groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].rfind("Mat<", 0), 0u) << groups[i];
        if (!s.groups[i].empty()) {
            EXPECT_EQ(groups[i], s.groups[i]);
        }
    }
    const Validation vin = Validate(s.path), vout = Validate(req.output);
    if (!vout.ran) GTEST_SKIP() << vout.why;
    EXPECT_LE(vout.errors, vin.errors) << ::testing::PrintToString(vout.messages);
    // Nor an error of a kind the input did not have (places move with the regrouping: kinds
    // are compared, not places).
    const auto codes = [](const Validation& v) {
        std::set<std::string> out;
        for (const std::string& m : v.messages) out.insert(m.substr(0, m.find(' ')));
        return out;
    };
    const std::set<std::string> before = codes(vin);
    for (const std::string& code : codes(vout))
        EXPECT_TRUE(before.count(code)) << "new validator error " << code << ": "
                                        << ::testing::PrintToString(vout.messages);
}

INSTANTIATE_TEST_SUITE_P(Files, SampleFile, ::testing::ValuesIn(Samples()), [](const auto& i) { return std::string(i.param.name); });

}  // namespace
