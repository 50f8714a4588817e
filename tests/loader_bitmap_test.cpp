// The host's bitmaps: LoadBitmapFile answers 1 only for a TIFF that decodes completely, and
// libtiff's complaints never reach stderr. Driven through the host table.
#include "emu/host.hpp"
#include "emu/loader.hpp"
#include "plugin_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace plugintest;

namespace {

// Gives each test its own directory and host, and calls the host through its function table.
// Member order matters: t_ is taken from host_, so host_ must be declared before it.
class Bitmaps : public ::testing::Test {
protected:
    int32_t Load(HostBitmap b, const std::string& file) {
        return t_->LoadBitmapFile(b, host_.makeHostPath(file), -1, 0);
    }
    // Every test must end with no reports and no live bitmaps. One that provokes reports on
    // purpose has to clear them itself, or it fails here.
    void TearDown() override {
        std::string reports;
        for (const emu::Report& r : host_.reports()) reports += r.operation + ": " + r.message + "\n";
        EXPECT_EQ(reports, "");
        EXPECT_EQ(host_.checkLeaks("end of test"), 0u);
    }

    TempDir dir_{"bitmaps"};
    emu::Host host_;
    HostTable* t_ = host_.table();
};

std::string ReadAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(Bitmaps, LoadsAReadableTiff) {
    WriteTiff(dir_ / "ok.tif", 7, 4);
    HostBitmap b = t_->AllocateBitmap();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(emu::FindBitmap(host_, b)->loaded, false);
    EXPECT_EQ(Load(b, dir_ / "ok.tif"), 1);
    const emu::BitmapState* state = emu::FindBitmap(host_, b);
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->loaded);
    EXPECT_EQ(state->image.width, 7u);
    EXPECT_EQ(state->image.height, 4u);
    // One entry per pixel: 7 * 4 = 28.
    EXPECT_EQ(state->image.pixels.size(), 28u);
    t_->FreeBitmap(b);
    EXPECT_EQ(emu::FindBitmap(host_, b), nullptr);
}

TEST_F(Bitmaps, RefusesWhatIsNotAReadableImageQuietly) {
    WriteTiff(dir_ / "good.tif", 64, 64);
    const std::string good = ReadAll(dir_ / "good.tif");
    WriteFile(dir_ / "empty.tif", "");
    WriteFile(dir_ / "text.tif", "this is no image\n");
    // Eight bytes are the size of a classic TIFF header, so the directory it points to is absent.
    WriteFile(dir_ / "header-only.tif", good.substr(0, 8));
    WriteFile(dir_ / "truncated.tif", good.substr(0, good.size() / 2));
    std::filesystem::create_directories(dir_ / "folder.tif");
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a
    // loader that simply opened it would hang the test.
    ASSERT_EQ(mkfifo((dir_ / "pipe.tif").c_str(), 0600), 0);  // must not block
    const char* files[] = {"missing.tif", "empty.tif", "text.tif", "header-only.tif",
                           "truncated.tif", "folder.tif", "pipe.tif"};
    HostBitmap b = t_->AllocateBitmap();
    ASSERT_NE(b, nullptr);
    for (const char* name : files) {
        SCOPED_TRACE(name);
        // Reloading the good file first means each failure starts from a bitmap that holds an
        // image, which the failed load must then clear.
        ASSERT_EQ(Load(b, dir_ / "good.tif"), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Load(b, dir_ / name), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const emu::BitmapState* state = emu::FindBitmap(host_, b);
        EXPECT_FALSE(state->loaded);  // a failed load leaves no image behind
        EXPECT_NE(state->error.find(dir_ / name), std::string::npos) << state->error;
    }
    t_->FreeBitmap(b);
}

TEST_F(Bitmaps, InjectedFailures) {
    WriteTiff(dir_ / "ok.tif", 2, 2);
    // Only the first allocation fails; the next one succeeds without clearing the fault.
    host_.failNth(emu::Service::Bitmap, 1);
    EXPECT_EQ(t_->AllocateBitmap(), nullptr);
    HostBitmap b = t_->AllocateBitmap();
    ASSERT_NE(b, nullptr);
    // This fault stays until clearFaults, after which the same file loads into the same bitmap, so
    // the refusal came from the fault alone.
    host_.failAlways(emu::Service::BitmapLoad);
    EXPECT_EQ(Load(b, dir_ / "ok.tif"), 0);
    host_.clearFaults();
    EXPECT_EQ(Load(b, dir_ / "ok.tif"), 1);
    t_->FreeBitmap(b);
}

TEST_F(Bitmaps, MisuseIsReported) {
    t_->FreeBitmap(nullptr);  // ignored
    HostBitmap b = t_->AllocateBitmap();
    t_->FreeBitmap(b);
    t_->FreeBitmap(b);
    // The file does not exist, but a missing file alone brings no report, as the test of
    // unreadable files shows; the one expected here comes from the freed handle.
    EXPECT_EQ(Load(b, dir_ / "x.tif"), 0);
    // Two, not three: freeing null leaves no report. It is an assertion because the entries are
    // indexed next.
    ASSERT_EQ(host_.reports().size(), 2u);
    EXPECT_EQ(host_.reports()[0].operation, "FreeBitmap");
    EXPECT_EQ(host_.reports()[1].operation, "LoadBitmapFile");
    host_.clearReports();

    HostBitmap leaked = t_->AllocateBitmap();
    EXPECT_EQ(host_.checkLeaks("check"), 1u);
    host_.clearReports();
    // Freed after the check so that TearDown finds no leak; the check only counts the bitmap and
    // leaves it valid to free.
    t_->FreeBitmap(leaked);
}
