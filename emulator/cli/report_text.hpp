// The report that `regroup-host run` prints for people (the JSON form is in report_json.hpp).
#pragma once

#include "run.hpp"

#include <string>

namespace gltfhost {

// The trees before and after (when withTrees), the command and selection, each container with
// the groups below it, the counts, the materials taken as one, the warnings, the times, and
// what was written (or that a dry run wrote nothing).
std::string RunReportText(const RunRequest& request, const RunResult& result, bool withTrees);

}  // namespace gltfhost
