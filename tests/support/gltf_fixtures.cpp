/*
 * Builds small glTF models, writes them to disk and checks what a program made of them.
 * ModelBuilder grows a JSON tree and one binary buffer side by side, and WriteModel turns the pair
 * into a .gltf or a .glb. The checks work on loaded documents: MaskUris and UrisFollow compare
 * text and referenced files, while CompareLook flattens both scenes into placed primitives and
 * matches them. Validate and RunHost start other programs through the shell, catch their output in
 * files under TempDir and read it back with Slurp.
 */
#include "gltf_fixtures.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;
using namespace gltfhost;

namespace gltftest {
namespace {

// Copies the value's bytes in the host's own order, which matches glTF's little-endian buffers on
// a little-endian machine. The type of the argument sets the width, so callers pass float or
// uint16_t variables, or literals such as 0.0f, to get 4 or 2 bytes.
template <class T>
void Append(std::string& out, const T& v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Makes one shell word. Nothing is special inside single quotes except the quote itself, so that
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// Three bytes become four digits of six bits, with = for the bytes missing at the end. The single
// byte 0x4D gives v = 0x4D0000, digits 19 and 16, and so "TQ==".
std::string Base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to uint8_t comes first because char may be signed: a byte of 0x80 or more would
        // otherwise be sign-extended and set bits that belong to its neighbours.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

// Writes the low byte first by shifting, so the result does not depend on the host's byte order: 2
// becomes 02 00 00 00.
void AppendU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

// Turns "a%20b" into "a b". A % with fewer than two characters after it is copied as it stands;
// two characters that do not start with a number make std::stoi throw.
std::string PercentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Tells the uris that do not depend on the folder of the file: data: URIs, those with a scheme and
// absolute paths. An empty uri is not among them, so UrisFollow tests for that separately.
bool KeptAsItIs(const std::string& uri) {
    return uri.rfind("data:", 0) == 0 || uri.find("://") != std::string::npos || (!uri.empty() && uri[0] == '/');
}

constexpr int kFloat = 5126, kUnsignedShort = 5123, kUnsignedByte = 5121;
constexpr int kArrayBuffer = 34962, kElementArrayBuffer = 34963;

}  // namespace

// The order here fixes indices that mesh() relies on: accessor 0 holds the positions and accessor
// 1 the indices. The buffers entry must exist before the first view(), which updates its
// byteLength. The cube takes 8 * 12 = 96 bytes of positions and 36 * 2 = 72 of indices.
ModelBuilder::ModelBuilder() {
    j_["asset"] = {{"version", "2.0"}, {"generator", "material-regroup tests"}};
    j_["buffers"] = Json::array({{{"byteLength", 0}}});
    std::string pos, idx;
    const float corners[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    for (auto& c : corners)
        for (float f : c) Append(pos, f);
    const uint16_t tris[36] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 2, 3, 7, 2, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3};
    for (uint16_t i : tris) Append(idx, i);
    // glTF requires min and max on a POSITION accessor; the index accessor can do without them.
    accessor(view(pos, kArrayBuffer), kFloat, 8, "VEC3", {0, 0, 0}, {1, 1, 1});
    accessor(view(idx, kElementArrayBuffer), kUnsignedShort, 36, "SCALAR");
}

// The first use of an array name creates a null member, which push_back turns into an array. The
// answer is the new element's index, which is how glTF elements refer to one another. The push may
// move earlier elements, so references into the same array do not survive it.
int ModelBuilder::add(const char* array, Json element) {
    Json& a = j_[array];
    a.push_back(std::move(element));
    return int(a.size() - 1);
}

int ModelBuilder::view(const std::string& bytes, int target) {
    // Pads to a multiple of 4 before the offset is taken, so that float data starts aligned: a
    // size of 5 becomes (5 + 3) & ~3 = 8. The padding belongs to no view, but it does count in the
    // buffer's byteLength.
    bin_.resize((bin_.size() + 3) & ~size_t(3), '\0');
    Json v = {{"buffer", 0}, {"byteOffset", bin_.size()}, {"byteLength", bytes.size()}};
    // Views for animation keys and inverse bind matrices pass no target, as glTF reserves it for
    // vertex and index data.
    if (target) v["target"] = target;
    bin_ += bytes;
    j_["buffers"][0]["byteLength"] = bin_.size();
    return add("bufferViews", std::move(v));
}

// A null min or max is left out of the JSON. No byteOffset is written, so the data starts at the
// beginning of the view, and each accessor made here has a view of its own.
int ModelBuilder::accessor(int v, int componentType, size_t count, const char* type, Json min, Json max) {
    Json a = {{"bufferView", v}, {"componentType", componentType}, {"count", count}, {"type", type}};
    if (!min.is_null()) a["min"] = std::move(min);
    if (!max.is_null()) a["max"] = std::move(max);
    return add("accessors", std::move(a));
}

// The colour is the same for every material made here, so two of them differ in their JSON by name
// alone. Give them different names where CompareLook has to tell them apart.
int ModelBuilder::material(const std::string& name) {
    return add("materials", {{"name", name}, {"pbrMetallicRoughness", {{"baseColorFactor", {0.5, 0.5, 0.5, 1.0}}}}});
}

int ModelBuilder::mesh(const std::vector<int>& materials, const std::string& name) {
    Json m = Json::object();
    if (!name.empty()) m["name"] = name;
    m["primitives"] = Json::array();
    for (int mat : materials) {
        // Accessors 0 and 1 are the constructor's cube, so the primitives of a mesh lie on top of
        // each other and differ by material alone. Mode 4 is triangles.
        Json p = {{"attributes", {{"POSITION", 0}}}, {"indices", 1}};
        if (mat >= 0) p["material"] = mat;
        p["mode"] = 4;
        m["primitives"].push_back(std::move(p));
    }
    return add("meshes", std::move(m));
}

int ModelBuilder::skinnedMesh(int material) {
    // The joint and weight accessors are made on the first call and shared by later skinned
    // meshes. The joints are 8 * 4 zero bytes, so each influence names joint 0, and the weights 1,
    // 0, 0, 0 give the first influence full effect.
    if (joints_ < 0) {
        std::string w;
        for (int v = 0; v < 8; ++v)
            for (float f : {1.0f, 0.0f, 0.0f, 0.0f}) Append(w, f);
        joints_ = accessor(view(std::string(8 * 4, '\0'), kArrayBuffer), kUnsignedByte, 8, "VEC4");
        weights_ = accessor(view(w, kArrayBuffer), kFloat, 8, "VEC4");
    }
    const int m = mesh({material});
    // Taken after mesh() has added its element, because that push may move the meshes. Index 0 is
    // enough, as the mesh was made with one material and so has one primitive.
    Json& attributes = j_["meshes"][size_t(m)]["primitives"][0]["attributes"];
    attributes["JOINTS_0"] = joints_;
    attributes["WEIGHTS_0"] = weights_;
    return m;
}

// Members that would hold the default are left out, so a plain node stays as short as a writer
// would make it. Indices are not checked here: a parent may list children that are added later, as
// long as the numbers fit in the end.
int ModelBuilder::node(const NodeSpec& s) {
    Json n = Json::object();
    if (!s.name.empty()) n["name"] = s.name;
    if (s.mesh >= 0) n["mesh"] = s.mesh;
    if (s.camera >= 0) n["camera"] = s.camera;
    if (s.skin >= 0) n["skin"] = s.skin;
    if (!s.children.empty()) n["children"] = s.children;
    // glTF allows either a matrix or translation, rotation and scale on a node, so a given matrix
    // makes the other three be ignored.
    if (!s.matrix.empty()) {
        n["matrix"] = s.matrix;
    } else {
        if (s.t != std::array<double, 3>{0, 0, 0}) n["translation"] = s.t;
        if (s.r != std::array<double, 4>{0, 0, 0, 1}) n["rotation"] = s.r;
        if (s.s != std::array<double, 3>{1, 1, 1}) n["scale"] = s.s;
    }
    if (s.light >= 0) n["extensions"] = {{"KHR_lights_punctual", {{"light", s.light}}}};
    return add("nodes", std::move(n));
}

int ModelBuilder::camera(const std::string& name) {
    return add("cameras", {{"name", name}, {"type", "perspective"}, {"perspective", {{"yfov", 0.8}, {"znear", 0.1}, {"zfar", 100.0}}}});
}

// Lights live in an array inside the document's extension rather than at the top level, so add()
// cannot be used. The index returned is the one NodeSpec::light expects.
int ModelBuilder::light(const std::string& name) {
    Json& lights = j_["extensions"]["KHR_lights_punctual"]["lights"];
    lights.push_back({{"name", name}, {"type", "point"}, {"color", {1.0, 1.0, 1.0}}});
    const int index = int(lights.size() - 1);
    // A new top-level member moves the others (an ordered object is a vector): `lights` is
    // not used past this point.
    Json& used = j_["extensionsUsed"];
    // For the first light `used` is still null, whose range is empty, so the search fails and
    // push_back makes the array. Later lights find the name and do not list it twice.
    if (std::find(used.begin(), used.end(), "KHR_lights_punctual") == used.end()) used.push_back("KHR_lights_punctual");
    return index;
}

// Writes two keys, at 0 and 1 second. A rotation goes from identity to 90 degrees about y
// (0.7071068 is the sine and cosine of 45 degrees); a scale goes from 1, 1, 1 to 2, 1, 1 and a
// translation from 0, 0, 0 to 1, 0, 0. No interpolation is written, which glTF reads as LINEAR.
// Each call adds an animation of its own.
void ModelBuilder::animate(int node, const std::string& path, const std::string& animationName) {
    std::string times, values;
    Append(times, 0.0f);
    Append(times, 1.0f);
    const char* type = "VEC3";
    if (path == "rotation") {
        type = "VEC4";
        const float q[2][4] = {{0, 0, 0, 1}, {0, 0.7071068f, 0, 0.7071068f}};
        for (auto& v : q)
            for (float f : v) Append(values, f);
    } else {
        const float base = path == "scale" ? 1.0f : 0.0f;
        const float v[2][3] = {{base, base, base}, {base + 1, base, base}};
        for (auto& x : v)
            for (float f : x) Append(values, f);
    }
    // glTF requires min and max on the accessor of key times, so they must follow the times if
    // those change.
    const int in = accessor(view(times), kFloat, 2, "SCALAR", {0.0}, {1.0});
    const int out = accessor(view(values), kFloat, 2, type);
    Json a = Json::object();
    if (!animationName.empty()) a["name"] = animationName;
    a["channels"] = Json::array({{{"sampler", 0}, {"target", {{"node", node}, {"path", path}}}}});
    a["samplers"] = Json::array({{{"input", in}, {"output", out}}});
    add("animations", std::move(a));
}

int ModelBuilder::skin(const std::vector<int>& joints, int skeleton) {
    std::string ibm;
    // Positions 0, 5, 10 and 15 of the 16 are the diagonal, so k % 5 == 0 gives an identity matrix
    // whether it is read by rows or by columns. One matrix of 64 bytes is written per joint, as
    // the accessor's count says.
    for (size_t j = 0; j < joints.size(); ++j)
        for (int k = 0; k < 16; ++k) Append(ibm, (k % 5 == 0) ? 1.0f : 0.0f);
    Json s = {{"inverseBindMatrices", accessor(view(ibm), kFloat, joints.size(), "MAT4")}, {"joints", joints}};
    if (skeleton >= 0) s["skeleton"] = skeleton;
    return add("skins", std::move(s));
}

void ModelBuilder::scene(const std::vector<int>& roots) {
    // The first call makes scene 0 the default and later ones just add scenes. A default already
    // set through json() is kept.
    if (!j_.contains("scene")) j_["scene"] = 0;
    add("scenes", {{"nodes", roots}});
}

// The base folder carries the process id, so test programs running at the same time do not share
// it. It is set up once, on the first call, which also registers its removal at exit.
std::string TempDir(const std::string& name) {
    static const fs::path base = [] {
        fs::path b = fs::temp_directory_path() / ("regroup-gltf-tests-" + std::to_string(::getpid()));
        // The handler builds the path anew instead of using `base`: atexit takes a plain function,
        // so nothing can be captured, and `base` is destroyed before the handler runs because its
        // destructor is registered later. The error_code form keeps a failed removal from throwing
        // during exit.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("regroup-gltf-tests-" + std::to_string(::getpid())), ec);
        });
        return b;
    }();
    fs::path dir = base / name;
    // Asking for the same name again empties the folder, so files of the earlier call are gone.
    // Validate and RunHost rely on this to start without old output, and a test must not hold on
    // to paths from an earlier call with that name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

// A .glb is a 12-byte header (magic, version 2, total length) and then chunks of length, type and
// data. Chunks must end on a multiple of 4, so the JSON is padded with spaces and the binary with
// zeros, and the stored lengths include the padding.
std::string GlbBytes(const std::string& json, const std::string& bin) {
    std::string chunks;
    // The outer % 4 turns a padding of 4 into 0: 5 bytes get 3 spaces, 8 bytes get none.
    const std::string paddedJson = json + std::string((4 - json.size() % 4) % 4, ' ');
    AppendU32(chunks, uint32_t(paddedJson.size()));
    chunks += "JSON" + paddedJson;
    if (!bin.empty()) {
        const std::string paddedBin = bin + std::string((4 - bin.size() % 4) % 4, '\0');
        AppendU32(chunks, uint32_t(paddedBin.size()));
        // The explicit length keeps the zero byte that ends the chunk type; built from the bare
        // literal, the string would stop after "BIN".
        chunks += std::string("BIN\0", 4) + paddedBin;
    }
    std::string out = "glTF";
    AppendU32(out, 2);
    AppendU32(out, uint32_t(12 + chunks.size()));
    return out + chunks;
}

// Edits a copy of the JSON, so one model can be written several times in different forms. The
// extension of `name` picks the container, and form.embedded has no effect on a .glb.
std::string WriteModel(const ModelBuilder& model, const std::string& dir, const std::string& name, const FileForm& form) {
    const fs::path path = fs::path(dir) / name;
    Json j = model.json();
    Json& buffer = j["buffers"][0];
    const bool glb = path.extension() == ".glb";
    if (!glb) {
        // The uri goes first, as writers usually put it.
        const std::string uri = form.embedded ? "data:application/octet-stream;base64," + Base64(model.bin())
                                              : path.stem().string() + ".bin";
        // Replaces the whole buffer entry, so members a test has added to it through json() do not
        // reach a .gltf. In a .glb the entry stays as it is, without a uri, which makes it refer
        // to the BIN chunk.
        buffer = {{"uri", uri}, {"byteLength", model.bin().size()}};
    }
    std::string text = j.dump(form.indent);
    if (form.indent >= 0) text += "\n";
    if (glb) {
        WriteFile(path.string(), GlbBytes(text, model.bin()));
    } else {
        WriteFile(path.string(), text);
        if (!form.embedded) WriteFile((fs::path(dir) / (path.stem().string() + ".bin")).string(), model.bin());
    }
    return path.string();
}

namespace {

// Tabs, spaces and line breaks as a hand edit leaves them; every extras and extensions value
// names where it sits, so that one found elsewhere would not pass for it.
const char* const kExtrasEverywhere = R"({
  "asset": {"version": "2.0", "generator": "by hand", "extras": {"at": "asset"}, "extensions": {"EXT_at": {"asset": 1}}},
  "extensionsUsed": ["EXT_at", "EXT_example", "EXT_top", "KHR_materials_unlit", "KHR_texture_transform"],
  "scene": 0,
  "scenes": [{"name": "Sc\u00e8ne", "nodes": [0, 5, 6], "extras": {"at": "scene"}, "extensions": {"EXT_at": {"scene": 0}}}],
  "nodes": [
	{"name": "Root", "children": [1, 2, 4], "extras": {"at": "node Root", "big": 3000000000}, "extensions": {"EXT_at": {"node": "Root"}}},
	{"name": "Box", "mesh": 0, "translation": [1.50, 0, -0.0], "extras": {"at": "node Box"}, "extensions": {"EXT_at": {"node": "Box"}}},
	{"name": "Group", "children": [3], "translation": [0, 2.5e0, 0], "extras": {"at": "node Group"}},
	{"name": "Ball", "mesh": 1, "translation": [1, 0, 0], "extras": {"at": "node Ball", "empty": {}}, "extensions": {"EXT_at": {"node": "Ball"}}},
	{"name": "Skinned", "mesh": 0, "skin": 0, "extras": {"at": "node Skinned"}, "extensions": {"EXT_at": {"node": "Skinned"}}},
	{"name": "Bone", "extras": {"at": "node Bone"}},
	{"name": "Cam", "camera": 0, "extensions": {"EXT_at": {"node": "Cam"}}}
  ],
  "x-vendor": {"kept": true, "numbers": [1.50, -0.0, 1e-7, 1E+2]},
  "meshes": [
    {"name": "cube", "primitives": [{"attributes": {"POSITION": 0}, "indices": 1, "material": 0, "extras": {"at": "primitive 0.0"},
                                     "extensions": {"EXT_at": {"primitive": "0.0"}}}],
     "extras": {"at": "mesh 0"}, "extensions": {"EXT_at": {"mesh": 0}}},
    {"primitives": [{"attributes": {"POSITION": 0}, "material": 1, "mode": 4, "extras": {"at": "primitive 1.0"}}], "extras": {"at": "mesh 1"}}
  ],
  "materials": [
    {"name": "Red", "pbrMetallicRoughness": {"baseColorFactor": [1, 0, 0, 1],
       "baseColorTexture": {"index": 0, "extras": {"at": "texture reference"}, "extensions": {"KHR_texture_transform": {"offset": [0, 0.5]}}},
       "extras": {"at": "pbr"}},
     "extras": {"at": "material Red"}, "extensions": {"KHR_materials_unlit": {}}},
    {"name": "Blue", "extras": {"at": "material Blue"}}
  ],
  "textures": [{"source": 0, "sampler": 0, "extras": {"at": "texture"}, "extensions": {"EXT_at": {"texture": 0}}}],
  "images": [{"bufferView": 5, "mimeType": "image/png", "name": "pic", "extras": {"at": "image"}, "extensions": {"EXT_at": {"image": 0}}}],
  "samplers": [{"magFilter": 9728, "name": "sampler name", "extras": {"at": "sampler"}, "extensions": {"EXT_example": {"b": []}}}],
  "accessors": [
    {"bufferView": 0, "componentType": 5126, "count": 8, "type": "VEC3", "min": [0, 0, 0], "max": [1, 1, 1],
     "sparse": {"count": 1, "indices": {"bufferView": 1, "componentType": 5123, "extras": {"at": "sparse indices"}},
                "values": {"bufferView": 3, "extensions": {"EXT_example": {}}}, "extras": {"at": "sparse"}},
     "extras": {"at": "accessor 0"}, "extensions": {"EXT_at": {"accessor": 0}}},
    {"bufferView": 1, "componentType": 5123, "count": 36, "type": "SCALAR", "min": [5000000000], "max": [1e20], "extras": {"at": "accessor 1"}},
    {"bufferView": 2, "componentType": 5126, "count": 2, "type": "SCALAR", "min": [0], "max": [1.0]},
    {"bufferView": 3, "componentType": 5126, "count": 2, "type": "VEC4"},
    {"bufferView": 4, "componentType": 5126, "count": 1, "type": "MAT4"}
  ],
  "bufferViews": [
    {"buffer": 0, "byteLength": 96, "target": 34962, "extras": {"at": "view 0"}, "extensions": {"EXT_at": {"view": 0}}},
    {"buffer": 0, "byteOffset": 96, "byteLength": 72, "target": 34963, "extras": {"at": "view 1"}},
    {"buffer": 0, "byteOffset": 168, "byteLength": 8},
    {"buffer": 0, "byteOffset": 176, "byteLength": 32},
    {"buffer": 0, "byteOffset": 208, "byteLength": 64},
    {"buffer": 0, "byteOffset": 272, "byteLength": 8, "name": "png"}
  ],
  "buffers": [{"uri": "STEM.bin", "byteLength": 280, "extras": {"at": "buffer"}, "extensions": {"EXT_at": {"buffer": 0}}}],
  "animations": [{"name": "spin",
    "channels": [{"sampler": 0, "target": {"node": 3, "path": "rotation", "extras": {"at": "target"}}, "extras": {"at": "channel"},
                  "extensions": {"EXT_at": {"channel": 0}}}],
    "samplers": [{"input": 2, "output": 3, "interpolation": "LINEAR", "extras": {"at": "animation sampler"}, "extensions": {"EXT_at": {"sampler": 0}}}],
    "extras": {"at": "animation"}, "extensions": {"EXT_at": {"animation": 0}}}],
  "skins": [{"name": "rig", "joints": [5], "inverseBindMatrices": 4, "extras": {"at": "skin"}, "extensions": {"EXT_at": {"skin": 0}}}],
  "cameras": [{"type": "perspective", "perspective": {"yfov": 0.8, "znear": 0.1, "extras": {"at": "perspective"}},
               "extras": {"at": "camera"}, "extensions": {"EXT_at": {"camera": 0}}}],
  "extensions": {"EXT_top": {"list": [1, 2.50, -0.0]}},
  "extras": {"empty": {}, "list": [], "nothing": null, "big": 3000000000, "neg": -9007199254740991, "f": 0.1, "s": "\u00e9\ud83d\ude00"},
  "zz-last": []
}
)";

}  // namespace

// The blocks appended here must keep the order and sizes of the bufferViews in the text: 96 bytes
// of positions, 72 of indices, 8 of key times, 32 of rotations, 64 of a matrix and 8 of image, 280
// in all. Changing one block means changing the offsets after it and the buffer's byteLength.
std::string WriteExtrasEverywhere(const std::string& dir, const std::string& name) {
    const fs::path path = fs::path(dir) / name;
    const std::string stem = path.stem().string();
    std::string text = kExtrasEverywhere;
    // Puts the real file name into the buffer's uri. Just the first match is replaced, so the
    // placeholder must not turn up earlier in the text.
    text.replace(text.find("STEM"), 4, stem);
    std::string bin;
    // The loop variable converts the integer literals to float before Append sees them; passed
    // directly they would be written as int bit patterns.
    for (float f : {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1}) Append(bin, f);
    for (uint16_t i : {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 2, 3, 7, 2, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3})
        Append(bin, i);
    for (float f : {0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.7071068f, 0.0f, 0.7071068f}) Append(bin, f);
    for (int k = 0; k < 16; ++k) Append(bin, (k % 5 == 0) ? 1.0f : 0.0f);
    // Just the eight signature bytes of a PNG: enough for a reader that looks at the type, but not
    // an image that can be decoded.
    bin += std::string("\x89PNG\r\n\x1a\n", 8);
    WriteFile(path.string(), text);
    WriteFile((fs::path(dir) / (stem + ".bin")).string(), bin);
    return path.string();
}

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty has to check first, as UrisFollow does for the output's buffers.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Replaces an existing file. The temporary stream is closed at the end of the statement, so
    // the bytes can be read back as soon as this returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Looks at the folder itself and not at its subfolders. The names come in directory order, which
// is unspecified, so sort them before comparing more than one.
std::vector<std::string> TempFilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string f = e.path().filename().string();
        if (f.find(".tmp-") != std::string::npos) names.push_back(f);
    }
    return names;
}

std::string MaskUris(const Document& doc, gltftext::Span span) {
    std::vector<gltftext::Span> uris;
    for (const auto& b : doc.buffers)
        if (!b.uriText.empty()) uris.push_back(b.uriText);
    for (const auto& i : doc.images)
        if (!i.uriText.empty()) uris.push_back(i.uriText);
    // Buffers and images may stand in either order in the text, while the copy below moves forward
    // only. Without the sort, u.begin - at could wrap around.
    std::sort(uris.begin(), uris.end(), [](const auto& x, const auto& y) { return x.begin < y.begin; });
    std::string out;
    size_t at = span.begin;
    for (const auto& u : uris) {
        // Spans are offsets into the whole JSON, so uris outside the wanted part, or just partly
        // inside it, are passed over and `at` stays where it was.
        if (u.begin < span.begin || u.end > span.end) continue;
        out.append(doc.json.substr(at, u.begin - at));
        out += "\"*\"";
        at = u.end;
    }
    return out.append(doc.json.substr(at, span.end - at));
}

std::string MaskUris(const Document& doc) { return MaskUris(doc, {0, uint32_t(doc.json.size())}); }

// Checks buffers first, then images, pairing them by index, and answers with the first mismatch. A
// uri that is empty or independent of the folder must be unchanged; the others are decoded and
// resolved against the folder of their own document.
std::string UrisFollow(const Document& in, const Document& out) {
    // Made absolute first, because a bare file name has an empty parent path.
    const fs::path inDir = fs::absolute(in.file).parent_path(), outDir = fs::absolute(out.file).parent_path();
    const std::string stem = fs::path(out.file).stem().string();
    if (in.buffers.size() != out.buffers.size() || in.images.size() != out.images.size()) return "buffers or images differ in number";
    std::vector<std::string> files;
    for (size_t i = 0; i < in.buffers.size(); ++i) {
        const std::string a(in.str(in.buffers[i].uri)), b(out.str(out.buffers[i].uri));
        if (a.empty() || KeptAsItIs(a)) {
            if (a != b) return "buffers[" + std::to_string(i) + "].uri: " + a + " became " + b;
            continue;
        }
        // The name must begin with the output's stem, end in .bin and contain no slash, which puts
        // the file right beside the output.
        if (b.rfind(stem, 0) != 0 || fs::path(b).extension() != ".bin" || b.find('/') != std::string::npos)
            return "buffers[" + std::to_string(i) + "].uri " + b + " is not named after the output " + stem;
        // Must come before the bytes are compared: Slurp reads a missing file as empty, which
        // would equal an empty input buffer.
        if (!fs::is_regular_file(outDir / PercentDecode(b))) return "buffers[" + std::to_string(i) + "]: no file " + b;
        if (Slurp(outDir / PercentDecode(b)) != Slurp(inDir / PercentDecode(a)))
            return "buffers[" + std::to_string(i) + "]: " + b + " does not hold the bytes of " + a;
        files.push_back(b);
    }
    // Buffers kept as they were are not in `files`. For out.gltf a single buffer file must be
    // out.bin exactly; with two, names such as out0.bin and out1.bin pass the prefix test above.
    if (files.size() == 1 && files[0] != stem + ".bin") return "the one buffer file is " + files[0] + ", not " + stem + ".bin";
    for (size_t i = 0; i < in.images.size(); ++i) {
        const std::string a(in.str(in.images[i].uri)), b(out.str(out.images[i].uri));
        if (a.empty() || KeptAsItIs(a)) {
            // Images are compared by place and not by content. weakly_canonical resolves .. and
            // accepts paths that do not exist, so pic.png read from /a and ../pic.png written in
            // /a/sub count as the same file.
            if (a != b) return "images[" + std::to_string(i) + "].uri: " + a + " became " + b;
        } else if (fs::weakly_canonical(inDir / PercentDecode(a)) != fs::weakly_canonical(outDir / PercentDecode(b))) {
            return "images[" + std::to_string(i) + "].uri " + b + " from " + outDir.string() + " does not name " + a + " from " +
                   inDir.string();
        }
    }
    return "";
}

// Writes a small node script, runs it on `path` and reads its output. When the validator or node
// is missing it returns early with `ran` false, so a caller can tell a skipped check from a passed
// one.
Validation Validate(const std::string& path) {
    Validation v;
    const fs::path validator = fs::path(REGROUP_TOOLS_DIR) / "node_modules" / "gltf-validator";
    if (!fs::exists(validator)) {
        v.why = "the glTF validator is not installed (npm install in tools/)";
        return v;
    }
    if (std::system("node --version >/dev/null 2>&1") != 0) {
        v.why = "node is not installed";
        return v;
    }
    const fs::path dir = TempDir("validator");
    const std::string script = (dir / "validate.js").string();
    // The script prints the number of errors (severity 0) on the first line and then one line per
    // error; the parsing below depends on that layout. If the validator itself fails, it prints
    // "failed" and exits with 2. External files are resolved from the model's folder.
    std::ofstream(script) << "const v = require(" << '"' << validator.string() << '"' << R"();
const fs = require('fs'), path = require('path');
const f = process.argv[2];
v.validateBytes(new Uint8Array(fs.readFileSync(f)), {uri: path.basename(f), maxIssues: 0,
  externalResourceFunction: (u) => new Promise((res, rej) => fs.readFile(path.resolve(path.dirname(f), decodeURIComponent(u)),
    (e, d) => e ? rej(e.toString()) : res(new Uint8Array(d))))
}).then(r => {
  const msgs = r.issues.messages.filter(m => m.severity === 0 && !(m.code === 'IO_ERROR' && m.pointer.startsWith('/images/')));
  console.log(msgs.length); for (const m of msgs) console.log(m.code + ' at ' + m.pointer + ': ' + m.message);
}).catch(e => { console.log('failed ' + e); process.exit(2); });
)";
    const std::string out = (dir / "out.txt").string();
    const int rc = std::system(("node " + Quote(script) + " " + Quote(path) + " > " + Quote(out) + " 2>&1").c_str());
    std::istringstream in(Slurp(out));
    std::string first;
    std::getline(in, first);
    // A crash of node or a failed script leaves no count on the first line, since stderr goes to
    // the same file. That is reported as a run with one error, so it cannot pass for a valid model
    // or a skipped check.
    if (rc != 0 || first.empty() || !std::isdigit(static_cast<unsigned char>(first[0]))) {
        v.ran = true;
        v.errors = 1;
        v.messages.push_back("validator failed: " + first);
        return v;
    }
    v.ran = true;
    v.errors = std::atoi(first.c_str());
    for (std::string line; std::getline(in, line);) v.messages.push_back(line);
    return v;
}

namespace {

// One mesh primitive as placed in the world. CompareLook matches on geometry, material and world;
// materialName serves its message alone, where a real name is put in quotes and so differs from
// the plain none.
struct Shown {
    std::string geometry;  // the primitive's JSON without its material, keys sorted
    std::string material;  // the material's JSON text, or "none"
    std::string materialName;
    emu::Matrix world;
};

// Collects the roots, then walks down from them with a stack of its own, carrying the world
// matrix, so deep scenes do not use up the call stack. A node listed by two scenes is shown twice.
// The order of the result follows the stack and means nothing to CompareLook.
std::vector<Shown> Look(const Document& d) {
    std::vector<uint32_t> roots;
    for (const auto& scene : d.scenes)
        for (uint32_t r : d.list(scene.nodeAt, scene.nodeCount)) roots.push_back(r);
    // Without scenes the roots are the nodes that no other node lists as a child.
    if (d.scenes.empty()) {
        std::vector<char> isChild(d.nodes.size(), 0);
        for (const auto& n : d.nodes)
            for (uint32_t c : d.children(n)) isChild[c] = 1;
        for (uint32_t i = 0; i < d.nodes.size(); ++i)
            if (!isChild[i]) roots.push_back(i);
    }
    std::vector<Shown> out;
    std::vector<std::pair<uint32_t, emu::Matrix>> stack;
    for (uint32_t r : roots) stack.push_back({r, NodeLocal(d, r)});
    while (!stack.empty()) {
        // A copy and not a reference, because pop_back destroys the entry and the pushes below may
        // move the stack.
        const auto [n, world] = stack.back();
        stack.pop_back();
        const auto& node = d.nodes[n];
        if (node.mesh >= 0) {
            for (const auto& p : d.primitivesOf(d.meshes[size_t(node.mesh)])) {
                // Plain nlohmann::json sorts its keys, unlike the ordered Json of the builder, so
                // a different member order compares equal. The material index is dropped because
                // it may be renumbered; accessor indices stay, so renumbered accessors count as a
                // change.
                nlohmann::json geometry = nlohmann::json::parse(d.text(p.text));
                geometry.erase("material");
                Shown s{geometry.dump(), "none", "none", world};
                if (p.material >= 0) {
                    const auto& m = d.materials[size_t(p.material)];
                    // The material's text is taken as written, so even a change of spacing in it
                    // makes the material differ.
                    s.material = d.text(m.text);
                    s.materialName = "'" + std::string(d.str(m.name)) + "'";
                }
                out.push_back(std::move(s));
            }
        }
        for (uint32_t c : d.children(node)) stack.push_back({c, Multiply(world, NodeLocal(d, c))});
    }
    return out;
}

}  // namespace

// Pairs the primitives of `a` with those of `b` in any order, allowing 1e-5 between world matrices
// for rounding. As the counts are equal, finding a partner for each one of `a` also proves that
// `b` shows nothing extra.
std::string CompareLook(const Document& a, const Document& b) {
    const std::vector<Shown> la = Look(a), lb = Look(b);
    if (la.size() != lb.size())
        return std::to_string(la.size()) + " primitives shown before, " + std::to_string(lb.size()) + " after";
    std::vector<char> used(lb.size(), 0);
    for (const Shown& x : la) {
        bool found = false;
        for (size_t j = 0; j < lb.size() && !found; ++j) {
            const Shown& y = lb[j];
            // A partner is used up once matched. If `a` shows two equal cubes and `b` just one of
            // them, the second finds no partner and is reported.
            if (used[j] || x.geometry != y.geometry || x.material != y.material || !Close(x.world, y.world, 1e-5)) continue;
            used[j] = 1;
            found = true;
        }
        if (!found)
            return "a primitive " + x.geometry + " with material " + x.materialName + " at (" + std::to_string(x.world.off.x) + ", " +
                   std::to_string(x.world.off.y) + ", " + std::to_string(x.world.off.z) + ") is no longer shown the same";
    }
    return {};
}

// The emulator setting is split at white space into words, so it can carry options; with no words
// in it the program is run directly. The program's path is added whole and may contain spaces.
std::vector<std::string> HostCommand() {
    std::vector<std::string> cmd;
    std::istringstream emulator(REGROUP_HOST_EMULATOR);
    for (std::string word; emulator >> word;) cmd.push_back(word);
    cmd.push_back(REGROUP_HOST_EXE);
    return cmd;
}

// Each word is quoted because std::system hands the line to a shell. Input comes from /dev/null,
// so a program that reads it sees the end at once instead of waiting for a terminal.
HostRun RunHost(const std::vector<std::string>& args) {
    const fs::path dir = TempDir("host-run");
    const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
    std::string cmd;
    for (const auto& a : HostCommand()) cmd += Quote(a) + " ";
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " > " + Quote(out) + " 2> " + Quote(err) + " < /dev/null";
    const int rc = std::system(cmd.c_str());
    HostRun r;
    // Exit code 3 gives 3, and death by signal 11 gives 128 + 11 = 139. A shell that waits for the
    // program reports a killed child by the same sum, so the number does not depend on whether the
    // shell replaced itself with the program.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + (WIFSIGNALED(rc) ? WTERMSIG(rc) : 0);
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

// Compares in index order, so of several nodes with the same name the one with the lowest index
// wins.
int FindNode(const Document& doc, const std::string& name) {
    for (size_t i = 0; i < doc.nodes.size(); ++i)
        if (doc.name(doc.nodes[i]) == name) return int(i);
    return -1;
}

// Answers the names in the order of the node's child list, copied so that they outlive `doc`. An
// unknown node gives an empty list just as a childless one does; use FindNode to tell them apart.
std::vector<std::string> ChildNames(const Document& doc, const std::string& name) {
    std::vector<std::string> names;
    const int n = FindNode(doc, name);
    if (n < 0) return names;
    for (uint32_t c : doc.children(doc.nodes[size_t(n)])) names.emplace_back(doc.name(doc.nodes[c]));
    return names;
}

}  // namespace gltftest
