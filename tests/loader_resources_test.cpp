// The host's string resources: OpenResources reads <folder>/res/strings_<language>/*.str,
// GetResourceString answers host-owned strings, a malformed file is an error naming the file
// and the line. Driven through the host table, as a plugin calls it.
#include "emu/host.hpp"
#include "emu/loader.hpp"
#include "plugin_files.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace plugintest;

namespace {

// Calls the host table directly, without a plugin. TearDown() makes every test end with no report
// left and no resources open, so a test that provokes a report has to clear it.
class Resources : public ::testing::Test {
protected:
    // A handle that is not null must be closed by the test, or the leak check in TearDown() fails.
    HostResources Open(const std::string& folder) {
        return t_->OpenResources(host_.makeHostPath(folder));
    }
    std::string Get(HostResources r, int32_t id) { return host_.text(t_->GetResourceString(r, id)); }
    std::string Reports() {
        std::string out;
        for (const emu::Report& r : host_.reports()) out += r.operation + ": " + r.message + "\n";
        return out;
    }
    void TearDown() override {
        // The reports are compared before checkLeaks() runs, so that anything the leak check adds
        // is not mistaken for a report of the test itself.
        EXPECT_EQ(Reports(), "");
        EXPECT_EQ(host_.checkLeaks("end of test"), 0u) << Reports();
    }

    TempDir dir_{"resources"};
    emu::Host host_;
    // Taken from host_, so it must be declared after it.
    HostTable* t_ = host_.table();
};

}  // namespace

TEST_F(Resources, ReadsEveryFileOfTheLanguageFolder) {
    // Covers what a reader must accept: a byte order mark, blank and comment lines, spaces or a
    // tab between id and text, trailing whitespace, a CRLF ending, the largest id, an empty text
    // and a last line without a line break.
    WriteFile(dir_ / "res/strings_en-US/a.str",
              "\xEF\xBB\xBF# a comment\n"
              "\n"
              "   \t\n"
              "  # an indented comment\n"
              "10009 \"Sort by Material\"\n"
              "10010\t\"line\\none \\\"quoted\\\" \\\\ tab:\\t.\"  \t\n"
              "10001 \"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x99\x82\"\r\n"
              "2147483647 \"\"\n"
              "7 \"last line without a line break\"");
    WriteFile(dir_ / "res/strings_en-US/b.str", "10002 \"second file\"\n");
    // Its content would be malformed as a string file, so a successful open shows that the file
    // was not read.
    WriteFile(dir_ / "res/strings_en-US/notes.txt", "not a string file\n");
    HostResources r = Open(dir_.path());
    ASSERT_NE(r, nullptr) << emu::ResourceError(host_);
    EXPECT_EQ(Get(r, 10009), "Sort by Material");
    EXPECT_EQ(Get(r, 10010), "line\none \"quoted\" \\ tab:\t.");
    // The literal is split before the "e" because a hex escape takes as many hex digits as follow:
    // \x9Fe would be read as one escape.
    EXPECT_EQ(Get(r, 10001), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x99\x82");
    // An id defined with an empty text gives the same text as a missing id, so the text alone
    // cannot tell the two apart.
    EXPECT_EQ(Get(r, 2147483647), "");
    EXPECT_EQ(Get(r, 7), "last line without a line break");
    EXPECT_EQ(Get(r, 10002), "second file");
    EXPECT_EQ(Get(r, 10003), "");  // missing: empty, never null
    EXPECT_NE(t_->GetResourceString(r, 10003), nullptr);
    // Asking twice gives the same pointer: the string belongs to the resources, and the caller has
    // nothing to destroy.
    EXPECT_EQ(t_->GetResourceString(r, 10009), t_->GetResourceString(r, 10009));
    EXPECT_EQ(emu::ResourceError(host_), "");
    t_->CloseResources(r);
}

TEST_F(Resources, ChoosesTheHostLanguageAndFallsBackToEnglish) {
    WriteFile(dir_ / "res/strings_en-US/s.str", "1 \"English\"\n");
    WriteFile(dir_ / "res/strings_de-DE/s.str", "1 \"Deutsch\"\n");
    const struct {
        const char* language;
        const char* text;
    } cases[] = {{"en-US", "English"}, {"de-DE", "Deutsch"}, {"fr-FR", "English"}};
    for (const auto& c : cases) {
        // The language is set before each open, as that is when the folder is chosen; fr-FR has no
        // folder here and gets the en-US text.
        host_.setLanguage(c.language);
        HostResources r = Open(dir_.path());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(Get(r, 1), c.text) << c.language;
        t_->CloseResources(r);
    }
}

TEST_F(Resources, NoStringFolderOpensNothingWithoutAReport) {
    const std::string folders[] = {dir_.path(), dir_ / "nonexistent", ""};
    for (const std::string& folder : folders) {
        EXPECT_EQ(Open(folder), nullptr) << folder;
        EXPECT_FALSE(emu::ResourceError(host_).empty());
    }
    // The error text is that of the latest open, so this checks the last entry of folders; the
    // order of that array matters.
    EXPECT_NE(emu::ResourceError(host_).find("empty"), std::string::npos);
}

TEST_F(Resources, AMalformedFileIsAnErrorNamingFileAndLine) {
    struct Case {
        const char* name;
        std::string content;
        std::string error;  // after "<file>:"
    };
    const Case cases[] = {
        {"no id", "\"text\"\n", "1: column 1: expected a decimal string id"},
        {"signed id", "-5 \"text\"\n", "1: column 1: expected a decimal string id"},
        {"id 0", "0 \"text\"\n", "1: column 1: id 0 is not allowed"},
        {"id too large", "2147483648 \"x\"\n", "1: column 1: id is larger than 2147483647"},
        {"letters in id", "12a \"x\"\n", "1: column 3: expected whitespace after the id"},
        {"no space", "12\"x\"\n", "1: column 3: expected whitespace between the id and the text"},
        {"id alone", "# c\n12\n", "2: column 3: expected whitespace and a quoted text"},
        {"no quote", "12 text\n", "1: column 4: expected a double-quoted text"},
        {"no closing quote", "1 \"ok\"\n12 \"text\n", "2: column 9: the text has no closing"},
        {"unknown escape", "12 \"a\\qb\"\n", "1: column 6: unknown escape \\q"},
        {"backslash at end", "12 \"a\\", "1: column 6: a backslash ends the line"},
        {"junk after", "12 \"a\" # c\n", "1: column 8: unexpected text after the closing quote"},
        {"control character", std::string("12 \"a\x02\"\n"), "1: column 6: control character 2"},
        {"invalid UTF-8", "1 \"a\"\n2 \"\xC3(\"\n", "2: column 4: invalid UTF-8"},
        {"overlong UTF-8", "2 \"\xC0\xAF\"\n", "1: column 4: invalid UTF-8"},
        {"surrogate", "2 \"\xED\xA0\x80\"\n", "1: column 4: invalid UTF-8"},
        {"invalid UTF-8 in a comment", "# \xFF\n", "1: column 3: invalid UTF-8"},
        {"duplicate id", "5 \"a\"\n\n5 \"b\"\n", "3: id 5 is already defined at "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir_ / "res/strings_en-US/plugin.str";
        // Each round writes the same file again, so the folder holds just the content of this
        // case.
        WriteFile(file, c.content);
        EXPECT_EQ(Open(dir_.path()), nullptr);
        const std::string expected = file + ":" + c.error;
        // rfind() with position 0 can match only at the start, so this tests for a prefix; the
        // rest of the message is left open, such as the place of the first definition of a
        // duplicate id.
        EXPECT_EQ(emu::ResourceError(host_).rfind(expected, 0), 0u) << emu::ResourceError(host_);
        ASSERT_EQ(host_.reports().size(), 1u);
        EXPECT_EQ(host_.reports()[0].operation, "OpenResources");
        EXPECT_EQ(host_.reports()[0].message, emu::ResourceError(host_));
        // Without this the next round would find two reports instead of one.
        host_.clearReports();
    }
}

TEST_F(Resources, AnIdIsDefinedOnceAcrossTheFilesOfAFolder) {
    WriteFile(dir_ / "res/strings_en-US/a.str", "1 \"a\"\n");
    WriteFile(dir_ / "res/strings_en-US/b.str", "2 \"b\"\n1 \"again\"\n");
    EXPECT_EQ(Open(dir_.path()), nullptr);
    EXPECT_EQ(emu::ResourceError(host_), (dir_ / "res/strings_en-US/b.str") +
                                             ":2: id 1 is already defined at " +
                                             (dir_ / "res/strings_en-US/a.str") + ":1");
    host_.clearReports();
}

TEST_F(Resources, StringsDieWithTheirResources) {
    WriteFile(dir_ / "res/strings_en-US/a.str", "1 \"a\"\n");
    HostResources r = Open(dir_.path());
    ASSERT_NE(r, nullptr);
    // The pointer is kept past CloseResources() on purpose, to see how the host answers for a
    // string that is gone.
    const HostString* s = t_->GetResourceString(r, 1);
    HostString copy;
    t_->InitString(&copy);
    t_->CopyString(s, &copy);
    t_->CloseResources(r);
    EXPECT_EQ(host_.text(&copy), "a");  // a copy outlives the resources
    t_->DestroyString(&copy);
    // No report up to here, so the one expected below must come from using the old string.
    EXPECT_TRUE(host_.reports().empty());

    // The text was "a", of length 1; after the close the answer is 0 together with a report.
    EXPECT_EQ(t_->GetStringLength(s), 0);  // the resource string itself does not
    EXPECT_FALSE(host_.reports().empty());
    host_.clearReports();
    // A closed handle: reported, and still answered with an empty string.
    const HostString* after = t_->GetResourceString(r, 1);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(host_.text(after), "");
    ASSERT_EQ(host_.reports().size(), 1u);
    EXPECT_EQ(host_.reports()[0].operation, "GetResourceString");
    host_.clearReports();
    // Closing a second time is reported, while closing null below is not, which TearDown()
    // confirms.
    t_->CloseResources(r);
    ASSERT_EQ(host_.reports().size(), 1u);
    EXPECT_EQ(host_.reports()[0].operation, "CloseResources");
    host_.clearReports();
    t_->CloseResources(nullptr);  // nothing to close
}

TEST_F(Resources, UnclosedResourcesAreALeak) {
    WriteFile(dir_ / "res/strings_en-US/a.str", "1 \"a\"\n");
    HostResources r = Open(dir_.path());
    ASSERT_NE(r, nullptr);
    // The check counts the open resources but does not close them: the handle can still be closed
    // below, which TearDown() needs.
    EXPECT_EQ(host_.checkLeaks("check"), 1u);
    host_.clearReports();
    t_->CloseResources(r);
}

TEST_F(Resources, InjectedFailureAnswersNull) {
    WriteFile(dir_ / "res/strings_en-US/a.str", "1 \"a\"\n");
    // The second open from here on fails. Both use the same valid folder, so only the injection
    // can explain the null, and TearDown() shows that it made no report.
    host_.failNth(emu::Service::Resources, 2);
    HostResources first = Open(dir_.path());
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(Open(dir_.path()), nullptr);
    EXPECT_NE(emu::ResourceError(host_).find("fault injection"), std::string::npos);
    t_->CloseResources(first);
}
