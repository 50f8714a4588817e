// Which scene files a run takes and where each one's result goes: the arguments as files and
// folders (searched below), and the output of each, checked before anything runs so that no
// run overwrites its own inputs or writes two results over each other.
#pragma once

#include <string>
#include <vector>

namespace gltfhost {

// Where results are written; all empty: nothing is written.
struct OutputChoice {
    std::string file;    // -o: the output of the one input
    std::string folder;  // --out-dir: the inputs' folders mirrored below it
    bool inPlace = false;
};

struct PlannedFile {
    std::string input;
    std::string output;  // empty: nothing is written
};

// The files of `arguments` in a fixed order: the arguments as given, each folder's .gltf and
// .glb files (any case) below it sorted by path. Hidden files and folders (a leading '.') are
// not searched, nor the output folder where it lies below an input folder. A file argument is
// taken as it is, whatever its name (a missing one fails when it runs). Throws HostError when
// a folder holds no scene file, a file is found twice, an output would replace an input
// without `inPlace`, or two outputs would share a folder and a name before the extension
// (their buffer files would share a name).
std::vector<PlannedFile> PlanFiles(const std::vector<std::string>& arguments, const OutputChoice& output);

// Makes the folders that the outputs below an --out-dir need. Throws HostError.
void MakeOutputFolders(const std::vector<PlannedFile>& files);

}  // namespace gltfhost
