// Equal materials taken as one (--merge-equal-materials): which materials count as equal, and
// what a run with and without the option makes of a file full of copies: the groups, the
// materials array, every primitive's and variant mapping's material, the look, the report.
#include "equal_materials.hpp"
#include "gltf_fixtures.hpp"
#include "run.hpp"

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace gltftest;
using gltfhost::RunOnFile;
using gltfhost::RunRequest;
using gltfhost::RunResult;

namespace {

// Reads the JSON from memory, so a case needs no file on disk; "materials.gltf" is only the name
// handed along with the text.
gltfhost::Document Parse(const std::string& json) { return gltftext::ReadGltf(gltftext::Source::Own(json), "materials.gltf"); }

// One pair of materials: `a` and `b` are whole JSON objects that become materials 0 and 1 of a
// small document, and `equal` says whether they must count as one look.
struct LookCase {
    const char* name;
    const char* a;
    const char* b;
    bool equal;
    // Pasted between the brackets of the extensionsUsed array, so a name has to bring its own JSON
    // quotes; the empty default leaves an empty array.
    const char* extensionsUsed = "";
};

TEST(GltfMerge, MaterialsEqualInLookAreFound) {
    const LookCase cases[] = {
        {"NameAndExtrasDiffer", R"({"name":"A","extras":{"id":1},"alphaMode":"MASK"})", R"({"name":"B","extras":{"id":2},"alphaMode":"MASK"})", true},
        {"KeyOrderDiffers", R"({"alphaMode":"MASK","alphaCutoff":0.25,"pbrMetallicRoughness":{"metallicFactor":0,"roughnessFactor":1}})",
         R"({"pbrMetallicRoughness":{"roughnessFactor":1,"metallicFactor":0},"alphaCutoff":0.25,"alphaMode":"MASK"})", true},
        {"NumberSpellingDiffers", R"({"pbrMetallicRoughness":{"baseColorFactor":[1,0.5,0,1]},"emissiveFactor":[0,0,0]})",
         R"({"pbrMetallicRoughness":{"baseColorFactor":[1.0,5e-1,-0,10E-1]},"emissiveFactor":[0.0,0e0,0.00]})", true},
        {"StringEscapesDiffer", R"({"alphaMode":"BLEND"})", R"({"alphaMode":"\u0042LEND"})", true},
        {"ExtrasDeepInside", R"({"normalTexture":{"index":0,"extras":{"a":1}}})", R"({"normalTexture":{"index":0}})", true},
        {"BothEmpty", R"({})", R"({"name":"only a name"})", true},
        {"OneFactorDiffers", R"({"pbrMetallicRoughness":{"roughnessFactor":0.5}})", R"({"pbrMetallicRoughness":{"roughnessFactor":0.51}})", false},
        {"ArrayOrderDiffers", R"({"emissiveFactor":[1,0,0]})", R"({"emissiveFactor":[0,1,0]})", false},
        {"DefaultWrittenOut", R"({"doubleSided":false})", R"({})", false},  // compared as written, not as meant
        {"TextureDiffers", R"({"normalTexture":{"index":0}})", R"({"normalTexture":{"index":1}})", false},
        {"ExtensionOnOneOnly", R"({"extensions":{"KHR_materials_unlit":{}}})", R"({})", false, R"("KHR_materials_unlit")"},
        {"NameInsideAnExtensionCounts", R"({"extensions":{"EXT_x":{"name":"a"}}})", R"({"extensions":{"EXT_x":{"name":"b"}}})", false, R"("EXT_x")"},
        {"IntegerAgainstString", R"({"extras":0,"alphaCutoff":1})", R"({"alphaCutoff":"1"})", false},
    };
    // Two textures are declared so that index 0 and index 1 both refer to something. Both use
    // image 0, yet TextureDiffers expects a difference: texture references are compared by index,
    // not by the image behind them.
    auto twoMaterials = [](const LookCase& c) {
        return Parse(std::string(R"({"asset":{"version":"2.0"},"extensionsUsed":[)") + c.extensionsUsed +
                     R"(],"images":[{"uri":"a.png"}],"textures":[{"source":0},{"source":0}],"materials":[)" + c.a + "," + c.b + "]}");
    };
    for (const LookCase& c : cases) {
        SCOPED_TRACE(c.name);
        const gltfhost::Document doc = twoMaterials(c);
        const gltfhost::EqualMaterials eq = gltfhost::FindEqualMaterials(doc);
        // The look of each material is compared directly as well as through FindEqualMaterials, so
        // a failure shows whether the look or the grouping built on it went wrong.
        EXPECT_EQ(gltfhost::MaterialLook(doc, 0) == gltfhost::MaterialLook(doc, 1), c.equal);
        EXPECT_EQ(eq.warnings, std::vector<std::string>{});
        if (c.equal) {
            // One entry for each material, giving the index that stands in for it: material 0
            // stands for itself and material 1 gives way to 0. The `merged` list below names only
            // the copies, not the kept material.
            EXPECT_EQ(eq.standIn, (std::vector<uint32_t>{0, 0}));
            ASSERT_EQ(eq.merges.size(), 1u);
            EXPECT_EQ(eq.merges[0].merged, (std::vector<uint32_t>{1}));
        } else {
            // With nothing to merge the table is empty, not an identity table {0, 1}; code that
            // reads it has to take empty as "each material stays itself".
            EXPECT_TRUE(eq.standIn.empty());
            EXPECT_TRUE(eq.merges.empty());
        }
    }
    // Animation pointers may animate one copy and not the other, and name materials by index:
    // nothing is merged, and a warning says why.
    const gltfhost::EqualMaterials eq = gltfhost::FindEqualMaterials(twoMaterials({"", "{}", "{}", true, R"("KHR_animation_pointer")"}));
    // Both materials are {} here, a pair that would merge without the extension, so the empty
    // table comes from the extension alone.
    EXPECT_TRUE(eq.standIn.empty());
    ASSERT_EQ(eq.warnings.size(), 1u);
    EXPECT_NE(eq.warnings[0].find("KHR_animation_pointer"), std::string::npos);
}

// Several classes interleaved: each stands in for its copies, and the merges come in the
// order of the kept materials whatever order their copies come in.
TEST(GltfMerge, EachCopyStandsInForTheFirstOfItsEquals) {
    const gltfhost::Document doc = Parse(R"({"asset":{"version":"2.0"},"materials":[
        {"name":"A","alphaMode":"MASK"},{"name":"B"},{"name":"C","alphaMode":"BLEND"},
        {"name":"b","extras":1},{"name":"a","alphaMode":"MASK"},{"name":"c","alphaMode":"BLEND"},{"name":"a2","alphaMode":"MASK"}]})");
    // By look the seven materials fall into three classes: 0, 4 and 6 (MASK), 1 and 3 (nothing but
    // name and extras), 2 and 5 (BLEND).
    const gltfhost::EqualMaterials eq = gltfhost::FindEqualMaterials(doc);
    EXPECT_EQ(eq.standIn, (std::vector<uint32_t>{0, 1, 2, 1, 0, 2, 0}));
    ASSERT_EQ(eq.merges.size(), 3u);
    // The first copy met in the file is material 3, which belongs to B, yet A's merge comes first
    // because its kept index 0 is the lowest.
    EXPECT_EQ(eq.merges[0].kept, 0u);
    EXPECT_EQ(eq.merges[0].name, "A");
    EXPECT_EQ(eq.merges[0].merged, (std::vector<uint32_t>{4, 6}));
    EXPECT_EQ(eq.merges[1].kept, 1u);
    EXPECT_EQ(eq.merges[1].merged, (std::vector<uint32_t>{3}));
    EXPECT_EQ(eq.merges[2].kept, 2u);
    EXPECT_EQ(eq.merges[2].merged, (std::vector<uint32_t>{5}));
}

// Copies of "Paint" differing only in name and extras (1), key order (2) and number spelling
// (3); "Rough" (4) differs from "Paint" in one factor and has a copy of its own (5). Root
// holds one node per material and G, whose mesh the unselected Outside2 shares; Outside's mesh
// is not touched by the command and names copies in its KHR_materials_variants mappings.
const char* const kCopies = R"({
  "asset": {"version": "2.0"},
  "extensionsUsed": ["KHR_materials_variants"],
  "extensions": {"KHR_materials_variants": {"variants": [{"name": "day"}, {"name": "night"}]}},
  "scene": 0,
  "scenes": [{"nodes": [7, 8, 9]}],
  "nodes": [
    {"name": "A", "mesh": 0}, {"name": "B", "mesh": 1}, {"name": "C", "mesh": 2}, {"name": "D", "mesh": 3},
    {"name": "E", "mesh": 4, "translation": [1, 0, 0]}, {"name": "F", "mesh": 5}, {"name": "G", "mesh": 7},
    {"name": "Root", "children": [0, 1, 2, 3, 4, 5, 6], "translation": [0, 2, 0]},
    {"name": "Outside", "mesh": 6}, {"name": "Outside2", "mesh": 7}
  ],
  "meshes": [
    {"primitives": [{"attributes": {"POSITION": 0}, "material": 0}]},
    {"primitives": [{"attributes": {"POSITION": 0}, "material": 1}]},
    {"primitives": [{"attributes": {"POSITION": 0}, "material": 2}]},
    {"primitives": [{"attributes": {"POSITION": 0}, "material": 3}]},
    {"primitives": [{"attributes": {"POSITION": 0}, "material": 4}]},
    {"primitives": [{"attributes": {"POSITION": 0}, "material": 5}]},
    {"primitives": [{"attributes": {"POSITION": 0}, "material": 3,
      "extensions": {"KHR_materials_variants": {"mappings": [{"material": 5, "variants": [1]}, {"variants": [0], "material": 1}]}}}]},
    {"primitives": [{"attributes": {"POSITION": 0}, "material": 2}, {"attributes": {"POSITION": 0}}]}
  ],
  "materials": [
    {"name": "Paint", "pbrMetallicRoughness": {"baseColorFactor": [1, 0, 0, 1], "metallicFactor": 0.5, "roughnessFactor": 0.25}, "doubleSided": true},
    {"name": "Paint copy", "extras": {"from": "cad"}, "pbrMetallicRoughness": {"baseColorFactor": [1, 0, 0, 1], "metallicFactor": 0.5, "roughnessFactor": 0.25}, "doubleSided": true},
    {"doubleSided": true, "pbrMetallicRoughness": {"roughnessFactor": 0.25, "metallicFactor": 0.5, "baseColorFactor": [1, 0, 0, 1]}, "name": "Paint"},
    {"name": "Paint 3", "pbrMetallicRoughness": {"baseColorFactor": [1.0, 0e0, 0.0, 10e-1], "metallicFactor": 5e-1, "roughnessFactor": 0.250}, "doubleSided": true},
    {"name": "Rough", "pbrMetallicRoughness": {"baseColorFactor": [1, 0, 0, 1], "metallicFactor": 0.5, "roughnessFactor": 0.3}, "doubleSided": true},
    {"name": "Rough again", "pbrMetallicRoughness": {"baseColorFactor": [1, 0, 0, 1], "metallicFactor": 0.5, "roughnessFactor": 0.30}, "doubleSided": true}
  ],
  "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3", "min": [0, 0, 0], "max": [1, 1, 0]}],
  "bufferViews": [{"buffer": 0, "byteLength": 36, "target": 34962}],
  "buffers": [{"uri": "copies.bin", "byteLength": 36}]
}
)";

// Writes kCopies as <dir>/copies.gltf with its one triangle beside it.
std::string WriteCopies(const std::string& dir) {
    // Three corners of three 4-byte floats make the 36 bytes that kCopies states as byteLength for
    // both the buffer and its view; change them together.
    const float triangle[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete on disk before the path is returned and the host opens them.
    std::ofstream(dir + "/copies.bin", std::ios::binary).write(reinterpret_cast<const char*>(triangle), sizeof triangle);
    std::ofstream(dir + "/copies.gltf") << kCopies;
    return dir + "/copies.gltf";
}

// What each primitive of node `name` shows: its material as a JSON value without name and
// extras (parsed on its own, apart from the code under test), or null.
std::vector<nlohmann::json> Shown(const gltfhost::Document& d, const std::string& name) {
    // Stays empty when the node is not found or has no mesh; otherwise it gets one entry per
    // primitive, in order.
    std::vector<nlohmann::json> shown;
    const int n = FindNode(d, name);
    if (n < 0 || d.nodes[size_t(n)].mesh < 0) return shown;
    for (const auto& p : d.primitivesOf(d.meshes[size_t(d.nodes[size_t(n)].mesh)])) {
        // A primitive without a material still takes its place in the list as null, so that later
        // entries keep their positions: G shows its red paint and then null.
        if (p.material < 0) {
            shown.emplace_back(nullptr);
            continue;
        }
        nlohmann::json m = nlohmann::json::parse(d.text(d.materials[size_t(p.material)].text));
        m.erase("name");
        m.erase("extras");
        shown.push_back(std::move(m));
    }
    return shown;
}

// Material indices of the whole document in primitive order, -1 for none. The eight meshes of
// kCopies give nine entries, as the last mesh has two primitives.
std::vector<int32_t> PrimitiveMaterials(const gltfhost::Document& d) {
    std::vector<int32_t> v;
    for (const auto& p : d.primitives) v.push_back(p.material);
    return v;
}

TEST(GltfMerge, CopiesMergedOnRequestOnly) {
    // What one run must give, with or without merging; `groups` and `groupObjects` run in
    // parallel, one entry per group.
    struct Expect {
        bool merge;
        std::vector<std::string> groups;
        std::vector<size_t> groupObjects;
        std::vector<std::string> materials;  // names in the output, in order
        std::vector<int32_t> primitiveMaterials;
        size_t merges;
    };
    // Unmerged, materials 0 and 2 are both called "Paint" and still get a group each, the second
    // with two objects, C and G. Merged, A, B, C, D and G share the first group (5) and E and F
    // the second (2); both rows add up to Root's seven children. The materials array shrinks to
    // two, so "Rough" moves from index 4 to 1 and the primitives of E and F with it.
    const Expect expects[] = {
        {false,
         {"Mat<Paint>", "Mat<Paint copy>", "Mat<Paint>", "Mat<Paint 3>", "Mat<Rough>", "Mat<Rough again>"},
         {1, 1, 2, 1, 1, 1},
         {"Paint", "Paint copy", "Paint", "Paint 3", "Rough", "Rough again"},
         {0, 1, 2, 3, 4, 5, 3, 2, -1},
         0},
        {true, {"Mat<Paint>", "Mat<Rough>"}, {5, 2}, {"Paint", "Rough"}, {0, 0, 0, 0, 1, 1, 0, 0, -1}, 2},
    };
    for (const Expect& x : expects) {
        SCOPED_TRACE(x.merge ? "merged" : "not merged");
        const std::string dir = TempDir(x.merge ? "merge-on" : "merge-off");
        RunRequest req;
        req.input = WriteCopies(dir);
        req.output = dir + "/out.gltf";
        req.pluginsDir = REGROUP_PLUGIN_DIR;
        req.select = {"Root"};
        // Has the run check its own undo as well; the outcome is read from undoProblem below,
        // where an empty string means no problem was found.
        req.undoCheck = true;
        req.mergeEqualMaterials = x.merge;
        const RunResult r = RunOnFile(req);
        EXPECT_EQ(r.undoProblem, "");
        EXPECT_EQ(r.allWarnings(), std::vector<std::string>{});
        EXPECT_EQ(r.summary.meshCopies, 0u) << "a mesh that only changes to a stand-in is edited in place";
        // An assertion that ends the test, as the lines below index into the list. The indices
        // they expect are the input's: "Rough" is kept as 4 here although it is 1 in the output.
        ASSERT_EQ(r.materialMerges.size(), x.merges);
        if (x.merge) {
            EXPECT_EQ(r.materialMerges[0].kept, 0u);
            EXPECT_EQ(r.materialMerges[0].name, "Paint");
            EXPECT_EQ(r.materialMerges[0].merged, (std::vector<uint32_t>{1, 2, 3}));
            EXPECT_EQ(r.materialMerges[1].kept, 4u);
            EXPECT_EQ(r.materialMerges[1].name, "Rough");
            EXPECT_EQ(r.materialMerges[1].merged, (std::vector<uint32_t>{5}));
        }
        ASSERT_EQ(r.containers.size(), 1u);
        std::vector<std::string> groups;
        std::vector<size_t> counts;
        for (const auto& g : r.containers[0].groups) groups.push_back(g.name), counts.push_back(g.objects);
        EXPECT_EQ(groups, x.groups);
        EXPECT_EQ(counts, x.groupObjects);

        // Both files are read back from disk, so the checks from here on concern what was written
        // and not only what the run reported.
        const gltfhost::Document in = gltfhost::LoadGltfFile(req.input);
        const gltfhost::Document out = gltfhost::LoadGltfFile(req.output);
        EXPECT_EQ(ChildNames(out, "Root"), x.groups);
        std::vector<std::string> names;
        for (const auto& m : out.materials) names.emplace_back(out.str(m.name));
        EXPECT_EQ(names, x.materials);
        EXPECT_EQ(PrimitiveMaterials(out), x.primitiveMaterials);
        // G and the unselected Outside2 share mesh 7, so a copy made for G alone would show up
        // here as a ninth mesh.
        EXPECT_EQ(out.meshes.size(), in.meshes.size());
        // The kept materials come through byte for byte.
        for (size_t i = 0; i < out.materials.size(); ++i) {
            // Finds the input material behind output material i: after merging, output 0 comes
            // from input 0 and output 1 from input 4; without merging the indices are the same.
            const size_t from = x.merge ? (i == 0 ? 0 : 4) : i;
            EXPECT_EQ(out.text(out.materials[i].text), in.text(in.materials[from].text));
        }
        // Indices may change, but what each node shows may not, and that includes the two nodes
        // outside the selection.
        for (const char* node : {"A", "B", "C", "D", "E", "F", "G", "Outside", "Outside2"}) EXPECT_EQ(Shown(out, node), Shown(in, node)) << node;

        // The variant mappings name the stand-ins (5 -> "Rough", 1 -> "Paint"), the rest as it was.
        const auto& outside = out.primitivesOf(out.meshes[size_t(out.nodes[size_t(FindNode(out, "Outside"))].mesh)])[0];
        const nlohmann::json variants = nlohmann::json::parse(out.text(outside.text))["extensions"]["KHR_materials_variants"]["mappings"];
        // A mapping's index takes two steps when merging: 5 gives way to 4, which becomes 1 in the
        // shortened array, while 1 gives way to 0, which stays. The order of the mappings must
        // hold; the order of keys inside one does not matter to this comparison.
        EXPECT_EQ(variants, nlohmann::json::parse(x.merge ? R"([{"material":1,"variants":[1]},{"variants":[0],"material":0}])"
                                                          : R"([{"material":5,"variants":[1]},{"variants":[0],"material":1}])"));

        const Validation v = Validate(req.output);
        // The validator's verdict counts only if it could be run; otherwise the test rests on the
        // checks above.
        if (v.ran) {
            EXPECT_EQ(v.errors, 0) << ::testing::PrintToString(v.messages);
        }
    }
}

// The merges in both reports, by the input's indices.
TEST(GltfMerge, ReportListsEachMerge) {
    const std::string dir = TempDir("merge-report");
    const std::string in = WriteCopies(dir);
    HostRun r = RunHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--select", "Root", "--merge-equal-materials", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Matched as one piece, so the wording, the indentation and the order of the lines are all
    // fixed by this test.
    EXPECT_NE(r.out.find("materials taken as one: 2\n  0 'Paint' kept; 1, 2, 3 merged into it\n  4 'Rough' kept; 5 merged into it\n"), std::string::npos)
        << r.out;
    r = RunHost({"run", in, "--plugins", REGROUP_PLUGIN_DIR, "--select", "Root", "--merge-equal-materials", "--json", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    rapidjson::Document d;
    // The parser rejects text after the root value, so with --json the standard output has to be a
    // single JSON document with no other report lines around it.
    d.Parse(r.out.c_str());
    ASSERT_FALSE(d.HasParseError()) << r.out;
    const auto& merges = d["materialMerges"];
    // The sizes are asserted before indexing because rapidjson does not report an index past the
    // end as an ordinary test failure.
    ASSERT_EQ(merges.Size(), 2u);
    EXPECT_EQ(merges[0]["kept"].GetUint(), 0u);
    EXPECT_STREQ(merges[0]["name"].GetString(), "Paint");
    ASSERT_EQ(merges[0]["merged"].Size(), 3u);
    // The last of the copies 1, 2 and 3, which together with the size shows that the list runs to
    // its end.
    EXPECT_EQ(merges[0]["merged"][2].GetUint(), 3u);
    EXPECT_EQ(merges[1]["kept"].GetUint(), 4u);
    EXPECT_EQ(merges[1]["merged"][0].GetUint(), 5u);
}

}  // namespace
