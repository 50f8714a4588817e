// One execution is one undo step: undo gives back exactly the scene before (names, types,
// matrices, tags, order, and the same objects by their ids), redo the regrouped one.
#include "scene_random.hpp"
#include "scene_rig.hpp"

namespace {

using scene::CommandTest;

void ExpectUndoRedo(emu::Document& doc, scene::Rig& rig) {
    const scene::Snapshot before = scene::Take(doc);
    const int steps = doc.undoStepCount();
    EXPECT_EQ(rig.Run(doc), 1);
    ASSERT_EQ(scene::Reports(rig.host), "");
    ASSERT_EQ(doc.undoStepCount(), steps + 1);
    const scene::Snapshot after = scene::Take(doc);

    ASSERT_TRUE(doc.undo());
    EXPECT_EQ(scene::Diff(before, scene::Take(doc)), "") << "after undo";
    ASSERT_TRUE(doc.redo());
    EXPECT_EQ(scene::Diff(after, scene::Take(doc)), "") << "after redo";
    ASSERT_TRUE(doc.undo());
    EXPECT_EQ(scene::Diff(before, scene::Take(doc)), "") << "after the second undo";
    EXPECT_EQ(scene::Reports(rig.host), "");
}

TEST_F(CommandTest, UndoAndRedoOfThreeContainers) {
    scene::Build(*doc,
                 "#A[#n[p1{tex:red phong}[~s p2{tex:blue}]] p3{tex}] #B[p4{tex:red}] "
                 "C{tex:blue}[*l[p5{tex:blue tex:red}]] #D[p6]");
    scene::Random r(3);
    for (const char* name : {"A", "n", "p1", "s", "p2", "p3", "B", "p4", "C", "l", "p5"})
        scene::Find(*doc, name)->setLocal(scene::RandomMatrix(r));
    for (const char* name : {"A", "B", "C"}) doc->select(scene::Find(*doc, name));
    ExpectUndoRedo(*doc, *rig);
    EXPECT_EQ(scene::Print(*doc),
              "#A[#n[p1{tex:red phong}[~s p2{tex:blue}]] p3{tex}] #B[p4{tex:red}] "
              "C{tex:blue}[*l[p5{tex:blue tex:red}]] #D[p6]");
}

TEST_F(CommandTest, UndoOfAnEmptyRunChangesNothing) {
    scene::Build(*doc, "#A[p1{tex:red}]");
    ExpectUndoRedo(*doc, *rig);
}

// Random scenes: nesting, shared and equal-named materials, other object types, nested
// selections, transformed objects everywhere.
TEST_F(CommandTest, UndoAndRedoOfRandomScenes) {
    for (uint64_t seed = 1000; seed < 1040; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        emu::Document& d = rig->host.newDocument();
        scene::RandomScene(d, seed);
        ExpectUndoRedo(d, *rig);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
