// The command applied to crafted glTF files through the command-line host's run: the groups it
// makes, what the written file keeps, warnings and refusals, an unchanged look, and the
// validator's verdict on every file written.
// Nodes are written with designated initialisers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "both_cores.hpp"
#include "gltf_fixtures.hpp"
#include "host_bridge.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <filesystem>
#include <functional>

using namespace gltftest;
using gltfhost::GltfError;
using gltfhost::RunOnFile;
using gltfhost::RunRequest;
using gltfhost::RunResult;

namespace {

using NodeDesc = ModelBuilder::NodeSpec;

// Sine and cosine of 45 degrees. Rotations here are quaternions in glTF order x, y, z, w, so {0,
// kHalf, 0, kHalf} is a turn of 90 degrees about Y and {0, 0, kHalf, kHalf} the same about Z.
const double kHalf = std::sqrt(0.5);

// One row of the table. A row either succeeds, and then groups and warnings are compared, or sets
// error, and then the test returns before it reads either of them.
struct Case {
    const char* name;
    std::function<void(ModelBuilder&)> build;  // must make a node called "Root" (the selection)
    std::vector<std::string> groups;           // children of Root afterwards, in order
    std::vector<std::string> warnings;         // substrings, one per expected warning
    // Null means the run must succeed.
    const char* error = nullptr;               // substring of the expected refusal
};

// GoogleTest finds this overload by argument lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A row that stops after its groups leaves warnings empty and error null, which asserts that the
// run succeeds with no warning at all. The warning count is compared exactly, so an extra warning
// fails the row.
std::vector<Case> Cases() {
    return {
        {"NestedHierarchy",
         [](ModelBuilder& b) {
             // C lies three levels down and its parents' transforms must be folded into it. Deep
             // turns C's (0, 0, 2) into (2, 0, 0) and lifts it to (2, 3, 0), then Mid doubles that
             // to (4, 6, 0) below Root. Mid's scale is uniform, so it causes no shear under Deep's
             // turn.
             const int red = b.material("Red"), blue = b.material("Blue");
             const int a = b.node({.name = "A", .mesh = b.mesh({red}), .t = {1, 0, 0}});
             const int c = b.node({.name = "C", .mesh = b.mesh({blue}), .t = {0, 0, 2}});
             const int deep = b.node({.name = "Deep", .children = {c}, .t = {0, 3, 0}, .r = {0, kHalf, 0, kHalf}});
             const int mid = b.node({.name = "Mid", .children = {deep}, .s = {2, 2, 2}});
             const int bb = b.node({.name = "B", .mesh = b.mesh({red}), .t = {-1, 0, 0}});
             b.scene({b.node({.name = "Root", .children = {a, mid, bb}, .t = {5, 0, 0}})});
         },
         {"Mat<Red>", "Mat<Blue>"}},
        {"SharedAndEqualNamedMaterials",
         [](ModelBuilder& b) {
             // Two materials with one name: grouping must go by the material itself, so two groups
             // of equal name are expected. X and Z share a mesh and so a material.
             const int p1 = b.material("Paint"), p2 = b.material("Paint");
             const int m1 = b.mesh({p1}), m2 = b.mesh({p2});
             b.scene({b.node({.name = "Root",
                              .children = {b.node({.name = "X", .mesh = m1}), b.node({.name = "Y", .mesh = m2}),
                                           b.node({.name = "Z", .mesh = m1, .t = {0, 1, 0}})}})});
         },
         {"Mat<Paint>", "Mat<Paint>"}},
        {"NoMaterialAndUnnamedMaterial",
         [](ModelBuilder& b) {
             const int unnamed = b.material("");
             b.scene({b.node({.name = "Root",
                              .children = {b.node({.name = "Bare", .mesh = b.mesh({-1})}), b.node({.name = "U", .mesh = b.mesh({unnamed})})}})});
         },
         {"Mat<none>", "Mat<>"}},
        {"SeveralMaterialsAndFirstPrimitiveWithout",
         [](ModelBuilder& b) {
             const int glass = b.material("Glass"), paint = b.material("Paint");
             // The first primitive decides a node's group. Body leads with Paint and Odd with no
             // material, so Glass, which only ever comes second, gets no group.
             const int body = b.mesh({paint, glass}), odd = b.mesh({-1, glass});
             b.scene({b.node({.name = "Root",
                              .children = {b.node({.name = "Body", .mesh = body}), b.node({.name = "Body2", .mesh = body, .t = {0, 0, 3}}),
                                           b.node({.name = "Odd", .mesh = odd})}})});
         },
         {"Mat<Paint>", "Mat<none>"} /* order checked below: none comes first */},
        {"MeshUsedByTwoNodes",
         [](ModelBuilder& b) {
             const int rubber = b.material("Rubber");
             const int wheel = b.mesh({rubber}, "wheel");
             // Both nodes share one mesh but keep places of their own. Axle's lift of 0.5 has to
             // go into each, giving (1, 0.5, 0) and (-1, 0.5, 0) below Root.
             const int w1 = b.node({.name = "W1", .mesh = wheel, .t = {1, 0, 0}}), w2 = b.node({.name = "W2", .mesh = wheel, .t = {-1, 0, 0}});
             b.scene({b.node({.name = "Root", .children = {b.node({.name = "Axle", .children = {w1, w2}, .t = {0, 0.5, 0}})}})});
         },
         {"Mat<Rubber>"}},
        {"LightsAndCameras",
         [](ModelBuilder& b) {
             const int m = b.material("M");
             // The camera and the lamp below Root each cost one warning, in this order. The camera
             // in keptCam is a scene root beside Root, outside the selection, and no warning is
             // expected for it.
             const int cam = b.node({.name = "Cam", .camera = b.camera("View")});
             const int lamp = b.node({.name = "Lamp", .light = b.light("Bulb")});
             const int keptCam = b.node({.name = "Outside", .camera = b.camera("Kept")});
             b.scene({b.node({.name = "Root", .children = {b.node({.name = "P", .mesh = b.mesh({m})}), cam, lamp}}), keptCam});
         },
         {"Mat<M>"},
         {"camera 0 'View'", "light 0 'Bulb'"}},
        {"AnimationOnMovedAndRemovedNodes",
         [](ModelBuilder& b) {
             const int m = b.material("M");
             const int spin = b.node({.name = "Spinner", .mesh = b.mesh({m}), .t = {1, 0, 0}});
             const int hub = b.node({.name = "Hub", .children = {spin}});  // identity: the animation keeps its meaning
             // The animations are numbered from 0 in the order they are added, so "hubturn" is
             // number 2 in the expected warning. The two on Spinner must pass without one: Hub is
             // an identity, so Spinner's values mean the same below a group as they did below Hub.
             b.animate(spin, "rotation", "spin");
             b.animate(spin, "translation", "slide");
             b.animate(hub, "rotation", "hubturn");
             b.scene({b.node({.name = "Root", .children = {hub}})});
         },
         {"Mat<M>"},
         {"animation 2 'hubturn'"}},
        {"Skin",
         [](ModelBuilder& b) {
             const int m = b.material("M");
             // The joint and the skinned mesh are both below the selection. The run is expected to
             // go through with a single warning about the skin, not to be refused.
             const int bone = b.node({.name = "Bone"});
             const int skinned = b.node({.name = "Skinned", .mesh = b.skinnedMesh(m), .skin = b.skin({bone}, bone)});
             b.scene({b.node({.name = "Root", .children = {bone, skinned}})});
         },
         {"Mat<M>"},
         {"skin 0 dropped"}},
        {"ContainerWithNonUniformScaleAndRotation",
         [](ModelBuilder& b) {
             const int m = b.material("M"), n = b.material("N");
             const int p = b.node({.name = "P", .mesh = b.mesh({m}), .t = {1, 2, 3}, .r = {0, 0, kHalf, kHalf}});
             // Q below Root works out as Inner's turn of 90 degrees about X applied to (0, 1, 0),
             // giving (0, 0, 1), plus (2, 0, 0): translation (2, 0, 1). Its scale of {1, 3, 1}
             // lies inside the turn, so translation, rotation and scale can still express the
             // result.
             const int q = b.node({.name = "Q", .mesh = b.mesh({n}), .t = {0, 1, 0}, .s = {1, 3, 1}});
             const int inner = b.node({.name = "Inner", .children = {q}, .t = {2, 0, 0}, .r = {kHalf, 0, 0, kHalf}});
             // Root's uneven scale and its turn of 45 degrees about Y stay above the groups, so
             // they apply alike before and after. They must not be mixed into the children's
             // placements, where they could bring in shear; hence no warning is expected.
             b.scene({b.node({.name = "Root", .children = {p, inner}, .t = {0, 5, 0}, .r = {0, 0.3826834, 0, 0.9238795}, .s = {1, 4, 0.5}})});
         },
         {"Mat<M>", "Mat<N>"}},
        // A container flattened to a plane: what lies below it has no inverse to be placed with,
        // and still keeps its transforms (a node that was deeper takes its old parents' with it).
        {"FlattenedContainer",
         [](ModelBuilder& b) {
             const int m = b.material("M"), n = b.material("N");
             const int a = b.node({.name = "A", .mesh = b.mesh({m}), .t = {1, 2, 3}, .r = {0, 0, kHalf, kHalf}});
             const int deep = b.node({.name = "Deep", .mesh = b.mesh({n}), .t = {0, 1, 0}, .s = {1, 3, 1}});
             // Deep's new placement can be had by multiplying Group's transform with its own,
             // which gives translation (2, 0, 1) without dividing by Root's.
             const int group = b.node({.name = "Group", .children = {deep}, .t = {2, 0, 0}, .r = {kHalf, 0, 0, kHalf}});
             // The zero in the Y scale makes Root's matrix singular, so a method that goes through
             // world space and back by Root's inverse fails on this row.
             b.scene({b.node({.name = "Root", .children = {a, group}, .t = {0, 5, 0}, .s = {1, 0, 1}})});
         },
         {"Mat<M>", "Mat<N>"}},
        {"ShearedAndMirroredPlacements",
         [](ModelBuilder& b) {
             const int m = b.material("M"), n = b.material("N");
             // Non-uniform scale above a rotated child: the child's placement below its group is sheared.
             const int rotated = b.node({.name = "Rotated", .mesh = b.mesh({m}), .r = {0, 0, 0.3826834, 0.9238795}});
             // Turned by 45 degrees and then stretched by 3 in X, the child's axes become about
             // (2.12, 0.71) and (-2.12, 0.71). Their dot product is -4.5 + 0.5 = -4, so they are
             // no longer perpendicular, and no single translation, rotation and scale describes
             // that.
             const int squash = b.node({.name = "Squash", .children = {rotated}, .s = {3, 1, 1}});
             // A mirror above a child: written as a matrix.
             const int mirrored = b.node({.name = "Mirrored", .mesh = b.mesh({n}), .t = {1, 0, 0}});
             // The mirror is expected to pass without a warning; the row's only one is for the
             // shear.
             const int mirror = b.node({.name = "Mirror", .children = {mirrored}, .s = {-1, 1, 1}});
             b.scene({b.node({.name = "Root", .children = {squash, mirror}})});
         },
         {"Mat<M>", "Mat<N>"},
         {"sheared transform"}},
        {"AnimatedNodeWhoseParentPlacementChanges",
         [](ModelBuilder& b) {
             const int m = b.material("M");
             const int wheel = b.node({.name = "Wheel", .mesh = b.mesh({m})});
             // The turn about Z is what makes this a refusal. Without Hub above it, Wheel's
             // animated rotations would be relative to other axes, so the keys would no longer
             // mean the same. Compare the earlier row where Hub is an identity.
             const int hub = b.node({.name = "Hub", .children = {wheel}, .r = {0, 0, kHalf, kHalf}});
             b.animate(wheel, "rotation");
             b.scene({b.node({.name = "Root", .children = {hub}})});
         },
         {},
         {},
         "is animated (rotation)"},
    };
}

class RegroupCase : public ::testing::TestWithParam<Case> {};

// Writes the row's model, runs the command on "Root" and reads the result back from disk, so that
// the checks see what a user of the file would. Input and output are both put to the validator,
// when it can be run.
TEST_P(RegroupCase, GroupsWarningsLookAndValidity) {
    const Case& c = GetParam();
    ModelBuilder b;
    c.build(b);
    const std::string dir = TempDir(std::string("regroup-") + c.name);
    const std::string in = WriteModel(b, dir, "in.gltf");
    const Validation vin = Validate(in);
    if (vin.ran) {
        // Stops here on a bad fixture, so that a validator error on the output can be put down to
        // the regroup and not to the input.
        ASSERT_EQ(vin.errors, 0) << "the crafted input itself is invalid:\n" << ::testing::PrintToString(vin.messages);
    }

    RunRequest req;
    req.input = in;
    req.output = dir + "/out.gltf";
    req.pluginsDir = REGROUP_PLUGIN_DIR;
    req.select = {"Root"};
    // Has the run check undo as well; its finding comes back in undoProblem, empty when there is
    // nothing to report.
    req.undoCheck = true;
    if (c.error) {
        try {
            RunOnFile(req);
            // Reached only if nothing was thrown. FAIL also returns from the test, so the checks
            // below it run only after a refusal.
            FAIL() << "expected a refusal containing: " << c.error;
        } catch (const GltfError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(in), std::string::npos) << "the error must name the file: " << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(req.output));
        // A refused run must leave nothing behind: a partial or temporary file would bring the
        // count to 3.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2) << "only in.gltf and in.bin";
        return;
    }
    const RunResult r = RunOnFile(req);
    EXPECT_EQ(r.undoProblem, "");
    // An ASSERT, since the loop below indexes the actual warnings by the expected count.
    ASSERT_EQ(r.summary.warnings.size(), c.warnings.size()) << ::testing::PrintToString(r.summary.warnings);
    // Warnings are matched by position, so their order is part of what is tested.
    for (size_t i = 0; i < c.warnings.size(); ++i)
        EXPECT_NE(r.summary.warnings[i].find(c.warnings[i]), std::string::npos) << r.summary.warnings[i];

    const Document before = gltfhost::LoadGltfFile(in);
    const Document after = gltfhost::LoadGltfFile(req.output);
    std::vector<std::string> groups = ChildNames(after, "Root");
    std::vector<std::string> expected = c.groups;
    // The comparison below is ordered. Although Body comes before Odd among Root's children, the
    // group without a material leads, so this row's list is replaced by the order that must come
    // out.
    if (std::string(c.name) == "SeveralMaterialsAndFirstPrimitiveWithout") expected = {"Mat<none>", "Mat<Paint>"};
    EXPECT_EQ(groups, expected);
    // The flags tell which transform properties the node has in the file. A group must have none
    // of them, not even one that spells out an identity.
    for (const std::string& g : groups) {
        const auto& node = after.nodes[size_t(FindNode(after, g))];
        EXPECT_EQ(node.has & (gltftext::kHasMatrix | gltftext::kHasTranslation | gltftext::kHasRotation | gltftext::kHasScale), 0)
            << g << " must have an identity transform";
    }
    // CompareLook gives an empty text when the two documents look the same and otherwise a
    // description, which the failure then prints.
    EXPECT_EQ(CompareLook(before, after), "");
    EXPECT_EQ(after.materials.size(), before.materials.size());
    EXPECT_EQ(after.meshes.size(), before.meshes.size()) << "no mesh needs a copy after a regroup";

    const Validation v = Validate(req.output);
    // The skip comes last on purpose: all the checks above have run by now, and a failure among
    // them still fails the test even when the validator is absent.
    if (!v.ran) GTEST_SKIP() << "validator not run: " << v.why;
    EXPECT_EQ(v.errors, 0) << ::testing::PrintToString(v.messages);
}

// The row's name becomes the test's name, so it must be unique and made of letters, digits and
// underscores only. It also names the row's temporary folder.
INSTANTIATE_TEST_SUITE_P(Crafted, RegroupCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// What the regroup writes for particular nodes, beyond the look.
TEST(GltfRegroup, AnimatedNodesKeepTrsAndChannels) {
    ModelBuilder b;
    const int m = b.material("M");
    const int spin = b.node({.name = "Spinner", .mesh = b.mesh({m}), .t = {1, 0, 0}});
    b.animate(spin, "rotation");
    const int hub = b.node({.name = "Hub", .children = {spin}, .t = {0, 2, 0}});  // moves the static part only
    // Hub's own animation has no place in the result: the written file is expected to hold one
    // animation, Spinner's.
    b.animate(hub, "scale", "gone");
    b.scene({b.node({.name = "Root", .children = {hub}})});
    const std::string dir = TempDir("animated-trs");
    RunRequest req{.input = WriteModel(b, dir, "in.glb"), .output = dir + "/out.glb", .pluginsDir = REGROUP_PLUGIN_DIR, .select = {"Root"}};
    RunOnFile(req);
    const Document out = gltfhost::LoadGltfFile(req.output);
    ASSERT_EQ(out.animations.size(), 1u);
    const int s = FindNode(out, "Spinner");
    ASSERT_GE(out.animations[0].channelCount, 1u);
    // The channel has to point at Spinner's index in the new file, which may differ from the index
    // it had in the input.
    EXPECT_EQ(out.channels[out.animations[0].channelAt].node, s);
    const gltftext::Placement p = out.placement(out.nodes[size_t(s)]);
    // glTF does not allow a matrix on a node that an animation targets, so the moved placement has
    // to be written as separate properties.
    EXPECT_EQ(p.matrix, nullptr);
    ASSERT_NE(p.translation, nullptr);
    // Hub's (0, 2, 0) added to Spinner's (1, 0, 0). These are small whole numbers, so exact
    // comparison of doubles holds.
    EXPECT_EQ(std::vector<double>(p.translation, p.translation + 3), (std::vector<double>{1, 2, 0}));
    EXPECT_EQ(p.rotation, nullptr);
}

TEST(GltfRegroup, MirroredPlacementIsAMatrixAndShearedOneGetsAPlacementNode) {
    ModelBuilder b;
    const int m = b.material("M");
    const int mirrored = b.node({.name = "Mirrored", .mesh = b.mesh({m}), .t = {1, 0, 0}});
    const int rotated = b.node({.name = "Rotated", .mesh = b.mesh({m}), .r = {0, 0, 0.3826834, 0.9238795}});
    // Mirror flips X, so Mirrored ends at x = -1 with a negative determinant. Squash stretches
    // across Rotated's 45 degree turn, which shears it.
    b.scene({b.node({.name = "Root", .children = {b.node({.name = "Mirror", .children = {mirrored}, .s = {-1, 1, 1}}),
                                                  b.node({.name = "Squash", .children = {rotated}, .s = {3, 1, 1}})}})});
    const std::string dir = TempDir("placements");
    RunRequest req{.input = WriteModel(b, dir, "in.gltf"), .output = dir + "/out.gltf", .pluginsDir = REGROUP_PLUGIN_DIR, .select = {"Root"}};
    RunOnFile(req);
    const Document out = gltfhost::LoadGltfFile(req.output);
    EXPECT_NE(out.placement(out.nodes[size_t(FindNode(out, "Mirrored"))]).matrix, nullptr);
    // The node in between takes Rotated's place in the group and carries part of the sheared
    // placement; Rotated itself hangs below it as its only child.
    EXPECT_EQ(ChildNames(out, "Mat<M>"), (std::vector<std::string>{"Mirrored", "Rotated placement"}));
    EXPECT_EQ(ChildNames(out, "Rotated placement"), (std::vector<std::string>{"Rotated"}));
}

// A command result where nodes of one mesh show different materials gets a mesh copy; the
// mapping out is checked here on a scene edited as a command could.
TEST(GltfRegroup, MeshCopiedOnlyWhereItsNodesDiffer) {
    ModelBuilder b;
    const int red = b.material("Red"), blue = b.material("Blue");
    // Part 0 is red and part 1 has no material, so a part that wrongly falls back to another tag
    // shows up as a changed number below.
    const int mesh = b.mesh({red, -1});
    const int x = b.node({.name = "X", .mesh = mesh}), y = b.node({.name = "Y", .mesh = mesh}), z = b.node({.name = "Z", .mesh = mesh});
    b.scene({b.node({.name = "Root", .children = {x, y, z}})});
    const Document doc = gltfhost::LoadGltfFile(WriteModel(b, TempDir("mesh-copies"), "scene.gltf"));
    const gltfhost::SceneTree before = gltfhost::BuildSceneTree(doc);
    // A copy is edited, as a command would leave it. X is not touched and must keep {red, -1} in
    // spite of the blue tag that Root gets.
    gltfhost::SceneTree after = before;
    for (auto& o : after.objects) {
        using Tags = std::vector<gltfhost::SceneTag>;
        // A tag is a pair of part and material, with part -1 for the whole object. Y's new list
        // names part 1 only, so its former red on part 0 is gone and Root's blue shows there.
        if (o.name == "Y") after.setTags(o, Tags{{1, blue}});                 // part 0 from Root's whole tag
        if (o.name == "Z") after.setTags(o, Tags{{0, red}, {1, blue}});
        if (o.name == "Root") after.setTags(o, Tags{{-1, blue}});             // whole-object tag, inherited
    }
    gltftext::Splice splice(doc);
    const auto sum = gltfhost::ApplySceneTree(doc, after, splice);
    // Three nodes show three different sets of materials: X keeps the original mesh, Y and Z get a
    // copy each, which makes the 3 meshes expected below.
    EXPECT_EQ(sum.meshCopies, 2u);
    const Document model = gltftext::ReadGltf(gltftext::Source::Own(splice.text()), "scene.gltf");
    ASSERT_EQ(model.meshes.size(), 3u);
    // Lists the materials of the named node's mesh, one per primitive in order, with -1 for none.
    auto materials = [&](const std::string& name) {
        std::vector<int> v;
        for (const auto& p : model.primitivesOf(model.meshes[size_t(model.nodes[size_t(FindNode(model, name))].mesh)])) v.push_back(p.material);
        return v;
    };
    EXPECT_EQ(materials("X"), (std::vector<int>{red, -1}));
    EXPECT_EQ(model.nodes[size_t(FindNode(model, "X"))].mesh, mesh);
    EXPECT_EQ(model.text(model.meshes[size_t(mesh)].text), doc.text(doc.meshes[size_t(mesh)].text)) << "the mesh of X is kept as it was";
    EXPECT_EQ(materials("Y"), (std::vector<int>{blue, blue}));
    EXPECT_EQ(materials("Z"), (std::vector<int>{red, blue}));
}


// A scene large enough that its nodes are placed and written on two cores gives what one core
// gives: the same bytes, with the rare matrices and placement nodes of both halves in their
// places, and the same refusal, naming the first node in scene order that cannot be placed.
TEST(GltfRegroup, LargeSceneOnTwoCoresComesOutAsOnOne) {
    if (!gltftext::SplitPays(70000)) GTEST_SKIP() << "one processor: nothing is split";
    const int kBulk = 70000;
    // spinners: "A" an animated node that cannot move, before the bulk; "B" one after it.
    auto write = [&](const std::string& spinners, const std::string& dir) {
        ModelBuilder b;
        const int m = b.material("M");
        const int mesh = b.mesh({m});
        std::vector<int> roots;
        // A mirrored node (written as a matrix) and a sheared one (placed through a new node),
        // each placed apart from its namesake in the other half.
        auto oddOnes = [&](const std::string& tag) {
            // Gives the two sides different numbers: Mirrored A sits at x = 1 and Mirrored B at 2,
            // and the Squash scales are 3 and 4. A result put in the other half's place would
            // therefore change the bytes.
            const double d = tag == "A" ? 1 : 2;
            roots.push_back(b.node({.name = "Mirror " + tag, .children = {b.node({.name = "Mirrored " + tag, .mesh = mesh, .t = {d, 0, 0}})}, .s = {-1, 1, 1}}));
            const int rotated = b.node({.name = "Rotated " + tag, .mesh = mesh, .r = {0, 0, 0.3826834, 0.9238795}});
            roots.push_back(b.node({.name = "Squash " + tag, .children = {rotated}, .s = {2 + d, 1, 1}}));
            if (spinners.find(tag) != std::string::npos) {
                const int spin = b.node({.name = "Spinner " + tag, .mesh = mesh, .t = {0, 1, 0}});
                b.animate(spin, "translation");
                // The turn of 90 degrees above an animated translation is what makes the move
                // impossible, as the animated values would point along other axes.
                roots.push_back(b.node({.name = "Turn " + tag, .children = {spin}, .r = {0, 0, kHalf, kHalf}}));
            }
        };
        oddOnes("A");
        std::vector<int> bulk;
        // Ordinary nodes that need real arithmetic but neither a matrix nor an extra node: Bulk
        // only turns and shifts them. Part i goes from (i, 0.5, -2) to (i + 3, 2, 0.5) below Root.
        for (int i = 0; i < kBulk; ++i)
            bulk.push_back(b.node({.name = "Part " + std::to_string(i), .mesh = mesh, .t = {double(i), 0.5, -2}, .r = {0, kHalf, 0, kHalf}, .s = {1, 2, 1}}));
        roots.push_back(b.node({.name = "Bulk", .children = bulk, .t = {3, 0, 0}, .r = {kHalf, 0, 0, kHalf}}));
        oddOnes("B");
        b.scene({b.node({.name = "Root", .children = roots})});
        return WriteModel(b, dir, "in.gltf");
    };
    // Only one of the two is filled: bytes after a written file, error after a refusal.
    struct Outcome {
        std::string bytes, error;
    };
    auto run = [&](const std::string& input, const std::string& dir, bool oneCore) {
        // The same file name in two folders: the buffer's uri in the text follows the name.
        const std::string folder = dir + (oneCore ? "/one" : "/two");
        std::filesystem::create_directories(folder);
        // A switch that outlives this call, so it is set before the run and put back below, after
        // the catch, where both a written file and a refusal pass.
        gltftext::KeepToOneCore(oneCore);
        RunRequest req{.input = input, .output = folder + "/out.gltf", .pluginsDir = REGROUP_PLUGIN_DIR, .select = {"Root"}};
        Outcome o;
        try {
            RunOnFile(req);
            o.bytes = Slurp(req.output);
        } catch (const GltfError& e) {
            o.error = e.what();
        }
        gltftext::KeepToOneCore(false);
        return o;
    };
    const struct {
        const char* spinners;
        // With both spinners present the half holding B may well fail first, yet the refusal must
        // still name A, the first in scene order.
        const char* refused;  // the node named in the refusal, or null
    } cases[] = {{"", nullptr}, {"B", "Spinner B"}, {"AB", "Spinner A"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("spinners: ") + c.spinners);
        const std::string dir = TempDir(std::string("two-cores-") + c.spinners);
        const std::string input = write(c.spinners, dir);
        // Both runs read the same input file, so a file name in the refusal is the same text in
        // both and the messages can be compared whole.
        const Outcome one = run(input, dir, true), two = run(input, dir, false);
        EXPECT_EQ(two.error, one.error);
        // Compared inside EXPECT_TRUE, so that a difference does not print two files of 70000
        // nodes each. After a refusal both are empty and this holds trivially.
        EXPECT_TRUE(two.bytes == one.bytes) << "the files written on one core and on two differ";
        if (c.refused) {
            EXPECT_NE(two.error.find(c.refused), std::string::npos) << two.error;
            continue;
        }
        ASSERT_TRUE(two.error.empty()) << two.error;
        const Document out = gltftext::ReadGltf(gltftext::Source::Own(two.bytes), "two.gltf");
        for (const char* tag : {"A", "B"}) {
            // Equal bytes alone would also pass if both runs were wrong in the same way, so the
            // odd nodes are looked up in the result as well.
            EXPECT_NE(out.placement(out.nodes[size_t(FindNode(out, std::string("Mirrored ") + tag))]).matrix, nullptr) << tag;
            EXPECT_EQ(ChildNames(out, std::string("Rotated ") + tag + " placement"), (std::vector<std::string>{std::string("Rotated ") + tag}));
        }
    }
}

}  // namespace

// A file's placement numbers are given back, stretch by stretch, while the document takes them
// in: every object still gets its node's placement bit for bit, whatever order the scene visits
// the nodes in (here the nulls of two groups listed before their meshes, each mesh node placed
// after the other group's, and meshes before nulls in the filling).
TEST(GltfRegroup, NumbersGivenBackWhileFillingLeaveEveryPlacementAsRead) {
    const int kHalfBulk = 25000;  // 10 numbers a node: some 4 MB of them, two whole stretches
    ModelBuilder b;
    const int mesh = b.mesh({b.material("M")});
    std::vector<int> left, right;
    for (int i = 0; i < 2 * kHalfBulk; ++i) {
        const double d = i;
        // Thirds and sevenths have no exact binary form, so a number read again or rounded on the
        // way would show in the bits. The ten numbers are 3 for translation, 4 for rotation and 3
        // for scale; 0.6 and 0.8 make a unit quaternion.
        const int n = b.node({.name = "Part " + std::to_string(i), .mesh = mesh, .t = {d, d / 3, -d}, .r = {0, 0.6, 0, 0.8}, .s = {1 + d / 7, 2, 0.5}});
        (i % 2 ? right : left).push_back(n);
    }
    const int l = b.node({.name = "Left", .children = left, .t = {1.5, 0, 0}});
    const int r = b.node({.name = "Right", .children = right, .r = {0.6, 0, 0, 0.8}});
    // Right is listed before Left though Left was made first. The scene thus visits parts 1, 3, 5
    // and so on to the end of the file before it returns for 0, 2, 4, so numbers near the start
    // are still needed after the later ones were read.
    b.scene({b.node({.name = "Root", .children = {r, l}, .s = {3, 3, 3}})});
    const std::string input = WriteModel(b, TempDir("numbers-taken"), "in.gltf");

    auto locals = [&](bool giveBack) {
        // Loaded afresh on each call, because a filling that gives numbers back uses up the file's
        // own.
        gltftext::Document file = gltfhost::LoadGltfFile(input);
        emu::Host host;
        emu::Document& doc = host.newDocument();
        // Made only when numbers are to be given back; otherwise FillDocument gets a null pointer
        // and the file keeps them all. It is declared after file, so it is destroyed before it.
        std::optional<gltfhost::NumbersTaken> taken;
        if (giveBack) taken.emplace(file);
        const gltfhost::DocumentObjects objs = gltfhost::FillDocument(doc, file, {}, giveBack ? &*taken : nullptr);
        std::vector<emu::Matrix> out;
        // Matrices are copied out by value, as the objects belong to the host, which ends with
        // this call.
        for (const emu::Object* o : objs.objects) out.push_back(o->local());
        return out;
    };
    const std::vector<emu::Matrix> kept = locals(false), givenBack = locals(true);
    ASSERT_EQ(givenBack.size(), kept.size());
    // memcmp compares bits, which also tells -0.0 from 0.0 where == would not. The ASSERT stops at
    // the first object that differs instead of reporting thousands.
    for (size_t k = 0; k < kept.size(); ++k) ASSERT_EQ(std::memcmp(&givenBack[k], &kept[k], sizeof(emu::Matrix)), 0) << "object " << k;
}
