/*
 * Puts the files plugin tests need on disk; the writers create the folders above their target
 * first, and trouble is reported by throwing, so a test stops at once. A TempDir owns its folder
 * for its whole scope. CopyRealPluginFolder fills a subfolder of one from the build's library and
 * res/, so the copy disappears with the TempDir, which must outlive any use of it.
 */
#include "plugin_files.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace plugintest {

TempDir::TempDir(const std::string& tag) {
    fs::path base = fs::path(REGROUP_BINARY_DIR) / "test-tmp";
    std::error_code ec;
    // A base that cannot be created is no error here: the folder then goes below the system's
    // temporary directory.
    fs::create_directories(base, ec);
    if (ec) base = fs::temp_directory_path();
    std::string pattern = (base / (tag + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer;
    // the final name is read back from it.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

void CopyFile(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void RemovePath(const std::string& path) { fs::remove_all(path); }

void WriteTiff(const std::string& path, uint32_t width, uint32_t height) {
    fs::create_directories(fs::path(path).parent_path());
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("cannot write " + path);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    // One RGBA row, refilled for each y. The casts keep the low byte, so red reaches 252 at x = 36
    // and wraps to 3 at x = 37 (259 - 256).
    std::vector<uint8_t> row(size_t(width) * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            row[x * 4 + 0] = uint8_t(x * 7);
            row[x * 4 + 1] = uint8_t(y * 5);
            row[x * 4 + 2] = 0x80;
            row[x * 4 + 3] = 0xFF;
        }
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
            // The handle is a raw pointer, so it has to be closed before the throw.
            TIFFClose(tif);
            throw std::runtime_error("cannot write a row of " + path);
        }
    }
    TIFFClose(tif);
}

std::string RealPluginLibrary() {
    return std::string(REGROUP_PLUGIN_DIR) + "/" + REGROUP_PLUGIN_NAME + ".so";
}

std::string CopyRealPluginFolder(const TempDir& dir, const std::string& name) {
    const std::string folder = dir / name;
    fs::create_directories(folder);
    // Without overwrite_existing this throws when the library is already there, so a second copy
    // in the same dir needs another name.
    fs::copy_file(RealPluginLibrary(), folder + "/" + REGROUP_PLUGIN_NAME + ".so");
    fs::copy(std::string(REGROUP_PLUGIN_DIR) + "/res", folder + "/res", fs::copy_options::recursive);
    return folder;
}

}  // namespace plugintest
