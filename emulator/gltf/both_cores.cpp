// Reading a large file's nodes, placing them and writing them out take half of a whole run, and
// each node's part is its own: with the work split over two cores, a whole run of 2x10^5 nodes
// takes 0.565 instead of 0.689 s, one of 10^6 3.23 instead of 4.20 s (best of 8 and of 3,
// alternating with the build without it; at 2x10^5 reading 0.160 to 0.148 s, mapping out 0.130
// to 0.083 s, writing 0.165 to 0.097 s). The outputs are the same bytes.
#include "both_cores.hpp"

#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gltftext {
namespace {

// Below this, starting a thread and the fresh memory it takes cost what the split saves: a run
// of 3,000 or 5,000 nodes takes as long either way, one of 10^4 2 to 7 % less, 2.5x10^4 14 %
// less, 5x10^4 23 % less (means of 40 to 60 runs alternating with the build without it; the
// peak at 10^4 is 18 MB instead of 16).
constexpr size_t kSplitFrom = 5000;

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

namespace {

// Bit i set where p[i] (i < 16) is a byte the walk over an array's shape stops at: brackets,
// braces, commas, quotes and backslashes.
#if defined(__SSE2__)
uint32_t ShapeStops(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // '[' to '{', ']' to '}'
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')), _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(',')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return uint32_t(_mm_movemask_epi8(m));
}
#else
uint32_t ShapeStops(const char* p) {
    uint32_t m = 0;
    for (int i = 0; i < 16; ++i) {
        const char c = p[i];
        if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == '"' || c == '\\') m |= 1u << i;
    }
    return m;
}
#endif

}  // namespace

bool ArrayShape(std::string_view text, uint32_t open, std::vector<uint32_t>& starts, uint32_t& close) {
    const char* const begin = text.data();
    const size_t n = text.size();
    // An element starts at the first byte after '[' or after the array's own ',' that is not
    // white space.
    auto element = [&](size_t after) {
        while (after < n && (begin[after] == ' ' || begin[after] == '\t' || begin[after] == '\n' || begin[after] == '\r')) ++after;
        if (after < n && begin[after] != ']') starts.push_back(uint32_t(after));
    };
    element(size_t(open) + 1);
    int depth = 1;
    bool inString = false;
    bool escapedNext = false;  // a backslash ended the last block: the next block's first byte is taken
    char tail[16];
    for (size_t at = size_t(open) + 1; at < n; at += 16) {
        const char* block = begin + at;
        uint32_t stops;
        if (n - at >= 16) {
            stops = ShapeStops(block);
        } else {
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, block, n - at);
            stops = ShapeStops(tail);
        }
        if (escapedNext) stops &= ~1u, escapedNext = false;
        while (stops) {
            const int bit = __builtin_ctz(stops);
            stops &= stops - 1;
            const char c = block[bit];
            if (inString) {
                if (c == '"') {
                    inString = false;
                } else if (c == '\\') {
                    if (bit == 15) escapedNext = true;
                    else stops &= ~(1u << (bit + 1));
                }
                continue;
            }
            switch (c) {
            case '"':
                inString = true;
                break;
            case '{':
            case '[':
                ++depth;
                break;
            case '}':
            case ']':
                if (--depth == 0) {
                    close = uint32_t(at + size_t(bit));
                    return true;
                }
                break;
            case ',':
                if (depth == 1) element(at + size_t(bit) + 1);
                break;
            default:  // a backslash outside a string: not JSON, which the reading reports
                break;
            }
        }
    }
    return false;
}

}  // namespace gltftext
