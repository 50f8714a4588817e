// The loader drives a plugin through its lifecycle as a host does and checks every answer:
// here with the fixture plugin, whose answers and registration each test sets.
#include "plugin_files.hpp"
#include "plugin_stub.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace plugintest;

namespace {

// The "fixture: ..." lines of the debug output, in order.
std::vector<std::string> Calls(const emu::Host& host) {
    std::vector<std::string> calls;
    const std::string& out = host.debugOutput();
    const std::string tag = "fixture: ";
    // The position moves past the tag before the next find; searching again from the tag itself
    // would find it forever. For "fixture: init\n" the tag is at 0, at becomes 9, eol is 13 and
    // substr(9, 4) gives "init".
    for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at)) {
        at += tag.size();
        const size_t eol = out.find('\n', at);
        // A last line without a line break has no eol; npos as the count then takes the rest of
        // the output.
        calls.push_back(out.substr(at, eol == std::string::npos ? std::string::npos : eol - at));
    }
    return calls;
}

using Calls_ = std::vector<std::string>;

}  // namespace

TEST(LoaderLifecycle, RunsTheUsualSequenceAndEndsBeforeUnloading) {
    PluginFixture f(StubOptions());
    ASSERT_TRUE(f.load());
    ASSERT_NE(Settings(f.plugin), nullptr);
    EXPECT_EQ(f.init(), HOST_ANSWER_OK);
    EXPECT_TRUE(f.plugin->initialised);
    EXPECT_EQ(f.message(HOST_MSG_OPEN_RESOURCES), HOST_ANSWER_OK);
    EXPECT_EQ(f.start(), HOST_ANSWER_OK);
    f.shutDown();
    // The plugin record is read after its library is gone, so this relies on the record outliving
    // the unload.
    EXPECT_FALSE(f.plugin->loaded());
    EXPECT_EQ(Calls(f.host), (Calls_{"init", "message", "start", "end"}));
}

// Two copies of one library under different paths count as two plugins, one directly in the folder
// and one a level below.
TEST(LoaderLifecycle, LoadAllStartsEveryLibraryOfTheFolderAndShutdownEndsThem) {
    TempDir dir("loadall");
    CopyFile(FIXTURE_PLUGIN_LIBRARY, dir / "a/first.so");
    CopyFile(FIXTURE_PLUGIN_LIBRARY, dir / "second.so");
    // Declared outside the block so that its debug output and reports can still be read once the
    // loader is destroyed.
    emu::Host host;
    {
        emu::PluginLoader loader(host);
        std::vector<std::string> notes;
        EXPECT_EQ(loader.loadAll(dir.path(), &notes), 2);
        // The streamed message is evaluated only when the expectation fails, which means notes has
        // an entry, so front() is not called on an empty vector.
        EXPECT_TRUE(notes.empty()) << notes.front();
        ASSERT_EQ(loader.plugins().size(), 2u);
        loader.shutdown();
        EXPECT_TRUE(loader.plugins().empty());
    }
    // The first library is started before the second is initialised; the messages come from
    // loadAll itself, as the test sends none.
    EXPECT_EQ(Calls(host), (Calls_{"init", "message", "start", "init", "message", "start", "end",
                                   "end"}));
    EXPECT_TRUE(host.reports().empty());
}

// An answer a host does not expect is a report naming the action and the answer; a refused
// initialisation unloads the plugin without any further call, and is no fault.
TEST(LoaderLifecycle, ChecksEveryAnswer) {
    struct Case {
        const char* name;
        // A pointer to member lets a table row choose which answer of the fixture to change.
        int32_t FixtureSettings::*field;
        int32_t answer;
        const char* report;  // "" when the answer is one a host expects
    };
    const Case cases[] = {
        {"init refused", &FixtureSettings::initAnswer, -3, ""},
        {"init answers 0", &FixtureSettings::initAnswer, 0, "action 1 (initialisation) answered 0"},
        {"init answers 3", &FixtureSettings::initAnswer, 3, "action 1 (initialisation) answered 3"},
        {"start answers 0", &FixtureSettings::startAnswer, 0, "action 2 (start) answered 0"},
        {"start answers -1", &FixtureSettings::startAnswer, -1, "action 2 (start) answered -1"},
        {"end answers 0", &FixtureSettings::endAnswer, 0, "action 3 (end) answered 0"},
        {"message answers -1", &FixtureSettings::messageAnswer, -1, ""},
        {"message answers 0", &FixtureSettings::messageAnswer, 0, "message 1 answered 0"},
        {"message answers 2", &FixtureSettings::messageAnswer, 2, "message 1 answered 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginFixture f(StubOptions());
        ASSERT_TRUE(f.load());
        Settings(f.plugin)->*c.field = c.answer;
        // An initialisation answer other than 1 counts as refused: -3 unloads the plugin silently,
        // while 0 and 3 unload it and are reported as well.
        const bool refused = c.field == &FixtureSettings::initAnswer && c.answer != 1;
        f.init();
        if (refused) {
            EXPECT_FALSE(f.plugin->loaded());
            EXPECT_EQ(Calls(f.host), (Calls_{"init"}));
        } else {
            f.message(HOST_MSG_OPEN_RESOURCES);
            f.start();
            f.shutDown();
            // A bad answer to start or to a message does not stop the sequence: with startAnswer 0
            // the plugin is still ended.
            EXPECT_EQ(Calls(f.host), (Calls_{"init", "message", "start", "end"}));
        }
        const std::string reports = f.reports();
        if (*c.report) {
            EXPECT_NE(reports.find(c.report), std::string::npos) << reports;
            EXPECT_NE(reports.find("c4d_main"), std::string::npos) << reports;
            EXPECT_EQ(f.host.reports().size(), 1u) << reports;
        } else {
            EXPECT_EQ(reports, "");
        }
        f.host.clearReports();
    }
}

TEST(LoaderLifecycle, RefusesWhatCannotBeLoaded) {
    TempDir dir("load");
    WriteFile(dir / "text.so", "not a library\n");
    CopyFile(FIXTURE_PLUGIN_LIBRARY, dir / "copy.so");
    struct Case {
        std::string path;
        const char* error;
    };
    // A missing file and a text file with a .so name give the same error, so the name alone does
    // not make a library.
    const Case cases[] = {
        {dir / "missing.so", "not a shared library"},
        {dir / "text.so", "not a shared library"},
        {FIXTURE_NO_ENTRY_LIBRARY, "no entry point c4d_main"},
    };
    emu::Host host;
    emu::PluginLoader loader(host);
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(loader.load(c.path, &error), nullptr) << c.path;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
    }
    std::string error;
    ASSERT_NE(loader.load(dir / "copy.so", &error), nullptr) << error;
    // The second load of a path answers null and leaves the first in place, so one plugin remains.
    EXPECT_EQ(loader.load(dir / "copy.so", &error), nullptr);
    EXPECT_NE(error.find("already loaded"), std::string::npos) << error;
    EXPECT_EQ(loader.plugins().size(), 1u);
    loader.shutdown();
    // Load failures come back through the error string and are not host reports.
    EXPECT_TRUE(host.reports().empty());
}

TEST(LoaderLifecycle, RawCallsToAnUnloadedLibraryAreRefused) {
    PluginFixture f(StubOptions());
    ASSERT_TRUE(f.load());
    f.unload();
    // The 0 comes with a report instead of a call into the plugin, whose code is gone.
    EXPECT_EQ(f.action(HOST_ACTION_QUERY), 0);
    EXPECT_NE(f.reports().find("not loaded"), std::string::npos);
    f.host.clearReports();
}
