// The command as the host drives it: the state word, what one execution leaves in the
// document besides the regrouped scene (one undo step, its records, the scene update request,
// setting 1018), selections that nest, and a host that gives no node array.
#include "scene_reference.hpp"
#include "scene_rig.hpp"

#include <sstream>

namespace {

using scene::CommandTest;

void Select(emu::Document& doc, const char* names) {
    std::istringstream in(names);
    for (std::string name; in >> name;) {
        emu::Object* o = scene::Find(doc, name);
        ASSERT_NE(o, nullptr) << name;
        doc.select(o);
    }
}

struct StateCase {
    const char* title;
    const char* select;
    const char* active;  // "" for none
    int32_t expected;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.title; }

const char* const kStateScene = "#C[p1{tex:red}] ~s *l #E";

const StateCase kStateCases[] = {
    {"nothing selected, nothing active", "", "", 0},
    {"an active object only", "", "p1", 0x7FFFFFFF},
    {"a selected null", "C", "", 0x7FFFFFFF},
    {"a selected polygon object below an unselected null", "p1", "", 0x7FFFFFFF},
    {"a selected spline with nothing below", "s", "", 0x7FFFFFFF},
    {"a selected light", "l", "", 0x7FFFFFFF},
    {"a selected empty null", "E", "", 0x7FFFFFFF},
    {"selected and active", "C l", "s", 0x7FFFFFFF},
};

class CommandState : public CommandTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(CommandState, AnswersByActiveAndSelected) {
    const StateCase& c = GetParam();
    scene::Build(*doc, kStateScene);
    Select(*doc, c.select);
    if (*c.active) doc->setActive(scene::Find(*doc, c.active));
    const std::string before = scene::Print(*doc);

    EXPECT_EQ(rig->State(*doc), c.expected);

    EXPECT_EQ(scene::Reports(rig->host), "");
    EXPECT_EQ(scene::Print(*doc), before) << "the state query changed the scene";
    EXPECT_EQ(doc->undoStepCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Selections, CommandState, ::testing::ValuesIn(kStateCases));

// Without a node array from the host the state is that of an empty selection, unless an
// object is active; an execution changes nothing and still answers 1.
TEST_F(CommandTest, NoNodeArrayFromTheHost) {
    scene::Build(*doc, "#C[#n[p1{tex:red}] p2]");
    Select(*doc, "C");
    const scene::Snapshot before = scene::Take(*doc);
    rig->host.failAlways(emu::Service::NodeArray);

    EXPECT_EQ(rig->State(*doc), 0);
    doc->setActive(scene::Find(*doc, "p2"));
    EXPECT_EQ(rig->State(*doc), 0x7FFFFFFF);
    RunChecked(*doc);

    rig->host.clearFaults();
    EXPECT_EQ(scene::Diff(before, scene::Take(*doc)), "");
    EXPECT_EQ(rig->CheckLeaks("after a run without a node array"), "");
}

TEST_F(CommandTest, NothingSelectedStillMakesAnEmptyStepAndStoresTheSetting) {
    scene::Build(*doc, "#C[p1{tex:red}]");
    const scene::Snapshot before = scene::Take(*doc);
    const int updates = doc->sceneUpdateRequests();

    RunChecked(*doc);

    EXPECT_EQ(scene::Diff(before, scene::Take(*doc)), "");
    ASSERT_EQ(doc->undoStepCount(), 1);
    EXPECT_EQ(doc->undoRecordCount(0), 0);
    EXPECT_EQ(doc->sceneUpdateRequests(), updates + 1);
    ASSERT_TRUE(doc->hasSetting(HOST_SETTING_SCENE_CHANGED));
    EXPECT_EQ(doc->setting(HOST_SETTING_SCENE_CHANGED), 1);
}

TEST_F(CommandTest, ThreeContainersMakeOneStepWithThreeRecords) {
    scene::Build(*doc, "#A[p1{tex:red}] #B[p2] C[#n[p3{tex:red}]]");
    Select(*doc, "A B C");
    const int updates = doc->sceneUpdateRequests();

    RunChecked(*doc);

    EXPECT_EQ(scene::Print(*doc), "#A[#Mat<red>{tex:red}[p1]] #B[#Mat<none>[p2]] C[#Mat<red>{tex:red}[p3]]");
    ASSERT_EQ(doc->undoStepCount(), 1);
    EXPECT_EQ(doc->undoRecordCount(0), 3);
    EXPECT_EQ(doc->sceneUpdateRequests(), updates + 1);
    ASSERT_TRUE(doc->hasSetting(HOST_SETTING_SCENE_CHANGED));
    EXPECT_EQ(doc->setting(HOST_SETTING_SCENE_CHANGED), 1);
    EXPECT_EQ(rig->CheckLeaks("after the run"), "");
}

TEST_F(CommandTest, EachRunIsItsOwnStep) {
    scene::Build(*doc, "#A[p1{tex:red}] #B[p2]");
    Select(*doc, "A");
    RunChecked(*doc);
    doc->clearSelection();
    Select(*doc, "B");
    RunChecked(*doc);
    ASSERT_EQ(doc->undoStepCount(), 2);
    EXPECT_EQ(doc->undoRecordCount(0), 1);
    EXPECT_EQ(doc->undoRecordCount(1), 1);
    EXPECT_EQ(scene::Print(*doc), "#A[#Mat<red>{tex:red}[p1]] #B[#Mat<none>[p2]]");
}

// A host that lists every selected object, also those below another selected one: the inner
// one is regrouped only as part of the outer, whichever comes first in the list, and no
// object the outer regrouping freed is ever touched (the strict host reports any such use).
// A host whose listing of the selection also holds objects below other selected ones.
class ListingEverything : public CommandTest {
protected:
    void SetUp() override {
        options.listNestedSelections = true;
        CommandTest::SetUp();
    }
};

class NestedSelection : public ListingEverything, public ::testing::WithParamInterface<const char*> {};

TEST_P(NestedSelection, RegroupsOnlyTheOuterContainer) {
    scene::Build(*doc, "#A[#B[#D[p1{tex:red}] p3{tex:blue}] p2 #E[p4{tex:red}]] #F[p5]");
    Select(*doc, GetParam());
    // The expected scene treats only the outermost selected objects as containers.
    scene::Snapshot expected = scene::ReferenceRun(*doc);
    const int listings = scene::Rig::EveryListings();

    RunChecked(*doc);

    ASSERT_GT(scene::Rig::EveryListings(), listings) << "the nested listing did not reach the plugin";
    EXPECT_EQ(scene::Print(*doc), "#A[#Mat<none>[p2] #Mat<red>{tex:red}[p1 p4] #Mat<blue>{tex:blue}[p3]] #F[p5]");
    EXPECT_EQ(scene::Diff(expected, scene::Take(*doc)), "");
    ASSERT_EQ(doc->undoStepCount(), 1);
    EXPECT_EQ(rig->CheckLeaks("after the run"), "");
}

INSTANTIATE_TEST_SUITE_P(Orders, NestedSelection,
                         ::testing::Values("A B", "B A", "D B A", "A D", "D A E", "E D B A"));

// Two selected siblings under an unselected parent, with the host listing everything: both
// are regrouped on their own.
TEST_F(ListingEverything, SiblingContainersAreBothRegrouped) {
    scene::Build(*doc, "#X[#A[#n[p1{tex:red}]] #B[p2{tex:red}]]");
    Select(*doc, "B A");
    RunChecked(*doc);
    EXPECT_EQ(scene::Print(*doc), "#X[#A[#Mat<red>{tex:red}[p1]] #B[#Mat<red>{tex:red}[p2]]]");
    EXPECT_EQ(doc->undoRecordCount(0), 2);
}

}  // namespace
