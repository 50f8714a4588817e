// The worker process of a run over many files: forked by the parent with its first file, it runs
// that file and then each one the parent hands it, one after another, every file with a fresh
// host and the plugins' whole lifecycle. Only the process is kept from one file to the next.
//
// Between the two, one channel (a socket pair): the parent sends a file's index, the worker
// answers with one line, a flag and the file's JSON report (or its error). The worker ends when
// the channel ends, after a file that failed, and after a file that left the process changed in
// a way the next file would see (see WorkerMain).
#pragma once

#include "batch_plan.hpp"
#include "run.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace gltfhost {

// The first character of a worker's answer line: it takes the next file, or it is ending.
constexpr char kWorkerGoesOn = '+';
constexpr char kWorkerEnds = '-';

// In the forked worker: runs files[first], then every file whose index comes on `channel`, with
// `shared` as each file's request but its input and output. What the worker prints itself
// (stdout and stderr) is flushed before each answer, so that it is in the parent's pipe before
// the answer is on the channel. Ends the process: status 0 when the channel ends, 1 after a
// file that failed or left the process changed.
[[noreturn]] void WorkerMain(const std::vector<PlannedFile>& files, const RunRequest& shared, size_t first, int channel);

// In the parent: hands the file of index `file` to the worker at the other end of `channel`.
// False when the worker is gone.
bool HandOut(int channel, size_t file);

}  // namespace gltfhost
