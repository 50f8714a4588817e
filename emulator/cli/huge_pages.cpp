// A run touches its memory once (the file, its model, the host's document): on this kind of
// machine most of its time went to page faults, and on 2 MB pages a whole run of a large scene
// takes about a third less time. The heap is laid out for them before the run allocates: every
// block comes from the one heap (no block mapped apart, no second arena for the other core), the
// heap is grown once by what the run will take, untouched, and that span asks for huge pages.
// It used to start the program again with the C library's own setting for this, which cost 10
// ms of starting up and did not pay below a megabyte of input: a run of 10^4 nodes (2.1 MB) now
// takes 64 ms instead of 85, one of 3,000 nodes (0.6 MB) 32 to 40 ms instead of 38 to 43, one of
// 10^6 nodes (185 MB) 4.3 s as before and peaks at 663 MB instead of 685.
#include "huge_pages.hpp"

#include "heap_return.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace gltfhost {
namespace {

constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
// A run's peak stays under four times its input; a batch's worker runs file after file in it.
constexpr uint64_t kSlack = uint64_t(64) << 20;
constexpr uint64_t kBatchReserve = uint64_t(1) << 30;
constexpr int kLaterGrowth = 16 << 20;  // past the reserve, the heap grows this much at a time

void* spacer = nullptr;  // the block below the first huge page, held for the program's life

bool KernelGivesHugePages() {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string mode;
    std::getline(f, mode);
    return !mode.empty() && mode.find("[never]") == std::string::npos;
}

void DefaultHeap() {
    mallopt(M_MMAP_MAX, 65536);
    mallopt(M_TOP_PAD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    mallopt(M_ARENA_MAX, 0);
}

}  // namespace

void HeapOnHugePages(uint64_t inputBytes) {
    if (sizeof(void*) < 8) return;  // a 32-bit heap is too small to gain from it
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, "glibc.malloc.hugetlb")) return;  // the user's own choice
    if (!KernelGivesHugePages()) return;
    const uint64_t want = inputBytes == UINT64_MAX ? kBatchReserve : std::min(6 * inputBytes + kSlack, uint64_t(INT32_MAX));
    const int reserve = int(want);
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TRIM_THRESHOLD, INT32_MAX);  // given back only when asked (ReturnFreedHeap)
    mallopt(M_TOP_PAD, reserve);
    // The heap's free top starts below a 2 MB boundary. The block that grows the heap reaches up
    // to it and is never freed (nor touched): the run's blocks start on huge pages, and the free
    // top's header, written past the block, lands below the boundary (written above it before the
    // advice, it left that whole 2 MB on small pages). A run of 10^4 nodes took 700 small pages'
    // faults more without it and 60 ms instead of 53 (mean of 30 alternating runs).
    const uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
    uintptr_t from = (end + kHugePage - 1) & ~(kHugePage - 1);
    if (from - end < 4096) from += kHugePage;  // a block larger than the free top, to grow the heap
    spacer = std::malloc(from - end + mallinfo2().keepcost - 64);
    if (!spacer) {  // the system would not lend that much: the heap as it was
        DefaultHeap();
        return;
    }
    mallopt(M_TOP_PAD, kLaterGrowth);
    const uintptr_t to = reinterpret_cast<uintptr_t>(sbrk(0)) & ~(kHugePage - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    KeepHeapTop(size_t(reserve));
}

}  // namespace gltfhost
