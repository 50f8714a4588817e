// Writing glTF back by splicing: unchanged input comes back byte for byte (.gltf and .glb, the
// real sample files included), a replaced range changes nothing else, and fresh text follows
// the file's layout.
#include "gltf_splice.hpp"
#include "gltf_text.hpp"
#include "object_edit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace gltftext;
namespace fs = std::filesystem;

namespace {

// Own takes the text itself, so temporaries such as Written(d, s) can be passed in. Callers
// holding GLB bytes pass a .glb name in place of the default.
Document Read(const std::string& bytes, const std::string& name = "in.gltf") { return ReadGltf(Source::Own(bytes), name); }

// The splice must have been built on this same document, because its edits are ranges in that
// document's text. With no edits recorded the result is the input itself, container included for a
// .glb.
std::string Written(const Document& d, const Splice& s) {
    StringSink out;
    WriteDocument(d, s, out);
    return out.out;
}

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A .glb around `json` with `bin` as its BIN chunk.
std::string Glb(const std::string& json, const std::string& bin) {
    StringSink out;
    std::string chunk;
    if (!bin.empty()) {
        // Rounds up to the next multiple of four, as GLB chunks require: 3 bytes give 4, 7 give 8,
        // and 8 stay 8.
        const uint32_t n = uint32_t((bin.size() + 3) & ~size_t(3));
        // The chunk length goes out low byte first whatever the host's byte order, so 8 becomes 08
        // 00 00 00. It counts the padding too.
        for (int i = 0; i < 4; ++i) chunk += char((n >> (8 * i)) & 0xFF);
        // The explicit length 4 keeps the zero byte that ends the chunk type; built from the bare
        // literal, the string would stop after three characters and shift everything behind it.
        chunk += std::string("BIN\0", 4) + bin + std::string(n - bin.size(), '\0');
    }
    // The BIN chunk is passed already framed with its length and type. An empty bin leaves chunk
    // empty, which gives a file with no BIN chunk at all.
    WriteGlb(json, ' ', chunk, out);
    return out.out;
}

// Spellings such as 1.50, -0.0 and 0.0 would change if the numbers were parsed and printed again,
// so a byte comparison shows whether the text was really copied.
const std::string kCompact =
    R"({"asset":{"version":"2.0"},"x-tool":{"n":20.635540008544925,"zero":0.0},"scene":0,"scenes":[{}],)"
    R"("nodes":[{"name":"A","children":[1,2],"extras":{"k":[1,2]}},{"name":"B","mesh":0,"translation":[1.50,0,-0.0]},)"
    R"({"name":"C","extensions":{"X_ext":{"v":1}}}],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
    R"("accessors":[{"componentType":5126,"count":1,"type":"VEC3","byteOffset":0}],"extensions":{"X_ext":{}},"extras":{"e":null}})";

// The nodes hold nothing but name and children, the two members the fresh-layout test writes, so a
// rewritten nodes array can be compared with this whole text. The space before each colon is part
// of the layout to reproduce.
const std::string kIndented =
    "{\n    \"asset\" : {\n        \"version\" : \"2.0\"\n    },\n    \"scenes\" : [\n        {}\n    ],\n"
    "    \"nodes\" : [\n        {\n            \"name\" : \"A\",\n            \"children\" : [\n                1\n            ]\n        },\n"
    "        {\n            \"name\" : \"B\"\n        }\n    ]\n}\n";

// Beyond the two layouts these cover an object with no properties, CRLF line ends with tabs, and
// whitespace outside the root object, which belongs to no property and must still survive.
std::vector<std::string> Fixtures() {
    return {kCompact, kIndented, "{}", "{\r\n\t\"asset\": {\"version\": \"2.0\"}\r\n}\r\n", "  {\"asset\":{\"version\":\"2.0\"}}  \n"};
}

TEST(GltfTextWrite, UnchangedFixturesComeBackByteForByte) {
    for (const std::string& f : Fixtures()) {
        SCOPED_TRACE(f);
        const Document d = Read(f);
        EXPECT_EQ(Written(d, Splice(d)), f);
        // Three bytes are one short of a multiple of four, so the BIN chunk carries a padding byte
        // that must come back as well.
        const std::string glb = Glb(f, "\x01\x02\x03");
        const Document g = Read(glb, "in.glb");
        EXPECT_TRUE(g.binary);
        EXPECT_EQ(Written(g, Splice(g)), glb);
    }
}

// Every .gltf of the shared sample files, and a .glb made of it with its first buffer's bytes.
TEST(GltfTextWrite, UnchangedSampleFilesComeBackByteForByte) {
    const fs::path dir = fs::path(REGROUP_SOURCE_DIR) / ".." / "shared" / "gltf-samples";
    // The samples live outside this source tree, so a checkout without them skips the test instead
    // of failing it.
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no sample files at " << dir;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().extension() != ".gltf") continue;
        SCOPED_TRACE(e.path().string());
        ++files;
        const std::string bytes = Slurp(e.path());
        const Document d = LoadGltf(e.path().string());
        EXPECT_EQ(Written(d, Splice(d)), bytes);

        std::string bin;
        // A colon marks a URI with a scheme, such as data:, which names no file beside the .gltf.
        // Those samples, and the ones without a buffer URI, get a .glb with no BIN chunk.
        if (!d.buffers.empty() && !d.buffers[0].uriText.empty() && d.str(d.buffers[0].uri).find(':') == std::string_view::npos)
            bin = Slurp(e.path().parent_path() / std::string(d.str(d.buffers[0].uri)));
        const std::string glb = Glb(bytes, bin);
        const Document g = Read(glb, "sample.glb");
        EXPECT_EQ(Written(g, Splice(g)), glb);
        // The second half edits the JSON chunk, whose length may then change, to show that what
        // follows is carried over whole.
        Splice s(g);
        s.setProperty("asset", R"({"version":"2.0"})");
        const std::string changed = Written(g, s);
        const Document again = Read(changed, "changed.glb");
        EXPECT_EQ(again.text(again.property("asset")->value), R"({"version":"2.0"})");
        EXPECT_EQ(again.glb.binLength, g.glb.binLength);
        // Each side is cut at its own restAt, because a longer or shorter JSON chunk moves the
        // later chunks.
        EXPECT_EQ(changed.substr(again.glb.restAt), glb.substr(g.glb.restAt)) << "the chunks after the JSON one are the same bytes";
        EXPECT_EQ(changed.size() % 4, 0u);
    }
    // Without this, a directory that exists but holds no .gltf would pass with nothing compared.
    EXPECT_GT(files, 0u);
}

// Replacing one top-level value leaves every other property's text as it was, and the output
// reads back with the new value.
TEST(GltfTextWrite, ReplacingOnePropertyChangesOnlyIt) {
    for (const std::string& f : {kCompact, kIndented}) {
        const Document d = Read(f);
        for (const Property& replaced : d.properties) {
            SCOPED_TRACE(replaced.key);
            Splice s(d);
            // Each value has to keep the document readable, since the result is parsed again. The
            // new scene refers to node 0, which both fixtures have, and one node is enough for
            // nodes because the fixtures' scenes list none.
            const std::string value = replaced.key == "asset" ? R"({"version":"2.0","generator":"g"})"
                                      : replaced.key == "scene" ? "0"
                                      : replaced.key == "nodes" ? R"([{"name":"new"}])"
                                      : replaced.key == "scenes" ? R"([{"nodes":[0]}])"
                                                                 : "{}";
            if (replaced.key == "meshes" || replaced.key == "accessors") continue;  // nodes and primitives refer to them
            s.setProperty(replaced.key, value);
            const Document out = Read(Written(d, s));
            // An assertion, because the loop below indexes both property lists with the same i.
            ASSERT_EQ(out.properties.size(), d.properties.size());
            for (size_t i = 0; i < d.properties.size(); ++i) {
                EXPECT_EQ(out.properties[i].key, d.properties[i].key);
                // The replaced property must carry exactly the given value; the others are
                // compared as raw text, so even a change of spacing inside them would show.
                EXPECT_EQ(out.text(out.properties[i].value), d.properties[i].key == replaced.key ? value : d.text(d.properties[i].value));
            }
        }
    }
}

// One row of the edit table. The edit gets the document as well as the splice because ranges such
// as a node's text come from it, and expect is the whole output, not just the edited part.
struct EditCase {
    const char* name;
    std::string input;
    std::function<void(const Document&, Splice&)> edit;
    std::string expect;
};

TEST(GltfTextWrite, EditsSpliceExactly) {
    // The property cases pin down the separators: a new property takes the file's own line break,
    // indentation and colon spacing, a removed one takes exactly one comma with it, and an empty
    // or emptied object is left with none.
    const std::vector<EditCase> cases = {
        {"a new property in a compact file", R"({"asset":{"version":"2.0"}})",
         [](const Document&, Splice& s) { s.setProperty("nodes", "[]"); }, R"({"asset":{"version":"2.0"},"nodes":[]})"},
        {"a new property in an indented file", "{\n    \"asset\" : {}\n}\n",
         [](const Document&, Splice& s) { s.setProperty("scene", "0"); }, "{\n    \"asset\" : {},\n    \"scene\" : 0\n}\n"},
        {"a new property in an empty object", "{}", [](const Document&, Splice& s) { s.setProperty("scene", "0"); },
         R"({"scene":0})"},
        {"removing the first property", R"({"a":1,"b":2,"c":3})", [](const Document&, Splice& s) { s.removeProperty("a"); },
         R"({"b":2,"c":3})"},
        {"removing a middle property", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}",
         [](const Document&, Splice& s) { s.removeProperty("b"); }, "{\n  \"a\": 1,\n  \"c\": 3\n}"},
        {"removing the only property", R"({"a":1})", [](const Document&, Splice& s) { s.removeProperty("a"); }, "{}"},
        {"renumbering one index inside an untouched node",
         R"({"nodes":[{"name":"A","children":[ 1 , 2 ],"extras":{}},{},{}]})",
         [](const Document& d, Splice& s) {
             const Span c = d.nodes[0].children;
             for (const char* from : {"1", "2"}) {
                 // find gives an offset within the children text, so the span's begin is added to
                 // make it an offset in the document.
                 const uint32_t at = c.begin + uint32_t(d.text(c).find(from));
                 // The indices are single digits, so the range is one character wide: 1 becomes 0
                 // and 2 becomes 1. Both offsets refer to the original text, so the first
                 // replacement does not move the second.
                 s.replace({at, at + 1}, std::to_string(std::stoi(from) - 1));
             }
         },
         R"({"nodes":[{"name":"A","children":[ 0 , 1 ],"extras":{}},{},{}]})"},
        {"one node replaced, the others kept", R"({"nodes":[{"name":"A"},{"name":"B","extras":{"x":1.0}}],"scenes":[{}]})",
         [](const Document& d, Splice& s) { s.replace(d.nodes[0].text, R"({"name":"Z"})"); },
         R"({"nodes":[{"name":"Z"},{"name":"B","extras":{"x":1.0}}],"scenes":[{}]})"},
        {"insertions at one place in the order made", R"({"a":1})",
         [](const Document&, Splice& s) {
             // Both properties are new and go in at the same place, before the closing brace, so
             // only the order of the calls can decide which comes first.
             s.setProperty("b", "2");
             s.setProperty("c", "3");
         },
         R"({"a":1,"b":2,"c":3})"},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Document d = Read(c.input);
        Splice s(d);
        c.edit(d, s);
        EXPECT_EQ(Written(d, s), c.expect);
    }
}

TEST(GltfTextWrite, OverlappingEditsAreRefused) {
    const Document d = Read(R"({"nodes":[{"name":"A"}]})");
    Splice s(d);
    s.setProperty("nodes", "[]");
    // Node 0 lies inside the nodes value replaced just above. Recording the edit is accepted; the
    // conflict surfaces when the text is put together.
    s.replace(d.nodes[0].text, "{}");
    EXPECT_THROW(s.text(), std::logic_error);
}

// A fresh nodes array written in the document's own layout, the untouched properties around it
// (an empty scene object, extras, extensions, a property glTF does not define) byte for byte.
TEST(GltfTextWrite, FreshTextFollowsTheLayout) {
    // Rebuilds the nodes array from the parsed nodes with name and children only, leaving all
    // other properties to the splice.
    auto freshNodes = [](const Document& d) {
        Splice s(d);
        s.setProperty("nodes", [&](Sink& sink) {
            // Depth 1 because the value sits one level inside the root object. With four-space
            // indentation the closing bracket lands at 4 spaces and each node's brace at 8, as in
            // the indented fixture.
            JsonWriter w(sink, d.layout, 1);
            w.beginArray();
            for (const Node& n : d.nodes) {
                w.beginObject();
                w.key("name");
                w.string(d.name(n));
                // A leaf gets no children key at all; an empty array would differ from the input,
                // where B has none.
                if (n.childCount) {
                    w.key("children");
                    w.beginArray();
                    for (uint32_t c : d.children(n)) w.integer(c);
                    w.endArray();
                }
                w.endObject();
            }
            w.endArray();
        });
        return Written(d, s);
    };
    const std::string indented = freshNodes(Read(kIndented));
    // The fresh array holds all that the original nodes held, so matching the layout means
    // matching the whole file.
    EXPECT_EQ(indented, kIndented);

    const Document compact = Read(kCompact);
    const std::string out = freshNodes(compact);
    // Mesh, translation, extras and extensions are gone because the lambda does not write them,
    // not because the splice lost them.
    EXPECT_NE(out.find(R"("nodes":[{"name":"A","children":[1,2]},{"name":"B"},{"name":"C"}],)"), std::string::npos) << out;
    const Document back = Read(out);
    // These are all the properties of the compact fixture except nodes.
    for (const char* key : {"asset", "x-tool", "scene", "scenes", "meshes", "accessors", "extensions", "extras"})
        EXPECT_EQ(back.text(back.property(key)->value), compact.text(compact.property(key)->value)) << key;
    EXPECT_EQ(back.text(back.property("scenes")->value), "[{}]");
}

TEST(GltfTextWrite, FreshValuesInBothLayouts) {
    auto write = [](const Layout& l, int depth) {
        StringSink s;
        {
            // The block ends the writer's life before the sink's text is read.
            JsonWriter w(s, l, depth);
            w.beginObject();
            w.key("a");
            w.beginArray();
            w.number(0.5);
            w.null();
            w.boolean(true);
            w.endArray();
            w.key("e");
            w.beginObject();
            w.endObject();
            w.key("s\"");
            w.string("t\n\x01");
            w.key("r");
            // Raw text passes through as given: 1.0 keeps its decimal, which number would drop,
            // and the array stays on one line even in the indented layout.
            w.raw("[1.0,2]");
            w.endObject();
        }
        return s.out;
    };
    EXPECT_EQ(write(CompactLayout(), 0), R"({"a":[0.5,null,true],"e":{},"s\"":"t\n\u0001","r":[1.0,2]})");
    // Starting at depth 1 with two-space steps puts the members at 4 spaces and the closing brace
    // at 2. The opening brace is not indented, since the caller has already placed it, and the
    // empty object stays on one line.
    EXPECT_EQ(write(IndentedLayout(), 1), "{\n    \"a\": [\n      0.5,\n      null,\n      true\n    ],\n    \"e\": {},\n"
                                          "    \"s\\\"\": \"t\\n\\u0001\",\n    \"r\": [1.0,2]\n  }");
}

TEST(GltfTextWrite, NumbersAreShortestAndReadBackExactly) {
    // The edge cases are negative zero, a value needing 17 significant digits, a switch to
    // exponent form at 1e21, and the smallest positive double.
    const struct {
        double v;
        const char* text;
    } cases[] = {{0.0, "0"}, {-0.0, "-0"}, {1.0, "1"}, {0.1, "0.1"}, {20.635540008544925, "20.635540008544925"},
                 {1.0 / 3, "0.3333333333333333"}, {1e21, "1e+21"}, {5e-324, "5e-324"}, {-123456789.0, "-123456789"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FormatNumber(c.v), c.text);
        double back = 0;
        ASSERT_TRUE(Scanner::ToDouble(c.text, &back)) << c.text;
        // The comparison is exact, with no tolerance. Since -0.0 equals 0.0 here, it is the text
        // check above that covers the sign.
        EXPECT_EQ(back, c.v) << c.text;
    }
    // The division gives infinity, which JSON has no way to write.
    EXPECT_THROW(FormatNumber(1.0 / 0.0), std::invalid_argument);
}

TEST(GltfTextWrite, GlbKeepsItsBinChunkAndPadsTheNewJson) {
    // The length is given because the first byte is zero, which would otherwise end the string at
    // once.
    const std::string bin("\x00\x01\x02\x03\x04\x05\x06", 7);
    const std::string json = R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":7}]})";
    const Document g = Read(Glb(json, bin), "in.glb");
    ASSERT_TRUE(g.glb.hasBin);
    // binAt points at the first data byte, past the chunk's own length and type.
    EXPECT_EQ(g.source.bytes().substr(g.glb.binAt, 7), bin);
    Splice s(g);
    s.setProperty("x-new", "0");
    const std::string out = Written(g, s);
    EXPECT_EQ(out.size() % 4, 0u);
    const Document back = Read(out, "out.glb");
    EXPECT_EQ(back.text(back.property("x-new")->value), "0");
    // The new property lengthens the JSON and moves the BIN chunk, so each side uses its own
    // offset and length.
    EXPECT_EQ(back.source.bytes().substr(back.glb.binAt, back.glb.binLength), g.source.bytes().substr(g.glb.binAt, g.glb.binLength));
}

TEST(GltfTextWrite, GlbContainerErrorsNameThePart) {
    // The base for the broken variants: a 12-byte header, an 8-byte chunk header, 56 bytes of
    // JSON, then a BIN chunk of 8 + 8 bytes, 92 in all. Neither chunk needs padding.
    const std::string good = Glb(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":8}]})", std::string(8, '\0'));
    struct Case {
        const char* name;
        std::string bytes;
        const char* place;
    };
    std::string badVersion = good;
    // Byte 4 is the low byte of the version, so this turns 2 into 3.
    badVersion[4] = 3;
    std::string longer = good;
    // Byte 8 is the low byte of the total length, which now claims 255 bytes where the file has
    // 92.
    longer[8] = char(0xFF);
    std::string notJson = good;
    // Bytes 16 to 19 hold the first chunk's type, so it no longer reads JSON.
    notJson[16] = 'X';
    std::string brokenJson = good;
    brokenJson[20] = '#';
    std::string shortBin = Glb(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":9}]})", std::string(8, '\0'));
    // Both cut files are expected to blame the header, since its length of 92 exceeds the bytes
    // left: 16 in one case, 88 in the other.
    const std::vector<Case> cases = {
        {"cut", good.substr(0, 16), "GLB header"},
        {"version", badVersion, "GLB header"},
        {"length beyond the file", longer, "GLB header"},
        {"first chunk not JSON", notJson, "GLB chunk 0"},
        {"file cut inside a chunk", good.substr(0, good.size() - 4), "GLB header"},
        {"broken JSON", brokenJson, "JSON chunk, line 1, column 1"},
        {"BIN chunk too short for the buffer", shortBin, "buffers[0].byteLength"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Read(c.bytes, "in.glb");
            ADD_FAILURE() << "accepted";
        } catch (const TextError& e) {
            EXPECT_EQ(e.place, c.place) << e.what();
        }
    }
}

}  // namespace

// An element edited in place: its members are found by their quotes and brackets, so values
// holding quotes, brackets and commas inside strings, nested containers, escaped keys and odd
// spacing must come out with only the edited member changed.
TEST(GltfTextWrite, ObjectEditFindsMembersInAwkwardText) {
    struct Case {
        const char* node;      // the node's text in a nodes array
        const char* expected;  // after: name set to "N" (added where absent), mesh dropped, the rest as written
    };
    // The fourth case spells name with an escaped m: the key must be matched by its decoded value,
    // yet keep its escaped spelling in the output.
    const Case cases[] = {
        {R"({"name":"a","mesh":0})", R"({"name":"N"})"},
        {R"({ "mesh" : 0 , "name" : "a" })", R"({ "name" : "N" })"},
        {R"({"extras":{"s":"}],\"{[","l":[[1,{"k":"]"}],[]]},"name":"a\"b","mesh":0})",
         R"({"extras":{"s":"}],\"{[","l":[[1,{"k":"]"}],[]]},"name":"N"})"},
        {R"({"na\u006de":"a","mesh":0,"extras":true})", R"({"na\u006de":"N","extras":true})"},
        {"{\n\t\"mesh\":\t0,\r\n\t\"extras\": null\n}", "{\n\t\"extras\": null,\r\n\t\"name\":\t\"N\"\n}"},  // the object's own separator and colon
        {R"({"mesh":0})", R"({"name":"N"})"},
        {R"({"extras":-1.5e+3,"mesh":0})", R"({"extras":-1.5e+3,"name":"N"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        // The mesh and accessor around the node are there so that its reference to mesh 0 is valid
        // when the document is read.
        const Document d = Read(std::string(R"({"asset":{"version":"2.0"},"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
                                   R"("accessors":[{"componentType":5126,"count":1,"type":"VEC3"}],"nodes":[)") + c.node + "]}");
        ObjectEdit e(d, d.nodes[0].text, 2);
        e.set("name", "\"N\"");
        // Both edits are pending together, so the commas must suit the final set of members: with
        // mesh as the only member, name takes its place without a leading comma.
        e.drop("mesh");
        EXPECT_EQ(e.text(), c.expected);
        // The same edit reused for the next element starts from nothing.
        e.reset(d.nodes[0].text);
        // After reset neither the set nor the drop may linger, so the node's text comes back
        // exactly as written.
        EXPECT_EQ(e.text(), c.node);
    }
}
