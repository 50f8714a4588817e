#pragma once

#include <cstddef>

namespace gltfhost {

// After a command ran on a document of `documentObjects` objects, and after its host has closed:
// gives the pages they freed back to the system when that is much.
void ReturnFreedHeap(size_t documentObjects);
// The heap keeps this many bytes grown past its last block (laid out for huge pages in advance).
void KeepHeapTop(size_t bytes);

}  // namespace gltfhost
