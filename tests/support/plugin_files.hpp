// Files for plugin tests: a temporary folder that removes itself, small file writers, a TIFF
// writer, and plugin folders laid out like the real one (library + res/) whose resources a test
// can change.
#pragma once

#include <cstdint>
#include <string>

namespace plugintest {

// A fresh folder below the build tree (or /tmp), removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "plugin");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

// Writes `content` to `path` (creating the folders above it).
void WriteFile(const std::string& path, const std::string& content);
void CopyFile(const std::string& from, const std::string& to);
void RemovePath(const std::string& path);

// Writes a readable RGBA TIFF of width x height.
void WriteTiff(const std::string& path, uint32_t width, uint32_t height);

// The library file of the real plugin folder of this build.
std::string RealPluginLibrary();

// Lays out a copy of the real plugin folder below `dir`: the library and res/ with the real
// string files and icon. Answers the new plugin folder (dir/<name>).
std::string CopyRealPluginFolder(const TempDir& dir, const std::string& name = "material-regroup");

}  // namespace plugintest
