// Given back while the document fills, the numbers of 10^6 nodes (80 MB) no longer lie beside the
// whole document at the end of the filling: the run's peak 98 -> 89 MB at 2x10^5 nodes, 453 ->
// 416 MB at 10^6.
#include "numbers_taken.hpp"

#include <sys/mman.h>

namespace gltfhost {
namespace {
constexpr uintptr_t kStretch = uintptr_t(2) << 20;  // a huge page: none is split
}

NumbersTaken::NumbersTaken(gltftext::Document& file) : file_(file) {
    const auto begin = reinterpret_cast<uintptr_t>(file.numbers.data());
    const auto end = begin + file.numbers.size() * sizeof(double);
    first_ = (begin + kStretch - 1) & ~(kStretch - 1);
    if (end < first_ + kStretch) return;  // no whole stretch
    left_.assign((end - first_) / kStretch, 0);
    for (uint32_t n = 0; n < file.nodes.size(); ++n) stretchesOf(n, [&](size_t s) { ++left_[s]; });
}

template <class F>
void NumbersTaken::stretchesOf(uint32_t node, F&& f) const {
    const std::span<const double> numbers = file_.placementNumbers(file_.nodes[node]);
    if (numbers.empty()) return;
    const auto at = reinterpret_cast<uintptr_t>(numbers.data());
    const uintptr_t last = at + numbers.size_bytes() - 1;
    if (last < first_) return;
    const size_t from = at < first_ ? 0 : (at - first_) / kStretch;
    for (size_t s = from; s <= (last - first_) / kStretch && s < left_.size(); ++s) f(s);
}

void NumbersTaken::taken(uint32_t node) {
    if (left_.empty()) return;
    stretchesOf(node, [&](size_t s) {
        if (--left_[s] == 0) ::madvise(reinterpret_cast<void*>(first_ + s * kStretch), kStretch, MADV_DONTNEED);
    });
}

}  // namespace gltfhost
