// The host's command registry: what RegisterWithHost accepts, what it keeps, and how the host
// reaches and ends a registered command; with the fixture plugin registering at start.
#include "plugin_files.hpp"
#include "plugin_stub.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace plugintest;

namespace {

// Loads the fixture plugin with valid registration settings but does not start it, so that a test
// can change the settings before it calls StartUp(), where the registration takes place.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // Width and height differ so that swapping them would show in the checks on the registered
        // icon.
        WriteTiff(icon_, 5, 3);
        ASSERT_TRUE(f_.load());
        s_ = Settings(f_.plugin);
        ASSERT_NE(s_, nullptr);
        s_->registerAtStart = 1;
        // The settings hold a bare pointer into icon_, so icon_ must not change while the plugin
        // may still read it.
        s_->iconFile = icon_.c_str();
    }
    // A failed ASSERT here leaves only this helper; the calling test goes on, so tests still check
    // the registered command for null before using it.
    void StartUp() {
        ASSERT_EQ(f_.init(), HOST_ANSWER_OK);
        ASSERT_EQ(f_.message(HOST_MSG_OPEN_RESOURCES), HOST_ANSWER_OK);
        ASSERT_EQ(f_.start(), HOST_ANSWER_OK);
    }

    // The order of the members matters: icon_ is built from dir_, and f_ is destroyed before both,
    // so the plugin goes while its icon path still exists.
    TempDir dir_{"registry"};
    std::string icon_ = dir_ / "icon.tif";
    PluginFixture f_{StubOptions()};
    // Set by SetUp() once the library is loaded. Tests read it before they unload the plugin, not
    // after.
    FixtureSettings* s_ = nullptr;
};

}  // namespace

TEST_F(Registry, KeepsCopiesOfNameHelpAndIconAndTheRecordAsHandedOver) {
    StartUp();
    EXPECT_EQ(s_->registerAnswer, 1);
    ASSERT_EQ(f_.host.commands().size(), 1u);
    const emu::RegisteredCommand* c = f_.host.findCommand(7000001);
    ASSERT_NE(c, nullptr);
    // Both lookups lead to the same entry. The name must match in case as well, and an unknown
    // name or id answers null.
    EXPECT_EQ(f_.host.findCommand("Fixture Command"), c);
    EXPECT_EQ(f_.host.findCommand("fixture command"), nullptr);
    EXPECT_EQ(f_.host.findCommand(7000002), nullptr);
    EXPECT_EQ(c->name, "Fixture Command");  // the plugin's strings are gone by now
    EXPECT_EQ(c->help, "Fixture help");
    EXPECT_EQ(c->iconWidth, 5);
    EXPECT_EQ(c->iconHeight, 3);
    EXPECT_EQ(c->plugin, f_.plugin);
    EXPECT_NE(c->object, nullptr);
    EXPECT_EQ(c->recordSize, static_cast<int32_t>(sizeof(RegistrationRecord)));
    ASSERT_EQ(c->recordBytes.size(), sizeof(RegistrationRecord));
    // Both comparisons below read sizeof(RegistrationRecord) bytes from the fixture's copy; a copy
    // of another size would make them read too far or compare too little.
    static_assert(sizeof s_->registeredRecord == sizeof(RegistrationRecord), "the fixture's copy of the record");
    EXPECT_EQ(std::memcmp(c->recordBytes.data(), s_->registeredRecord, sizeof(RegistrationRecord)), 0);
    EXPECT_EQ(std::memcmp(&c->record, s_->registeredRecord, sizeof(RegistrationRecord)), 0);
    EXPECT_EQ(c->object, s_->registeredObject);

    emu::Document& doc = f_.host.newDocument();
    // The state and the execution go through the plugin's callbacks, which the two debug lines
    // checked below prove, in that order.
    EXPECT_EQ(f_.host.commandState(*c, doc), HOST_COMMAND_STATE_ALL);
    EXPECT_EQ(f_.host.executeCommand(*c, doc), 1);
    EXPECT_NE(f_.host.debugOutput().find("fixture: state\nfixture: execute"), std::string::npos);
}

// A command that returns with its undo step still open is reported, and the host closes the
// step, so that the document's undo works again.
TEST_F(Registry, AnUndoStepLeftOpenByACommandIsReportedAndClosed) {
    s_->leaveUndoStepOpen = 1;
    StartUp();
    const emu::RegisteredCommand* c = f_.host.findCommand(7000001);
    ASSERT_NE(c, nullptr);
    emu::Document& doc = f_.host.newDocument();
    f_.host.setEchoReports(false);
    // The command's own answer still comes back as 1; the open step shows up as a report, not as a
    // failed execution.
    EXPECT_EQ(f_.host.executeCommand(*c, doc), 1);
    ASSERT_EQ(f_.host.reports().size(), 1u) << f_.reports();
    EXPECT_NE(f_.reports().find("undo step still open"), std::string::npos) << f_.reports();
    f_.host.clearReports();
    // The closed step counts as a normal undo step: one is recorded and undo() can take it back.
    EXPECT_EQ(doc.undoStepCount(), 1);
    EXPECT_TRUE(doc.undo());
}

TEST_F(Registry, DestroysEachCommandThroughItsRecordAtUnload) {
    StartUp();
    ASSERT_EQ(f_.end(), HOST_ANSWER_OK);
    // The counter has to be read before the unload; afterwards the debug output is what shows the
    // destroy call.
    EXPECT_EQ(s_->destroyed, 0);  // ending the plugin does not end its commands
    EXPECT_EQ(f_.host.commands().size(), 1u);
    f_.unload();  // the memory block of the command is freed by its destroy callback: no leak
    EXPECT_TRUE(f_.host.commands().empty());
    EXPECT_NE(f_.host.debugOutput().find("fixture: end\nfixture: destroy"), std::string::npos)
        << f_.host.debugOutput();
}

// Each refusal is a report that says what was wrong; the plugin keeps (and here frees) its
// object, so nothing leaks.
TEST(RegistryRules, RefusesARegistrationThatBreaksARule) {
    TempDir dir("rules");
    const std::string icon = dir / "icon.tif";
    WriteTiff(icon, 2, 2);
    struct Case {
        const char* name;
        // Each row breaks a single setting of an otherwise valid registration. Lambdas without
        // captures convert to this plain function pointer.
        void (*set)(FixtureSettings&);
        const char* report;
    };
    // A record 4 bytes too short and one 4 bytes too long are both refused, so the size must match
    // exactly. The word numbers in the reports are positions in the record: some words must be
    // set, the reserved ones must be zero.
    const Case cases[] = {
        {"version 9599", [](FixtureSettings& s) { s.version = 9599; }, "interface version 9599"},
        {"kind 6", [](FixtureSettings& s) { s.kind = 6; }, "plugin kind 6"},
        {"no name", [](FixtureSettings& s) { s.name = nullptr; }, "name"},
        {"empty name", [](FixtureSettings& s) { s.name = ""; }, "the name is empty"},
        {"short record", [](FixtureSettings& s) { s.recordSizeDelta = -4; }, "record size"},
        {"long record", [](FixtureSettings& s) { s.recordSizeDelta = 4; }, "record size"},
        {"no record", [](FixtureSettings& s) { s.nullRecord = 1; }, "no registration record"},
        {"no object", [](FixtureSettings& s) { s.nullObject = 1; }, "word 8"},
        {"no destroy", [](FixtureSettings& s) { s.nullDestroy = 1; }, "word 1"},
        {"no execute", [](FixtureSettings& s) { s.nullExecute = 1; }, "word 18"},
        {"no state", [](FixtureSettings& s) { s.nullState = 1; }, "word 19"},
        {"no help", [](FixtureSettings& s) { s.help = nullptr; }, "word 16"},
        {"no icon", [](FixtureSettings& s) { s.iconFile = nullptr; }, "word 17"},
        {"word 2 set", [](FixtureSettings& s) { s.nonzeroWord = 2; }, "word 2: reserved"},
        {"word 15 set", [](FixtureSettings& s) { s.nonzeroWord = 15; }, "word 15: reserved"},
        {"word 47 set", [](FixtureSettings& s) { s.nonzeroWord = 47; }, "word 47: reserved"},
        {"icon not loaded", [](FixtureSettings& s) { s.iconFile = ""; }, "no loaded image"},
        {"icon file missing", [](FixtureSettings& s) { s.iconFile = "/nonexistent/icon.tif"; },
         "no loaded image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginFixture f(StubOptions());
        ASSERT_TRUE(f.load());
        FixtureSettings& s = *Settings(f.plugin);
        s.registerAtStart = 1;
        s.iconFile = icon.c_str();
        // The change comes after the valid settings; the other way round, the icon path would
        // overwrite the rows that set iconFile, and those registrations would succeed.
        c.set(s);
        f.init();
        f.start();
        EXPECT_EQ(s.registerAnswer, 0);
        EXPECT_TRUE(f.host.commands().empty());
        // Shutting down before the reports are collected lets the search for "leak" below cover
        // the end and the unloading too.
        f.shutDown();
        const std::string reports = f.reports();
        EXPECT_NE(reports.find(std::string("RegisterWithHost: ")), std::string::npos) << reports;
        EXPECT_NE(reports.find(c.report), std::string::npos) << reports;
        EXPECT_EQ(reports.find("leak"), std::string::npos) << reports;
        EXPECT_EQ(f.host.reports().size(), 1u) << reports;
        f.host.clearReports();
    }
}

TEST_F(Registry, RefusesRegistrationOutsidePluginStart) {
    // With the attempt at start switched off, message 55 makes the only one. It arrives after a
    // successful start, and that is already too late to register.
    s_->registerAtStart = 0;
    s_->registerAtMessage = 55;
    StartUp();
    f_.message(55);
    EXPECT_EQ(s_->registerAnswer, 0);
    EXPECT_TRUE(f_.host.commands().empty());
    EXPECT_NE(f_.reports().find("outside plugin start (during action 6)"), std::string::npos)
        << f_.reports();
    EXPECT_EQ(f_.host.reports().size(), 1u) << f_.reports();
    f_.host.clearReports();
}

TEST_F(Registry, RefusesASecondCommandWithTheSameId) {
    // The copy has its own path, so the loader accepts it as a second plugin instead of answering
    // that it is already loaded.
    CopyFile(FIXTURE_PLUGIN_LIBRARY, dir_ / "twin.so");
    StartUp();
    std::string error;
    emu::LoadedPlugin* p = f_.loader.load(dir_ / "twin.so", &error);
    ASSERT_NE(p, nullptr) << error;
    FixtureSettings& s = *Settings(p);
    s.registerAtStart = 1;
    s.iconFile = icon_.c_str();
    // Only the name is changed, so the twin keeps the fixture's id 7000001 and the id alone causes
    // the refusal.
    s.name = "Twin";
    f_.loader.init(*p);
    f_.loader.start(*p);
    EXPECT_EQ(s.registerAnswer, 0);
    EXPECT_EQ(f_.host.commands().size(), 1u);
    EXPECT_NE(f_.reports().find("plugin id 7000001 is registered already"), std::string::npos)
        << f_.reports();
    f_.host.clearReports();
    // The fixture object drives its own plugin, so the twin is started, ended and unloaded through
    // the loader directly.
    f_.loader.end(*p);
    f_.loader.unload(*p);
}

TEST_F(Registry, InjectedFailureRefusesWithoutAReport) {
    // Must be armed before StartUp(), since the plugin registers during start. The count begins at
    // 1, so the first registration fails; the plugin sees the same answer 0 as for a broken rule.
    f_.host.failNth(emu::Service::Registration, 1);
    StartUp();
    EXPECT_EQ(s_->registerAnswer, 0);
    EXPECT_TRUE(f_.host.commands().empty());
    EXPECT_EQ(f_.reports(), "");
}
