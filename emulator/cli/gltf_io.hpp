// Reading and writing glTF 2.0 files (.gltf with its resources, or .glb) through tinygltf with
// RapidJSON. Images are never decoded and image files may be absent; buffers must be there.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <tiny_gltf.h>

namespace gltfhost {

// Every error about user input names the file and the place in it.
class GltfError : public std::runtime_error {
public:
    GltfError(std::string file, std::string place, std::string message);
    const std::string file, place, message;
};

// The sparse part of an accessor as the file had it, where it carries extras or extensions
// (which tinygltf does not keep there).
struct SparseJson {
    size_t accessor = 0;
    std::string json;
};

struct GltfFile {
    tinygltf::Model model;
    std::vector<SparseJson> sparse;  // written back as it was (WriteOptions::sparse)
    std::string path;      // as given
    std::string baseDir;   // folder that relative URIs are resolved against
    bool binary = false;   // read from a .glb container
    std::vector<std::string> warnings;
};

// Reads and parses the file, then checks every index and the node hierarchy (CheckModel).
// Throws GltfError.
GltfFile LoadGltfFile(const std::string& path);
// The same for bytes in memory (JSON or GLB); external URIs resolve against baseDir.
GltfFile LoadGltfMemory(const unsigned char* data, size_t size, const std::string& name,
                        const std::string& baseDir);

struct WriteOptions {
    bool pretty = true;  // indented JSON (.gltf only)
    // Sparse parts of accessors to write as the file read had them (the model's accessors
    // keep their indices through a command).
    const std::vector<SparseJson>* sparse = nullptr;
    // The caller has no further use of the model: once serialised it is released (only the
    // buffers and images are left), which lowers the peak memory where the JSON text is then
    // made in one piece (.glb).
    bool releaseModel = false;
};

// Writes `model` to `outPath` (.gltf or .glb by its extension). Every file is first written
// under a temporary name in the output folder and renamed at the end, so no half-written file
// is ever left under a final name. `sourceDir` is the folder of the file the model was read
// from: relative image URIs are rewritten to point at the same files from the new place.
// Buffers of a .gltf are written next to it as <stem>.bin (<stem>_<n>.bin for several);
// data: URIs stay embedded. A .glb carries the first buffer in its BIN chunk.
// Answers the files written (main file last). Throws GltfError.
std::vector<std::string> WriteGltfFile(tinygltf::Model& model, const std::string& sourceDir,
                                       const std::string& outPath, const WriteOptions& options = {});

// Serialises to a string of JSON (no buffers written; external URIs kept as they are).
// For tests and tools.
std::string SerializeGltfJson(tinygltf::Model& model);

}  // namespace gltfhost
