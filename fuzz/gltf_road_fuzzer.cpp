// libFuzzer target for the whole road a scene file takes through the command-line host: any
// bytes, taken as a .gltf or .glb, are read and checked, mapped into the host's scene, the
// plugin's command runs through the host on the default selection, the scene is mapped back
// out and written, and the written file is read again. Each step either succeeds or refuses
// the file with a GltfError; the file written must load and show what the input showed (every
// primitive drawn with the same geometry and material at the same place). Never a crash, a
// hang, or memory touched that the program does not own.
#include "gltf_file.hpp"
#include "gltf_scene.hpp"
#include "run.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What a file shows: each primitive placed by each scene, by its text (with its material's
// text in place of the index, which may be renumbered) and where it is.
struct Shown {
    std::string primitive, material;
    emu::Matrix world;
};

std::vector<Shown> Look(const gltfhost::Document& d) {
    std::vector<Shown> out;
    for (const gltftext::Scene& s : d.scenes) {
        std::vector<std::pair<uint32_t, emu::Matrix>> stack;
        for (uint32_t r : d.list(s.nodeAt, s.nodeCount)) stack.push_back({r, gltfhost::NodeLocal(d, r)});
        while (!stack.empty()) {
            const auto [n, world] = stack.back();
            stack.pop_back();
            const gltftext::Node& node = d.nodes[n];
            if (node.mesh >= 0)
                for (const gltftext::Primitive& p : d.primitivesOf(d.meshes[size_t(node.mesh)])) {
                    Shown s{std::string(d.text(p.text)), p.material >= 0 ? std::string(d.text(d.materials[size_t(p.material)].text)) : "", world};
                    // The material index inside the primitive's text may be renumbered.
                    const size_t at = s.primitive.find("\"material\"");
                    if (at != std::string::npos) s.primitive.erase(at);
                    out.push_back(std::move(s));
                }
            for (uint32_t c : d.children(node)) stack.push_back({c, Multiply(world, gltfhost::NodeLocal(d, c))});
        }
    }
    return out;
}

bool SameLook(const std::vector<Shown>& a, std::vector<Shown> b) {
    if (a.size() != b.size()) return false;
    for (const Shown& x : a) {
        auto it = std::find_if(b.begin(), b.end(), [&](const Shown& y) {
            return x.primitive == y.primitive && x.material == y.material && Close(x.world, y.world, 1e-4);
        });
        if (it == b.end()) return false;
        b.erase(it);
    }
    return true;
}

struct Folder {
    std::string path;
    Folder() {
        char templ[] = "/tmp/gltf-road-XXXXXX";
        const char* p = mkdtemp(templ);
        if (!p) std::abort();
        path = p;
    }
    ~Folder() { fs::remove_all(path); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Folder folder;
    static const char* plugins = std::getenv("REGROUP_FUZZ_PLUGINS");
    if (!plugins) {
        std::fprintf(stderr, "REGROUP_FUZZ_PLUGINS must name the plugins folder\n");
        std::abort();
    }
    // By the name a .glb is taken as a .glb on the way out too.
    const bool binary = size >= 4 && std::equal(data, data + 4, "glTF");
    const std::string in = folder.path + (binary ? "/in.glb" : "/in.gltf");
    const std::string out = folder.path + (binary ? "/out.glb" : "/out.gltf");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));

    gltfhost::RunRequest req;
    req.input = in;
    req.output = out;
    req.pluginsDir = plugins;
    req.keepTrees = false;
    std::vector<Shown> before;
    try {
        before = Look(gltfhost::LoadGltfFile(in));
        gltfhost::RunOnFile(req);
    } catch (const gltfhost::GltfError&) {
        return 0;  // refused: fine, as long as nothing is left behind
    } catch (const std::exception& e) {
        std::fprintf(stderr, "not a refusal of the file: %s\n", e.what());
        std::abort();
    }
    try {
        if (!SameLook(before, Look(gltfhost::LoadGltfFile(out)))) {
            std::fprintf(stderr, "the file written does not show what the input showed\n");
            std::abort();
        }
    } catch (const gltfhost::GltfError& e) {
        std::fprintf(stderr, "the file written cannot be read again: %s\n", e.what());
        std::abort();
    }
    return 0;
}
