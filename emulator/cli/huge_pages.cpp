// A run touches its memory once (the file, its model, the host's document): on this kind of
// machine most of its time went to page faults, and with the heap on 2 MB pages a whole run of
// a large scene takes about a third less time.
#include "huge_pages.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace gltfhost {

void RunOnHugePages(char** argv) {
    if (sizeof(void*) < 8) return;  // a 32-bit heap is too small to gain from it
    const char* const kSetting = "glibc.malloc.hugetlb=1";
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, "glibc.malloc.hugetlb")) return;  // so already, or the user's choice
    const std::string value = tunables && *tunables ? std::string(tunables) + ":" + kSetting : std::string(kSetting);
    if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Not started again: go on as it is, without leaving the setting to programs it starts.
    if (tunables) ::setenv("GLIBC_TUNABLES", tunables, 1);
    else ::unsetenv("GLIBC_TUNABLES");
}

}  // namespace gltfhost
