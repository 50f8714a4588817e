#pragma once

#include <cstddef>

namespace gltfhost {

// After the host that held a document of `documentObjects` objects has closed: gives the pages
// it freed back to the system when that is much.
void ReturnFreedHeap(size_t documentObjects);

}  // namespace gltfhost
