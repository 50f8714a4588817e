// The JSON that `regroup-host ... --json` prints for scripts, each document written in one
// piece by RapidJSON's Writer (which escapes every string).
#pragma once

#include "gltf_scene.hpp"
#include "run.hpp"

#include <string>

namespace gltfhost {

// {"folder", "libraries": [...], "commands": [{"pluginId", "name", "help", "iconWidth",
// "iconHeight", "library"}], "notes": [...]}
std::string PluginsJson(const PluginListing& listing);

// {"materials": [{"index", "name", "gltfMaterial"}], "objects": [nested objects: "type", "name",
// "node", "tags": [{"part", "material"}], "children"]}; null where there is no node, part or
// material.
std::string TreeJson(const SceneTree& tree);

// {"file", ("command", "pluginId", "selected", "containers": [{"name", "node", "groups":
// [{"name", "objects"}]}] unless only copying), "dryRun", "groupsMade", "objectsMoved",
// "objectsRemoved", "meshCopies", "materialMerges": [{"kept", "name", "merged": [...]}],
// "warnings", "seconds", "commandSeconds", ("undo" when checked), "written" (empty in a dry
// run), ("before", "after": trees as TreeJson when withTrees)}. Material indices are the
// input file's.
std::string RunReportJson(const RunRequest& request, const RunResult& result, bool withTrees);

}  // namespace gltfhost
