// Work over many nodes split between two cores (both_cores.cpp says what it buys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace gltftext {

// Whether work over `items` elements is worth splitting: enough of them, a second processor,
// and a process that does not run beside others of its kind (KeepToOneCore).
bool SplitPays(size_t items);
// Whether this process runs beside others that keep the other processors busy (a batch's
// workers): its work then stays on one.
void KeepToOneCore(bool keep);

// Runs `first` here and `second` on a thread of its own at the same time (one after the other
// when no thread can be started), and waits for both. `first` holds the earlier part of the
// work: its exception is thrown rather than one of `second`.
void OnBothCores(const std::function<void()>& first, const std::function<void()>& second);

// Where the elements of the JSON array whose '[' is at `open` start (appended to `starts`), and
// where its ']' is, to split it: a quick walk over nesting and strings that checks nothing else.
// False when the text ends first.
bool ArrayShape(std::string_view text, uint32_t open, std::vector<uint32_t>& starts, uint32_t& close);

}  // namespace gltftext
