// Reading glTF as text: what the model holds of a file, the layout it detects, and the place
// each refusal names.
#include "both_cores.hpp"
#include "gltf_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace gltftext;

namespace {

// Every kind of element the host reads, with extras, extensions and a property glTF does not
// define; primitive 1 draws from accessors without a bufferView, as compressed primitives do.
const std::string kRich = R"({"asset":{"version":"2.0","extras":{"a":1}},"x-vendor":{"keep":[1,2.50,"s"]},
"extensionsUsed":["KHR_lights_punctual","KHR_draco_mesh_compression"],
"extensionsRequired":["KHR_draco_mesh_compression"],
"extensions":{"KHR_lights_punctual":{"lights":[{"type":"point"},{"type":"spot","spot":{}}]}},
"scene":0,"scenes":[{"nodes":[0,3],"name":"S"},{}],
"nodes":[{"name":"Root","children":[1,2],"translation":[1,2.0,3e0],"extras":{"n":[{}]}},
 {"name":"Caf\u00e9 \"q\"","mesh":0,"rotation":[0,0,0,1],"scale":[2,2,2]},
 {"matrix":[1,0,0,0,0,1,0,0,0,0,1,0,5,6,7,1],"camera":0,"extensions":{"X_other":{"light":9},"KHR_lights_punctual":{"light":1}}},
 {"name":"Skinned","skin":0,"children":[4]},{"name":"J"}],
"meshes":[{"name":"M","primitives":[{"attributes":{"POSITION":0},"material":1},
 {"attributes":{"POSITION":1},"indices":2,"extensions":{"KHR_draco_mesh_compression":{"bufferView":0,"attributes":{"POSITION":0}}}}]}],
"materials":[{"name":"A"},{"name":"B","normalTexture":{"index":0}}],
"textures":[{"source":0,"sampler":0}],"images":[{"uri":"img%20a.png"}],"samplers":[{}],
"cameras":[{"type":"perspective","perspective":{"yfov":1,"znear":0.1}}],
"skins":[{"joints":[4],"skeleton":3}],
"animations":[{"channels":[{"sampler":0,"target":{"node":4,"path":"translation"}},{"sampler":0,"target":{"path":"weights"}}],
 "samplers":[{"input":0,"output":0}]}],
"accessors":[{"bufferView":1,"componentType":5126,"count":3,"type":"VEC3"},{"componentType":5126,"count":3,"type":"VEC3"},
 {"componentType":5123,"count":3,"type":"SCALAR"}],
"bufferViews":[{"buffer":0,"byteLength":8},{"buffer":0,"byteOffset":8,"byteLength":36}],
"buffers":[{"uri":"b.bin","byteLength":44}]}
)";

// Takes the text straight to ReadGltf, with no file on disk. `name` is what a TextError reports as
// its file, which is why the refusal tests can compare that field with "in.gltf".
Document Read(const std::string& json, const std::string& name = "in.gltf") { return ReadGltf(Source::Own(json), name); }

// Replaces the first occurrence only, so `from` must be long enough to hit the intended element
// first: `"mesh":0` lands in node 1. A pattern that is not found is reported as a failure and the
// text comes back unpatched, which keeps a case from passing quietly after kRich was edited.
std::string Patched(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << "the fixture has no " << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Copies `n` numbers out so that they compare and print as a vector. Null, which is how a
// placement marks a part the node does not have, gives an empty vector: a missing part then fails
// the comparison instead of being dereferenced.
std::vector<double> Values(const double* v, size_t n) { return v ? std::vector<double>(v, v + n) : std::vector<double>{}; }

// Reads kRich once and checks the model against it by hand. The expected indices and counts follow
// the order of the elements in that text, so adding an element in the middle of kRich shifts them.
TEST(GltfTextRead, TheModelHoldsWhatTheHostUses) {
    const Document d = Read(kRich);
    EXPECT_EQ(d.version, "2.0");
    // A later 2.x file that a 2.0 reader may read.
    EXPECT_EQ(Read(Patched(kRich, R"("version":"2.0")", R"("version":"2.7","minVersion":"2.0")")).version, "2.7");
    ASSERT_EQ(d.nodes.size(), 5u);
    EXPECT_EQ(d.name(d.nodes[0]), "Root");
    EXPECT_EQ(d.name(d.nodes[1]), "Caf\xC3\xA9 \"q\"");
    EXPECT_FALSE(d.nodes[2].has & kHasName);
    EXPECT_EQ(std::vector<uint32_t>(d.children(d.nodes[0]).begin(), d.children(d.nodes[0]).end()), (std::vector<uint32_t>{1, 2}));
    // text() answers the slice of the file as it was written, brackets included, where children()
    // answers the parsed indices.
    EXPECT_EQ(d.text(d.nodes[0].children), "[1,2]");
    EXPECT_TRUE(d.nodes[1].children.empty());

    // A part that the node does not write is a null pointer, not a default: node 0 has a
    // translation but no rotation, and node 2 has a matrix and therefore no translation.
    const Placement p0 = d.placement(d.nodes[0]), p1 = d.placement(d.nodes[1]), p2 = d.placement(d.nodes[2]);
    EXPECT_EQ(Values(p0.translation, 3), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(p0.rotation, nullptr);
    EXPECT_EQ(Values(p1.rotation, 4), (std::vector<double>{0, 0, 0, 1}));
    EXPECT_EQ(Values(p1.scale, 3), (std::vector<double>{2, 2, 2}));
    ASSERT_NE(p2.matrix, nullptr);
    // A glTF matrix is stored column by column, so numbers 12 to 15 are the last column: the
    // translation 5, 6, 7 and the closing 1.
    EXPECT_EQ(Values(p2.matrix + 12, 4), (std::vector<double>{5, 6, 7, 1}));
    EXPECT_EQ(p2.translation, nullptr);

    EXPECT_EQ(d.nodes[1].mesh, 0);
    EXPECT_EQ(d.nodes[2].camera, 0);
    // Node 2 also has `X_other` with `"light":9`, written ahead of the real one. A reader that
    // took any member called light would answer 9, or refuse it as out of range.
    EXPECT_EQ(d.nodes[2].light, 1) << "only KHR_lights_punctual names a light";
    EXPECT_EQ(d.nodes[3].skin, 0);
    // -1 stands for a reference that is not there, since 0 is a valid index.
    EXPECT_EQ(d.nodes[4].mesh, -1);

    ASSERT_EQ(d.meshes.size(), 1u);
    const auto prims = d.primitivesOf(d.meshes[0]);
    ASSERT_EQ(prims.size(), 2u);
    EXPECT_EQ(prims[0].material, 1);
    // Primitive 0 uses accessor 0, which has bufferView 1. Primitive 1 uses accessors 1 and 2, and
    // neither has a bufferView, so its flag is set below.
    EXPECT_FALSE(prims[0].withoutBufferView);
    EXPECT_EQ(prims[1].material, -1);
    EXPECT_TRUE(prims[1].withoutBufferView);
    EXPECT_EQ(d.str(d.materials[1].name), "B");

    ASSERT_EQ(d.scenes.size(), 2u);
    EXPECT_EQ(d.scene, 0);
    EXPECT_EQ(d.scenes[0].nodeCount, 2u);
    EXPECT_EQ(d.text(d.scenes[1].text), "{}");
    // Both channels belong to the one animation. The second has a target without a node, which is
    // accepted and reads as -1.
    ASSERT_EQ(d.channels.size(), 2u);
    EXPECT_EQ(d.channels[0].node, 4);
    EXPECT_EQ(d.channels[1].node, -1);
    EXPECT_EQ(d.skins[0].skeleton, 3);
    EXPECT_EQ(d.skins[0].jointCount, 1u);
    EXPECT_EQ(d.cameras.size(), 1u);
    EXPECT_EQ(d.lights, 2u);
    EXPECT_EQ(d.samplers, 1u);
    EXPECT_EQ(d.str(d.buffers[0].uri), "b.bin");
    // uriText covers the quotes as well, so it is the whole JSON value as it stands in the file,
    // while uri is the string inside it.
    EXPECT_EQ(d.text(d.buffers[0].uriText), "\"b.bin\"");
    EXPECT_EQ(d.buffers[0].byteLength, 44u);
    EXPECT_EQ(d.str(d.images[0].uri), "img%20a.png") << "a URI is kept as written";
    EXPECT_EQ(d.extensionsRequired, (std::vector<std::string>{"KHR_draco_mesh_compression"}));

    // The top-level members keep the order of the file, and one that glTF does not define,
    // `x-vendor`, keeps its place among them.
    std::vector<std::string> keys;
    for (const Property& p : d.properties) keys.push_back(p.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"asset", "x-vendor", "extensionsUsed", "extensionsRequired", "extensions", "scene",
                                              "scenes", "nodes", "meshes", "materials", "textures", "images", "samplers", "cameras",
                                              "skins", "animations", "accessors", "bufferViews", "buffers"}));
    // The value is compared as text because parsing would hide a change: 2.50 and 2.5 are the same
    // number but not the same bytes.
    EXPECT_EQ(d.text(d.property("x-vendor")->value), R"({"keep":[1,2.50,"s"]})");
    EXPECT_EQ(d.text(d.property("scene")->value), "0");
}

// The patch gives node 0 a scale it did not have, so both arrays are read from one node. The
// comparisons are exact on purpose: the reader must arrive at the same double as the C++ compiler
// does for the same digits.
TEST(GltfTextRead, NumbersReadExactlyAsWritten) {
    const Document d = Read(Patched(kRich, R"("translation":[1,2.0,3e0])",
                                    R"("translation":[20.635540008544925,-0.0,1e-400],"scale":[1E+2,-2.5e-3,0.1])"));
    const Placement p = d.placement(d.nodes[0]);
    EXPECT_EQ(p.translation[0], 20.635540008544925);
    // -0.0 == 0.0 holds, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(p.translation[1]));
    EXPECT_EQ(p.translation[2], 0.0) << "too small for a double reads as zero";
    EXPECT_EQ(p.scale[0], 100.0);
    EXPECT_EQ(p.scale[1], -0.0025);
    EXPECT_EQ(p.scale[2], 0.1);
}

// One text and the layout that must be detected in it. `colon` includes the blanks around it, so
// `"asset" : {` gives " : ". `indent` and `newline` count only when `indented` is true.
struct LayoutCase {
    const char* name;
    std::string json;
    bool indented;
    std::string indent, newline, colon;
    bool finalNewline;
};

TEST(GltfTextRead, DetectsTheLayout) {
    // The two compact rows still fill in an indent and a newline, but those are not compared. A
    // final newline alone does not make a text indented, as the second row shows.
    const std::vector<LayoutCase> cases = {
        {"compact", R"({"asset":{"version":"2.0"}})", false, "  ", "\n", ":", false},
        {"compact with a final newline", "{\"asset\":{\"version\":\"2.0\"}}\n", false, "  ", "\n", ":", true},
        {"two spaces", "{\n  \"asset\": {\n    \"version\": \"2.0\"\n  }\n}\n", true, "  ", "\n", ": ", true},
        {"four spaces, spaced colon", "{\n    \"asset\" : {\n        \"version\" : \"2.0\"\n    }\n}", true, "    ", "\n", " : ", false},
        {"tabs and CRLF", "{\r\n\t\"asset\": {\r\n\t\t\"version\": \"2.0\"\r\n\t}\r\n}\r\n", true, "\t", "\r\n", ": ", true},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout l = Read(c.json).layout;
        EXPECT_EQ(l.indented, c.indented);
        // A text on one line has no indentation to detect, so these two are checked for the
        // indented rows only. Colon and final newline can be seen in either kind of text.
        if (c.indented) {
            EXPECT_EQ(l.indent, c.indent);
            EXPECT_EQ(l.newline, c.newline);
        }
        EXPECT_EQ(l.colon, c.colon);
        EXPECT_EQ(l.finalNewline, c.finalNewline);
    }
}

// An input that must be refused. `name` becomes part of the test's name, so it has to be unique
// and made of letters, digits and underscores, as GoogleTest requires.
struct Refusal {
    const char* name;
    std::string json;
    std::string place;    // the error's place, exactly
    const char* message;  // a part of the error's message
};

// GoogleTest finds this overload by the argument's type. Without it a failing case would be shown
// as a dump of the struct's bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Places come in two forms: line and column for text that is not JSON, a path such as
// `nodes[1].mesh` for JSON whose content is wrong. A top-level value that is not an object has an
// empty place, as there is no member to name.
std::vector<Refusal> Refusals() {
    // Each patched case changes one spot of the valid kRich and leaves the rest sound, so that the
    // refusal can only come from that spot. Where a whole array has to go, its old content is
    // parked under an unknown member `x` to keep the JSON well formed.
    auto p = [](const std::string& from, const std::string& to) { return Patched(kRich, from, to); };
    // 300 levels against a limit of 200. The place is one past the bracket that opens level 201:
    // column 202 when the brackets start the line. In NestedTooDeep the outer object is level 1
    // and `{"extras":` takes 10 columns, so the 200th bracket, at column 210, is the one too many
    // and 211 is reported.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    return {
        // Broken JSON: line and column.
        {"MissingComma", "{\"asset\":{\"version\":\"2.0\"},\n \"nodes\":[{\"name\":\"a\"} {\"name\":\"b\"}]}", "line 2, column 24", "expected ',' or ']'"},
        {"UnclosedString", "{\"asset\":{\"version\":\"2.0}}", "line 1, column 21", "not closed"},
        {"TrailingText", "{\"asset\":{}} x", "line 1, column 14", "more text"},
        {"LeadingZero", "{\"scene\":01}", "line 1, column 11", "may not start with 0"},
        {"BadEscape", R"({"asset":{"version":"2\q"}})", "line 1, column 23", "unknown escape"},
        {"ControlCharacter", "{\"asset\":{\"version\":\"2\t0\"}}", "line 1, column 23", "control character"},
        {"InvalidUtf8", "{\"asset\":{\"version\":\"2\xC3\x28\"}}", "line 1, column 23", "UTF-8"},
        {"LoneSurrogate", R"({"asset":{"version":"\udc00"}})", "line 1, column 22", "surrogate"},
        {"ByteOrderMark", "\xEF\xBB\xBF{}", "line 1, column 1", "byte order mark"},
        {"BareWord", "{\"asset\":nope}", "line 1, column 10", "not a JSON value"},
        {"Empty", "", "line 1, column 1", "ends where a value"},
        {"TooDeep", deep, "line 1, column 202", "deeper than 200"},
        {"NestedTooDeep", "{\"extras\":" + deep + "}", "line 1, column 211", "deeper than 200"},
        {"NotAnObject", "[1,2,3]", "", "not an object"},
        // A file of another glTF than 2.0.
        {"VersionThree", p(R"("version":"2.0")", R"("version":"3.0")"), "asset.version", "glTF 3.0: this host reads glTF 2.0"},
        {"VersionOne", p(R"("version":"2.0")", R"("version":"1.0")"), "asset.version", "glTF 1.0"},
        {"VersionNotAVersion", p(R"("version":"2.0")", R"("version":"2")"), "asset.version", "\"2\" is not a version"},
        {"VersionNotAString", p(R"("version":"2.0")", R"("version":2.0)"), "asset.version", "must be a string"},
        {"NeedsALaterReader", p(R"("version":"2.0")", R"("version":"2.1","minVersion":"2.1")"), "asset.minVersion", "needs a glTF 2.1 reader"},
        // Values of the wrong kind.
        {"NodesNotArray", p(R"("nodes":[{"name":"Root")", R"("nodes":{"a":0},"x":[{"name":"Root")"), "nodes", "must be an array"},
        {"NodeNotObject", p(R"({"name":"J"})", "7"), "nodes[4]", "must be an object"},
        {"NameNotString", p(R"("name":"J")", R"("name":4)"), "nodes[4].name", "must be a string"},
        {"MeshNegative", p(R"("mesh":0)", R"("mesh":-2)"), "nodes[1].mesh", "-2 is not an index"},
        {"MeshFraction", p(R"("mesh":0)", R"("mesh":0.5)"), "nodes[1].mesh", "0.5 is not an index"},
        {"LightBeyondAnyIndex", p(R"("light":1})", R"("light":1e20})"), "nodes[2].extensions.KHR_lights_punctual.light", "not an index"},
        {"ShortTranslation", p("[1,2.0,3e0]", "[1,2]"), "nodes[0].translation", "has 2 numbers, not 3"},
        {"NumberBeyondDoubles", p("[1,2.0,3e0]", "[1,2,1e999]"), "nodes[0].translation[2]", "beyond the range"},
        // Numbers the conversion would take but JSON does not, where a node's placement is read.
        {"PlacementLeadingZero", p("[1,2.0,3e0]", "[1,02,3]"), "line 6, column 60", "may not start with 0"},
        {"PlacementPointWithoutDigit", p("[1,2.0,3e0]", "[1,2.,3]"), "line 6, column 61", "digit after its '.'"},
        {"PlacementPointBeforeExponent", p("[1,2.0,3e0]", "[1,2.e1,3]"), "line 6, column 61", "digit after its '.'"},
        {"PlacementExponentWithoutDigit", p("[1,2.0,3e0]", "[1,2e,3]"), "line 6, column 61", "digit in its exponent"},
        {"PlacementSignedExponentWithoutDigit", p("[1,2.0,3e0]", "[1,2e+,3]"), "line 6, column 62", "digit in its exponent"},
        {"PlacementLonelyMinus", p("[1,2.0,3e0]", "[1,-,3]"), "line 6, column 60", "needs a digit here"},
        {"PlacementPointFirst", p("[1,2.0,3e0]", "[1,-.5,3]"), "line 6, column 60", "needs a digit here"},
        {"PlacementHexadecimal", p("[1,2.0,3e0]", "[1,0x1,3]"), "line 6, column 60", "expected ',' or ']'"},
        {"PlacementInfinity", p("[1,2.0,3e0]", "[1,-Infinity,3]"), "line 6, column 60", "needs a digit here"},
        {"MatrixAndTrs", p(R"({"matrix")", R"({"scale":[1,1,1],"matrix")"), "nodes[2]", "both a matrix and"},
        {"MatrixNotAffine", p("0,0,1,0,5,6,7,1]", "0,0,1,0,5,6,7,2]"), "nodes[2].matrix", "affine"},
        {"TwiceInANode", p(R"("mesh":0,)", R"("mesh":0,"mesh":0,)"), "nodes[1].mesh", "appears twice"},
        {"TwiceAtTopLevel", p(R"("scene":0,)", R"("scene":0,"scene":0,)"), "scene", "appears twice"},
        {"MeshWithoutPrimitives", p(R"("primitives":[)", R"("primitives":[],"x":[)"),
         "meshes[0].primitives", "at least one primitive"},
        {"UnknownComponentType", p("5123", "5124"), "accessors[2].componentType", "unknown component type 5124"},
        // Indices out of range and the node hierarchy.
        {"ChildOutOfRange", p(R"("children":[1,2])", R"("children":[1,2,400])"), "nodes[0].children[2]",
         "node 400 does not exist (the file has 5 nodes)"},
        {"MeshOutOfRange", p(R"("mesh":0)", R"("mesh":1)"), "nodes[1].mesh", "mesh 1 does not exist (the file has 1 mesh)"},
        {"CameraOutOfRange", p(R"("camera":0)", R"("camera":1)"), "nodes[2].camera", "camera 1 does not exist"},
        {"LightOutOfRange", p(R"("light":1})", R"("light":2})"), "nodes[2].extensions.KHR_lights_punctual.light", "light 2 does not exist"},
        {"SkinOutOfRange", p(R"("skin":0)", R"("skin":3)"), "nodes[3].skin", "skin 3 does not exist"},
        {"MaterialOutOfRange", p(R"("material":1)", R"("material":2)"), "meshes[0].primitives[0].material", "material 2 does not exist"},
        {"AttributeOutOfRange", p(R"({"POSITION":1})", R"({"POSITION":7})"), "meshes[0].primitives[1].attributes.POSITION",
         "accessor 7 does not exist"},
        {"IndicesOutOfRange", p(R"("indices":2)", R"("indices":3)"), "meshes[0].primitives[1].indices", "accessor 3 does not exist"},
        {"TextureOutOfRange", p(R"("normalTexture":{"index":0})", R"("normalTexture":{"index":1})"), "materials[1].normalTexture.index",
         "texture 1 does not exist"},
        {"ImageOutOfRange", p(R"("source":0)", R"("source":1)"), "textures[0].source", "image 1 does not exist"},
        {"ChannelTargetOutOfRange", p(R"("node":4,"path")", R"("node":5,"path")"), "animations[0].channels[0].target.node", "node 5 does not exist"},
        {"ChannelWithoutSampler", p(R"({"sampler":0,"target":{"path":"weights"}})", R"({"target":{"path":"weights"}})"),
         "animations[0].channels[1].sampler", "needs a sampler"},
        {"JointOutOfRange", p(R"("joints":[4])", R"("joints":[4,9])"), "skins[0].joints[1]", "node 9 does not exist"},
        {"SkeletonOutOfRange", p(R"("skeleton":3)", R"("skeleton":5)"), "skins[0].skeleton", "node 5 does not exist"},
        {"ViewBufferOutOfRange", p(R"({"buffer":0,"byteLength":8})", R"({"buffer":1,"byteLength":8})"), "bufferViews[0].buffer", "buffer 1"},
        {"ViewBeyondBuffer", p(R"("byteOffset":8,"byteLength":36)", R"("byteOffset":9,"byteLength":36)"), "bufferViews[1]", "beyond the end"},
        {"AccessorBeyondView", p(R"("bufferView":1,"componentType":5126,"count":3)", R"("bufferView":1,"componentType":5126,"count":4)"),
         "accessors[0]", "do not fit in bufferView 1"},
        {"DefaultSceneOutOfRange", p(R"("scene":0)", R"("scene":2)"), "scene", "scene 2 does not exist"},
        {"SceneNodeOutOfRange", p(R"("nodes":[0,3])", R"("nodes":[0,3,5])"), "scenes[0].nodes[2]", "node 5 does not exist"},
        {"OwnChild", p(R"("children":[4])", R"("children":[3])"), "nodes[3].children[0]", "its own child"},
        {"TwoParents", p(R"("children":[4])", R"("children":[4,1])"), "nodes[3].children[1]", "already has parent node 0"},
        {"Cycle", p(R"({"name":"J"})", R"({"name":"J","children":[3]})"), "nodes[3].children", "cycle: 4 -> 3 -> 4"},
        {"SceneRootWithParent", p(R"("nodes":[0,3])", R"("nodes":[0,3,4])"), "scenes[0].nodes[2]", "cannot be a scene root"},
        {"SceneRootListedTwice", p(R"("nodes":[0,3])", R"("nodes":[0,3,0])"), "scenes[0].nodes[2]", "listed twice"},
    };
}

// Adds nothing to the base class; it only gives the parameterized test its suite name and
// parameter type.
class GltfTextRefusal : public ::testing::TestWithParam<Refusal> {};

// Catches the error by hand, not with EXPECT_THROW, because its fields are compared one by one.
// FAIL() ends the test when the text is read without a refusal, and an exception of another type
// passes the handler by and fails the test as well.
TEST_P(GltfTextRefusal, NamesTheFileAndThePlace) {
    const Refusal& r = GetParam();
    try {
        Read(r.json, "in.gltf");
        FAIL() << "accepted";
    } catch (const TextError& e) {
        EXPECT_EQ(e.file, "in.gltf");
        // The place has to match in full, while the message is only searched for a part, so its
        // wording can grow without touching this table.
        EXPECT_EQ(e.place, r.place) << e.what();
        EXPECT_NE(e.message.find(r.message), std::string::npos) << e.what();
    }
}

// The generator turns each `name` into the test's suffix, so a single refusal can be picked with a
// test filter.
INSTANTIATE_TEST_SUITE_P(Inputs, GltfTextRefusal, ::testing::ValuesIn(Refusals()), [](const auto& i) { return std::string(i.param.name); });

// A path that cannot be opened is reported by the same TextError as a bad text, with the path as
// it was passed in.
TEST(GltfTextRead, FileErrorsNameTheFile) {
    try {
        LoadGltf("/no/such/file.gltf");
        FAIL() << "accepted";
    } catch (const TextError& e) {
        EXPECT_EQ(e.file, "/no/such/file.gltf");
        EXPECT_NE(e.message.find("cannot be read"), std::string::npos) << e.what();
    }
}

// A node table large enough to be read on two cores reads as on one: the same nodes, names with
// brackets, commas and escaped quotes in them included, and the same refusal, naming the first
// bad node wherever the bad ones lie.
TEST(GltfTextRead, LargeNodeTableReadsOnTwoCoresAsOnOne) {
    constexpr int kNodes = 70000;
    // Without a split both readings would take the same path and the comparison would prove
    // nothing, so the test is skipped instead of passing.
    if (!SplitPays(kNodes)) GTEST_SKIP() << "one processor: nothing is split";
    // Builds the table as text. `instead` maps a node's index to the JSON that takes its place,
    // and `indented` puts a line break and four spaces between nodes, so that the gap between two
    // of them is more than a comma.
    auto json = [&](const std::map<int, std::string>& instead, bool indented) {
        const std::string gap = indented ? "\n    " : "";
        std::string j = "{\"asset\":{\"version\":\"2.0\"},\"nodes\":[";
        for (int i = 0; i < kNodes; ++i) {
            if (i) j += "," + gap;
            if (auto it = instead.find(i); it != instead.end()) {
                j += it->second;
                continue;
            }
            // In the JSON the name of node 5 reads `n5 ],{\"q\\`: brackets and a comma that are no
            // structure, an escaped quote, and an escaped backslash right before the closing
            // quote. Whoever looks for a node boundary by characters alone, or miscounts the
            // backslashes, goes wrong here.
            j += "{\"name\":\"n" + std::to_string(i) + " ],{\\\"q\\\\\",\"translation\":[" + std::to_string(i) + ",0.5,-1]";
            // Node i gets child i + 1 only when i is a multiple of 3, so 0 has 1, 3 has 4 and no
            // node has two parents or lies on a cycle. The last node, 69999, is a multiple of 3
            // too; the second condition keeps it from naming node 70000, which does not exist.
            if (i % 3 == 0 && i + 1 < kNodes) j += ",\"children\":[" + std::to_string(i + 1) + "]";
            j += "}";
        }
        return j + "]}";
    };
    // What one reading gave. A refusal leaves `nodes` empty, because Read throws before the first
    // node is written down; a success leaves `error` empty.
    struct Outcome {
        std::string nodes, error;
    };
    // Writes one line per node with its name, its offset in the text, its flags, the first number
    // of its translation and its children. The offset is there because a part of the table read on
    // its own could count from the wrong start and still get the names right.
    auto read = [&](const std::string& text, bool oneCore) {
        KeepToOneCore(oneCore);
        Outcome o;
        try {
            const Document d = Read(text);
            for (const Node& n : d.nodes) {
                o.nodes += std::string(d.name(n)) + "|" + std::to_string(n.text.begin) + "|" + std::to_string(n.has);
                const Placement pl = d.placement(n);
                if (pl.translation) o.nodes += "|" + std::to_string(pl.translation[0]);
                for (uint32_t c : d.children(n)) o.nodes += "|" + std::to_string(c);
                o.nodes += "\n";
            }
        } catch (const TextError& e) {
            o.error = e.what();
        }
        // The setting outlives the call, so it is put back after the catch, for refused texts too.
        // Otherwise the reading that follows would stay on one core.
        KeepToOneCore(false);
        return o;
    };
    // -1 is also the model's own mark for "no mesh", so a written -1 has to be refused while
    // reading; afterwards it would look like a node without one.
    const std::string badMesh = R"({"name":"bad","mesh":-1})";
    // Late nodes put the fault far from the start of the table. With bad nodes at 5 and 65000 the
    // refusal must name 5, even if the other one is come upon first. The string left open turns
    // inside and outside around for the text after it, up to the next quotes.
    const struct {
        const char* name;
        std::map<int, std::string> instead;
        bool indented;
        const char* error;  // a part of the refusal; null: read
    } cases[] = {
        {"compact", {}, false, nullptr},
        {"indented", {}, true, nullptr},
        {"bad node late", {{65000, badMesh}}, false, "nodes[65000].mesh"},
        {"bad nodes early and late", {{5, badMesh}, {65000, badMesh}}, false, "nodes[5].mesh"},
        {"broken JSON late", {{60000, R"({"name":"x",})"}}, false, "broken JSON"},
        {"a string left open late", {{69998, R"({"name":"x})"}}, true, "JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = json(c.instead, c.indented);
        // The one-core reading is the reference: the second is compared with it, not with a list
        // written by hand.
        const Outcome one = read(text, true), two = read(text, false);
        EXPECT_EQ(two.error, one.error);
        // Compared inside EXPECT_TRUE so that a difference does not print two strings of 70000
        // lines.
        EXPECT_TRUE(two.nodes == one.nodes) << "the nodes read on one core and on two differ";
        // Equal results could also mean that both readings failed alike, so the outcome itself is
        // checked: the expected refusal, or one line for each of the 70000 nodes.
        if (c.error) EXPECT_NE(two.error.find(c.error), std::string::npos) << two.error;
        else EXPECT_EQ(std::count(two.nodes.begin(), two.nodes.end(), '\n'), kNodes) << two.error;
    }
}

}  // namespace

namespace {

// The placements read again after they were let go are the ones read first, bit for bit: a
// matrix, a part of translation/rotation/scale, members in any order or with escaped names,
// other members between them, and a node table large enough to be read again on two cores.
TEST(GltfTextRead, PlacementsLetGoComeBackAsTheyWere) {
    // Each node has scale, rotation and translation in that order, with an empty children array
    // between them, and numbers that depend on its index. Node 10 gets a scale of 10e-3, a
    // rotation part of 3.125 and a translation of -10.0625, so values that end up at a neighbour's
    // node show.
    std::string large = R"({"asset":{"version":"2.0"},"nodes":[)";
    for (int i = 0; i < 70000; ++i) {
        if (i) large += ",";
        large += R"({"name":"n)" + std::to_string(i) + R"(","scale":[1,)" + std::to_string(i) + R"(e-3,2],"children":[],"rotation":[0,0,)" +
                 std::to_string(i % 7) + R"(.125,1],"translation":[-)" + std::to_string(i) + R"(.0625,0.1,3]})";
    }
    large += "]}";
    const struct {
        const char* name;
        std::string json;
    } cases[] = {
        {"every kind of element", kRich},
        {"escaped member names, members between",
         R"({"asset":{"version":"2.0"},"nodes":[{"sc\u0061le":[1,2,3],"name":"a","extras":{"translation":[9,9,9]},"rotation":[0,0.6,0,0.8]},)"
         R"({"matrix":[0.5,0,0,0,0,2,0,0,0,0,1,0,1.0000000000000002,-0,3e-300,1]},{"name":"none"},{"translation":[1e300,-5,0.1]},)"
         "{\"translation\" : [ 1E+2 ,\n\t-1e-400\r\n, 7 ] , \"scale\":[\n 2,\n 2,\n 2\n ]}]}"},
        {"a large node table", large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Not const, unlike in the other tests: letting the numbers go and reading them again both
        // change the document.
        Document d = Read(c.json);
        // Asks for every placement anew and copies the values out, so the second list holds
        // nothing left over from before letGoNumbers().
        auto placements = [&] {
            std::vector<double> all;
            for (const Node& n : d.nodes) {
                const Placement p = d.placement(n);
                for (auto [v, k] : {std::pair{p.matrix, 16}, {p.translation, 3}, {p.rotation, 4}, {p.scale, 3}})
                    if (v) all.insert(all.end(), v, v + k);
                // Without a mark, a value that moved from the end of one node to the start of the
                // next would give the same flat list.
                all.push_back(NAN);  // between nodes
            }
            return all;
        };
        const std::vector<double> before = placements();
        d.letGoNumbers();
        EXPECT_TRUE(d.numbers.empty());
        // A node that has a placement is needed here, because only there can the missing numbers
        // be noticed. The first node will not do for every input, hence the search by flag, and
        // the assertion below guards the dereference.
        const auto placed = std::find_if(d.nodes.begin(), d.nodes.end(), [](const Node& n) { return n.has & kPlaced; });
        ASSERT_NE(placed, d.nodes.end());
        // Between the two calls a placement must not pass for absent: asking for one throws, so a
        // caller that forgot readNumbersAgain() cannot go on with a node that seems to be
        // unplaced.
        EXPECT_THROW(d.placement(*placed), std::logic_error);
        d.readNumbersAgain();
        const std::vector<double> after = placements();
        // Has to stop the test, since memcmp below reads as many bytes from `before` as `after`
        // holds.
        ASSERT_EQ(after.size(), before.size());
        // Bytes are compared because == would be wrong both ways: the NaN marks never equal
        // themselves, and -0 equals 0 although the sign was lost.
        EXPECT_EQ(std::memcmp(after.data(), before.data(), after.size() * sizeof(double)), 0) << "a placement came back changed";
    }
}

}  // namespace
