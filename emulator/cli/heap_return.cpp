// What the closed host freed lies between what stays on the heap; given back, mapping out and
// writing reuse fresh pages beside the file's model instead of adding to it: a run of 2x10^5
// nodes peaks at 138 MB instead of 161 MB, one of 10^6 at 667 MB instead of 797 MB (the peak
// stays under four times the input), in about the same time (3 % slower and 6 % faster).
#include "heap_return.hpp"

#include <malloc.h>

namespace gltfhost {
namespace {

// A document of this many objects (some 350 bytes each with its texture tag and handle) frees
// about 64 MB when its host closes. Below that, each page given back is faulted in again when it
// is reused, which costs more than the memory is worth (a run over many small files lost a fifth
// of its time to it). Judged by the run's own document rather than by what the heap has free:
// in a worker that runs file after file, what a big file left free is not given back again after
// each file behind it, and asking the heap walks every free block (a tenth of a second after a
// large scene).
constexpr size_t kReturnAboveObjects = 200000;

}  // namespace

void ReturnFreedHeap(size_t documentObjects) {
    if (documentObjects >= kReturnAboveObjects) malloc_trim(0);
}

}  // namespace gltfhost
