/*
 * Turns a compact text into a scene, and a scene back into text or into flat rows that can be
 * compared. Build parses the text in one pass with a stack of parents, while Print, Find and Take
 * go through the object links without recursion. Snapshots hold copied values and material indices
 * instead of pointers, so Diff can compare a scene with an earlier state of itself or with another
 * scene. The userIds that Build hands out let Diff tell a moved object from a new one of the same
 * name.
 */
#include "scene_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace scene {

namespace {

// The kind signs and '@' and ':' count as name characters, so "tex:red@1" is read as one token and
// a kind sign matters only in front of a name.
bool IsNameChar(char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '[' && c != ']' && c != '{' && c != '}';
}

// Zero means that the character is no kind sign; Build then makes a polygon object and keeps the
// character as the start of the name.
int32_t KindOf(char c) {
    switch (c) {
    case '#': return HOST_TYPE_NULL_OBJECT;
    case '~': return HOST_TYPE_SPLINE_OBJECT;
    case '*': return HOST_TYPE_LIGHT_OBJECT;
    case '@': return HOST_TYPE_CAMERA_OBJECT;
    default: return 0;
    }
}

std::string KindPrefix(int32_t type) {
    switch (type) {
    case HOST_TYPE_POLYGON_OBJECT: return "";
    case HOST_TYPE_NULL_OBJECT: return "#";
    case HOST_TYPE_SPLINE_OBJECT: return "~";
    case HOST_TYPE_LIGHT_OBJECT: return "*";
    case HOST_TYPE_CAMERA_OBJECT: return "@";
    default: return "?" + std::to_string(type) + ":";
    }
}

// The position is a zero-based offset, and the message counts from one.
[[noreturn]] void Malformed(std::string_view notation, size_t at, const std::string& what) {
    throw std::invalid_argument("scene notation, character " + std::to_string(at + 1) + ": " +
                                what + " in \"" + std::string(notation) + "\"");
}

// The material named by a tag token ("red", "red@1", ""), made when the document lacks it.
emu::Material* MaterialFor(emu::Document& doc, std::string_view token) {
    std::string name(token);
    size_t instance = 0;
    size_t at = token.rfind('@');
    // A suffix counts only when at least one digit and nothing else follows the last '@': "red@1"
    // gives name "red" and instance 1, while "red@" and "a@b" stay whole names.
    if (at != std::string_view::npos && at + 1 < token.size() &&
        std::all_of(token.begin() + at + 1, token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        name = std::string(token.substr(0, at));
        instance = std::stoul(std::string(token.substr(at + 1)));
    }
    size_t seen = 0;
    for (emu::Material* m : doc.materials()) {
        if (m->name() == name) {
            if (seen == instance) return m;
            ++seen;
        }
    }
    emu::Material* made = nullptr;
    // Fills the gap up to the wanted instance: with one "red" in the document, "red@2" makes two
    // more and answers the second of them. The loop runs at least once, because an existing
    // instance has already been returned.
    for (; seen <= instance; ++seen) made = doc.addMaterial(name);
    return made;
}

std::string MaterialToken(const emu::Material* m) {
    const emu::Document* doc = m->document();
    if (!doc) return std::string(m->name());
    size_t same = 0, instance = 0;
    for (const emu::Material* other : doc->materials()) {
        if (other->name() != m->name()) continue;
        if (other == m) instance = same;
        ++same;
    }
    // A name held by one material is printed bare, and the first of several gets "@0", which
    // MaterialFor reads back as the same instance.
    if (same <= 1) return std::string(m->name());
    return std::string(m->name()) + "@" + std::to_string(instance);
}

std::string TagText(const emu::Tag& t) {
    if (t.type() == HOST_TYPE_TEXTURE_TAG) {
        if (!t.material()) return "tex";
        return "tex:" + MaterialToken(t.material());
    }
    if (t.type() == HOST_TYPE_PHONG_TAG) return "phong";
    return "tag" + std::to_string(t.type());
}

std::string ObjectText(const emu::Object& o) {
    std::string s = KindPrefix(o.type()) + std::string(o.name());
    if (const emu::Tag* t = o.firstTag()) {
        s += '{';
        for (bool first = true; t; t = t->next(), first = false) {
            if (!first) s += ' ';
            s += TagText(*t);
        }
        s += '}';
    }
    return s;
}

// Visits `top` and everything below it in pre-order, without recursion. visit(object, depth)
// with depth 0 for `top`. With skipTop, `top` itself is not visited (a document's root).
template <class Visit>
void Walk(const emu::Object* top, bool skipTop, Visit visit) {
    if (!top) return;
    const emu::Object* o = top;
    int depth = 0;
    if (skipTop) {
        o = top->firstChild();
        depth = 1;
        if (!o) return;
    }
    for (;;) {
        // The links are read after the visit, so a visitor must leave the tree's structure alone.
        visit(*o, depth);
        if (o->firstChild()) {
            o = o->firstChild();
            ++depth;
            continue;
        }
        // Climbs from a last sibling to the nearest ancestor that has a next one. In "A[B[C] D]"
        // the walk goes from C at depth 2 up to B at depth 1, then on to D. Stopping at top keeps
        // its own siblings out, and a null parent is taken for top so that the climb still ends.
        while (o != top && !o->next()) {
            o = o->parent() ? o->parent() : top;
            --depth;
        }
        if (o == top) return;
        o = o->next();
    }
}

}  // namespace

int64_t NextUserId() {
    // Ids begin at 1, so none equals the -1 that marks a row without an id.
    static int64_t next = 1;
    return next++;
}

std::vector<emu::Object*> Build(emu::Document& doc, std::string_view n, emu::Object* parent) {
    std::vector<emu::Object*> top;
    // The bottom entry is the caller's parent, which may be null, and stays for the whole parse; a
    // size of 1 therefore means top level. A malformed notation throws midway and leaves the
    // objects built so far in the document.
    std::vector<emu::Object*> parents{parent};
    emu::Object* last = nullptr;
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < n.size() && (n[i] == ' ' || n[i] == '\t' || n[i] == '\n')) ++i;
    };
    for (;;) {
        skipBlanks();
        if (i >= n.size()) break;
        char c = n[i];
        if (c == '[') {
            if (!last) Malformed(n, i, "'[' without an object before it");
            parents.push_back(last);
            // With no object pending, a second '[' or a '{' right after this one is refused.
            last = nullptr;
            ++i;
            continue;
        }
        if (c == ']') {
            if (parents.size() <= 1) Malformed(n, i, "']' without a matching '['");
            parents.pop_back();
            // Cleared here too, so tags have to stand before the children: "A[B]{phong}" is
            // malformed.
            last = nullptr;
            ++i;
            continue;
        }
        if (c == '{') {
            if (!last) Malformed(n, i, "'{' without an object before it");
            ++i;
            for (;;) {
                skipBlanks();
                if (i >= n.size()) Malformed(n, i, "missing '}'");
                if (n[i] == '}') {
                    ++i;
                    break;
                }
                size_t start = i;
                while (i < n.size() && IsNameChar(n[i])) ++i;
                std::string_view tag = n.substr(start, i - start);
                // A bracket or an opening brace inside the tag list ends up here, since it is no
                // name character and leaves the token empty.
                if (tag.empty()) Malformed(n, i, "expected a tag");
                emu::Tag* made = nullptr;
                if (tag == "tex") {
                    made = doc.addTextureTag(last, nullptr);
                } else if (tag.substr(0, 4) == "tex:") {
                    made = doc.addTextureTag(last, MaterialFor(doc, tag.substr(4)));
                } else if (tag == "phong") {
                    made = doc.addTag(last, HOST_TYPE_PHONG_TAG);
                } else {
                    Malformed(n, start, "unknown tag \"" + std::string(tag) + "\"");
                }
                made->userId = NextUserId();
            }
            continue;
        }
        if (c == '}') Malformed(n, i, "'}' without a matching '{'");
        int32_t type = KindOf(c);
        // Only one sign is consumed: "##a" is a null named "#a", and "#" alone lacks a name.
        if (type) ++i;
        else type = HOST_TYPE_POLYGON_OBJECT;
        size_t start = i;
        while (i < n.size() && IsNameChar(n[i])) ++i;
        if (i == start) Malformed(n, i, "expected an object name");
        last = doc.addObject(type, std::string(n.substr(start, i - start)), parents.back());
        last->userId = NextUserId();
        if (parents.size() == 1) top.push_back(last);
    }
    if (parents.size() != 1) Malformed(n, n.size(), "missing ']'");
    return top;
}

emu::Object* Find(const emu::Document& doc, std::string_view name) {
    const emu::Object* found = nullptr;
    Walk(doc.root(), true, [&](const emu::Object& o, int) {
        // Walk cannot be stopped early, so the first match is kept while the rest is still
        // visited.
        if (!found && o.name() == name) found = &o;
    });
    return const_cast<emu::Object*>(found);
}

namespace {

// Walks on its own instead of through Walk, because a closing bracket belongs to each step up,
// which a visitor is not told about.
void PrintBelow(const emu::Object* top, bool skipTop, std::string& out) {
    if (!top) return;
    const emu::Object* o = skipTop ? top->firstChild() : top;
    if (!o) return;
    for (;;) {
        out += ObjectText(*o);
        if (o->firstChild()) {
            out += '[';
            o = o->firstChild();
            continue;
        }
        while (o != top && !o->next()) {
            o = o->parent() ? o->parent() : top;
            // A skipped top had no '[' written for it, so climbing back to it closes nothing. For
            // "A[B C]" in a document, the climb from C to A writes the one ']'.
            if (o != top || !skipTop) out += ']';
        }
        if (o == top) return;
        out += ' ';
        o = o->next();
    }
}

}  // namespace

std::string Print(const emu::Object* object) {
    std::string out;
    PrintBelow(object, false, out);
    return out;
}

std::string Print(const emu::Document& doc) {
    std::string out;
    PrintBelow(doc.root(), true, out);
    return out;
}

MaterialIndex IndexMaterials(const emu::Document& doc) {
    MaterialIndex index;
    int i = 0;
    for (const emu::Material* m : doc.materials()) index[m] = i++;
    return index;
}

TagRow SnapTag(const emu::Tag& t, const MaterialIndex& materials) {
    TagRow r;
    r.type = t.type();
    r.name = t.name();
    r.part = t.part;
    r.userId = t.userId;
    if (t.type() == HOST_TYPE_TEXTURE_TAG && t.material()) {
        auto it = materials.find(t.material());
        // -2 marks a linked material that is not in the index, apart from -1 for no material.
        // Objects without a document are snapped with an empty index, so their linked materials
        // all get -2.
        r.material = it == materials.end() ? -2 : it->second;
        r.materialName = t.material()->name();
    }
    return r;
}

Row SnapObject(const emu::Object& o, int depth, const MaterialIndex& materials) {
    Row r;
    r.depth = depth;
    r.type = o.type();
    r.name = o.name();
    r.local = o.local();
    r.world = o.world();
    r.userId = o.userId;
    for (const emu::Tag* t = o.firstTag(); t; t = t->next()) r.tags.push_back(SnapTag(*t, materials));
    return r;
}

Snapshot Take(const emu::Object* object) {
    Snapshot s;
    if (!object) return s;
    MaterialIndex materials;
    if (const emu::Document* d = object->document()) materials = IndexMaterials(*d);
    Walk(object, false, [&](const emu::Object& o, int depth) { s.push_back(SnapObject(o, depth, materials)); });
    return s;
}

Snapshot Take(const emu::Document& doc) {
    Snapshot s;
    MaterialIndex materials = IndexMaterials(doc);
    Walk(doc.root(), true, [&](const emu::Object& o, int depth) {
        // The root is skipped but counted by Walk, so its children arrive at depth 1 and are moved
        // to 0.
        s.push_back(SnapObject(o, depth - 1, materials));
    });
    return s;
}

bool Near(const emu::Matrix& a, const emu::Matrix& b, double eps) {
    auto near = [eps](double x, double y) {
        // The floor of 1 makes the test absolute for small values: with eps 1e-4, 0 and 0.00005
        // are equal, and 2000 may differ by about 0.2. A NaN on either side fails the comparison.
        double scale = std::max({1.0, std::fabs(x), std::fabs(y)});
        return std::fabs(x - y) <= eps * scale;
    };
    auto nearV = [&](const emu::Vec3& x, const emu::Vec3& y) {
        return near(x.x, y.x) && near(x.y, y.y) && near(x.z, y.z);
    };
    return nearV(a.off, b.off) && nearV(a.v1, b.v1) && nearV(a.v2, b.v2) && nearV(a.v3, b.v3);
}

std::string Format(const emu::Matrix& m) {
    // Twelve numbers of at most 13 characters, as in "-1.23457e-308", and 32 characters of fixed
    // text fit with room to spare.
    char buf[256];
    std::snprintf(buf, sizeof buf, "[off %.6g %.6g %.6g | v1 %.6g %.6g %.6g | v2 %.6g %.6g %.6g | v3 %.6g %.6g %.6g]",
                  m.off.x, m.off.y, m.off.z, m.v1.x, m.v1.y, m.v1.z, m.v2.x, m.v2.y, m.v2.z, m.v3.x,
                  m.v3.y, m.v3.z);
    return buf;
}

namespace {

std::string TagRowText(const TagRow& t) {
    std::string s = t.type == HOST_TYPE_TEXTURE_TAG ? "tex" : t.type == HOST_TYPE_PHONG_TAG ? "phong" : "tag" + std::to_string(t.type);
    if (t.material >= 0) s += ":" + t.materialName + "(#" + std::to_string(t.material) + ")";
    s += " id " + std::to_string(t.userId);
    if (t.part != -1) s += " part " + std::to_string(t.part);
    return s;
}

std::string TagsText(const std::vector<TagRow>& tags) {
    std::string s = "{";
    for (size_t i = 0; i < tags.size(); ++i) s += (i ? ", " : "") + TagRowText(tags[i]);
    return s + "}";
}

}  // namespace

std::string Diff(const Snapshot& expected, const Snapshot& actual, Tolerance tol) {
    std::vector<std::string> path;
    auto where = [&](size_t i) {
        std::string p;
        for (const std::string& s : path) p += s + "/";
        return "row " + std::to_string(i) + " (" + p + ")";
    };
    size_t n = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < n; ++i) {
        const Row& e = expected[i];
        const Row& a = actual[i];
        // Cuts the path back to the ancestors of this row before its own name is added. For
        // expected depths 0, 1, 2, 1 the last row finds three names, keeps one and ends with two.
        if (static_cast<int>(path.size()) > e.depth) path.resize(e.depth);
        path.push_back(e.name);
        // Depth is compared first, so an object hung elsewhere is reported as such and not as a
        // difference in name or matrix.
        if (e.depth != a.depth)
            return where(i) + ": depth " + std::to_string(a.depth) + ", expected " + std::to_string(e.depth) +
                   " (object \"" + a.name + "\")";
        if (e.type != a.type)
            return where(i) + ": type " + std::to_string(a.type) + ", expected " + std::to_string(e.type);
        if (e.name != a.name) return where(i) + ": name \"" + a.name + "\", expected \"" + e.name + "\"";
        if (e.userId != a.userId)
            return where(i) + ": object id " + std::to_string(a.userId) + ", expected " + std::to_string(e.userId);
        // The loop needs equal counts, since one index serves both lists; order matters as well.
        bool tagsEqual = e.tags.size() == a.tags.size();
        for (size_t k = 0; tagsEqual && k < e.tags.size(); ++k) {
            const TagRow& x = e.tags[k];
            const TagRow& y = a.tags[k];
            tagsEqual = x.type == y.type && x.name == y.name && x.material == y.material &&
                        x.materialName == y.materialName && x.part == y.part && x.userId == y.userId;
        }
        if (!tagsEqual) return where(i) + ": tags " + TagsText(a.tags) + ", expected " + TagsText(e.tags);
        if (!Near(e.world, a.world, tol.world))
            return where(i) + ": world matrix " + Format(a.world) + ", expected " + Format(e.world);
        if (!Near(e.local, a.local, tol.local))
            return where(i) + ": local matrix " + Format(a.local) + ", expected " + Format(e.local);
    }
    // Reached only when the shared rows agree. With 5 rows expected and 3 found, n is 3 and
    // longer[3] is the first missing object.
    if (expected.size() != actual.size()) {
        const Snapshot& longer = expected.size() > actual.size() ? expected : actual;
        return std::to_string(actual.size()) + " objects, expected " + std::to_string(expected.size()) +
               "; first extra: \"" + longer[n].name + "\" at depth " + std::to_string(longer[n].depth) +
               (expected.size() > actual.size() ? " (missing)" : " (unexpected)");
    }
    return "";
}

std::string Reports(const emu::Host& host) {
    std::string s;
    // The line break makes even a report with empty texts differ from the "" that stands for no
    // reports.
    for (const emu::Report& r : host.reports()) s += r.operation + ": " + r.message + "\n";
    return s;
}

}  // namespace scene
