/*
 * Turns plugin listings, scene trees and run results into JSON text. Each public function fills
 * its own StringBuffer through its own Writer and copies the text out at the end, so nothing is
 * shared between calls. The helpers append to the Writer they are handed, and the order of calls
 * is the order of the output. With RapidJSON's assertions compiled out, a missing value or an
 * unbalanced start and end gives malformed text without an error.
 */
#include "report_json.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace gltfhost {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Passing the length keeps a name with a zero byte in it whole: the byte is escaped instead of
// ending the string.
void String(Writer& w, const std::string& s) { w.String(s.c_str(), rapidjson::SizeType(s.size())); }

void Strings(Writer& w, const char* key, const std::vector<std::string>& list) {
    w.Key(key);
    w.StartArray();
    for (const std::string& s : list) String(w, s);
    w.EndArray();
}

// An index, or null where there is none (negative).
template <class Int>
void IndexOrNull(Writer& w, Int i) {
    if (i >= 0) w.Int64(int64_t(i));
    else w.Null();
}

// Copies the text, because the buffer is a local of the calling function and goes when that
// returns.
std::string Text(const rapidjson::StringBuffer& sb) { return std::string(sb.GetString(), sb.GetSize()); }

// Writes one complete object, so it serves both as a whole document and as the value after a key.
void WriteTree(Writer& w, const SceneTree& tree) {
    w.StartObject();
    w.Key("materials");
    w.StartArray();
    for (size_t i = 0; i < tree.materials.size(); ++i) {
        w.StartObject();
        w.Key("index");
        // The position in this list, which is what a tag's "material" refers to; "gltfMaterial" is
        // the source index, and the two can differ.
        w.Uint64(i);
        w.Key("name");
        String(w, tree.materials[i].name);
        w.Key("gltfMaterial");
        IndexOrNull(w, tree.materials[i].source);
        w.EndObject();
    }
    w.EndArray();
    w.Key("objects");
    w.StartArray();
    // Nested without recursion: each object's "children" array stays open until the walk
    // comes back up past its depth.
    const std::vector<int32_t> depth = tree.depths();
    // How many objects still have their "children" array open.
    int32_t open = 0;
    tree.forEachPreorder([&](int32_t i) {
        const SceneObject& o = tree.objects[size_t(i)];
        // Closes finished objects, inner array before its object. For depths 0, 1, 2, 1, three are
        // open when the last object comes: two are closed, and it lands in the first one's
        // children.
        for (; open > depth[size_t(i)]; --open) w.EndArray(), w.EndObject();
        w.StartObject();
        w.Key("type");
        w.String(TypeName(o.type));
        w.Key("name");
        String(w, o.name);
        w.Key("node");
        IndexOrNull(w, o.source);
        w.Key("tags");
        w.StartArray();
        for (const SceneTag& t : tree.tagsOf(o)) {
            w.StartObject();
            w.Key("part");
            IndexOrNull(w, t.part);
            w.Key("material");
            IndexOrNull(w, t.material);
            w.EndObject();
        }
        w.EndArray();
        // Must stay the last member: the array is left open here, so nothing more can be added to
        // this object.
        w.Key("children");
        w.StartArray();
        ++open;
    });
    // Closes the path to the last object visited; an empty tree has none open and gives an empty
    // list.
    for (; open > 0; --open) w.EndArray(), w.EndObject();
    w.EndArray();
    w.EndObject();
}

}  // namespace

// The listing's console lines are not written here.
std::string PluginsJson(const PluginListing& l) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    w.Key("folder");
    String(w, l.folder);
    Strings(w, "libraries", l.libraries);
    w.Key("commands");
    w.StartArray();
    for (const CommandInfo& c : l.commands) {
        w.StartObject();
        w.Key("pluginId");
        w.Int(c.pluginId);
        w.Key("name");
        String(w, c.name);
        w.Key("help");
        String(w, c.help);
        w.Key("iconWidth");
        w.Int(c.iconWidth);
        w.Key("iconHeight");
        w.Int(c.iconHeight);
        w.Key("library");
        // Empty where ListPlugins found no plugin behind the command.
        String(w, c.library);
        w.EndObject();
    }
    w.EndArray();
    Strings(w, "notes", l.notes);
    w.EndObject();
    return Text(sb);
}

std::string TreeJson(const SceneTree& tree) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    WriteTree(w, tree);
    return Text(sb);
}

std::string RunReportJson(const RunRequest& req, const RunResult& r, bool withTrees) {
    rapidjson::StringBuffer sb;
    Writer w(sb);
    w.StartObject();
    w.Key("file");
    String(w, req.input);
    // A plain copy leaves these keys out altogether, which sets it apart from a command run with
    // an empty selection.
    if (!req.noCommand) {
        w.Key("command");
        String(w, r.commandName);
        w.Key("pluginId");
        w.Int(r.pluginId);
        Strings(w, "selected", r.selected);
        w.Key("containers");
        w.StartArray();
        for (const ContainerReport& c : r.containers) {
            w.StartObject();
            w.Key("name");
            String(w, c.name);
            w.Key("node");
            IndexOrNull(w, c.node);
            w.Key("groups");
            w.StartArray();
            for (const GroupReport& g : c.groups) {
                w.StartObject();
                w.Key("name");
                String(w, g.name);
                w.Key("objects");
                w.Uint64(g.objects);
                w.EndObject();
            }
            w.EndArray();
            w.EndObject();
        }
        w.EndArray();
    }
    w.Key("dryRun");
    w.Bool(r.dryRun);
    // The counts come from mapping the scene back, which a dry run does too, so they can be above
    // zero with nothing written.
    w.Key("groupsMade");
    w.Uint64(r.summary.groupsMade);
    w.Key("objectsMoved");
    w.Uint64(r.summary.objectsMoved);
    w.Key("objectsRemoved");
    w.Uint64(r.summary.objectsRemoved);
    w.Key("meshCopies");
    w.Uint64(r.summary.meshCopies);
    // Empty both when merging was not asked for and when no equal materials were found.
    w.Key("materialMerges");
    w.StartArray();
    for (const MaterialMerge& m : r.materialMerges) {
        w.StartObject();
        w.Key("kept");
        w.Uint(m.kept);
        w.Key("name");
        String(w, m.name);
        w.Key("merged");
        w.StartArray();
        for (uint32_t i : m.merged) w.Uint(i);
        w.EndArray();
        w.EndObject();
    }
    w.EndArray();
    Strings(w, "warnings", r.allWarnings());
    w.Key("seconds");
    w.Double(r.totalSeconds);
    w.Key("commandSeconds");
    // Stays 0 for a plain copy, where no command is timed.
    w.Double(r.commandSeconds);
    if (r.undoChecked) {
        w.Key("undo");
        String(w, r.undoProblem.empty() ? "ok" : r.undoProblem);
    }
    Strings(w, "written", r.written);
    // RunOnFile empties both trees unless keepTrees was set, so withTrees needs it to show
    // anything.
    if (withTrees) {
        w.Key("before");
        WriteTree(w, r.before);
        w.Key("after");
        WriteTree(w, r.after);
    }
    w.EndObject();
    return Text(sb);
}

}  // namespace gltfhost
