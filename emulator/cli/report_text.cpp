/*
 * Formats a finished run as labelled lines for a terminal, appended to one string stream in
 * reading order. The request decides whether the command and material sections appear, the result
 * decides on the undo and dry run lines, so both arguments must belong to the same run.
 */
#include "report_text.hpp"

#include <cstdio>
#include <sstream>

namespace gltfhost {
namespace {

// Only 1 takes the singular: "0 objects", "1 object", "2 objects".
std::string Plural(size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

}  // namespace

std::string RunReportText(const RunRequest& req, const RunResult& r, bool withTrees) {
    std::ostringstream out;
    if (withTrees) out << "Before:\n" << TreeText(r.before) << "\nAfter:\n" << TreeText(r.after) << "\n";
    if (!req.noCommand) {
        out << "command:         " << r.commandName << " (" << r.pluginId << ")\n";
        out << "selected:        ";
        for (size_t i = 0; i < r.selected.size(); ++i) out << (i ? ", " : "") << "'" << r.selected[i] << "'";
        out << (r.selected.empty() ? "(nothing)\n" : "\n");
        for (const ContainerReport& c : r.containers) {
            // An unnamed node 5 shows as '#5' #5, since its name in the selection is already its
            // number.
            out << "  '" << c.name << "' #" << c.node << (c.groups.empty() ? ": nothing below it\n" : "\n");
            for (const GroupReport& g : c.groups) out << "    " << g.name << ": " << Plural(g.objects, "object", "objects") << "\n";
        }
        // These counts are left out for a plain copy, while the JSON report still gives them.
        out << "groups made:     " << r.summary.groupsMade << "\n";
        out << "objects moved:   " << r.summary.objectsMoved << "\n";
        out << "objects removed: " << r.summary.objectsRemoved << "\n";
        if (r.summary.meshCopies) out << "mesh copies:     " << r.summary.meshCopies << "\n";
    }
    // Goes by the request, so a merge that found nothing still reports 0.
    if (req.mergeEqualMaterials) {
        out << "materials taken as one: " << r.materialMerges.size() << "\n";
        for (const MaterialMerge& m : r.materialMerges) {
            out << "  " << m.kept << " '" << m.name << "' kept; ";
            for (size_t i = 0; i < m.merged.size(); ++i) out << (i ? ", " : "") << m.merged[i];
            out << " merged into it\n";
        }
    }
    // Kept in a variable because allWarnings builds a new list on each call, and both the count
    // and the lines need it.
    const std::vector<std::string> warnings = r.allWarnings();
    out << "warnings:        " << warnings.size() << "\n";
    for (const auto& s : warnings) out << "  " << s << "\n";
    // The fixed text takes 33 characters, which leaves 62 for the two numbers; snprintf would cut
    // a longer line, not overrun.
    char time[96];
    std::snprintf(time, sizeof time, "time:            %.3f s (command %.3f s)\n", r.totalSeconds, r.commandSeconds);
    out << time;
    if (r.undoChecked) out << "undo check:      " << (r.undoProblem.empty() ? "ok" : r.undoProblem) << "\n";
    if (r.dryRun) out << "dry run:         nothing written\n";
    for (const auto& f : r.written) out << "written:         " << f << "\n";
    return out.str();
}

}  // namespace gltfhost
