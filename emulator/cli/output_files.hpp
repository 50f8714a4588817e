// The files a run writes: each made under a temporary name in its final folder and renamed to
// its final name only when every one of them is complete, so that no half-written file is ever
// left under a final name. An interrupt or termination signal removes the temporary files.
#pragma once

#include <string>
#include <vector>

namespace gltfhost {

class OutputFiles {
public:
    // `outPath` names the output in errors.
    explicit OutputFiles(std::string outPath);
    ~OutputFiles();  // removes the temporary files not yet placed
    OutputFiles(const OutputFiles&) = delete;
    OutputFiles& operator=(const OutputFiles&) = delete;

    // A new empty temporary file beside `finalPath`, open for writing (the descriptor is the
    // caller's to close). Files are placed in the order they were made: make the main file last.
    int create(const std::string& finalPath);
    // Renames every file to its final name, all or nothing: a file in the way is kept under a
    // second name until every new file is in place, so that when one rename fails the earlier
    // ones are undone. A folder in the way is refused before anything is renamed.
    // Answers the final paths. Throws GltfError.
    std::vector<std::string> place();

private:
    std::string outPath_;
    std::vector<std::pair<std::string, std::string>> files_;  // temporary, final
};

// Removes the temporary files of every OutputFiles of the process; async-signal-safe, for a
// run that must end at once.
void RemoveTemporaryFiles() noexcept;

}  // namespace gltfhost
