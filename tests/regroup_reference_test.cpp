// The command against the reference regrouping on a few hundred random scenes (fixed seeds):
// nesting, shared and equal-named materials, missing tags, tags without material, polygon
// objects below polygon objects, other object types, several selected containers (some
// nested). The command must leave exactly the scene the reference gives.
#include "scene_random.hpp"
#include "scene_reference.hpp"
#include "scene_rig.hpp"

namespace {

constexpr int kSeedsPerBatch = 40;

class ReferenceBatch : public scene::CommandTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReferenceBatch, CommandMatchesTheReference) {
    const uint64_t first = static_cast<uint64_t>(GetParam()) * kSeedsPerBatch;
    for (uint64_t seed = first; seed < first + kSeedsPerBatch; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        emu::Document& d = rig->host.newDocument();
        scene::RandomScene(d, seed);
        const std::string before = scene::Print(d);
        const scene::Snapshot expected = scene::ReferenceRun(d);

        ASSERT_EQ(rig->Run(d), 1);

        ASSERT_EQ(scene::Reports(rig->host), "") << "scene: " << before;
        ASSERT_EQ(scene::Diff(expected, scene::Take(d)), "") << "scene: " << before << "\nafter: " << scene::Print(d);
    }
    EXPECT_EQ(rig->CheckLeaks("after the runs"), "");
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReferenceBatch, ::testing::Range(0, 8));

}  // namespace
