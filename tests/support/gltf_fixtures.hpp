// Helpers of the glTF tests: small scenes built in code as glTF JSON and written as files of
// every kind (.gltf compact or indented beside a .bin, a .gltf with its buffer embedded, .glb)
// without the host's writer, the Khronos validator, the "look" of a scene (what each mesh
// primitive shows where), and running the command-line host.
#pragma once

#include "gltf_file.hpp"
#include "gltf_scene.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

namespace gltftest {

// Member order is kept, so that text written from it reads in the order it was built.
using Json = nlohmann::ordered_json;
using gltfhost::Document;

// A model with one cube (positions, indices) that every mesh primitive uses; its one buffer
// gets its uri (or none, in a .glb) when written.
class ModelBuilder {
public:
    ModelBuilder();
    int material(const std::string& name);
    // One primitive per entry: its material, or -1 for none.
    int mesh(const std::vector<int>& materials, const std::string& name = "");
    // A mesh with joints and weights (every vertex bound to joint 0), for a skin.
    int skinnedMesh(int material);
    struct NodeSpec {
        std::string name;
        int mesh = -1, camera = -1, light = -1, skin = -1;
        std::vector<int> children;
        std::array<double, 3> t{0, 0, 0};
        std::array<double, 4> r{0, 0, 0, 1};
        std::array<double, 3> s{1, 1, 1};
        std::vector<double> matrix;  // instead of t, r, s
    };
    int node(const NodeSpec& wanted);
    int camera(const std::string& name);
    int light(const std::string& name);
    // A linear animation of `path` ("translation", "rotation", "scale") on `node`.
    void animate(int node, const std::string& path, const std::string& animationName = "");
    // A skin with the given joints (inverse bind matrices: identity).
    int skin(const std::vector<int>& joints, int skeleton = -1);
    void scene(const std::vector<int>& roots);

    // The glTF JSON, for what the methods above do not make.
    Json& json() { return j_; }
    const Json& json() const { return j_; }
    const std::string& bin() const { return bin_; }

private:
    int accessor(int view, int componentType, size_t count, const char* type, Json min = nullptr, Json max = nullptr);
    int view(const std::string& bytes, int target = 0);
    int add(const char* array, Json element);
    Json j_;
    std::string bin_;
    int joints_ = -1, weights_ = -1;
};

// How a fixture's JSON is laid out and where its buffer goes.
struct FileForm {
    int indent = -1;        // -1: compact; else spaces per level (newlines, ": ")
    bool embedded = false;  // .gltf: the buffer as a data: URI instead of <stem>.bin
};

// A fresh folder for one test's files.
std::string TempDir(const std::string& name);
// Writes the model as <dir>/<name>: a .glb container, or a .gltf with its buffer beside it as
// <stem>.bin or embedded. Answers the path.
std::string WriteModel(const ModelBuilder& model, const std::string& dir, const std::string& name, const FileForm& form = {});
// The bytes of a .glb holding `json` and, when not empty, `bin` as its BIN chunk.
std::string GlbBytes(const std::string& json, const std::string& bin);

// A hand-written <dir>/<name> (.gltf, with <stem>.bin) that has non-standard top-level
// properties, and extras and extensions on every kind of element (asset, scenes, nodes, meshes,
// primitives, materials and their texture references, textures, images, samplers, accessors
// and their sparse parts, bufferViews, buffers, animations with their channels and samplers,
// skins, cameras), and odd number spellings. Its image lies in a bufferView, so no uri but the
// buffer's depends on the file's place. Scene 0: "Root" holds "Box" (material "Red") and
// "Group" (a translation) with "Ball" (material "Blue", its rotation animated); the skin's joint
// "Bone" and the camera node "Cam" are roots beside it. Answers the path.
std::string WriteExtrasEverywhere(const std::string& dir, const std::string& name = "in.gltf");

std::string Slurp(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Names of the temporary files (".<name>.tmp-XXXXXX") in `dir`.
std::vector<std::string> TempFilesIn(const std::string& dir);

// The JSON text of `span` (default: the whole document) with the value of every buffer's and
// image's uri in it replaced by "*": what must come back byte for byte wherever a file is
// written.
std::string MaskUris(const Document& doc, gltftext::Span span);
std::string MaskUris(const Document& doc);
// "" when every buffer and image uri of `out` names what the same uri of `in` named, each from
// its own folder: data: URIs, absolute ones and those with a scheme as they were, buffer files
// beside the output named after it (<stem>.bin for one) with the same bytes, image files at
// the same place; else the first that does not.
std::string UrisFollow(const Document& in, const Document& out);

// The Khronos validator (tools/node_modules/gltf-validator, run with node). `ran` is false,
// with `why`, when node or the validator is not installed. Input-output errors about image
// files are not counted: the project's files refer to images that are not there.
struct Validation {
    bool ran = false;
    std::string why;
    int errors = 0;
    std::vector<std::string> messages;  // "CODE at /pointer"
};
Validation Validate(const std::string& path);

// What the scene shows: for every mesh primitive placed by every scene (by every parentless
// node when there is no scene), its geometry (the primitive's JSON but its material), its world
// matrix and its material (the material's own JSON, so that renumbered materials compare
// equal). Nodes without meshes, like the command's group nulls, show nothing. Answers "" when
// `a` and `b` show the same, else the first difference.
std::string CompareLook(const Document& a, const Document& b);

// Runs the command-line host with `args`; answers its exit status and output.
struct HostRun {
    int status = -1;
    std::string out, err;
};
HostRun RunHost(const std::vector<std::string>& args);
// The command that runs it (the emulator for the build's width, then the program).
std::vector<std::string> HostCommand();

// Nodes by name (first match; -1 when none), and the names of a node's children.
int FindNode(const Document& doc, const std::string& name);
std::vector<std::string> ChildNames(const Document& doc, const std::string& name);

}  // namespace gltftest
