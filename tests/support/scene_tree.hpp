// Scene helpers for the command's tests: a compact tree notation to build small scenes and
// to print them, and flat snapshots of whole subtrees that compare names, types, matrices,
// tags and order.
//
// Tree notation. A forest of objects separated by blanks; each object is
//
//     [kind] name [ '{' tag tag ... '}' ] [ '[' children ']' ]
//
// kind: none = polygon object, '#' = null, '~' = spline, '*' = light, '@' = camera.
// A name is any run of characters other than blanks, brackets and braces ("Mat<red>" is one).
// Tags, in order on the object:
//     tex:NAME   texture tag linking the material NAME ("tex:" links a material named "")
//     tex        texture tag without a material
//     phong      phong tag
// Materials with equal names are told apart by an instance suffix: "tex:red@1" is the second
// material named "red" of the document (in the document's material order); the printer adds
// the suffix only where a document holds several materials of one name.
//
// Example: "#C[#Mat<none>[p1 p3] #Mat<red>{tex:red}[p2]]" is a null C holding two nulls; the
// second carries a texture tag of the material "red"; p1, p2, p3 are polygon objects.
//
// Every walk here is iterative: chains a million objects deep are printed, snapshot and
// compared without deep recursion.
#pragma once

#include "emu/host.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace scene {

// ---- Building ------------------------------------------------------------------------------

// Builds the objects of `notation` into `doc` below `parent` (top level when null), appended
// after existing children. Materials are looked up by name (and instance) in the document and
// made when missing. Every object and tag gets a fresh userId (so that moved objects can be
// recognised later). Answers the top-level objects built. A malformed notation throws
// std::invalid_argument naming the position.
std::vector<emu::Object*> Build(emu::Document& doc, std::string_view notation,
                                emu::Object* parent = nullptr);

// The object named `name` in the document (depth-first, first found), or null.
emu::Object* Find(const emu::Document& doc, std::string_view name);

// A fresh id for Node::userId, unique within the test program.
int64_t NextUserId();

// ---- Printing ------------------------------------------------------------------------------

// The notation of one object with everything below it.
std::string Print(const emu::Object* object);
// The notation of the whole document (its top-level objects, blank separated).
std::string Print(const emu::Document& doc);

// ---- Snapshots -----------------------------------------------------------------------------

struct TagRow {
    int32_t type = 0;
    std::string name;
    int material = -1;          // index in the document's materials, -1 = none
    std::string materialName;
    int32_t part = -1;
    int64_t userId = -1;
};

// One object in depth-first pre-order; depth 0 is the snapshot's top.
struct Row {
    int depth = 0;
    int32_t type = 0;
    std::string name;
    emu::Matrix local, world;
    int64_t userId = -1;
    std::vector<TagRow> tags;
};

using Snapshot = std::vector<Row>;

// Rows of the document's material list, for turning Material* into indices.
using MaterialIndex = std::map<const emu::Material*, int>;
MaterialIndex IndexMaterials(const emu::Document& doc);

TagRow SnapTag(const emu::Tag& tag, const MaterialIndex& materials);
Row SnapObject(const emu::Object& object, int depth, const MaterialIndex& materials);

// The object and its whole subtree.
Snapshot Take(const emu::Object* object);
// Every top-level object of the document with its subtree (top-level objects at depth 0).
Snapshot Take(const emu::Document& doc);

struct Tolerance {
    double world = 1e-4;  // relative to the larger magnitude, at least absolute
    double local = 1e-3;
};

// "" when equal (matrices within tolerance), else a description of the first difference with
// the path of names that leads to it.
std::string Diff(const Snapshot& expected, const Snapshot& actual, Tolerance tol = {});

// Matrices equal within `eps` relative to max(1, |a|, |b|) per component.
bool Near(const emu::Matrix& a, const emu::Matrix& b, double eps);
std::string Format(const emu::Matrix& m);

// ---- Host reports --------------------------------------------------------------------------

// The host's reports, one per line ("" when there are none).
std::string Reports(const emu::Host& host);

}  // namespace scene
