// A glTF 2.0 file as the command-line host needs it: its own text, kept whole, with the byte
// range of every top-level property and of every element the host reads, and of those elements
// only what the host uses (the node tree with names and placements, primitives' materials,
// materials' names, scenes, animation targets, skins, and the counts and buffer facts the index
// checks need). Everything else stays text, to be written back as it was (gltf_splice.hpp).
//
// Reading checks the JSON and every index the host relies on; bad input throws TextError
// naming the file and the JSON place ("nodes[12].children[3]: node 400 does not exist (the file
// has 300 nodes)"), or the line and column of broken JSON.
#pragma once

#include "json_scan.hpp"
#include "json_write.hpp"
#include "node_cycle.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gltftext {

// The bytes a document was read from: a file's, or bytes handed over.
class Source {
public:
    // The file's bytes, mapped; a file smaller than `readBelow` bytes is read into memory
    // instead (a worker that runs file after file reuses its heap for them). Throws TextError
    // naming `path`.
    static Source Read(const std::string& path, size_t readBelow = 0);
    static constexpr size_t kWorkerReadBelow = size_t(16) << 20;  // what a worker reads rather than maps
    static Source Own(std::string bytes);
    Source();
    Source(Source&&) noexcept;
    Source& operator=(Source&&) noexcept;
    ~Source();
    std::string_view bytes() const;
    // Lets go of the bytes of a file that are in memory only as long as they are read (a file
    // is mapped from the page cache): they are read again from the page cache when next asked.
    void letGo() const;
    // The same for the bytes before `p` (within bytes()), by the few megabytes: for a reader that
    // goes through them once, in order, after letGo.
    void letGoUpTo(const char* p) const;
    // The same for the whole pages of [from, to) (within bytes()): for readers that each go
    // through a stretch of their own, at the same time.
    void letGoBetween(const char* from, const char* to) const;
    // Copies `length` bytes of the file from `offset` to `outFd`, at its position, by the system:
    // they never pass through this process's memory. Answers false when the bytes were handed
    // over or read into memory, or the system cannot: the caller writes them itself. Throws
    // TextError naming `outFile` when the writing fails, or the file when it is shorter now.
    bool copyTo(int outFd, uint64_t offset, uint64_t length, const std::string& outFile) const;
    // Whether the file read has been changed in place since (its size or its modification
    // time): its bytes may have changed under the document. Bytes handed over never change.
    bool changed() const;
    // A file that another program cuts short while it is mapped faults where its bytes are read
    // past the new end. For a fault handler (a fixed table, no locks, no allocation): the path
    // of the mapped file that holds `address`, or else of one now shorter than its mapping; null
    // when the fault is not of a mapped file.
    static const char* CutShortFileAt(const void* address) noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A string value: where its text lies, either in the JSON text itself (no escapes) or, decoded,
// in the document's pool.
struct StrRef {
    uint32_t at = 0, size = 0;
    bool pooled = false;
};

struct Property {
    std::string key;  // decoded
    Span keyText;     // the key with its quotes
    Span value;
};

// Which parts of a node are present.
enum NodeHas : uint8_t {
    kHasName = 1,
    kHasMatrix = 2,
    kHasTranslation = 4,
    kHasRotation = 8,
    kHasScale = 16,
    kPlaced = kHasMatrix | kHasTranslation | kHasRotation | kHasScale,
};

struct Node {
    Span text;                                 // the whole object
    StrRef name;
    int32_t mesh = -1, camera = -1, skin = -1;
    int32_t light = -1;                        // extensions.KHR_lights_punctual.light
    uint32_t childAt = 0, childCount = 0;      // in Document::indices
    Span children;                             // the children array ({} when absent)
    uint32_t numbersAt = 0;                    // matrix (16), or the translation (3), rotation (4),
                                               // scale (3) present, in that order, in Document::numbers
    uint8_t has = 0;                           // NodeHas bits
};

// A node's placement as the file gives it; absent parts are null.
struct Placement {
    const double* matrix = nullptr;       // 16 numbers, column-major
    const double* translation = nullptr;  // x y z
    const double* rotation = nullptr;     // quaternion x y z w
    const double* scale = nullptr;        // x y z
};

// An accessor named by a primitive: its attributes (target -1), indices (target -2, empty key)
// and morph targets (target t).
struct AccessorUse {
    Span key;  // the attribute name with quotes
    int32_t accessor = -1;
    int32_t target = -1;
};

struct Primitive {
    Span text;
    int32_t material = -1;
    int32_t indices = -1;
    uint32_t useAt = 0, useCount = 0;  // in Document::accessorUses
    // An accessor it draws from has no bufferView: its data lies elsewhere (a compression
    // extension, or all zeros). The primitive passes through as it is.
    bool withoutBufferView = false;
};

struct Mesh {
    Span text;
    StrRef name;
    uint32_t primitiveAt = 0, primitiveCount = 0;  // in Document::primitives
};

// Texture references of materials, kept for the index checks.
struct TextureUse {
    uint32_t material = 0;
    uint8_t slot = 0;  // index into kTextureSlots
    int32_t texture = -1;
};
extern const char* const kTextureSlots[5];

struct Material {
    Span text;
    StrRef name;
};

struct Scene {
    Span text;
    StrRef name;
    uint32_t nodeAt = 0, nodeCount = 0;  // in Document::indices
    Span nodes;                          // the nodes array ({} when absent)
};

// What an animation channel drives (target.path).
enum class ChannelPath : uint8_t { Other, Translation, Rotation, Scale, Weights };

struct Channel {
    Span text;
    int32_t sampler = -1;
    int32_t node = -1;  // target.node
    ChannelPath path = ChannelPath::Other;
};

struct AnimationSampler {
    Span text;
    int32_t input = -1, output = -1;
};

struct Animation {
    Span text;
    StrRef name;
    uint32_t channelAt = 0, channelCount = 0;  // in Document::channels
    uint32_t samplerAt = 0, samplerCount = 0;  // in Document::animationSamplers
};

struct Skin {
    Span text;
    StrRef name;
    int32_t skeleton = -1, inverseBindMatrices = -1;
    uint32_t jointAt = 0, jointCount = 0;  // in Document::indices
    Span joints;
};

struct Buffer {
    Span text;
    StrRef uri;
    Span uriText;  // the uri value with quotes ({} when absent)
    uint64_t byteLength = 0;
};

struct BufferView {
    Span text;
    int32_t buffer = -1;
    uint64_t byteOffset = 0, byteLength = 0, byteStride = 0;
};

struct Accessor {
    Span text;
    int32_t bufferView = -1;
    uint64_t byteOffset = 0, count = 0;
    uint32_t componentSize = 0;  // bytes of one component (0: unknown type)
    uint32_t components = 0;     // per element (0: unknown type)
    int32_t sparseIndices = -1, sparseValues = -1;  // bufferViews of a sparse accessor
    bool sparse = false;
};

struct Image {
    Span text;
    StrRef uri;
    Span uriText;  // ({} when absent)
    int32_t bufferView = -1;
};

struct Texture {
    Span text;
    int32_t source = -1, sampler = -1;
};

// Where the parts of a .glb lie in the file.
struct GlbParts {
    uint32_t jsonAt = 20;      // the JSON chunk's content
    uint32_t jsonLength = 0;   // as the chunk header gives it
    uint32_t restAt = 0;       // the chunks after the JSON one, to the file's length
    uint32_t length = 0;       // the header's total length
    bool hasBin = false;
    uint32_t binAt = 0, binLength = 0;  // the BIN chunk's content
    char pad = ' ';            // what the JSON chunk was padded with
};

class Document {
public:
    std::string file;   // as given, for errors
    Source source;
    std::string_view json;  // the JSON text: the whole file, or a .glb's JSON chunk
    bool binary = false;
    GlbParts glb;
    Layout layout;

    std::string version;                // asset.version ("": none given)
    Span root;                          // the top-level object
    std::vector<Property> properties;   // in input order
    int32_t scene = -1;                 // the `scene` property

    std::vector<Node> nodes;
    std::vector<Mesh> meshes;
    std::vector<Material> materials;
    std::vector<Scene> scenes;
    std::vector<Animation> animations;
    std::vector<Skin> skins;
    std::vector<Buffer> buffers;
    std::vector<BufferView> bufferViews;
    std::vector<Accessor> accessors;
    std::vector<Image> images;
    std::vector<Texture> textures;
    std::vector<Span> cameras;
    size_t samplers = 0;
    size_t lights = 0;  // extensions.KHR_lights_punctual.lights
    std::vector<std::string> extensionsUsed, extensionsRequired;

    // Pools the elements above point into.
    std::vector<uint32_t> indices;
    std::vector<double> numbers;
    std::vector<Primitive> primitives;
    std::vector<AccessorUse> accessorUses;
    std::vector<TextureUse> textureUses;
    std::vector<Channel> channels;
    std::vector<AnimationSampler> animationSamplers;
    std::string strings;  // decoded strings that had escapes, and the names of nodes and materials

    std::string_view text(Span s) const { return s.in(json); }
    std::string_view str(StrRef s) const {
        return s.pooled ? std::string_view(strings).substr(s.at, s.size) : json.substr(s.at, s.size);
    }
    std::string_view name(const Node& n) const { return str(n.name); }
    std::span<const uint32_t> list(uint32_t at, uint32_t count) const { return {indices.data() + at, count}; }
    std::span<const uint32_t> children(const Node& n) const { return list(n.childAt, n.childCount); }
    std::span<const Primitive> primitivesOf(const Mesh& m) const { return {primitives.data() + m.primitiveAt, m.primitiveCount}; }
    Placement placement(const Node& n) const;
    // The numbers of its placement as they lie in `numbers` (matrix, or translation, rotation
    // and scale, those present); empty when it has none.
    std::span<const double> placementNumbers(const Node& n) const;
    const Property* property(std::string_view key) const;

    // While the host holds the scene the file's placements are in its document: their numbers
    // (80 bytes a node) are let go at the run's peak, and read again from the text before the
    // scene is mapped back. readNumbersAgain throws TextError when the file changed meanwhile.
    void letGoNumbers();
    void readNumbersAgain();

private:
    bool numbersLetGo_ = false;
    size_t numbersHeld_ = 0;  // how many there were
};

// Reads a .gltf (JSON) or .glb (by its first four bytes) from `source`; `file` names it in
// errors. Checks the JSON, every index the host relies on and the node hierarchy (a forest:
// no node with two parents, no cycle, scene roots without parents). Throws TextError.
Document ReadGltf(Source source, std::string file);
// The same from a file (Source::Read).
Document LoadGltf(const std::string& path, size_t readBelow = 0);

}  // namespace gltftext
