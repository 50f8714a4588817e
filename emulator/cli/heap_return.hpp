#pragma once

#include <cstddef>

namespace gltfhost {

// After the run let go of much, for a document of `documentObjects` objects (the placements'
// numbers once the document is filled, what the command removed, the document once its host has
// closed): gives the pages freed back to the system when that is much.
void ReturnFreedHeap(size_t documentObjects);
// The heap keeps this many bytes grown past its last block (laid out for huge pages in advance).
void KeepHeapTop(size_t bytes);

}  // namespace gltfhost
