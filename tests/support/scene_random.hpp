// Scene generators for the command's tests and benchmarks: small random scenes that mix every
// case the regrouping must handle, large scenes of many polygon objects spread over nested
// nulls, and very deep chains. Everything is built through the application side of the
// emulator (Document::addObject and friends) and is reproducible from its seed.
#pragma once

#include "emu/host.hpp"

#include <cstdint>
#include <vector>

namespace scene {

// A small deterministic generator (the same sequence in both widths).
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    uint64_t Next();
    int Below(int n);                   // 0 .. n-1
    bool Chance(int percent);           // true in `percent` of the calls
    double Uniform(double lo, double hi);

private:
    uint64_t state_;
};

// A random local matrix: a rotation, a mild scale per axis and a translation.
emu::Matrix RandomMatrix(Random& r);

// A random scene in `doc`: a few top-level objects with nested nulls and polygon objects,
// other object types, polygon objects below polygon objects, shared materials, materials of
// equal names and of empty name, texture tags without material, objects without tags, second
// texture tags and phong tags, texture tags on nulls and other objects (which the objects below
// them inherit); random local matrices. One to three objects are selected, sometimes one below
// another, sometimes a polygon object; now and then one is active.
void RandomScene(emu::Document& doc, uint64_t seed);

// `count` polygon objects below `container`, spread over two levels of nulls (up to 16
// polygon objects per null), each with one texture tag of one of `materials` materials
// (object i uses material i mod materials, and has userId i), with translated local matrices.
void SpreadScene(emu::Document& doc, emu::Object* container, int count, int materials);

// A chain `depth` objects deep below `container`; level i is a polygon object when i is even
// and a null when odd; polygon objects use materials "a", "b", "c" in turn, every fourth one
// a texture tag without material instead (so that it has none of its own and does not take
// the one above it). Answers the deepest object.
emu::Object* ChainScene(emu::Document& doc, emu::Object* container, int depth);

}  // namespace scene
