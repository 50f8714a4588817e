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
    // The same edit for another object at the same depth, with no changes yet (one edit can
    // write the elements of an array one after another).
    void reset(Span object);
    Span object() const { return object_; }

    // Keys are kept as views: they must outlive the edit (the callers' are literals).
    void set(std::string_view key, std::string_view valueText);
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
        std::string_view key;
        enum Kind { Set, Drop, Renumber } kind;
        uint32_t valueAt = 0, valueSize = 0;  // a new value's text in values_
        std::function<int64_t(int64_t)> map;
    };
    const Document& doc_;
    Span object_;
    int depth_;
    std::string lineStart_;  // what opens a member on its own line
    std::vector<Edit> edits_;
    std::string values_;

    void add(Edit e);
    const Edit* find(std::string_view key) const;
};

// Fresh JSON text of one value in `layout`, its first line at nesting `depth`.
std::string FreshValue(const Layout& layout, int depth, const std::function<void(JsonWriter&)>& write);

}  // namespace gltftext
