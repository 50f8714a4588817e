#include "node_cycle.hpp"

namespace gltftext {

NodeCycle CycleAbove(const std::vector<int64_t>& parent, size_t from) {
    std::vector<char> seen(parent.size(), 0);
    size_t k = from;
    while (!seen[k]) seen[k] = 1, k = size_t(parent[k]);
    std::vector<size_t> up{k};  // k, its parent, that one's parent, ... back to k
    for (size_t j = size_t(parent[k]); j != k; j = size_t(parent[j])) up.push_back(j);
    std::string text;
    for (auto it = up.rbegin(); it != up.rend(); ++it) text += std::to_string(*it) + " -> ";
    text += std::to_string(up.back());
    return {k, text};
}

}  // namespace gltftext
