// Registration of the command through the real library: the lines printed from the string
// resources, the record handed to the host, the forwarders, and every way the registration can
// fail (resource variations in a copy of the plugin folder, and host services that fail).
#include "plugin_files.hpp"
#include "plugin_fixture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace plugintest;

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kName = "Sort by Material";

// The console lines of the real English resources 10001 to 10006, in order.
Lines RealStartLines() {
    emu::StringResources r;
    std::string error;
    EXPECT_TRUE(emu::ReadPluginResources(REGROUP_PLUGIN_DIR, "en-US", r, &error)) << error;
    Lines lines;
    for (int32_t id = 10001; id <= 10006; ++id)
        if (!r.strings[id].empty()) lines.push_back("\x01" + r.strings[id]);
    return lines;
}

// A copy of the real plugin folder whose strings are exactly `strings` (no other language).
struct VariantFolder {
    explicit VariantFolder(const std::string& strings, bool icon = true) {
        folder = CopyRealPluginFolder(dir);
        RemovePath(folder + "/res/strings_en-US");
        RemovePath(folder + "/res/strings_de-DE");
        WriteFile(folder + "/res/strings_en-US/strings.str", strings);
        if (!icon) RemovePath(folder + "/res/icon.tif");
    }
    PluginFixture::Options options() const {
        PluginFixture::Options o;
        o.folder = folder;
        return o;
    }
    TempDir dir{"variant"};
    std::string folder;
};

uintptr_t Word(const emu::RegisteredCommand& c, size_t index) {
    uintptr_t w;
    std::memcpy(&w, c.recordBytes.data() + index * sizeof(uintptr_t), sizeof w);
    return w;
}

}  // namespace

TEST(FrameRegistration, RegistersTheCommandWithNameHelpAndIcon) {
    PluginFixture f;
    f.startUp();
    EXPECT_EQ(f.host.console(), RealStartLines()) << Readable(f.host.console());
    ASSERT_EQ(f.host.commands().size(), 1u);
    const emu::RegisteredCommand* c = f.command();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, kName);
    EXPECT_EQ(f.host.findCommand(kName), c);
    emu::StringResources r;
    ASSERT_TRUE(emu::ReadPluginResources(REGROUP_PLUGIN_DIR, "en-US", r, nullptr));
    EXPECT_EQ(c->help, r.strings[10010]);
    emu::Image icon;
    ASSERT_TRUE(emu::ReadTiffImage(std::string(REGROUP_PLUGIN_DIR) + "/res/icon.tif", &icon, nullptr));
    EXPECT_EQ(c->iconWidth, static_cast<int>(icon.width));
    EXPECT_EQ(c->iconHeight, static_cast<int>(icon.height));
    EXPECT_EQ(c->plugin, f.plugin);
}

TEST(FrameRegistration, TheRecordHoldsExactlyTheNamedWords) {
    PluginFixture f;
    f.startUp();
    const emu::RegisteredCommand* c = f.command();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->recordSize, REGROUP_WIDTH == 32 ? 192 : 384);
    ASSERT_EQ(c->recordBytes.size(), static_cast<size_t>(c->recordSize));
    for (size_t w = 0; w < 48; ++w) {
        SCOPED_TRACE("word " + std::to_string(w));
        if (w == 1 || w == 8 || (w >= 16 && w <= 24)) {
            EXPECT_NE(Word(*c, w), 0u);
        } else {
            EXPECT_EQ(Word(*c, w), 0u);  // word 0: the options, 0
        }
    }
}

TEST(FrameRegistration, EachForwarderReachesItsSlot) {
    PluginFixture f;
    f.startUp();
    const emu::RegisteredCommand* c = f.command();
    ASSERT_NE(c, nullptr);
    const RegistrationRecord& r = c->record;
    emu::Document& doc = f.host.newDocument();

    EXPECT_EQ(r.slot2(c->object, nullptr, 0), 0);
    EXPECT_EQ(r.slot2(c->object, &doc, -7), 0);
    EXPECT_EQ(r.slot4(c->object, nullptr, nullptr), 0);
    EXPECT_EQ(r.slot5(c->object, nullptr), 1);
    r.slot7(c->object, nullptr);
    HostString text;
    f.host.table()->InitString(&text);
    f.host.table()->SetStringFromText(&text, "not empty", -1, 0);
    r.slot6(c->object, &text);
    EXPECT_EQ(f.host.text(&text), "");
    f.host.table()->DestroyString(&text);

    // Slot 3, the state: 0 with nothing selected or active, 0x7FFFFFFF otherwise.
    EXPECT_EQ(f.host.commandState(*c, doc), 0);
    emu::Object* null = doc.addObject(HOST_TYPE_NULL_OBJECT, "null");
    doc.setActive(null);
    EXPECT_EQ(f.host.commandState(*c, doc), HOST_COMMAND_STATE_ALL);
    doc.setActive(nullptr);
    doc.select(null);
    EXPECT_EQ(f.host.commandState(*c, doc), HOST_COMMAND_STATE_ALL);
    // Slot 1, the run: answers 1 and regroups (here: an empty container gets nothing).
    EXPECT_EQ(f.host.executeCommand(*c, doc), 1);
    EXPECT_EQ(doc.undoStepCount(), 1);
    EXPECT_TRUE(doc.hasSetting(HOST_SETTING_SCENE_CHANGED));
}

TEST(FrameRegistration, ResourceVariations) {
    const struct {
        const char* name;
        std::string strings;
        bool icon;
        Lines lines;           // console lines at start
        bool registered;
        const char* help;      // when registered
    } cases[] = {
        {"all lines", "10009 \"Name\"\n10010 \"Help\"\n10001 \"one\"\n10002 \"two\"\n"
                      "10003 \"three\"\n10004 \"four\"\n10005 \"five\"\n10006 \"six\"\n10007 \"7\"\n"
                      "10008 \"8\"\n",
         true, {"\x01one", "\x01two", "\x01three", "\x01" "four", "\x01" "five", "\x01six"}, true, "Help"},
        {"only 10003 of the lines", "10009 \"Name\"\n10010 \"Help\"\n10003 \"three\"\n", true,
         {"\x01three"}, true, "Help"},
        {"no lines", "10009 \"Name\"\n10010 \"Help\"\n", true, {}, true, "Help"},
        {"an empty line text", "10009 \"Name\"\n10001 \"\"\n10002 \"two\"\n", true, {"\x01two"}, true,
         "NoToolTxtFound"},
        {"no help", "10009 \"Name\"\n10001 \"one\"\n", true, {"\x01one"}, true, "NoToolTxtFound"},
        {"empty help", "10009 \"Name\"\n10010 \"\"\n", true, {}, true, "NoToolTxtFound"},
        {"no name", "10010 \"Help\"\n10001 \"one\"\n", true, {}, false, ""},
        {"empty name", "10009 \"\"\n10001 \"one\"\n", true, {}, false, ""},
        {"no icon", "10009 \"Name\"\n10001 \"one\"\n", false, {"\x01one"}, false, ""},
        {"no strings at all", "# nothing\n", true, {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VariantFolder v(c.strings, c.icon);
        PluginFixture f(v.options());
        f.startUp();
        EXPECT_EQ(f.host.console(), c.lines) << Readable(f.host.console());
        const emu::RegisteredCommand* cmd = f.command();
        EXPECT_EQ(cmd != nullptr, c.registered);
        if (cmd) {
            EXPECT_EQ(cmd->name, "Name");
            EXPECT_EQ(cmd->help, c.help);
        }
        // Without a name nothing more is done: no object, no bitmap, no registration.
        if (!c.registered && c.icon) {
            EXPECT_EQ(f.host.calls(emu::Service::Bitmap), 0u);
            EXPECT_EQ(f.host.calls(emu::Service::Registration), 0u);
        }
    }
}

TEST(FrameRegistration, AnIconThatIsNoImageRefusesTheRegistration) {
    VariantFolder v("10009 \"Name\"\n");
    WriteFile(v.folder + "/res/icon.tif", "II*\0 broken");
    PluginFixture f(v.options());
    f.startUp();
    EXPECT_EQ(f.command(), nullptr);
    EXPECT_EQ(f.host.calls(emu::Service::Registration), 0u);
}

TEST(FrameRegistration, TheHostLanguageChoosesTheStrings) {
    PluginFixture f;
    f.host.setLanguage("de-DE");
    f.startUp();
    emu::StringResources r;
    ASSERT_TRUE(emu::ReadPluginResources(REGROUP_PLUGIN_DIR, "de-DE", r, nullptr));
    ASSERT_NE(f.command(), nullptr);
    EXPECT_EQ(f.command()->name, r.strings[10009]);
}

TEST(FrameRegistration, AMalformedStringFileOpensNothing) {
    VariantFolder v("10009 \"Name\"\n10010 \"Help\n");
    PluginFixture f(v.options());
    ASSERT_TRUE(f.load());
    ASSERT_EQ(f.init(), HOST_ANSWER_OK);
    EXPECT_EQ(f.message(HOST_MSG_OPEN_RESOURCES), HOST_ANSWER_UNKNOWN);
    EXPECT_EQ(f.start(), HOST_ANSWER_OK);
    EXPECT_EQ(f.command(), nullptr);
    ASSERT_EQ(f.host.reports().size(), 1u);
    EXPECT_EQ(f.host.reports()[0].operation, "OpenResources");
    EXPECT_NE(f.host.reports()[0].message.find("/res/strings_en-US/strings.str:2: column"),
              std::string::npos);
    f.host.clearReports();
}

// A service the registration needs fails: nothing is registered, the command object is
// released again, and plugin start still answers 1.
TEST(FrameRegistration, FailingServicesRefuseTheRegistrationWithoutLeaks) {
    const struct {
        const char* name;
        emu::Service service;
        bool hostAsked;  // RegisterWithHost was called
    } cases[] = {
        {"no memory for the command object", emu::Service::Memory, false},
        {"no bitmap", emu::Service::Bitmap, false},
        {"icon not loadable", emu::Service::BitmapLoad, false},
        {"the host refuses", emu::Service::Registration, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginFixture f;
        ASSERT_TRUE(f.load());
        ASSERT_EQ(f.init(), HOST_ANSWER_OK);
        ASSERT_EQ(f.message(HOST_MSG_OPEN_RESOURCES), HOST_ANSWER_OK);
        f.host.clearFaults();
        f.host.failAlways(c.service);
        EXPECT_EQ(f.start(), HOST_ANSWER_OK);
        EXPECT_EQ(f.host.calls(emu::Service::Registration) > 0, c.hostAsked);
        f.host.clearFaults();
        EXPECT_EQ(f.command(), nullptr);
        EXPECT_EQ(f.host.console(), RealStartLines()) << Readable(f.host.console());
        // The plugin's destructor never ran for a command the host did not take: what it
        // allocated for it must be back, which the leak check at unload (fixture end) shows.
    }
}

// Every fallible host service, failing on its Nth call anywhere in a whole run (load to
// unload, with one execution): no crash, no misuse, nothing left behind.
TEST(FrameRegistration, EveryFailurePathOfARunIsClean) {
    uint64_t total = 0;
    {
        PluginFixture f;
        f.startUp();
        emu::Document& doc = f.host.newDocument();
        if (f.command()) f.host.executeCommand(*f.command(), doc);
        f.shutDown();
        total = f.host.calls(emu::Service::Any);
    }
    ASSERT_GT(total, 5u);
    for (uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        PluginFixture f;
        f.host.setEchoReports(false);
        f.host.failNth(emu::Service::Any, n);
        ASSERT_TRUE(f.load());
        f.init();
        if (!f.plugin->loaded()) continue;
        f.message(HOST_MSG_OPEN_RESOURCES);
        f.start();
        emu::Document& doc = f.host.newDocument();
        if (f.command()) {
            EXPECT_EQ(f.host.executeCommand(*f.command(), doc), 1);
        }
    }
}
