// Crash handling: a fault in plugin code runs the chain in the table's crash slot, shows the
// debug output and the signal on stderr and ends the process with status 70, never hanging.
// Each case runs in a child process (a death test).
#include "plugin_stub.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

using namespace plugintest;

namespace {

// In the child: a host with crash handling, the fixture plugin started, then the message that
// makes it fault.
void CrashInPlugin(int signal, int32_t chainHandler, bool echo = false) {
    PluginFixture f(StubOptions());
    f.host.setEchoConsole(echo);
    emu::InstallCrashHandling(f.host);
    if (!f.load()) return;
    FixtureSettings& s = *Settings(f.plugin);
    s.chainHandler = chainHandler;
    s.crashMessage = 99;
    s.crashSignal = signal;
    f.init();
    f.start();
    f.message(99);
}

}  // namespace

TEST(CrashHandling, RunsTheChainThenReportsAndExits) {
    const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
    for (int sig : signals) {
        SCOPED_TRACE(sig);
        const std::string expected = "fixture: message\nfixture: crash handler\n"
                                     "Host ---> default crash handler\n"
                                     "(.|\n)*host: plugin crashed \\(signal " +
                                     std::to_string(sig) + "\\)";
        EXPECT_EXIT(CrashInPlugin(sig, 1), testing::ExitedWithCode(70), expected);
    }
}

TEST(CrashHandling, WithoutAChainedHandlerTheHostHandlerRuns) {
    EXPECT_EXIT(CrashInPlugin(SIGSEGV, 0), testing::ExitedWithCode(70),
                "fixture: message\nHost ---> default crash handler\n"
                "host: plugin crashed \\(signal 11\\)");
}

TEST(CrashHandling, AFaultInsideTheChainStillEndsTheProcess) {
    EXPECT_EXIT(CrashInPlugin(SIGSEGV, 2), testing::ExitedWithCode(70),
                "host: fault inside the crash handlers \\(signal 11\\)");
}

TEST(CrashHandling, AChainThatNeverEndsIsCutShort) {
    EXPECT_EXIT(CrashInPlugin(SIGSEGV, 3), testing::ExitedWithCode(70),
                "host: the crash handlers did not finish; giving up");
}

// stderr holds the debug output once and the crash line, whether or not the host echoed its
// debug output while it came.
TEST(CrashHandling, ShowsTheDebugOutputExactlyOnce) {
    const char* expected =
        "^fixture: init\nfixture: start\nfixture: message\nfixture: crash handler\n"
        "Host ---> default crash handler\nhost: plugin crashed \\(signal 11\\)\n$";
    EXPECT_EXIT(CrashInPlugin(SIGSEGV, 1, false), testing::ExitedWithCode(70), expected);
    EXPECT_EXIT(CrashInPlugin(SIGSEGV, 1, true), testing::ExitedWithCode(70), expected);
}

// A library that chained its crash handler and is then unloaded leaves the crash slot as it
// was before: a later fault runs the host's handler, not code that is gone.
TEST(CrashHandling, UnloadingPutsTheSlotBack) {
    PluginFixture f(StubOptions());
    const HostCrashHandler before = f.host.table()->crashHandler;
    ASSERT_TRUE(f.load());
    Settings(f.plugin)->chainHandler = 1;
    f.init();
    f.start();
    EXPECT_NE(f.host.table()->crashHandler, before) << "the fixture did not chain its handler";
    f.end();
    f.unload();
    EXPECT_EQ(f.host.table()->crashHandler, before);
}
