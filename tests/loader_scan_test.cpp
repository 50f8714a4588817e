// Finding plugin libraries: the folder and its direct subfolders, the host's own width only;
// libraries of the other width and files that are no library are notes, never errors.
#include "emu/loader.hpp"
#include "plugin_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace plugintest;

namespace {

// The first 20 bytes of an ELF file: class (1: 32-bit, 2: 64-bit), type, machine.
std::string ElfHeader(int elfClass, uint16_t type, uint16_t machine) {
    std::string h = {'\x7f', 'E', 'L', 'F', char(elfClass), 1, 1, 0};
    h.resize(16, '\0');
    h += char(type & 0xFF);
    h += char(type >> 8);
    h += char(machine & 0xFF);
    h += char(machine >> 8);
    h.resize(64, '\0');
    return h;
}

const int kOtherWidth = emu::HostWidth() == 64 ? 32 : 64;
std::string OtherWidthLibrary() {
    return kOtherWidth == 32 ? ElfHeader(1, 3, 3) : ElfHeader(2, 3, 62);
}

}  // namespace

TEST(LoaderScan, TellsTheWidthOfALibrary) {
    TempDir dir("width");
    const struct {
        const char* name;
        std::string content;
        int width;
    } cases[] = {
        {"lib32.so", ElfHeader(1, 3, 3), 32},
        {"lib64.so", ElfHeader(2, 3, 62), 64},
        {"program64", ElfHeader(2, 2, 62), 0},    // an executable, not a library
        {"arm64.so", ElfHeader(2, 3, 183), 0},    // another machine
        {"mixed.so", ElfHeader(1, 3, 62), 0},     // 32-bit class, 64-bit machine
        {"bigendian.so", [] { auto h = ElfHeader(2, 3, 62); h[5] = 2; return h; }(), 0},
        {"short.so", "\x7f" "ELF", 0},
        {"text.so", "hello\n", 0},
        {"empty.so", "", 0},
    };
    for (const auto& c : cases) {
        WriteFile(dir / c.name, c.content);
        EXPECT_EQ(emu::LibraryWidth(dir / c.name), c.width) << c.name;
    }
    EXPECT_EQ(emu::LibraryWidth(dir / "missing.so"), 0);
    EXPECT_EQ(emu::LibraryWidth(FIXTURE_PLUGIN_LIBRARY), emu::HostWidth());
}

TEST(LoaderScan, FindsLibrariesInTheFolderAndOneLevelBelow) {
    TempDir dir("scan");
    CopyFile(FIXTURE_PLUGIN_LIBRARY, dir / "top.so");
    CopyFile(FIXTURE_PLUGIN_LIBRARY, dir / "b-plugin/inner.so");
    CopyFile(FIXTURE_PLUGIN_LIBRARY, dir / "a-plugin/deeper/too-deep.so");
    CopyFile(FIXTURE_PLUGIN_LIBRARY, dir / ".hidden/hidden.so");
    CopyFile(FIXTURE_PLUGIN_LIBRARY, dir / "a-plugin/library.dll");  // not a .so name
    WriteFile(dir / "a-plugin/other-width.so", OtherWidthLibrary());
    WriteFile(dir / "a-plugin/notes.so", "not a library\n");
    WriteTiff(dir / "a-plugin/res/icon.tif", 2, 2);
    ASSERT_EQ(mkfifo((dir / "a-plugin/pipe.so").c_str(), 0600), 0);  // must not block the scan

    emu::Host host;
    emu::PluginLoader loader(host);
    std::vector<std::string> notes;
    const std::vector<std::string> found = loader.scan(dir.path(), &notes);
    EXPECT_EQ(found, (std::vector<std::string>{dir / "top.so", dir / "b-plugin/inner.so"}));
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0], (dir / "a-plugin/pipe.so") + ": skipped: not a regular file");
    EXPECT_EQ(notes[1], (dir / "a-plugin/notes.so") +
                            ": skipped: not a shared library for this machine");
    EXPECT_EQ(notes[2], (dir / "a-plugin/other-width.so") + ": skipped: a " +
                            std::to_string(kOtherWidth) + "-bit library (this host is " +
                            std::to_string(emu::HostWidth()) + "-bit)");

    // Loading all of them: the skipped ones stay notes, the others run.
    notes.clear();
    EXPECT_EQ(loader.loadAll(dir.path(), &notes), 2);
    EXPECT_EQ(notes.size(), 3u);
    loader.shutdown();
    EXPECT_TRUE(host.reports().empty());
}

TEST(LoaderScan, AMissingFolderIsANote) {
    emu::Host host;
    emu::PluginLoader loader(host);
    std::vector<std::string> notes;
    EXPECT_TRUE(loader.scan("/nonexistent/plugins", &notes).empty());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "/nonexistent/plugins: not a folder");
    EXPECT_EQ(loader.loadAll("/nonexistent/plugins", nullptr), 0);
}
