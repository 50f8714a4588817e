// Let go behind the reading (both cores), the numbers read again (both cores) and the writer's
// second core, a large file's node texts no longer lie whole beside what each phase builds: the
// run's peak 98 -> 87 MB at 2x10^5 nodes, 456 -> 411 MB at 10^6.
#include "let_go_behind.hpp"

#include <cstddef>

namespace gltftext {

void LetGoBehind::reached(const char* p) {
    constexpr ptrdiff_t kStep = ptrdiff_t(4) << 20;
    if (!behind_) behind_ = p;
    if (p - behind_ < kStep) return;
    source_.letGoBetween(behind_, p);
    behind_ = p;
}

}  // namespace gltftext
