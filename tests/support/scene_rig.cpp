/*
 * Starts the plugin inside a test host, hands its command to the tests and takes it down again,
 * turning host reports into test failures. SetUp builds the Rig, which must patch the host's table
 * before start-up, and TearDown finishes it once. The replaced table function sits in one
 * file-wide pointer shared by rigs.
 */
#include "scene_rig.hpp"

#include <vector>

namespace scene {

namespace {

decltype(HostTable::CollectSelectedObjects) gHostCollect = nullptr;
int gEveryListings = 0;

void CollectEverySelected(HostDocument doc, HostNodeArray array, int32_t) {
    ++gEveryListings;
    gHostCollect(doc, array, 1);
}

}  // namespace

Rig::Rig(Options options) : options_(options) {
    if (options_.listNestedSelections) {
        // Patched before the plugin binds the table, so that a copy of it sees the change too.
        gHostCollect = host.table()->CollectSelectedObjects;
        host.table()->CollectSelectedObjects = CollectEverySelected;
    }
    fixture.startUp();
    command = host.findCommand(kCommandId);
    // Taken after start-up, so that what the plugin acquired while loading does not count in
    // CheckLeaks.
    mark_ = host.handleMark();
}

Rig::~Rig() {
    // Shuts the plugin down while the patched table entry is still in place; after TearDown's own
    // Finish it only gathers the reports again.
    Finish();
    if (options_.listNestedSelections) host.table()->CollectSelectedObjects = gHostCollect;
}

int Rig::EveryListings() { return gEveryListings; }

std::string Rig::CheckLeaks(const char* when) {
    host.checkLeaks(when, mark_);
    return Reports(host);
}

std::string Rig::Finish() {
    if (!finished_) {
        finished_ = true;
        fixture.shutDown();  // action 3, the command destroyed, unload, leak check
    }
    return Reports(host);
}

void CommandTest::SetUp() {
    rig = std::make_unique<Rig>(options);
    ASSERT_NE(rig->command, nullptr) << "command " << kCommandId << " not registered from "
                                     << REGROUP_PLUGIN_DIR << "\n" << Reports(rig->host);
    ASSERT_EQ(Reports(rig->host), "") << "reports while loading the plugin";
    doc = &rig->host.newDocument();
}

void CommandTest::TearDown() {
    if (!rig) return;
    EXPECT_EQ(rig->Finish(), "") << "the plugin misused the host or left something behind";
    rig->fixture.checkReportsAtEnd = false;  // checked just above
    rig.reset();
}

void CommandTest::RunChecked(emu::Document& d) {
    EXPECT_EQ(rig->Run(d), 1);
    EXPECT_EQ(Reports(rig->host), "");
}

}  // namespace scene
