#pragma once

#include <cstdint>

namespace gltfhost {

// Starts the program again with the C library's heap on transparent huge pages, unless it runs
// so already (or cannot be started again: then it goes on as it is), or unless the run reads
// less than about a megabyte (`inputBytes`; files run in workers count as unbounded). Call
// before the run does anything.
void RunOnHugePages(char** argv, uint64_t inputBytes);

}  // namespace gltfhost
