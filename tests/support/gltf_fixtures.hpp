// Helpers of the glTF tests: small scenes built in code, the Khronos validator, the "look" of a
// scene (what each mesh primitive shows where), and running the command-line host.
#pragma once

#include "gltf_io.hpp"
#include "gltf_scene.hpp"

#include <array>
#include <string>
#include <vector>

namespace gltftest {

// A model with one cube (positions, normals, indices) that every mesh primitive uses.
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
        int mesh = -1, camera = -1, light = -1;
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
    tinygltf::Model& model() { return m_; }

private:
    int accessor(int view, int componentType, size_t count, int type, std::vector<double> min = {}, std::vector<double> max = {});
    int view(const std::vector<unsigned char>& bytes, int target = 0);
    tinygltf::Model m_;
    int joints_ = -1, weights_ = -1;
};

// A fresh folder for one test's files.
std::string TempDir(const std::string& name);
// Writes the model as <dir>/<name> (.gltf or .glb) through the host's writer; answers the path.
std::string WriteModel(tinygltf::Model model, const std::string& dir, const std::string& name);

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

// What the scene shows: for every mesh primitive placed by every scene, its geometry (the
// accessors it draws), its world matrix and its material. Answers "" when `a` and `b` show the
// same, else the first difference.
std::string CompareLook(const tinygltf::Model& a, const tinygltf::Model& b);

// Runs the command-line host with `args`; answers its exit status and output.
struct HostRun {
    int status = -1;
    std::string out, err;
};
HostRun RunHost(const std::vector<std::string>& args);

// Names of the children of the node called `name` in a written file (first match).
std::vector<std::string> ChildNames(const tinygltf::Model& m, const std::string& name);
int FindNode(const tinygltf::Model& m, const std::string& name);

}  // namespace gltftest
