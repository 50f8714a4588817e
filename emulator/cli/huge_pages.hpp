#pragma once

namespace gltfhost {

// Starts the program again with the C library's heap on transparent huge pages, unless it runs
// so already (or cannot be started again: then it goes on as it is). Call first thing in main.
void RunOnHugePages(char** argv);

}  // namespace gltfhost
