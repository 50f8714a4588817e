#pragma once

#include <cstdint>

namespace gltfhost {

// Lays the C library's heap out on transparent huge pages for a run that reads `inputBytes`
// (files run in workers count as unbounded), unless the kernel gives no huge pages or the user
// set the library's own huge-page setting. Call before the run allocates anything of size.
void HeapOnHugePages(uint64_t inputBytes);

}  // namespace gltfhost
