// The dry run (--dry-run) and what the report says of the selection: a dry run writes nothing
// and reports what a real run then does; a selected object below another selected one is
// regrouped as part of the outer one, and a warning names both.
#include "gltf_fixtures.hpp"
#include "run.hpp"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace gltftest;

namespace {

// Both tests work on this one sample scene, so the node names, the name 'Street' and the counts
// they expect follow from it. The first drives the host as a process, dry and then for real, and
// checks the dry report against the file written. The second calls the run in this process and
// compares a nested selection with a plain one.
const std::string kStreet = std::string(REGROUP_SAMPLES_DIR) + "/street/street.gltf";

// Values from two documents are compared as compact JSON text, so member order and number form
// count too, and a failure prints both texts.
std::string Text(const rapidjson::Value& v) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    v.Accept(w);
    return sb.GetString();
}

TEST(GltfDryRun, WritesNothingAndReportsWhatARealRunThenDoes) {
    const std::vector<std::vector<std::string>> selections = {
        {},  // the default scene's roots
        {"--select", "Street/Block A", "--select", "Camera"},
        {"--select", "Street/Block A/Car", "--select", "Street"},  // one below the other
    };
    for (size_t s = 0; s < selections.size(); ++s) {
        SCOPED_TRACE("selection " + std::to_string(s));
        // Each selection gets its own folder, because the emptiness check below would trip over an
        // earlier selection's output.
        const std::string dir = TempDir("dry-run-" + std::to_string(s));
        // A .glb output carries its buffer inside it, so the real run is expected to list one
        // written file.
        std::vector<std::string> args = {"run", kStreet, "--plugins", REGROUP_PLUGIN_DIR, "-q", "--json", "-o", dir + "/out.glb"};
        args.insert(args.end(), selections[s].begin(), selections[s].end());
        std::vector<std::string> dryArgs = args;
        dryArgs.push_back("--dry-run");

        // The dry run has to come first: after the real one the folder holds out.glb and could no
        // longer be empty.
        const HostRun dry = RunHost(dryArgs);
        ASSERT_EQ(dry.status, 0) << dry.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a dry run leaves no file, not even a temporary one";
        rapidjson::Document d, r;
        d.Parse(dry.out.c_str());
        ASSERT_FALSE(d.HasParseError()) << dry.out;
        EXPECT_TRUE(d["dryRun"].GetBool());
        EXPECT_EQ(d["written"].Size(), 0u);

        const HostRun real = RunHost(args);
        ASSERT_EQ(real.status, 0) << real.err;
        r.Parse(real.out.c_str());
        ASSERT_FALSE(r.HasParseError()) << real.out;
        EXPECT_FALSE(r["dryRun"].GetBool());
        EXPECT_EQ(r["written"].Size(), 1u);
        // Members left out of this list may differ between the runs, as dryRun and written must.
        for (const char* key : {"selected", "containers", "groupsMade", "objectsMoved", "objectsRemoved", "meshCopies", "warnings", "materialMerges"})
            EXPECT_EQ(Text(d[key]), Text(r[key])) << key;

        // The report's containers are what the file written holds.
        const gltfhost::Document out = gltfhost::LoadGltfFile(dir + "/out.glb");
        size_t groups = 0;
        // The containers come from the dry report but are looked up in the real run's file, so a
        // prediction that differs from the written tree fails here. The vector comparison covers
        // the order of the groups and rules out further children.
        for (const auto& c : d["containers"].GetArray()) {
            std::vector<std::string> names;
            for (const auto& g : c["groups"].GetArray()) {
                names.emplace_back(g["name"].GetString());
                EXPECT_EQ(ChildNames(out, g["name"].GetString()).size(), g["objects"].GetUint64()) << g["name"].GetString();
            }
            EXPECT_EQ(ChildNames(out, c["name"].GetString()), names) << c["name"].GetString();
            groups += names.size();
        }
        EXPECT_EQ(groups, d["groupsMade"].GetUint64());
    }

    // The text report says so too.
    const HostRun text = RunHost({"run", kStreet, "--plugins", REGROUP_PLUGIN_DIR, "-q", "--dry-run"});
    ASSERT_EQ(text.status, 0) << text.err;
    // This pins the layout of the list too: indentation, the node number and the singular "1
    // object".
    EXPECT_NE(text.out.find("  'Street' #15\n    Mat<none>: 2 objects\n    Mat<Paint>: 1 object\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("dry run:         nothing written\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("written:"), std::string::npos) << text.out;
}

TEST(GltfDryRun, SelectedObjectBelowAnotherIsRegroupedAsPartOfIt) {
    gltfhost::RunRequest req;
    req.input = kStreet;
    req.pluginsDir = REGROUP_PLUGIN_DIR;
    // A dry run needs no output path, so the request leaves it out.
    req.dryRun = true;
    req.select = {"Street"};
    const gltfhost::RunResult alone = gltfhost::RunOnFile(req);
    EXPECT_EQ(alone.warnings, std::vector<std::string>{});

    // Car lies two levels below Street, Block A between them: both are named after the
    // outermost selected object, whichever order they were selected in.
    req.select = {"Street/Block A/Car", "Camera", "Street", "Street/Block A"};
    // Car and Block A fall away under Street, and the rest keep the order of selection: Camera,
    // then Street.
    const gltfhost::RunResult nested = gltfhost::RunOnFile(req);
    EXPECT_EQ(nested.warnings, (std::vector<std::string>{
                                   "'Car' is selected but lies below the selected 'Street': it is regrouped as part of 'Street'",
                                   "'Block A' is selected but lies below the selected 'Street': it is regrouped as part of 'Street'",
                               }));
    const std::vector<std::string> all = nested.allWarnings();
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 2), nested.warnings) << "listed with the others";
    // Asserted, not expected, since the lines below index both containers.
    ASSERT_EQ(nested.containers.size(), 2u);
    EXPECT_EQ(nested.containers[0].name, "Camera");
    EXPECT_EQ(nested.containers[1].name, "Street");
    ASSERT_EQ(alone.containers.size(), 1u);
    // Pairs of group name and object count, in group order, make the two Street results comparable
    // as a whole.
    std::vector<std::pair<std::string, size_t>> a, b;
    for (const auto& g : alone.containers[0].groups) a.emplace_back(g.name, g.objects);
    for (const auto& g : nested.containers[1].groups) b.emplace_back(g.name, g.objects);
    EXPECT_EQ(a, b) << "the inner selections change nothing";
    EXPECT_EQ(nested.summary.objectsMoved, alone.summary.objectsMoved);
    EXPECT_EQ(nested.summary.objectsRemoved, alone.summary.objectsRemoved);
}

}  // namespace
