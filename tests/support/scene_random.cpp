/*
 * Builds test scenes in a document from a seeded generator or from plain counts. Random turns one
 * 64-bit state into integers, chances and doubles, and RandomScene draws everything from a single
 * instance, so the order of the draws is part of the result: adding, removing or moving one
 * changes the rest of the scene for every seed. SpreadScene and ChainScene draw nothing and follow
 * from their arguments alone.
 */
#include "scene_random.hpp"

#include "scene_tree.hpp"

#include <cmath>
#include <string>

namespace scene {

uint64_t Random::Next() {
    // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// For n of 1 or less the answer is 0 and no number is drawn, so the state does not advance.
int Random::Below(int n) { return n <= 1 ? 0 : static_cast<int>(Next() % static_cast<uint64_t>(n)); }

bool Random::Chance(int percent) { return Below(100) < percent; }

double Random::Uniform(double lo, double hi) {
    // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53, so the
    // fraction lies in [0, 1).
    return lo + (hi - lo) * (static_cast<double>(Next() >> 11) / 9007199254740992.0);
}

emu::Matrix RandomMatrix(Random& r) {
    const double a = r.Uniform(-3.14159, 3.14159), b = r.Uniform(-1.5, 1.5), c = r.Uniform(-3.14159, 3.14159);
    // Rotation Rz(a) * Rx(b) * Rz(c), rows are the images of the axes.
    auto rz = [](double t) {
        emu::Matrix m;
        m.v1 = {std::cos(t), std::sin(t), 0};
        m.v2 = {-std::sin(t), std::cos(t), 0};
        return m;
    };
    emu::Matrix rx;
    rx.v2 = {0, std::cos(b), std::sin(b)};
    rx.v3 = {0, -std::sin(b), std::cos(b)};
    emu::Matrix m = emu::Multiply(rz(a), emu::Multiply(rx, rz(c)));
    // Each axis is scaled by a factor well away from zero, so the matrix stays invertible, which
    // converting between world and local matrices depends on.
    const double sx = r.Uniform(0.8, 1.25), sy = r.Uniform(0.8, 1.25), sz = r.Uniform(0.8, 1.25);
    m.v1 = {m.v1.x * sx, m.v1.y * sx, m.v1.z * sx};
    m.v2 = {m.v2.x * sy, m.v2.y * sy, m.v2.z * sy};
    m.v3 = {m.v3.x * sz, m.v3.y * sz, m.v3.z * sz};
    // Braces evaluate their elements from left to right, so x, y and z are drawn in a fixed order;
    // as function arguments they would not be.
    m.off = {r.Uniform(-5, 5), r.Uniform(-5, 5), r.Uniform(-5, 5)};
    return m;
}

namespace {

int32_t RandomType(Random& r) {
    // Out of 100: 50 polygon objects, 30 nulls, 7 splines, 7 lights and 6 cameras.
    int k = r.Below(100);
    if (k < 50) return HOST_TYPE_POLYGON_OBJECT;
    if (k < 80) return HOST_TYPE_NULL_OBJECT;
    if (k < 87) return HOST_TYPE_SPLINE_OBJECT;
    if (k < 94) return HOST_TYPE_LIGHT_OBJECT;
    return HOST_TYPE_CAMERA_OBJECT;
}

void RandomTags(emu::Document& doc, emu::Object* o, Random& r, const std::vector<emu::Material*>& materials) {
    bool polygon = o->type() == HOST_TYPE_POLYGON_OBJECT;
    // A polygon object has no tags in 25 of 100 cases and otherwise one to three; other objects
    // have none in 40 of 100 and otherwise one.
    int count = polygon ? (r.Chance(25) ? 0 : 1 + r.Below(3)) : (r.Chance(40) ? 0 : 1);
    for (int i = 0; i < count; ++i) {
        int k = r.Below(100);
        emu::Tag* t;
        // Needs at least one material: Below(0) answers 0, which would index an empty vector.
        if (k < 70) t = doc.addTextureTag(o, materials[r.Below(static_cast<int>(materials.size()))]);
        else if (k < 85) t = doc.addTextureTag(o, nullptr);
        else t = doc.addTag(o, HOST_TYPE_PHONG_TAG);
        t->userId = NextUserId();
    }
}

}  // namespace

void RandomScene(emu::Document& doc, uint64_t seed) {
    Random r(seed);
    static const char* const kNames[] = {"red", "green", "blue", "red", "steel", "", "green"};
    std::vector<emu::Material*> materials;
    int materialCount = 1 + r.Below(6);
    for (int i = 0; i < materialCount; ++i) materials.push_back(doc.addMaterial(kNames[r.Below(7)]));

    std::vector<emu::Object*> all;
    struct Pending {
        emu::Object* parent;
        int depth;
    };
    std::vector<Pending> todo;
    int topLevel = 1 + r.Below(4);
    // Between 8 and 47 objects below the top level. Top-level objects are not charged to it, so a
    // scene has at most 4 + 47 = 51 objects.
    int budget = 8 + r.Below(40);
    for (int i = 0; i < topLevel; ++i) todo.push_back({nullptr, 0});
    // Breadth of each level is drawn when its parent is made; the budget caps the whole scene.
    for (size_t at = 0; at < todo.size(); ++at) {
        Pending p = todo[at];
        int32_t type = p.depth == 0 && r.Chance(70) ? HOST_TYPE_NULL_OBJECT : RandomType(r);
        emu::Object* o = doc.addObject(type, "o" + std::to_string(all.size()), p.parent, RandomMatrix(r));
        o->userId = NextUserId();
        RandomTags(doc, o, r, materials);
        all.push_back(o);
        if (p.depth < 6 && budget > 0) {
            int children = r.Below(type == HOST_TYPE_NULL_OBJECT ? 5 : 3);
            if (children > budget) children = budget;
            budget -= children;
            for (int c = 0; c < children; ++c) todo.push_back({o, p.depth + 1});
        }
    }
    // Breadth-first creation appends children in order, so sibling order is creation order.

    int selections = 1 + r.Below(3);
    // Picks are independent, so the same object can be drawn twice, or one pick can lie below
    // another.
    for (int i = 0; i < selections; ++i) {
        emu::Object* pick;
        if (r.Chance(60)) {
            std::vector<emu::Object*> top;
            for (emu::Object* o : all)
                if (!o->parent() || o->parent() == doc.root()) top.push_back(o);
            pick = top[r.Below(static_cast<int>(top.size()))];
        } else {
            pick = all[r.Below(static_cast<int>(all.size()))];
        }
        doc.select(pick);
    }
    if (r.Chance(20)) doc.setActive(all[r.Below(static_cast<int>(all.size()))]);
}

void SpreadScene(emu::Document& doc, emu::Object* container, int count, int materials) {
    std::vector<emu::Material*> mats;
    mats.reserve(materials);
    for (int i = 0; i < materials; ++i) mats.push_back(doc.addMaterial("m" + std::to_string(i)));
    // The divisions round up. For count = 100 there are 7 leaves, 3 mids (the root of 7 rounded
    // up) and 3 leaves per mid; the checks on made stop the loops in the third mid, whose only
    // leaf gets the last 4 objects.
    const int perLeaf = 16;
    int leaves = (count + perLeaf - 1) / perLeaf;
    int mids = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(leaves))));
    int leavesPerMid = mids ? (leaves + mids - 1) / mids : 0;
    int made = 0;
    emu::Matrix shift;
    shift.off = {1, 0, 0};
    for (int m = 0; m < mids && made < count; ++m) {
        emu::Object* mid = doc.addObject(HOST_TYPE_NULL_OBJECT, "mid" + std::to_string(m), container, shift);
        for (int l = 0; l < leavesPerMid && made < count; ++l) {
            emu::Object* leaf = doc.addObject(HOST_TYPE_NULL_OBJECT, "leaf", mid, shift);
            for (int k = 0; k < perLeaf && made < count; ++k, ++made) {
                emu::Matrix local;
                local.off = {0, static_cast<double>(k), static_cast<double>(l)};
                emu::Object* p = doc.addObject(HOST_TYPE_POLYGON_OBJECT, "p", leaf, local);
                p->userId = made;  // its place in walk order
                // materials must be above zero whenever count is, or this divides by zero.
                doc.addTextureTag(p, mats[made % materials]);
            }
        }
    }
}

emu::Object* ChainScene(emu::Document& doc, emu::Object* container, int depth) {
    emu::Material* mats[3] = {doc.addMaterial("a"), doc.addMaterial("b"), doc.addMaterial("c")};
    emu::Matrix step;
    step.off = {0.01, 0, 0};
    emu::Object* at = container;
    for (int i = 0; i < depth; ++i) {
        bool polygon = i % 2 == 0;
        at = doc.addObject(polygon ? HOST_TYPE_POLYGON_OBJECT : HOST_TYPE_NULL_OBJECT, polygon ? "p" : "n", at, step);
        // k numbers the polygon objects: k = 0, 1, 2 take a, b, c, k = 3 gets the tag without
        // material, and k = 4 goes on with b because 4 % 3 = 1. With depth 0 the loop is skipped
        // and the container itself is answered.
        int k = i / 2;
        if (polygon) doc.addTextureTag(at, k % 4 != 3 ? mats[k % 3] : nullptr);
    }
    return at;
}

}  // namespace scene
