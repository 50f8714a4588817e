/*
 * Turns the command line's file and folder arguments into a list of inputs with their output
 * paths, and refuses combinations in which one result would overwrite an input or another result.
 * Folders are searched first, then each input gets its output path, and the finished list is
 * checked for clashes. Planning only reads the file system; folders are created by a separate call
 * that takes the finished plan. Problems are reported by throwing HostError.
 */
#include "batch_plan.hpp"

#include "run.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace gltfhost {
namespace {

struct Found {
    fs::path input;
    fs::path relative;  // below its folder argument; the bare name for a file argument
};

bool IsSceneFile(const fs::path& p) {
    std::string ext = p.extension().string();
    // The cast matters because tolower is undefined for negative values, which a plain char can
    // hold.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".gltf" || ext == ".glb";
}

// Compared as the files they name: symbolic links and '..' resolved where the path exists.
std::string Canonical(const fs::path& p) {
    std::error_code ec;
    // Resolves the part of the path that exists and normalises the rest, so an output not yet
    // written can still be compared with the inputs.
    fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return (ec ? fs::absolute(p).lexically_normal() : c).string();
}

// The scene files below `folder`, sorted by their path below it. Links to folders are not
// followed (a link back up would never end).
std::vector<Found> Search(const fs::path& folder, const fs::path& outFolder) {
    std::error_code ec;
    const bool skipOut = !outFolder.empty() && fs::is_directory(outFolder, ec);
    std::vector<Found> found;
    fs::recursive_directory_iterator it(folder, ec);
    // Captures ec by reference, so the message carries the error current at the time of the call.
    const auto fail = [&] { throw HostError(folder.string() + ": cannot be searched: " + ec.message()); };
    if (ec) fail();
    for (const fs::recursive_directory_iterator end{}; it != end; it.increment(ec)) {
        if (ec) fail();
        const fs::path& p = it->path();
        std::error_code typeEc;
        const bool isFolder = it->is_directory(typeEc);
        // Dot names and the output folder are passed over, so with the output folder inside the
        // searched one, results of an earlier run are not taken as inputs. Skipping a folder's
        // entry does not keep the iterator out of it; recursion has to be disabled as well.
        if (p.filename().string().front() == '.' ||
            (isFolder && skipOut && fs::equivalent(p, outFolder, typeEc))) {
            if (isFolder) it.disable_recursion_pending();
            continue;
        }
        if (!isFolder && IsSceneFile(p) && it->is_regular_file(typeEc)) found.push_back({p, p.lexically_relative(folder)});
    }
    // A failed increment leaves the end iterator, which ends the loop before the check inside it
    // can run.
    if (ec) fail();
    // Directory order is unspecified; sorting makes the plan the same on each run.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.relative < b.relative; });
    return found;
}

}  // namespace

std::vector<PlannedFile> PlanFiles(const std::vector<std::string>& arguments, const OutputChoice& out) {
    std::vector<Found> found;
    for (const std::string& arg : arguments) {
        std::error_code ec;
        // Whatever is not a folder, including a path that does not exist, is taken as a file
        // without checking its extension.
        if (!fs::is_directory(arg, ec)) {
            found.push_back({fs::path(arg), fs::path(arg).filename()});
            continue;
        }
        std::vector<Found> below = Search(arg, out.folder);
        if (below.empty()) throw HostError(arg + ": no .gltf or .glb file in this folder");
        found.insert(found.end(), below.begin(), below.end());
    }
    if (!out.file.empty() && found.size() != 1)
        throw HostError("-o writes one file, and " + std::to_string(found.size()) + " files are given: write them with --out-dir");

    std::vector<PlannedFile> files;
    std::map<std::string, std::string> inputs;  // canonical path: as given
    for (const Found& f : found) {
        // emplace keeps the earlier entry, so on a repeat, such as a file given both by name and
        // through its folder, the message can name both spellings.
        const auto [at, fresh] = inputs.emplace(Canonical(f.input), f.input.string());
        if (!fresh) throw HostError(at->second + " and " + f.input.string() + " are the same file");
        PlannedFile p{f.input.string(), {}};
        if (out.inPlace) p.output = p.input;
        else if (!out.file.empty()) p.output = out.file;
        else if (!out.folder.empty()) p.output = (fs::path(out.folder) / f.relative).string();
        files.push_back(std::move(p));
    }

    // A result's buffer files are named after it (<stem>.bin, <stem>_<n>.bin): two results in
    // one folder with one stem would write over each other's buffers, whatever their
    // extensions.
    std::map<std::string, const PlannedFile*> written;  // canonical folder / stem
    // The map holds pointers into files, which must not grow from here on.
    for (const PlannedFile& p : files) {
        if (p.output.empty()) continue;
        if (!out.inPlace)
            if (const auto in = inputs.find(Canonical(p.output)); in != inputs.end())
                throw HostError(p.output + " is an input file: give --in-place to replace the inputs with their results");
        const fs::path o(p.output);
        // The extension is left out of the key, so out/a.gltf and out/a.glb collide on out/a. A
        // bare file name has an empty parent and stands for the current folder.
        const std::string key = (fs::path(Canonical(o.parent_path().empty() ? fs::path(".") : o.parent_path())) / o.stem()).string();
        const auto [at, fresh] = written.emplace(key, &p);
        if (fresh) continue;
        const PlannedFile& other = *at->second;
        if (Canonical(other.output) == Canonical(p.output))
            throw HostError(other.input + " and " + p.input + " would both be written to " + p.output);
        throw HostError(other.input + " and " + p.input + " would be written to " + other.output + " and " + p.output +
                        ", whose buffer files share their names");
    }
    return files;
}

void MakeOutputFolders(const std::vector<PlannedFile>& files) {
    for (const PlannedFile& p : files) {
        if (p.output.empty()) continue;
        const fs::path dir = fs::path(p.output).parent_path();
        std::error_code ec;
        // create_directories also returns false when there was nothing left to create, so only a
        // set error code counts as failure.
        if (!dir.empty() && !fs::is_directory(dir, ec) && !fs::create_directories(dir, ec) && ec)
            throw HostError(dir.string() + ": the output folder cannot be made: " + ec.message());
    }
}

}  // namespace gltfhost
