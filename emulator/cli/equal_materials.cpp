#include "equal_materials.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace gltfhost {
namespace {

// Depth of an element of a top-level array (the scanner's nesting).
constexpr int kElement = 2;

// The canonical text of the value at the scanner's position. `top`: the material object
// itself, whose `name` is left out too.
void Canonical(gltftext::Scanner& sc, int depth, bool top, std::string& out) {
    const std::string_view text = sc.text();
    switch (sc.peek()) {
    case '{': {
        std::vector<std::pair<std::string, std::string>> members;
        sc.object(depth, [&](std::string_view key, gltftext::Span) {
            if (key == "extras" || (top && key == "name")) {
                sc.skip(depth + 1);
                return;
            }
            auto& m = members.emplace_back(std::string(key), std::string());
            Canonical(sc, depth + 1, false, m.second);
        });
        std::sort(members.begin(), members.end());
        out += '{';
        for (size_t i = 0; i < members.size(); ++i) {
            if (i) out += ',';
            gltftext::AppendQuoted(out, members[i].first);
            out += ':';
            out += members[i].second;
        }
        out += '}';
        return;
    }
    case '[':
        out += '[';
        sc.array(depth, [&](size_t i) {
            if (i) out += ',';
            Canonical(sc, depth + 1, false, out);
        });
        out += ']';
        return;
    case '"':
        gltftext::AppendQuoted(out, gltftext::DecodeString(sc.string().span.in(text)));
        return;
    case 't':
    case 'f':
    case 'n':
        out += sc.skip(depth).in(text);
        return;
    default: {
        const std::string_view written = sc.number().in(text);
        double v = 0;
        // A number too large for a double keeps its spelling: it equals only itself.
        if (!gltftext::Scanner::ToDouble(written, &v)) {
            out += written;
            return;
        }
        gltftext::AppendNumber(out, v == 0 ? 0.0 : v);  // -0 is 0
    }
    }
}

bool Uses(const Document& doc, std::string_view extension) {
    return std::find(doc.extensionsUsed.begin(), doc.extensionsUsed.end(), extension) != doc.extensionsUsed.end();
}

}  // namespace

std::string MaterialLook(const Document& doc, size_t i) {
    gltftext::Scanner sc(doc.json, doc.file);
    sc.seek(doc.materials[i].text.begin);
    std::string out;
    Canonical(sc, kElement, true, out);
    return out;
}

EqualMaterials FindEqualMaterials(const Document& doc) {
    EqualMaterials eq;
    const size_t count = doc.materials.size();
    if (count < 2) return eq;
    // Animation pointers name materials by their index and may animate one copy and not the
    // other: such materials are not equal, and renumbering would break the pointers.
    if (Uses(doc, "KHR_animation_pointer")) {
        eq.warnings.push_back("equal materials not merged: the file uses KHR_animation_pointer, which refers to materials by index");
        return eq;
    }
    eq.standIn.resize(count);
    std::unordered_map<std::string, uint32_t> first;
    first.reserve(count);
    std::vector<int32_t> mergeOf(count, -1);  // by kept material: its entry in eq.merges
    for (uint32_t i = 0; i < count; ++i) {
        const auto [it, isNew] = first.try_emplace(MaterialLook(doc, i), i);
        const uint32_t kept = it->second;
        eq.standIn[i] = kept;
        if (isNew) continue;
        if (mergeOf[kept] < 0) {
            mergeOf[kept] = int32_t(eq.merges.size());
            eq.merges.push_back({kept, std::string(doc.str(doc.materials[kept].name)), {}});
        }
        eq.merges[size_t(mergeOf[kept])].merged.push_back(i);
    }
    if (eq.merges.empty()) eq.standIn.clear();
    // Listed in the order of the kept materials.
    std::sort(eq.merges.begin(), eq.merges.end(), [](const MaterialMerge& a, const MaterialMerge& b) { return a.kept < b.kept; });
    return eq;
}

}  // namespace gltfhost
