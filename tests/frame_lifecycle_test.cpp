// The plugin's entry point through the real library: the version gate, the initialisation
// count, the action codes, and the messages 0, 1, 1002 and 1003, as a host sends them.
#include "plugin_files.hpp"
#include "plugin_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace plugintest;

namespace {

using Lines = std::vector<std::string>;

void* MessageId(int32_t id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }

PluginFixture::Options WithVersion(int32_t version) {
    PluginFixture::Options o;
    o.version = version;
    return o;
}

}  // namespace

TEST(FrameLifecycle, AcceptsHostVersionsFrom9600) {
    const struct {
        int32_t version;
        int32_t answer;
    } cases[] = {{9599, HOST_ANSWER_REFUSED}, {0, HOST_ANSWER_REFUSED}, {-9600, HOST_ANSWER_REFUSED},
                 {9600, HOST_ANSWER_OK}, {9601, HOST_ANSWER_OK}, {20000, HOST_ANSWER_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        PluginFixture f(WithVersion(c.version));
        ASSERT_TRUE(f.load());
        EXPECT_EQ(f.init(), c.answer);
        // A refused plugin is unloaded at once; an accepted one stays.
        EXPECT_EQ(f.plugin->loaded(), c.answer == HOST_ANSWER_OK);
    }
}

// After refusing the host for its version the plugin never calls through that host's table,
// whatever the host sends afterwards.
TEST(FrameLifecycle, ARefusedHostIsNeverCalled) {
    PluginFixture f(WithVersion(9599));
    f.host.setCommandLine({"host", "-SDK"});
    ASSERT_TRUE(f.load());
    const uint64_t before = f.host.calls(emu::Service::Any);
    const uint64_t mark = f.host.handleMark();
    const HostCrashHandler hostHandler = f.host.table()->crashHandler;
    EXPECT_EQ(f.action(HOST_ACTION_INIT, f.host.table(), nullptr, f.plugin->filePath),
              HOST_ANSWER_REFUSED);
    EXPECT_EQ(f.action(HOST_ACTION_MESSAGE, MessageId(HOST_MSG_OPEN_RESOURCES)), HOST_ANSWER_UNKNOWN);
    EXPECT_EQ(f.action(HOST_ACTION_START), HOST_ANSWER_OK);
    char sdk[] = "-SDK";
    char* args[] = {sdk};
    CommandLineRecord record{1, args};
    EXPECT_EQ(f.action(HOST_ACTION_MESSAGE, MessageId(HOST_MSG_COMMAND_LINE), &record),
              HOST_ANSWER_UNKNOWN);
    EXPECT_EQ(args[0], sdk);
    EXPECT_EQ(f.action(HOST_ACTION_END), HOST_ANSWER_OK);
    f.unload();
    EXPECT_EQ(f.host.calls(emu::Service::Any), before);
    EXPECT_EQ(f.host.handleMark(), mark);  // not even a string was set up
    EXPECT_TRUE(f.host.console().empty());
    EXPECT_EQ(f.host.debugOutput(), "");
    EXPECT_TRUE(f.host.commands().empty());
    EXPECT_EQ(f.host.table()->crashHandler, hostHandler);
}

// Action 1 without a path is refused but counts: a second action 1 answers 1 without binding
// or copying anything, and two action 3 are needed before the count is back to 0.
TEST(FrameLifecycle, ANullPathIsRefusedButCounted) {
    PluginFixture f;
    ASSERT_TRUE(f.load());
    const uint64_t mark = f.host.handleMark();
    EXPECT_EQ(f.action(HOST_ACTION_INIT, f.host.table(), nullptr, nullptr), HOST_ANSWER_REFUSED);
    EXPECT_EQ(f.action(HOST_ACTION_INIT, f.host.table(), nullptr, f.plugin->filePath), HOST_ANSWER_OK);
    EXPECT_EQ(f.host.checkLeaks("after the second action 1", mark), 0u)
        << "the second action 1 copied the path: " << f.reports();
    EXPECT_EQ(f.action(HOST_ACTION_END), HOST_ANSWER_OK);
    EXPECT_EQ(f.action(HOST_ACTION_END), HOST_ANSWER_OK);
    f.unload();
}

TEST(FrameLifecycle, UnbalancedInitialisationReleasesOnlyAtTheLastEnd) {
    PluginFixture f;
    ASSERT_TRUE(f.load());
    const uint64_t mark = f.host.handleMark();
    ASSERT_EQ(f.init(), HOST_ANSWER_OK);
    EXPECT_EQ(f.action(HOST_ACTION_INIT, f.host.table(), nullptr, f.plugin->filePath), HOST_ANSWER_OK);
    ASSERT_EQ(f.message(HOST_MSG_OPEN_RESOURCES), HOST_ANSWER_OK);
    EXPECT_EQ(f.action(HOST_ACTION_END), HOST_ANSWER_OK);
    // Still held: the plugin file path, the resources and the folder they came from.
    EXPECT_GE(f.host.checkLeaks("after one action 3", mark), 3u) << f.reports();
    f.host.clearReports();
    EXPECT_EQ(f.action(HOST_ACTION_END), HOST_ANSWER_OK);
    EXPECT_EQ(f.host.checkLeaks("after the second action 3", mark), 0u) << f.reports();
    f.unload();
}

TEST(FrameLifecycle, AnswersEveryActionCode) {
    PluginFixture f;
    f.startUp();
    const struct {
        int32_t action;
        int32_t answer;
    } cases[] = {{0, -1}, {4, 3}, {5, -1}, {7, -1}, {8, -1}, {-1, -1}, {1000, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(f.action(c.action), c.answer) << "action " << c.action;
    }
    EXPECT_EQ(f.message(HOST_MSG_NONE), HOST_ANSWER_OK);
    EXPECT_EQ(f.message(5), HOST_ANSWER_UNKNOWN);
    EXPECT_EQ(f.message(-1), HOST_ANSWER_UNKNOWN);
    // Only the p1 word's low 32 bits carry the message id.
#if REGROUP_WIDTH == 64
    void* id = reinterpret_cast<void*>(static_cast<uintptr_t>(1) << 32 | HOST_MSG_NONE);
    EXPECT_EQ(f.action(HOST_ACTION_MESSAGE, id), HOST_ANSWER_OK);
#endif
}

TEST(FrameLifecycle, OpensTheResourcesOnce) {
    const bool failing[] = {false, true};
    for (bool fail : failing) {
        SCOPED_TRACE(fail ? "host cannot open them" : "host opens them");
        PluginFixture f;
        ASSERT_TRUE(f.load());
        ASSERT_EQ(f.init(), HOST_ANSWER_OK);
        if (fail) f.host.failAlways(emu::Service::Resources);
        const int32_t expected = fail ? HOST_ANSWER_UNKNOWN : HOST_ANSWER_OK;
        EXPECT_EQ(f.message(HOST_MSG_OPEN_RESOURCES), expected);
        EXPECT_EQ(f.message(HOST_MSG_OPEN_RESOURCES), expected);
        EXPECT_EQ(f.host.calls(emu::Service::Resources), 1u);
        // Without resources every string is empty, so nothing is registered or printed.
        EXPECT_EQ(f.start(), HOST_ANSWER_OK);
        EXPECT_EQ(f.command() != nullptr, !fail);
        if (fail) {
            EXPECT_TRUE(f.host.console().empty()) << Readable(f.host.console());
            EXPECT_EQ(f.host.calls(emu::Service::Registration), 0u);
        }
    }
}

TEST(FrameLifecycle, MessageOneAfterStartRegistersNothing) {
    PluginFixture f;
    ASSERT_TRUE(f.load());
    ASSERT_EQ(f.init(), HOST_ANSWER_OK);
    EXPECT_EQ(f.start(), HOST_ANSWER_OK);
    EXPECT_EQ(f.message(HOST_MSG_OPEN_RESOURCES), HOST_ANSWER_OK);
    EXPECT_EQ(f.command(), nullptr);
    EXPECT_TRUE(f.host.console().empty()) << Readable(f.host.console());
}

TEST(FrameLifecycle, StartPrintsTheArgumentCount) {
    const struct {
        const char* name;
        bool hasCommandLine;
        emu::Service failing;
        bool printed;
    } cases[] = {
        {"command line", true, emu::Service::Count_, true},
        {"no command line", false, emu::Service::Count_, false},
        {"host cannot give it", true, emu::Service::CommandLine, false},
        {"no string for the number", true, emu::Service::IntegerString, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginFixture f;
        if (c.hasCommandLine) f.host.setCommandLine({"host", "-x", "scene.gltf"});
        ASSERT_TRUE(f.load());
        ASSERT_EQ(f.init(), HOST_ANSWER_OK);
        if (c.failing != emu::Service::Count_) f.host.failAlways(c.failing);
        EXPECT_EQ(f.start(), HOST_ANSWER_OK);
        const Lines expected =
            c.printed ? Lines{"\x01" "COMMANDLINE number of arguments: 3"} : Lines{};
        EXPECT_EQ(f.host.console(), expected) << Readable(f.host.console());
        f.host.clearFaults();
    }
}

TEST(FrameLifecycle, CommandLineOptions) {
    PluginFixture f;
    f.startUp();
    f.host.clearConsole();

    char sdk[] = "-SDK", help[] = "--help", help1[] = "-help", more[] = "-SDKmore", other[] = "x",
         sdkHelp[] = "-SDK --help";
    char* args[] = {sdk, nullptr, help, more, help1, other, sdkHelp};
    CommandLineRecord record{7, args};
    EXPECT_EQ(f.message(HOST_MSG_COMMAND_LINE, &record), HOST_ANSWER_UNKNOWN);
    EXPECT_EQ(args[0], nullptr);
    EXPECT_EQ(args[1], nullptr);
    EXPECT_EQ(args[2], help);
    EXPECT_EQ(args[3], more);
    EXPECT_EQ(args[4], help1);
    EXPECT_EQ(args[5], other);
    EXPECT_EQ(args[6], sdkHelp);
    EXPECT_EQ(record.count, 7);
    EXPECT_EQ(f.host.console(), (Lines{"\x01-SDK executed:-)", "\x01-SDK is here :-)",
                                       "\x01-SDK is here :-)"}))
        << Readable(f.host.console());
    f.host.clearConsole();

    // Nothing to read: no entries, or a count without an array. Nothing printed.
    CommandLineRecord empty{0, args};
    CommandLineRecord noArray{3, nullptr};
    EXPECT_EQ(f.message(HOST_MSG_COMMAND_LINE, &empty), HOST_ANSWER_UNKNOWN);
    EXPECT_EQ(f.message(HOST_MSG_COMMAND_LINE, &noArray), HOST_ANSWER_UNKNOWN);
    EXPECT_EQ(f.message(HOST_MSG_COMMAND_LINE, nullptr), HOST_ANSWER_UNKNOWN);
    EXPECT_TRUE(f.host.console().empty()) << Readable(f.host.console());
}

TEST(FrameLifecycle, EditImageReport) {
    PluginFixture f;
    f.startUp();
    f.host.clearConsole();
    HostPath* image = f.host.makeHostPath("/images/edited picture.tif");

    EXPECT_EQ(f.message(HOST_MSG_EDIT_IMAGE, nullptr), HOST_ANSWER_UNKNOWN);
    EditImageRecord handled{image, 1};
    EXPECT_EQ(f.message(HOST_MSG_EDIT_IMAGE, &handled), HOST_ANSWER_UNKNOWN);
    EXPECT_TRUE(f.host.console().empty()) << Readable(f.host.console());

    EditImageRecord report{image, 0};
    EXPECT_EQ(f.message(HOST_MSG_EDIT_IMAGE, &report), HOST_ANSWER_UNKNOWN);
    EXPECT_EQ(report.handled, 0);
    EXPECT_EQ(f.host.console(), (Lines{"C4DSDK - Edit Image Hook: /images/edited picture.tif"}))
        << Readable(f.host.console());
    f.host.clearConsole();

    // The host cannot give the path's text: nothing to report, nothing held.
    f.host.failAlways(emu::Service::PathString);
    EXPECT_EQ(f.message(HOST_MSG_EDIT_IMAGE, &report), HOST_ANSWER_UNKNOWN);
    f.host.clearFaults();
    EXPECT_TRUE(f.host.console().empty()) << Readable(f.host.console());
}

// Once closed at the end, the resources are never opened again in the life of the library;
// what a late message 1 sets up is released at unload at the latest.
TEST(FrameLifecycle, ResourcesClosedAtTheEndStayClosed) {
    PluginFixture f;
    f.startUp();
    ASSERT_NE(f.command(), nullptr);
    EXPECT_EQ(f.end(), HOST_ANSWER_OK);
    // All the plugin still holds is the command object's memory, which is the host's to end.
    EXPECT_EQ(f.host.checkLeaks("after the end"), 1u) << f.reports();
    f.host.clearReports();
    EXPECT_EQ(f.message(HOST_MSG_OPEN_RESOURCES), HOST_ANSWER_UNKNOWN);
    EXPECT_EQ(f.host.calls(emu::Service::Resources), 1u);
    f.unload();
}

// A host that ends the plugin before it ever initialised it: the end changes nothing, and the
// first initialisation after it still binds the table, so that the plugin starts as usual.
TEST(FrameLifecycle, AnEndBeforeAnyInitialisationChangesNothing) {
    PluginFixture f;
    ASSERT_TRUE(f.load());
    EXPECT_EQ(f.action(HOST_ACTION_END), HOST_ANSWER_OK);
    ASSERT_EQ(f.init(), HOST_ANSWER_OK);
    EXPECT_EQ(f.message(HOST_MSG_OPEN_RESOURCES), HOST_ANSWER_OK);
    EXPECT_EQ(f.start(), HOST_ANSWER_OK);
    EXPECT_NE(f.command(), nullptr) << "the plugin did not register its command: " << f.reports();
    EXPECT_EQ(f.end(), HOST_ANSWER_OK);
}

// Unloaded without an end, the library gives back what its initialisation and resources took:
// the resources, their folder and the plugin file path.
TEST(FrameLifecycle, UnloadWithoutAnEndGivesEverythingBack) {
    PluginFixture f;
    ASSERT_TRUE(f.load());
    const uint64_t mark = f.host.handleMark();
    ASSERT_EQ(f.init(), HOST_ANSWER_OK);
    ASSERT_EQ(f.message(HOST_MSG_OPEN_RESOURCES), HOST_ANSWER_OK);
    EXPECT_GE(f.host.checkLeaks("before the unload", mark), 3u) << f.reports();
    f.host.clearReports();
    f.unload();
    EXPECT_EQ(f.host.checkLeaks("after the unload", mark), 0u) << f.reports();
}
