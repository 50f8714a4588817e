// libFuzzer target for the scene loader: any bytes, taken as a .gltf or .glb, must either load
// (and then map into the host's scene, back out, and serialise) or be refused with a GltfError;
// never crash, hang or touch memory it does not own.
#include "gltf_io.hpp"
#include "gltf_scene.hpp"
#include "map_out.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        // External URIs resolve against a folder that does not exist: only embedded data loads.
        gltfhost::GltfFile f = gltfhost::LoadGltfMemory(data, size, "fuzz.gltf", "/nonexistent-fuzz-dir");
        const gltfhost::SceneTree tree = gltfhost::BuildSceneTree(f.model);
        (void)gltfhost::TreeText(tree);
        (void)gltfhost::DefaultSelection(f.model, tree);
        gltfhost::ApplySceneTree(f.model, tree, "fuzz.gltf");
        (void)gltfhost::SerializeGltfJson(f.model);
    } catch (const gltfhost::GltfError&) {
    }
    return 0;
}
