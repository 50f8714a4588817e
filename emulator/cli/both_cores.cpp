// Placing the nodes of a large scene and writing them out take a third of a whole run, and each
// node's part is its own: with half on each of two cores, a whole run of 10^6 nodes takes 3.30
// instead of 3.82 s (best of 5, alternating), one of 2x10^5 about 8 % less (mapping out 0.125
// to 0.09 s, writing 0.16 to 0.14 s). The outputs are the same bytes.
#include "both_cores.hpp"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

namespace gltfhost {
namespace {

// Below this, starting a thread and the fresh memory it takes cost what the split saves: at
// 5x10^4 nodes it gains nothing, at 2.5x10^4 a run takes 7 % longer, at 10^5 5 % less.
constexpr size_t kSplitFrom = 60000;

std::atomic<bool> oneCore{false};

}  // namespace

bool SplitPays(size_t items) {
    return items >= kSplitFrom && !oneCore.load(std::memory_order_relaxed) && std::thread::hardware_concurrency() >= 2;
}

void KeepToOneCore(bool keep) { oneCore.store(keep, std::memory_order_relaxed); }

void OnBothCores(const std::function<void()>& first, const std::function<void()>& second) {
    std::exception_ptr secondError;
    std::thread other;
    try {
        other = std::thread([&] {
            try {
                second();
            } catch (...) {
                secondError = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        first();
        second();
        return;
    }
    std::exception_ptr firstError;
    try {
        first();
    } catch (...) {
        firstError = std::current_exception();
    }
    other.join();
    if (firstError) std::rethrow_exception(firstError);
    if (secondError) std::rethrow_exception(secondError);
}

}  // namespace gltfhost
