// The emulator's plugin services through the table: strings in code points, paths, memory,
// console and debug output, the command line.
#include "emu_scene.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

using emu_test::Reports;

class ServicesTest : public ::testing::Test {
protected:
    emu::Host host;
    const HostTable& T = *host.table();

    void TearDown() override {
        host.checkLeaks("end of test");
        EXPECT_EQ(Reports(host), "");
    }
};

TEST_F(ServicesTest, StringsCountAndInsertInCodePoints) {
    HostString s, other;
    T.InitString(&s);
    T.InitString(&other);
    EXPECT_EQ(T.GetStringLength(&s), 0);

    // "Zürich →" is 8 code points in 11 bytes.
    T.SetStringFromText(&s, "Z\xC3\xBCrich \xE2\x86\x92", -1, 0);
    EXPECT_EQ(T.GetStringLength(&s), 8);
    T.SetStringFromText(&other, "\xC3\xA9", -1, 0);  // é
    struct Case {
        int32_t position;
        const char* expected;
    } cases[] = {
        {0, "\xC3\xA9Z\xC3\xBCrich \xE2\x86\x92"},
        {2, "Z\xC3\xBC\xC3\xA9rich \xE2\x86\x92"},
        {7, "Z\xC3\xBCrich \xC3\xA9\xE2\x86\x92"},
        {8, "Z\xC3\xBCrich \xE2\x86\x92\xC3\xA9"},  // at the length: appended
    };
    for (const Case& c : cases) {
        HostString copy;
        T.InitString(&copy);
        T.CopyString(&s, &copy);
        T.InsertString(&copy, c.position, &other);
        EXPECT_EQ(host.text(&copy), c.expected) << "at " << c.position;
        EXPECT_EQ(T.GetStringLength(&copy), 9);
        T.DestroyString(&copy);
    }

    // A string inserted into itself; a length that takes only part of the text.
    T.InsertString(&other, 1, &other);
    EXPECT_EQ(host.text(&other), "\xC3\xA9\xC3\xA9");
    T.SetStringFromText(&s, "Mat<red>", 4, 0);
    EXPECT_EQ(host.text(&s), "Mat<");
    T.DestroyString(&s);
    T.DestroyString(&other);

    for (int32_t v : {0, -17, INT_MAX, INT_MIN}) {
        HostString* n = T.StringFromInteger(v);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(host.text(n), std::to_string(v));
        T.FreeString(n);
    }
    EXPECT_EQ(T.GetStringLength(T.emptyString), 0);
}

TEST_F(ServicesTest, NodeNamesAreHostOwnedCopies) {
    emu::Document& doc = host.newDocument();
    emu::Object* o = doc.addObject(HOST_TYPE_NULL_OBJECT, "first");
    const HostString* name = T.GetNodeName(o->handle());
    EXPECT_EQ(host.text(name), "first");
    EXPECT_EQ(T.GetNodeName(o->handle()), name);  // the same while the name stays

    // After a rename the old string is no longer valid: using it is reported.
    HostString s;
    T.InitString(&s);
    T.SetStringFromText(&s, "second", -1, 0);
    T.SetNodeName(o->handle(), &s);
    T.DestroyString(&s);
    EXPECT_EQ(o->name(), "second");
    EXPECT_EQ(host.text(T.GetNodeName(o->handle())), "second");
    host.setEchoReports(false);
    EXPECT_EQ(T.GetStringLength(name), 0);
    ASSERT_EQ(host.reports().size(), 1u);
    EXPECT_EQ(host.reports()[0].operation, "GetStringLength");
    host.clearReports();
}

// A node given its own name string back keeps its name (the string is its name until a rename).
TEST_F(ServicesTest, ANodeGivenItsOwnNameKeepsIt) {
    emu::Document& doc = host.newDocument();
    emu::Object* o = doc.addObject(HOST_TYPE_NULL_OBJECT, "a name longer than any short string");
    const HostString* name = T.GetNodeName(o->handle());
    T.SetNodeName(o->handle(), name);
    EXPECT_EQ(o->name(), "a name longer than any short string");
    EXPECT_EQ(host.text(T.GetNodeName(o->handle())), "a name longer than any short string");
}

// Ids are never reused: a handle released before hundreds of thousands of others came and went
// is still told as released, new ones work, and the host ends cleanly.
TEST(RegistryChunks, ChurnAcrossChunksRetiresEachOnce) {
    auto host = std::make_unique<emu::Host>();
    const HostTable& T = *host->table();
    host->setEchoReports(false);
    HostString* first = T.StringFromInteger(-1);
    T.FreeString(first);
    for (int i = 0; i < 3 * 65536; ++i) T.FreeString(T.StringFromInteger(i));
    EXPECT_TRUE(host->reports().empty()) << Reports(*host);
    HostString* kept = T.StringFromInteger(42);
    EXPECT_EQ(host->text(kept), "42");
    T.FreeString(first);  // long gone: still a double release
    ASSERT_EQ(host->reports().size(), 1u) << Reports(*host);
    EXPECT_NE(host->reports()[0].message.find("double release"), std::string::npos) << Reports(*host);
    host->clearReports();
    T.FreeString(kept);
    EXPECT_EQ(host->checkLeaks("end of test"), 0u) << Reports(*host);
    host.reset();
}

TEST_F(ServicesTest, Paths) {
    HostPath* p = static_cast<HostPath*>(T.AllocatePathStorage(sizeof(HostPath), 0, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->impl, nullptr);  // zero-filled
    T.InitPath(p);
    HostString s;
    T.InitString(&s);

    struct Case {
        const char* path;
        const char* folder;
    } folders[] = {
        {"/plugins/regroup/shadeshelf64.so", "/plugins/regroup"},
        {"plugins/x.so", "plugins"},
        {"x.so", ""},
        {"/x.so", "/"},
        {"/a/b/", "/a"},
        {"", ""},
    };
    for (const Case& c : folders) {
        T.SetStringFromText(&s, c.path, -1, 0);
        T.SetPathFromString(p, &s);
        HostPath* folder = T.GetPathDirectory(p);
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(host.pathText(folder), c.folder) << c.path;
        T.FreePath(folder);
    }

    // Joining: one separator between the parts, whatever the parts bring.
    struct Join {
        const char* base;
        const char* part;
        const char* joined;
    } joins[] = {
        {"/plugins", "res", "/plugins/res"},
        {"/plugins/", "res", "/plugins/res"},
        {"/plugins", "/res", "/plugins/res"},
        {"", "res", "res"},
        {"/plugins", "", "/plugins"},
    };
    HostPath part;
    T.InitPath(&part);
    for (const Join& j : joins) {
        T.SetStringFromText(&s, j.base, -1, 0);
        T.SetPathFromString(p, &s);
        T.SetStringFromText(&s, j.part, -1, 0);
        T.SetPathFromString(&part, &s);
        T.AppendPath(p, &part);
        HostString* text = T.PathToString(p);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(host.text(text), j.joined) << j.base << " + " << j.part;
        T.FreeString(text);
    }

    // A host-owned path is copied, not changed.
    HostPath* file = host.makeHostPath("/plugins/regroup/curveforge.so");
    T.CopyPath(file, &part);
    EXPECT_EQ(host.pathText(&part), "/plugins/regroup/curveforge.so");

    T.DestroyPath(&part);
    T.DestroyString(&s);
    T.DestroyPath(p);
    T.FreePath(p);
}

TEST_F(ServicesTest, MemoryIsRealZeroFilledAndAligned) {
    // The second round gets the blocks the first one wrote and released (the host keeps large
    // ones for reuse): they come back zero-filled all the same.
    for (int round : {1, 2})
    for (size_t size : {size_t(0), size_t(1), size_t(48), size_t(1) << 20, (size_t(1) << 20) - 7}) {
        unsigned char* p = static_cast<unsigned char*>(T.AllocateMemory(size, 0, 0));
        ASSERT_NE(p, nullptr) << size << " in round " << round;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        const size_t usable = size == 0 ? 1 : size;
        for (size_t i = 0; i < usable; ++i) ASSERT_EQ(p[i], 0) << "byte " << i << " of " << size;
        std::memset(p, 0xAB, usable);  // the plugin may write all of it
        T.FreeMemory(p);
    }
    T.FreeMemory(nullptr);  // ignored
    // A size no machine can give is a null answer, not a crash.
    EXPECT_EQ(T.AllocateMemory(SIZE_MAX, 0, 0), nullptr);
    EXPECT_EQ(T.AllocateMemory(SIZE_MAX / 2 + 1, 0, 0), nullptr);
}

// A block the plugin never releases is reported, and the host gives it back when it ends, small
// blocks and large ones alike (a sanitizer build tells a block given back the wrong way).
TEST(EmulatorMemory, BlocksLeftOverAreReportedAndGivenBackAtTheEnd) {
    for (const size_t size : {size_t(16), size_t(4) << 20}) {
        SCOPED_TRACE(size);
        emu::Host host;
        host.setEchoReports(false);
        void* p = host.table()->AllocateMemory(size, 0, 0);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0xAB, size);
        EXPECT_EQ(host.checkLeaks("end"), 1u);
        EXPECT_NE(Reports(host).find("memory block"), std::string::npos) << Reports(host);
    }
}

TEST_F(ServicesTest, ConsoleAndDebugOutput) {
    HostString line;
    T.InitString(&line);
    T.SetStringFromText(&line, "\x01" "3 arguments", -1, 0);
    host.setEchoConsole(true);
    ::testing::internal::CaptureStdout();
    T.PrintToConsole(&line);
    T.PrintToConsole(T.emptyString);
    const std::string shown = ::testing::internal::GetCapturedStdout();
    host.setEchoConsole(false);
    EXPECT_EQ(shown, "^A3 arguments\n\n");
    ASSERT_EQ(host.console().size(), 2u);
    EXPECT_EQ(host.console()[0], "\x01" "3 arguments");
    T.DestroyString(&line);

    T.PrintDebugText("%s:%d\n", "crash", 7);
    EXPECT_EQ(host.debugOutput(), "crash:7\n");
    // Formatted into 2048 bytes first: longer text is cut there.
    const std::string longText(5000, 'x');
    T.PrintDebugText("%s", longText.c_str());
    EXPECT_EQ(host.debugOutput().size(), std::strlen("crash:7\n") + 2047);
    host.clearConsole();
    EXPECT_TRUE(host.console().empty());
}

TEST_F(ServicesTest, CommandLine) {
    CommandLineRecord r{};
    EXPECT_EQ(T.QueryCommandLine(&r), 0);  // none set

    host.setCommandLine({"host", "-SDK", "--help"});
    ASSERT_NE(T.QueryCommandLine(&r), 0);
    ASSERT_EQ(r.count, 3);
    EXPECT_STREQ(r.args[1], "-SDK");
    // The plugin may blank entries; the next query has them all again.
    r.args[1] = nullptr;
    CommandLineRecord again{};
    ASSERT_NE(T.QueryCommandLine(&again), 0);
    EXPECT_STREQ(again.args[1], "-SDK");

    // Texts handed out stay valid after the command line changes.
    host.setCommandLine({});
    CommandLineRecord empty{};
    ASSERT_NE(T.QueryCommandLine(&empty), 0);
    EXPECT_EQ(empty.count, 0);
    EXPECT_STREQ(again.args[2], "--help");
}

}  // namespace
