// One JSON object of a document written again with a few members changed: chosen members get
// new values (added at the end when absent) or go, index numbers inside a member are
// renumbered in place, and every other byte of the object comes out as it stood.
#pragma once

#include "gltf_text.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace gltftext {

class ObjectEdit {
public:
    // `object` is the span of an object in doc.json; `depth` its nesting (the top-level object
    // is 0, an element of a top-level array 2), for new members to line up in indented text.
    ObjectEdit(const Document& doc, Span object, int depth);

    void set(std::string_view key, std::string valueText);
    // Fresh value text in the document's layout, at this object's members' depth.
    void set(std::string_view key, const std::function<void(JsonWriter&)>& write);
    void drop(std::string_view key);
    // Every number of member `key` (a number, or an array of numbers) becomes map(number);
    // the whitespace between them stays.
    void renumber(std::string_view key, std::function<int64_t(int64_t)> map);

    bool empty() const { return edits_.empty(); }
    // Appends the object's new text to `out`.
    void write(std::string& out) const;
    std::string text() const;

private:
    struct Edit {
        std::string key;
        enum Kind { Set, Drop, Renumber } kind;
        std::string value;
        std::function<int64_t(int64_t)> map;
    };
    const Document& doc_;
    Span object_;
    int depth_;
    std::vector<Edit> edits_;

    const Edit* find(std::string_view key) const;
};

// Fresh JSON text of one value in `layout`, its first line at nesting `depth`.
std::string FreshValue(const Layout& layout, int depth, const std::function<void(JsonWriter&)>& write);

}  // namespace gltftext
