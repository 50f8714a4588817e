// The command under test, as a host sees it: the real plugin folder loaded and started through
// the PluginLoader (plugintest::PluginFixture), and the registered command reached through its
// registration record (state query through word 19, execution through word 18).
#pragma once

#include "emu/host.hpp"
#include "emu/loader.hpp"
#include "plugin_id.h"
#include "plugin_fixture.hpp"
#include "scene_tree.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace scene {

inline constexpr int32_t kCommandId = CHROMARANK_PLUGIN_ID;

class Rig {
public:
    struct Options {
        // Makes the host's CollectSelectedObjects list every selected object whatever flag the
        // plugin passes, so that nested selections reach the command (a host may do so).
        bool listNestedSelections = false;
    };

    Rig() : Rig(Options{}) {}
    explicit Rig(Options options);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    plugintest::PluginFixture fixture;
    emu::Host& host = fixture.host;
    const emu::RegisteredCommand* command = nullptr;  // null when loading failed

    // How often the host listed every selected object for the plugin (listNestedSelections).
    static int EveryListings();

    int32_t Run(emu::Document& doc) { return host.executeCommand(*command, doc); }
    int32_t State(emu::Document& doc) { return host.commandState(*command, doc); }

    // Everything the plugin took from the host since it was started and still holds, added
    // to the reports; answers Reports().
    std::string CheckLeaks(const char* when);
    // Ends and unloads the plugin, then checks for leaks; answers every report of the run.
    std::string Finish();

private:
    bool finished_ = false;
    Options options_;
    uint64_t mark_ = 0;
};

// A fixture with a fresh rig and document per test; the test fails when the plugin misused
// the host or left anything behind.
class CommandTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the command; expects it to answer 1 and to leave no report.
    void RunChecked(emu::Document& doc);

    std::unique_ptr<Rig> rig;
    emu::Document* doc = nullptr;
    Rig::Options options;  // set in a derived SetUp before calling CommandTest::SetUp
};

}  // namespace scene
