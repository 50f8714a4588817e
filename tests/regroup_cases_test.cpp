// The regrouping of small scenes through the loaded plugin's command: each case is a scene in
// tree notation (see support/scene_tree.hpp), the objects selected in order, and the whole
// document expected after one run. Every case is also checked against the reference
// regrouping, which compares matrices, object identities and which tag went where.
#include "scene_reference.hpp"
#include "scene_random.hpp"
#include "scene_rig.hpp"

#include <sstream>

namespace {

using scene::CommandTest;

struct Case {
    const char* title;
    const char* scene;
    const char* select;  // names, blank separated, in selection order
    const char* expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

const Case kCases[] = {
    {"empty container stays as it is", "#C", "C", "#C"},
    {"no polygon objects: everything below is destroyed", "#C[#n1[~s1 *l1] @cam{phong}]", "C", "#C"},
    {"objects without material go to the none group, first", "#C[p1{tex:red} p2 p3{tex}]", "C",
     "#C[#Mat<none>[p2 p3{tex}] #Mat<red>{tex:red}[p1]]"},
    {"shared material: one group, the first object's tag moves, the others' are destroyed",
     "#C[p1{tex:red} #n[p2{tex:red phong}] p3{tex:red}]", "C", "#C[#Mat<red>{tex:red}[p1 p2{phong} p3]]"},
    {"materials of equal names are two groups", "#C[p1{tex:red@0} p2{tex:red@1} p3{tex:red@0}]", "C",
     "#C[#Mat<red>{tex:red@0}[p1 p3] #Mat<red>{tex:red@1}[p2]]"},
    {"nested nulls at any depth are gathered and destroyed", "#C[#a[#b[#c[p1{tex:x}]] p2] p3{tex:y}]", "C",
     "#C[#Mat<none>[p2] #Mat<x>{tex:x}[p1] #Mat<y>{tex:y}[p3]]"},
    {"polygon below polygon: each under its own group", "#C[p1{tex:red}[p2{tex:blue}[p3{tex:red}]]]", "C",
     "#C[#Mat<red>{tex:red}[p1 p3] #Mat<blue>{tex:blue}[p2]]"},
    {"group order follows the first occurrence in the walk", "#C[#n[p1{tex:b}] p2{tex:a} p3{tex:b} p4]", "C",
     "#C[#Mat<none>[p4] #Mat<b>{tex:b}[p1 p3] #Mat<a>{tex:a}[p2]]"},
    {"a selected polygon object is the container, keeps its tags, is not gathered",
     "C{tex:red}[p1{tex:red}]", "C", "C{tex:red}[#Mat<red>{tex:red}[p1]]"},
    {"a selected light is a container like any other", "*L[p1 ~s]", "L", "*L[#Mat<none>[p1]]"},
    {"two texture tags: the first decides and moves, the second stays",
     "#C[p1{tex:red tex:blue} p2{tex:blue}]", "C", "#C[#Mat<red>{tex:red}[p1{tex:blue}] #Mat<blue>{tex:blue}[p2]]"},
    {"first texture tag without material: none group, both tags kept", "#C[p1{tex tex:red}]", "C",
     "#C[#Mat<none>[p1{tex tex:red}]]"},
    {"a phong tag before the texture tag stays", "#C[p1{phong tex:red}]", "C",
     "#C[#Mat<red>{tex:red}[p1{phong}]]"},
    {"a material with an empty name", "#C[p1{tex:}]", "C", "#C[#Mat<>{tex:}[p1]]"},
    {"other object types below a polygon object are destroyed", "#C[p1[~s1 *l1[p2] @k]]", "C",
     "#C[#Mat<none>[p1 p2]]"},
    // Texture tags apply downwards: an object without one of its own shows the nearest
    // ancestor's, and that decides its group. The group null takes over the tag when the
    // group's first object inherits it; its owner is destroyed with the old content.
    {"a null's texture tag applies to the objects below it and moves to their group null",
     "#C[#n{tex:red}[p1 p2{tex:blue} #m[p3]] p4]", "C",
     "#C[#Mat<none>[p4] #Mat<red>{tex:red}[p1 p3] #Mat<blue>{tex:blue}[p2]]"},
    {"the nearest texture tag above decides", "#C[#a{tex:red}[#b{tex:blue}[p1] p2]]", "C",
     "#C[#Mat<blue>{tex:blue}[p1] #Mat<red>{tex:red}[p2]]"},
    {"a null's first texture tag decides; its other tags go with it", "#C[#n{phong tex:red tex:blue}[p1]]", "C",
     "#C[#Mat<red>{tex:red}[p1]]"},
    {"a light's texture tag applies like a null's", "#C[*l{tex:red}[p1]]", "C", "#C[#Mat<red>{tex:red}[p1]]"},
    {"an inherited tag opens the group, a later own tag of that material is destroyed",
     "#C[#n{tex:red}[p1] p2{tex:red phong}]", "C", "#C[#Mat<red>{tex:red}[p1 p2{phong}]]"},
    {"an own tag opens the group, a later inheriting object has nothing to lose",
     "#C[p1{tex:red} #n{tex:red}[p2]]", "C", "#C[#Mat<red>{tex:red}[p1 p2]]"},
    {"an inherited tag without material: none group", "#C[#n{tex tex:red}[p1 p2{tex:red}]]", "C",
     "#C[#Mat<none>[p1] #Mat<red>{tex:red}[p2]]"},
    {"an own tag without material wins over an inherited one", "#C[#n{tex:red}[p1{tex} p2]]", "C",
     "#C[#Mat<none>[p1{tex}] #Mat<red>{tex:red}[p2]]"},
    {"a tagged polygon object passes its tag to the objects below it",
     "#C[p1{tex:red}[p2 #n[p3]]]", "C", "#C[#Mat<red>{tex:red}[p1 p2 p3]]"},
    {"a tagged polygon object below a tagged null", "#C[#n{tex:blue}[p1{tex:red}[p2] p3]]", "C",
     "#C[#Mat<red>{tex:red}[p1 p2] #Mat<blue>{tex:blue}[p3]]"},
    {"an untagged polygon object passes on what it inherits", "#C[#n{tex:red}[p1[p2]]]", "C",
     "#C[#Mat<red>{tex:red}[p1 p2]]"},
    {"the container's own tag is left alone", "#C{tex:red}[p1 p2{tex:blue}]", "C",
     "#C{tex:red}[#Mat<none>[p1] #Mat<blue>{tex:blue}[p2]]"},
    {"a polygon container's own tag is left alone", "C{tex:red}[#n[p1]]", "C", "C{tex:red}[#Mat<none>[p1]]"},
    {"tags above the container are left alone", "#X{tex:red}[#C[p1 #n{tex:blue}[p2]]]", "C",
     "#X{tex:red}[#C[#Mat<none>[p1] #Mat<blue>{tex:blue}[p2]]]"},
    {"objects outside the container are left alone", "#X[p0{tex:red}] #C[p1{tex:red}] p9", "C",
     "#X[p0{tex:red}] #C[#Mat<red>{tex:red}[p1]] p9"},
    {"three containers, one material shared across them", "#A[p1{tex:red}] #B[p2] #C[#n[p3{tex:red}]] #D[p4]",
     "A B C", "#A[#Mat<red>{tex:red}[p1]] #B[#Mat<none>[p2]] #C[#Mat<red>{tex:red}[p3]] #D[p4]"},
    {"a container below an unselected object", "#X[#C[#n[p1{tex:m}]] p2]", "C",
     "#X[#C[#Mat<m>{tex:m}[p1]] p2]"},
    {"a selected object below a selected one is regrouped with the outer (outer first)",
     "#A[#B[p1{tex:red}] p2]", "A B", "#A[#Mat<none>[p2] #Mat<red>{tex:red}[p1]]"},
    {"a selected object below a selected one is regrouped with the outer (inner first)",
     "#A[#B[p1{tex:red}] p2]", "B A", "#A[#Mat<none>[p2] #Mat<red>{tex:red}[p1]]"},
    // The group null carries the material for its objects; regrouping the result again
    // gives the same scene.
    {"regrouping a regrouped container again", "#C[#Mat<none>[p2] #Mat<red>{tex:red}[p1 p3]]", "C",
     "#C[#Mat<none>[p2] #Mat<red>{tex:red}[p1 p3]]"},
};

class RegroupCase : public CommandTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RegroupCase, GivesTheExpectedTree) {
    const Case& c = GetParam();
    scene::Build(*doc, c.scene);
    std::istringstream names(c.select);
    for (std::string name; names >> name;) {
        emu::Object* o = scene::Find(*doc, name);
        ASSERT_NE(o, nullptr) << name;
        doc->select(o);
    }
    scene::Snapshot reference = scene::ReferenceRun(*doc);

    RunChecked(*doc);

    EXPECT_EQ(scene::Print(*doc), c.expected);
    EXPECT_EQ(scene::Diff(reference, scene::Take(*doc)), "");
}

// The case's title as a test name: "no polygon objects: ..." -> "NoPolygonObjects...".
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    bool upper = true;
    for (const char* p = info.param.title; *p; ++p) {
        char c = *p;
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            upper = true;
            continue;
        }
        name += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Scenes, RegroupCase, ::testing::ValuesIn(kCases), CaseName);

// Which tag ends on the group null: the first object's own tag (same tag node), not a copy of
// another one's.
TEST_F(CommandTest, SharedMaterialKeepsTheFirstObjectsTag) {
    scene::Build(*doc, "#C[#n[p1{tex:red}] p2{tex:red}]");
    int64_t firstTag = scene::Find(*doc, "p1")->firstTag()->userId;
    doc->select(scene::Find(*doc, "C"));
    RunChecked(*doc);
    emu::Object* group = scene::Find(*doc, "C")->firstChild();
    ASSERT_NE(group, nullptr);
    ASSERT_NE(group->firstTag(), nullptr);
    EXPECT_EQ(group->firstTag()->userId, firstTag);
    EXPECT_EQ(group->firstTag()->next(), nullptr);
}

// A second run keeps every object's material: the scene, the group nulls' tags (the same tag
// nodes, moved on to the new group nulls) and the tags left on the objects stay as the first
// run left them.
TEST_F(CommandTest, SecondRunKeepsTheMaterials) {
    scene::Build(*doc, "#C[#n{tex:green}[p1{tex:red} p2 #m[p3{tex:red phong}]] p4{tex:blue} p5{tex} p6]");
    emu::Object* container = scene::Find(*doc, "C");
    doc->select(container);
    RunChecked(*doc);
    const std::string once = scene::Print(*doc);
    ASSERT_EQ(once,
              "#C[#Mat<none>[p5{tex} p6] #Mat<red>{tex:red}[p1 p3{phong}] #Mat<green>{tex:green}[p2] "
              "#Mat<blue>{tex:blue}[p4]]");
    std::vector<int64_t> groupTags;
    for (emu::Object* g = container->firstChild(); g; g = g->next())
        groupTags.push_back(g->firstTag() ? g->firstTag()->userId : -1);

    RunChecked(*doc);

    EXPECT_EQ(scene::Print(*doc), once);
    std::vector<int64_t> again;
    for (emu::Object* g = container->firstChild(); g; g = g->next())
        again.push_back(g->firstTag() ? g->firstTag()->userId : -1);
    EXPECT_EQ(again, groupTags);
}

// Moved polygon objects stay where they were in the world; the group nulls lie exactly on the
// container's frame, also when the container itself sits transformed below a transformed
// parent and the objects sat below transformed nulls and polygon objects.
TEST_F(CommandTest, WorldPlacementIsKept) {
    scene::Random r(7);
    scene::Build(*doc, "#P[#C[#n1[p1{tex:red} #n2[p2{tex:blue}[p3{tex:red}]]] p4 ~s[p5{tex:blue}]]]");
    std::vector<std::pair<int64_t, emu::Matrix>> before;
    for (const char* name : {"P", "C", "n1", "n2", "p1", "p2", "p3", "p4", "s", "p5"}) {
        emu::Object* o = scene::Find(*doc, name);
        o->setLocal(scene::RandomMatrix(r));
    }
    for (const char* name : {"p1", "p2", "p3", "p4", "p5"}) {
        emu::Object* o = scene::Find(*doc, name);
        before.push_back({o->userId, o->world()});
    }
    emu::Object* container = scene::Find(*doc, "C");
    const emu::Matrix containerWorld = container->world();
    doc->select(container);

    RunChecked(*doc);

    ASSERT_EQ(scene::Print(*doc), "#P[#C[#Mat<none>[p4] #Mat<red>{tex:red}[p1 p3] #Mat<blue>{tex:blue}[p2 p5]]]");
    const emu::Matrix identity;
    int moved = 0;
    for (emu::Object* g = container->firstChild(); g; g = g->next()) {
        EXPECT_TRUE(scene::Near(g->local(), identity, 1e-6)) << g->name() << " " << scene::Format(g->local());
        EXPECT_TRUE(scene::Near(g->world(), containerWorld, 1e-5)) << g->name();
        for (emu::Object* p = g->firstChild(); p; p = p->next()) {
            for (auto& [id, world] : before) {
                if (id != p->userId) continue;
                ++moved;
                EXPECT_TRUE(scene::Near(p->world(), world, 1e-4))
                    << p->name() << ": " << scene::Format(p->world()) << ", was " << scene::Format(world);
            }
        }
    }
    EXPECT_EQ(moved, 5);
}

}  // namespace
