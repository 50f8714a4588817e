// A glTF file in and out of the command-line host. The file is read once and kept as its own
// text (gltftext); what a command changed is spliced into that text on the way out, and the
// file's buffers and images come along as bytes, never decoded.
#pragma once

#include "gltf_splice.hpp"

#include <string>
#include <vector>

namespace gltfhost {

// Every error about user input names the file and the place in it.
using GltfError = gltftext::TextError;
using gltftext::Document;

// Reads and checks the file: its JSON, every index the host relies on, the node hierarchy,
// and that every buffer kept in a file of its own is there and holds its byteLength.
// Throws GltfError. `readBelow`: see gltftext::Source::Read.
Document LoadGltfFile(const std::string& path, size_t readBelow = 0);

enum class OutputLayout {
    Input,    // as the input file lays out its JSON
    Compact,  // no whitespace
    Pretty,   // two spaces per level
};

struct WriteOptions {
    OutputLayout layout = OutputLayout::Input;
};

// Writes `doc` with the changes in `splice` to `outPath` (.gltf or .glb by its extension).
//   - Buffers in files of their own are copied beside the output as <stem>.bin
//     (<stem>_<n>.bin for several); data: URIs stay as they are. A .glb's BIN chunk goes
//     through as it is; a .gltf written from a .glb gets it as <stem>.bin, a .glb written from
//     a .gltf carries its first buffer file in the BIN chunk.
//   - Relative image URIs are rewritten to point at the same files from the output's folder.
// Every file is written under a temporary name in the output folder and renamed at the end
// (buffers first, the main file last), so no half-written file is ever left under a final
// name; an interrupt or termination signal removes the temporary files.
// `splice` gains the URI edits. Answers the files written (the main file last).
// Throws GltfError.
std::vector<std::string> WriteGltfFile(const Document& doc, gltftext::Splice& splice, const std::string& outPath,
                                       const WriteOptions& options = {});

}  // namespace gltfhost
