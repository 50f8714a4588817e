// Many scene files in one run, in worker processes forked from this one that run file after file
// (batch_worker.hpp): for each file a fresh host, the plugins loaded and started, the command,
// the plugins ended, the result written. A file that crashes the plugin or the host, hangs past
// the time limit or is refused fails alone, and its worker is replaced; the others go on. Files
// are handed out in the list's order. Only this process prints: a line (or a JSON object) per
// file as it finishes, then a summary.
#pragma once

#include "batch_plan.hpp"
#include "run.hpp"

#include <exception>
#include <string>
#include <vector>

namespace gltfhost {

struct BatchOptions {
    RunRequest request;           // what every file shares; its input and output are each file's
    unsigned jobs = 1;            // workers at a time
    double timeoutSeconds = 600;  // per file; 0: no limit
    bool json = false;            // a JSON object per line instead of text
    bool progress = false;        // a progress bar on stderr (a terminal)
};

// The processors this process may run on.
unsigned DefaultJobs();

// Runs every file and prints as it goes. Answers the exit status: 0 when every file succeeded,
// 1 when one failed, 128 + the signal when the run was interrupted (the workers are stopped
// and their temporary files removed).
int RunBatch(const std::vector<PlannedFile>& files, const BatchOptions& options);

// An error of a run on `input` as the program prints it: a file's own errors name the file
// and the place in it, the host's come after the input's name.
std::string ErrorText(const std::exception& e, const std::string& input);

}  // namespace gltfhost
