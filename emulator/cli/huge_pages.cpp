// A run touches its memory once (the file, its model, the host's document): on this kind of
// machine most of its time went to page faults, and with the heap on 2 MB pages a whole run of
// a large scene takes about a third less time. Where the kernel gives every program huge pages
// ("always"), the C library leaves its heap to the kernel, which can place a 2 MB page only
// where the heap already spans the whole of it: grown a little at a time, half of a run's heap
// stayed on 4 KB pages. Grown 16 MB at a time, a run of 2x10^5 nodes takes 0.82 instead of
// 1.11 s there, one of 10^6 nodes 4.9 instead of 6.1 s, for a peak 2 to 5 MB higher. Starting
// again costs 7 ms, which the pages make up from about a megabyte of input: a run of 3,000
// nodes (0.6 MB) takes 41 ms as it is and 49 ms started again, one of 10^4 (2.1 MB) 100 and 87.
#include "huge_pages.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace gltfhost {
namespace {

constexpr uint64_t kWorthFrom = uint64_t(1) << 20;  // bytes of input

// Whether the kernel gives every program's memory huge pages unasked.
bool HugePagesForAll() {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string mode;
    std::getline(f, mode);
    return mode.find("[always]") != std::string::npos;
}

}  // namespace

void RunOnHugePages(char** argv, uint64_t inputBytes) {
    if (sizeof(void*) < 8) return;  // a 32-bit heap is too small to gain from it
    if (inputBytes < kWorthFrom) return;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, "glibc.malloc.hugetlb")) return;  // so already, or the user's choice
    std::string setting = "glibc.malloc.hugetlb=1";
    if (HugePagesForAll() && !(tunables && std::strstr(tunables, "glibc.malloc.top_pad"))) setting += ":glibc.malloc.top_pad=16777216";
    const std::string value = tunables && *tunables ? std::string(tunables) + ":" + setting : setting;
    if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Not started again: go on as it is, without leaving the setting to programs it starts.
    if (tunables) ::setenv("GLIBC_TUNABLES", tunables, 1);
    else ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace gltfhost
