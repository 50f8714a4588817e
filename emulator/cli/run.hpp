// What the command-line host does, apart from parsing its arguments: list the plugins of a
// folder, and apply a command to a glTF file through the emulator (or only load and save it).
#pragma once

#include "equal_materials.hpp"
#include "gltf_file.hpp"
#include "gltf_scene.hpp"
#include "map_out.hpp"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace gltfhost {

// An error of the host itself (plugins, commands), not of a scene file.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The plugins folder used when none is given: <program folder>/../plugins when the program is
// installed next to it, else the folder the build lays out.
std::string DefaultPluginsDir(const std::string& argv0);

struct CommandInfo {
    int32_t pluginId = 0;
    std::string name, help, library;
    int iconWidth = 0, iconHeight = 0;
};

struct PluginListing {
    std::string folder;
    std::vector<std::string> libraries;  // loaded and running
    std::vector<CommandInfo> commands;
    std::vector<std::string> notes;      // skipped libraries and why
    std::vector<std::string> console;    // what the plugins printed
};
PluginListing ListPlugins(const std::string& folder);

// Progress of long steps; called with a short phase text, and with "" when done.
using ProgressFn = std::function<void(const std::string&)>;

struct RunRequest {
    std::string input;
    std::string output;            // empty: nothing is written
    std::string pluginsDir;
    std::string command;           // plugin ID or name; empty: the only command loaded
    bool noCommand = false;        // only load and save (copy)
    std::vector<std::string> select;  // empty: the roots of the default scene
    bool undoCheck = false;
    bool dryRun = false;               // everything but writing: `output` is not touched
    bool mergeEqualMaterials = false;  // materials equal in look are one (equal_materials.hpp)
    OutputLayout layout = OutputLayout::Input;
    bool keepTrees = true;  // keep the trees before and after in the result (for printing)
    bool inWorker = false;  // one of the files a worker runs one after another
};

// What lies directly below a container after the command: for a regrouping, its groups.
struct GroupReport {
    std::string name;
    size_t objects = 0;  // directly below the group
};

// A selected object the command worked on, and what it holds afterwards.
struct ContainerReport {
    std::string name;  // as in RunResult::selected
    int64_t node = -1;
    std::vector<GroupReport> groups;
};

struct RunResult {
    SceneTree before, after;
    std::string commandName;
    int32_t pluginId = 0;
    std::vector<std::string> selected;  // names of the selected objects
    // The selected objects that lie below no other selected one, in selection order: those
    // below another are regrouped as part of it (a warning says so).
    std::vector<ContainerReport> containers;
    std::vector<MaterialMerge> materialMerges;
    MapOutSummary summary;
    std::vector<std::string> loadWarnings;
    std::vector<std::string> warnings;  // about the selection and the materials
    bool dryRun = false;
    std::vector<std::string> written;
    double commandSeconds = 0, totalSeconds = 0;
    bool undoChecked = false;
    std::string undoProblem;  // empty when the undo check passed

    // Every warning of the run: loading, selection and materials, then the mapping out's.
    std::vector<std::string> allWarnings() const;
};

// Throws GltfError for problems of the file (or its output), HostError for the rest.
RunResult RunOnFile(const RunRequest& request, const ProgressFn& progress = {});

// Differences between two scenes (types, names, sources, tree shape, tags, local placements);
// empty when they are the same.
std::string DiffScenes(const SceneTree& a, const SceneTree& b);

}  // namespace gltfhost
