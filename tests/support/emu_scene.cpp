/*
 * Turns emulator scenes, matrices and host reports into text that can be compared as strings.
 * Dumping a document dumps its first object and that object's siblings in turn; each of those
 * walks goes down the tree and hands the objects to Line, which formats the local matrix through
 * Text.
 */
#include "emu_scene.hpp"

#include <cmath>
#include <cstdio>

namespace emu_test {

namespace {
void Line(std::string& out, const emu::Object* o, size_t depth) {
    out.append(2 * depth, ' ');
    out += std::to_string(o->type()) + " \"" + std::string(o->name()) + "\" id=" + std::to_string(o->userId) +
           " " + Text(o->local());
    for (const emu::Tag* t = o->firstTag(); t; t = t->next()) {
        out += " {" + std::to_string(t->type());
        if (t->type() == HOST_TYPE_TEXTURE_TAG)
            out += " mat=" + (t->material() ? "\"" + std::string(t->material()->name()) + "\"" : std::string("none")) +
                   " part=" + std::to_string(t->part);
        out += " id=" + std::to_string(t->userId) + "}";
    }
    out += "\n";
}
}  // namespace

std::string Dump(const emu::Object* top) {
    std::string out;
    size_t depth = 0;
    const emu::Object* cur = top;
    Line(out, cur, depth);
    for (;;) {
        if (cur->firstChild()) {
            cur = cur->firstChild();
            Line(out, cur, ++depth);
            continue;
        }
        // Climbs from a finished subtree to the nearest ancestor with a next sibling. Testing
        // against top first keeps the siblings of top out of the dump.
        while (cur != top && !cur->next()) {
            cur = cur->parent();
            --depth;
        }
        if (cur == top) break;
        cur = cur->next();
        Line(out, cur, depth);
    }
    return out;
}

std::string Dump(const emu::Document& doc) {
    std::string out;
    for (const emu::Object* o = doc.firstObject(); o; o = o->next()) out += Dump(o);
    return out;
}

std::string Reports(const emu::Host& host) {
    std::string out;
    for (const emu::Report& r : host.reports()) out += r.operation + ": " + r.message + "\n";
    return out;
}

emu::Matrix Translation(double x, double y, double z) {
    emu::Matrix m;
    m.off = {x, y, z};
    return m;
}

emu::Matrix Scale(double sx, double sy, double sz) {
    emu::Matrix m;
    m.v1 = {sx, 0, 0};
    m.v2 = {0, sy, 0};
    m.v3 = {0, 0, sz};
    return m;
}

// v1 and v2 are the images of the x and y axes: a = pi/2 gives about (0, 1, 0) and (-1, 0, 0).
emu::Matrix RotationZ(double a) {
    emu::Matrix m;
    m.v1 = {std::cos(a), std::sin(a), 0};
    m.v2 = {-std::sin(a), std::cos(a), 0};
    return m;
}

// Six significant digits: 0.70710678 prints as 0.707107, but a tiny 6e-17 still shows instead of
// 0.
std::string Text(const emu::Matrix& m) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "[%g %g %g | %g %g %g | %g %g %g | %g %g %g]", m.off.x, m.off.y,
                  m.off.z, m.v1.x, m.v1.y, m.v1.z, m.v2.x, m.v2.y, m.v2.z, m.v3.x, m.v3.y, m.v3.z);
    return buf;
}

}  // namespace emu_test
