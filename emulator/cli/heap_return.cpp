// What the run lets go of lies between what stays on the heap: the placements' numbers once the
// document holds them, what the command removed, the document once its host has closed. Given
// back, the memory the command, the scene read back, the mapping out and the writing take is
// fresh pages instead of pages kept beside it: a run of 2x10^5 nodes peaks at 119 MB instead of
// 160 MB, one of 10^6 at 542 MB instead of 836 MB (591 MB without giving back after the command).
#include "heap_return.hpp"

#include <malloc.h>

namespace gltfhost {
namespace {

// A document of this many objects (some 300 bytes each with its texture tag and handles) frees
// about 60 MB when its host closes, and its placements' numbers 16 MB. Below that, each page
// given back is faulted in again when it is reused, which costs more than the memory is worth (a
// run over many small files lost a fifth of its time to it). Judged by the run's own document
// rather than by what the heap has free: in a worker that runs file after file, what a big file
// left free is not given back again after each file behind it, and asking the heap walks every
// free block (a tenth of a second after a large scene).
constexpr size_t kReturnAboveObjects = 200000;

size_t keptTop = 0;  // bytes the heap keeps grown past its blocks

}  // namespace

void KeepHeapTop(size_t bytes) { keptTop = bytes; }

void ReturnFreedHeap(size_t documentObjects) {
    if (documentObjects >= kReturnAboveObjects) malloc_trim(keptTop);
}

}  // namespace gltfhost
