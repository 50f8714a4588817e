// The plugin's crash handler through the real library: SDKCrashHandler chained in front of the
// host's handler at start (once, however often start comes), and "-plugincrash" provoking a
// fault that the host's crash handling catches (in a child process).
#include "plugin_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace plugintest;

namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(FrameCrash, StartChainsTheHandlerInFrontOfTheHosts) {
    PluginFixture f;
    const HostCrashHandler hostHandler = f.host.table()->crashHandler;
    ASSERT_NE(hostHandler, nullptr);
    f.startUp();
    const HostCrashHandler chained = f.host.table()->crashHandler;
    EXPECT_NE(chained, hostHandler);
    chained(nullptr);
    EXPECT_EQ(f.host.debugOutput(), "Main ---> SDKCrashHandler\nHost ---> default crash handler\n");
    // The slot is never set back, also not at the end.
    f.end();
    EXPECT_EQ(f.host.table()->crashHandler, chained);
}

// A second start keeps the host's handler as the predecessor instead of chaining the plugin's
// handler behind itself (which would call itself forever).
TEST(FrameCrash, ASecondStartDoesNotChainTheHandlerToItself) {
    PluginFixture f;
    f.startUp();
    EXPECT_EQ(f.start(), HOST_ANSWER_OK);
    // The second start registers the command again: a host refuses the same plugin id twice.
    ASSERT_EQ(f.host.reports().size(), 1u) << f.reports();
    EXPECT_NE(f.host.reports()[0].message.find("registered already"), std::string::npos);
    f.host.clearReports();
    EXPECT_EQ(f.host.commands().size(), 1u);

    f.host.table()->crashHandler(nullptr);
    EXPECT_EQ(Count(f.host.debugOutput(), "Main ---> SDKCrashHandler"), 1u) << f.host.debugOutput();
    EXPECT_EQ(Count(f.host.debugOutput(), "Host ---> default crash handler"), 1u);
}

namespace {

void RunWithCommandLineOption(const char* option) {
    PluginFixture f;
    emu::InstallCrashHandling(f.host);
    f.startUp();
    char entry[32];
    snprintf(entry, sizeof entry, "%s", option);
    char* args[] = {entry};
    CommandLineRecord record{1, args};
    f.message(HOST_MSG_COMMAND_LINE, &record);
}

}  // namespace

TEST(FrameCrash, PluginCrashOptionFaultsAndTheHostRunsTheChain) {
    EXPECT_EXIT(RunWithCommandLineOption("-plugincrash"), testing::ExitedWithCode(70),
                "Main ---> SDKCrashHandler\nHost ---> default crash handler\n"
                "host: plugin crashed \\(signal 11\\)");
}
