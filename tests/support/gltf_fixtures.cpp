#include "gltf_fixtures.hpp"

#include <rapidjson/document.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace gltfhost;

namespace gltftest {
namespace {

template <class T>
void Append(std::vector<unsigned char>& out, const T& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

}  // namespace

ModelBuilder::ModelBuilder() {
    m_.asset.version = "2.0";
    m_.asset.generator = "material-regroup tests";
    m_.buffers.emplace_back();
    std::vector<unsigned char> pos, idx;
    const float corners[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    for (auto& c : corners)
        for (float f : c) Append(pos, f);
    const uint16_t tris[36] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 2, 3, 7, 2, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3};
    for (uint16_t i : tris) Append(idx, i);
    accessor(view(pos, TINYGLTF_TARGET_ARRAY_BUFFER), TINYGLTF_COMPONENT_TYPE_FLOAT, 8, TINYGLTF_TYPE_VEC3, {0, 0, 0}, {1, 1, 1});
    accessor(view(idx, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER), TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, 36, TINYGLTF_TYPE_SCALAR);
}

int ModelBuilder::view(const std::vector<unsigned char>& bytes, int target) {
    auto& data = m_.buffers[0].data;
    while (data.size() % 4) data.push_back(0);
    tinygltf::BufferView v;
    v.buffer = 0;
    v.byteOffset = data.size();
    v.byteLength = bytes.size();
    v.target = target;
    data.insert(data.end(), bytes.begin(), bytes.end());
    m_.bufferViews.push_back(v);
    return int(m_.bufferViews.size() - 1);
}

int ModelBuilder::accessor(int v, int componentType, size_t count, int type, std::vector<double> min, std::vector<double> max) {
    tinygltf::Accessor a;
    a.bufferView = v;
    a.componentType = componentType;
    a.count = count;
    a.type = type;
    a.minValues = std::move(min);
    a.maxValues = std::move(max);
    m_.accessors.push_back(a);
    return int(m_.accessors.size() - 1);
}

int ModelBuilder::material(const std::string& name) {
    tinygltf::Material mat;
    mat.name = name;
    mat.pbrMetallicRoughness.baseColorFactor = {0.5, 0.5, 0.5, 1};
    m_.materials.push_back(mat);
    return int(m_.materials.size() - 1);
}

int ModelBuilder::mesh(const std::vector<int>& materials, const std::string& name) {
    tinygltf::Mesh mesh;
    mesh.name = name;
    for (int mat : materials) {
        tinygltf::Primitive p;
        p.attributes["POSITION"] = 0;
        p.indices = 1;
        p.material = mat;
        p.mode = TINYGLTF_MODE_TRIANGLES;
        mesh.primitives.push_back(p);
    }
    m_.meshes.push_back(mesh);
    return int(m_.meshes.size() - 1);
}

int ModelBuilder::skinnedMesh(int material) {
    if (joints_ < 0) {
        std::vector<unsigned char> j(8 * 4, 0), w;
        for (int v = 0; v < 8; ++v)
            for (float f : {1.0f, 0.0f, 0.0f, 0.0f}) Append(w, f);
        joints_ = accessor(view(j, TINYGLTF_TARGET_ARRAY_BUFFER), TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, 8, TINYGLTF_TYPE_VEC4);
        weights_ = accessor(view(w, TINYGLTF_TARGET_ARRAY_BUFFER), TINYGLTF_COMPONENT_TYPE_FLOAT, 8, TINYGLTF_TYPE_VEC4);
    }
    const int m = mesh({material});
    m_.meshes[size_t(m)].primitives[0].attributes["JOINTS_0"] = joints_;
    m_.meshes[size_t(m)].primitives[0].attributes["WEIGHTS_0"] = weights_;
    return m;
}

int ModelBuilder::node(const NodeSpec& s) {
    tinygltf::Node n;
    n.name = s.name;
    n.mesh = s.mesh;
    n.camera = s.camera;
    n.children = s.children;
    if (!s.matrix.empty()) {
        n.matrix = s.matrix;
    } else {
        if (s.t != std::array<double, 3>{0, 0, 0}) n.translation.assign(s.t.begin(), s.t.end());
        if (s.r != std::array<double, 4>{0, 0, 0, 1}) n.rotation.assign(s.r.begin(), s.r.end());
        if (s.s != std::array<double, 3>{1, 1, 1}) n.scale.assign(s.s.begin(), s.s.end());
    }
    if (s.light >= 0) {
        tinygltf::Value::Object o;
        o["light"] = tinygltf::Value(s.light);
        n.extensions["KHR_lights_punctual"] = tinygltf::Value(o);
    }
    m_.nodes.push_back(n);
    return int(m_.nodes.size() - 1);
}

int ModelBuilder::camera(const std::string& name) {
    tinygltf::Camera c;
    c.name = name;
    c.type = "perspective";
    c.perspective.yfov = 0.8;
    c.perspective.znear = 0.1;
    c.perspective.zfar = 100;
    m_.cameras.push_back(c);
    return int(m_.cameras.size() - 1);
}

int ModelBuilder::light(const std::string& name) {
    // Lights live in the model's extension map as read from a file (that is what the writer
    // writes) and in model.lights (what the loader parses).
    tinygltf::Light l;
    l.name = name;
    l.type = "point";
    l.color = {1, 1, 1};
    m_.lights.push_back(l);
    tinygltf::Value::Array lights;
    for (const auto& x : m_.lights) {
        tinygltf::Value::Object o;
        o["name"] = tinygltf::Value(x.name);
        o["type"] = tinygltf::Value(x.type);
        lights.push_back(tinygltf::Value(o));
    }
    tinygltf::Value::Object ext;
    ext["lights"] = tinygltf::Value(lights);
    m_.extensions["KHR_lights_punctual"] = tinygltf::Value(ext);
    if (std::find(m_.extensionsUsed.begin(), m_.extensionsUsed.end(), "KHR_lights_punctual") == m_.extensionsUsed.end())
        m_.extensionsUsed.push_back("KHR_lights_punctual");
    return int(m_.lights.size() - 1);
}

void ModelBuilder::animate(int node, const std::string& path, const std::string& animationName) {
    std::vector<unsigned char> times, values;
    Append(times, 0.0f);
    Append(times, 1.0f);
    int type = TINYGLTF_TYPE_VEC3;
    if (path == "rotation") {
        type = TINYGLTF_TYPE_VEC4;
        const float q[2][4] = {{0, 0, 0, 1}, {0, 0.7071068f, 0, 0.7071068f}};
        for (auto& v : q)
            for (float f : v) Append(values, f);
    } else {
        const float base = path == "scale" ? 1.0f : 0.0f;
        const float v[2][3] = {{base, base, base}, {base + 1, base, base}};
        for (auto& x : v)
            for (float f : x) Append(values, f);
    }
    const int in = accessor(view(times), TINYGLTF_COMPONENT_TYPE_FLOAT, 2, TINYGLTF_TYPE_SCALAR, {0}, {1});
    const int out = accessor(view(values), TINYGLTF_COMPONENT_TYPE_FLOAT, 2, type);
    tinygltf::Animation an;
    an.name = animationName;
    tinygltf::AnimationSampler s;
    s.input = in;
    s.output = out;
    an.samplers.push_back(s);
    tinygltf::AnimationChannel c;
    c.sampler = 0;
    c.target_node = node;
    c.target_path = path;
    an.channels.push_back(c);
    m_.animations.push_back(an);
}

int ModelBuilder::skin(const std::vector<int>& joints, int skeleton) {
    std::vector<unsigned char> ibm;
    for (size_t j = 0; j < joints.size(); ++j)
        for (int k = 0; k < 16; ++k) Append(ibm, (k % 5 == 0) ? 1.0f : 0.0f);
    tinygltf::Skin s;
    s.joints = joints;
    s.skeleton = skeleton;
    s.inverseBindMatrices = accessor(view(ibm), TINYGLTF_COMPONENT_TYPE_FLOAT, joints.size(), TINYGLTF_TYPE_MAT4);
    m_.skins.push_back(s);
    return int(m_.skins.size() - 1);
}

void ModelBuilder::scene(const std::vector<int>& roots) {
    tinygltf::Scene s;
    s.nodes = roots;
    m_.scenes.push_back(s);
    m_.defaultScene = 0;
}

std::string TempDir(const std::string& name) {
    static const fs::path base = [] {
        fs::path b = fs::temp_directory_path() / ("regroup-gltf-tests-" + std::to_string(::getpid()));
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("regroup-gltf-tests-" + std::to_string(::getpid())), ec);
        });
        return b;
    }();
    fs::path dir = base / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

std::string WriteModel(tinygltf::Model model, const std::string& dir, const std::string& name) {
    const std::string path = (fs::path(dir) / name).string();
    WriteGltfFile(model, dir, path);
    return path;
}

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
    std::istringstream in(ReadFile(out));
    std::string first;
    std::getline(in, first);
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

struct Shown {
    int position, indices, mode, material;
    emu::Matrix world;
};

std::vector<Shown> Look(const tinygltf::Model& m) {
    std::vector<Shown> out;
    for (const auto& scene : m.scenes) {
        std::vector<std::pair<int, emu::Matrix>> stack;
        for (int r : scene.nodes) stack.push_back({r, NodeLocal(m, r)});
        while (!stack.empty()) {
            auto [n, world] = stack.back();
            stack.pop_back();
            const auto& node = m.nodes[size_t(n)];
            if (node.mesh >= 0)
                for (const auto& p : m.meshes[size_t(node.mesh)].primitives)
                    out.push_back({p.attributes.count("POSITION") ? p.attributes.at("POSITION") : -1, p.indices, p.mode, p.material, world});
            for (int c : node.children) stack.push_back({c, Multiply(world, NodeLocal(m, c))});
        }
    }
    return out;
}

}  // namespace

std::string CompareLook(const tinygltf::Model& a, const tinygltf::Model& b) {
    const std::vector<Shown> la = Look(a), lb = Look(b);
    if (la.size() != lb.size())
        return std::to_string(la.size()) + " primitives shown before, " + std::to_string(lb.size()) + " after";
    std::vector<char> used(lb.size(), 0);
    for (const Shown& x : la) {
        bool found = false;
        for (size_t j = 0; j < lb.size() && !found; ++j) {
            const Shown& y = lb[j];
            if (used[j] || x.position != y.position || x.indices != y.indices || x.mode != y.mode || x.material != y.material) continue;
            if (!Close(x.world, y.world, 1e-5)) continue;
            used[j] = 1;
            found = true;
        }
        if (!found) {
            const std::string mat = x.material >= 0 ? "'" + a.materials[size_t(x.material)].name + "'" : "none";
            return "a primitive with material " + mat + " at (" + std::to_string(x.world.off.x) + ", " + std::to_string(x.world.off.y) +
                   ", " + std::to_string(x.world.off.z) + ") is no longer shown the same";
        }
    }
    return {};
}

HostRun RunHost(const std::vector<std::string>& args) {
    const fs::path dir = TempDir("host-run");
    const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
    std::string cmd = std::string(REGROUP_HOST_EMULATOR) + " " + Quote(REGROUP_HOST_EXE);
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " > " + Quote(out) + " 2> " + Quote(err) + " < /dev/null";
    const int rc = std::system(cmd.c_str());
    HostRun r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + (WIFSIGNALED(rc) ? WTERMSIG(rc) : 0);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

int FindNode(const tinygltf::Model& m, const std::string& name) {
    for (size_t i = 0; i < m.nodes.size(); ++i)
        if (m.nodes[i].name == name) return int(i);
    return -1;
}

std::vector<std::string> ChildNames(const tinygltf::Model& m, const std::string& name) {
    std::vector<std::string> names;
    const int n = FindNode(m, name);
    if (n < 0) return names;
    for (int c : m.nodes[size_t(n)].children) names.push_back(m.nodes[size_t(c)].name);
    return names;
}

}  // namespace gltftest
