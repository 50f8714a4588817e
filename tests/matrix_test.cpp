// The matrix library the emulator and the command-line host share: inverses (and what placing
// below a flattened parent gives, in the library and in the emulator's scene), the split into
// translation, rotation and scale, and the split of sheared placements.
#include "emu/host.hpp"
#include "emu_scene.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using emu::Matrix;
using emu_test::RotationZ;
using emu_test::Scale;
using emu_test::Text;
using emu_test::Translation;

Matrix Trs(const emu::Trs& t) { return emu::FromTrs(t); }

// Whether the placement's offset is (x, y, z).
bool At(const Matrix& m, double x, double y, double z) {
    return std::fabs(m.off.x - x) < 1e-12 && std::fabs(m.off.y - y) < 1e-12 && std::fabs(m.off.z - z) < 1e-12;
}

// A placement with every part: translation, a rotation off the axes, a non-uniform scale.
Matrix General() { return Trs({{3, -2, 7}, {0.1, 0.7, -0.2, 0.67}, {2, 0.5, 1.5}}); }

struct InverseCase {
    const char* name;
    Matrix m;
};

TEST(Matrix, InverseUndoesEveryRegularPlacement) {
    const InverseCase cases[] = {
        {"Identity", Matrix{}},
        {"Translation", Translation(1, -2, 3)},
        {"General", General()},
        {"Mirrored", emu::Multiply(Translation(4, 0, 0), Scale(-1, 1, 1))},
        {"Sheared", Matrix{{1, 2, 3}, {1, 0, 0}, {0.8, 1, 0}, {0, 0.3, 1}}},
        // Small but regular: the threshold is relative to the matrix's own size.
        {"Tiny", emu::Multiply(Scale(1e-9, 2e-9, 1e-9), RotationZ(0.4))},
        {"Huge", emu::Multiply(Scale(1e9, 1e9, 3e9), RotationZ(-1.1))},
    };
    for (const InverseCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(emu::Invertible(c.m));
        const Matrix inv = emu::Inverse(c.m);
        EXPECT_TRUE(emu::Close(emu::Multiply(c.m, inv), Matrix{}, 1e-12)) << Text(emu::Multiply(c.m, inv));
        EXPECT_TRUE(emu::Close(emu::Multiply(inv, c.m), Matrix{}, 1e-12)) << Text(emu::Multiply(inv, c.m));
    }
}

// A parent that flattens space has no inverse. Placing below it with Inverse() lands exactly on
// any placement the parent can reach (every placement of something that lay below it), and on
// the nearest one it can reach otherwise; and Inverse() is then the pseudo-inverse.
TEST(Matrix, PlacingBelowAFlattenedParentLandsWhereItCan) {
    const Matrix flatY = emu::Multiply(Translation(5, 1, 0), Scale(2, 0, 1));
    const InverseCase cases[] = {
        {"OneAxisFlat", flatY},
        {"RotatedAndFlat", emu::Multiply(General(), Scale(1, 1, 0))},
        {"TwoAxesFlat", emu::Multiply(Translation(0, 3, 0), Scale(0, 0, 4))},
        {"AllAxesFlat", emu::Multiply(Translation(1, 2, 3), Scale(0, 0, 0))},
        {"TwoAxesParallel", Matrix{{1, 1, 1}, {1, 2, 0}, {2, 4, 0}, {0, 0, 1}}},
        {"AlmostFlat", emu::Multiply(General(), Scale(1, 1e-15, 1))},
    };
    for (const InverseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix& parent = c.m;
        EXPECT_FALSE(emu::Invertible(parent));
        const Matrix inv = emu::Inverse(parent);
        // The pseudo-inverse's defining identities.
        EXPECT_TRUE(emu::Close(emu::Multiply(emu::Multiply(parent, inv), parent), parent, 1e-9));
        EXPECT_TRUE(emu::Close(emu::Multiply(emu::Multiply(inv, parent), inv), inv, 1e-9));

        const Matrix reachable = emu::Multiply(parent, General());
        EXPECT_TRUE(emu::Close(emu::Multiply(parent, emu::Multiply(inv, reachable)), reachable, 1e-9));
        // Out of reach: the result stays in the parent's space, and placing again changes nothing.
        const Matrix wanted = Translation(-3, 8, 2);
        const Matrix landed = emu::Multiply(parent, emu::Multiply(inv, wanted));
        EXPECT_TRUE(emu::Close(emu::Multiply(parent, emu::Multiply(inv, landed)), landed, 1e-9)) << Text(landed);
    }
    // Flattened along Y at y = 1: the nearest point keeps X and Z, and Y goes to the plane.
    const Matrix landed = emu::Multiply(flatY, emu::Multiply(emu::Inverse(flatY), Translation(-3, 8, 2)));
    EXPECT_TRUE(At(landed, -3, 1, 2)) << Text(landed);
}

TEST(Matrix, NonFiniteHasNoInverseAndIsNeverClose) {
    const double inf = std::numeric_limits<double>::infinity();
    const Matrix bad{{0, 0, 0}, {inf, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    EXPECT_FALSE(emu::Invertible(bad));
    const Matrix inv = emu::Inverse(bad);
    EXPECT_TRUE(std::isnan(inv.v1.x) && std::isnan(inv.off.z));
    EXPECT_FALSE(emu::Close(inv, inv, 1));
}

struct TrsCase {
    const char* name;
    Matrix m;
    bool mirrorAllowed;
    bool splits;  // into translation, rotation and scale
};

TEST(Matrix, DecomposeTrsGivesBackTheSamePlacementOrRefuses) {
    const TrsCase cases[] = {
        {"Identity", Matrix{}, false, true},
        {"General", General(), false, true},
        {"HalfTurn", Trs({{0, 0, 0}, {0, 1, 0, 0}, {1, 1, 1}}), false, true},
        {"MirroredRefused", Scale(1, -1, 1), false, false},
        {"MirroredAllowed", emu::Multiply(General(), Scale(1, 1, -1)), true, true},
        {"Sheared", Matrix{{0, 0, 0}, {1, 0, 0}, {0.5, 1, 0}, {0, 0, 1}}, true, false},
        {"ZeroScale", Scale(1, 0, 1), true, false},
    };
    for (const TrsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<emu::Trs> trs = emu::DecomposeTrs(c.m, c.mirrorAllowed);
        ASSERT_EQ(trs.has_value(), c.splits);
        if (!trs) continue;
        EXPECT_TRUE(emu::Close(emu::FromTrs(*trs), c.m, 1e-9)) << Text(emu::FromTrs(*trs));
        EXPECT_GE(trs->r[3], 0) << "the rotation is written with w >= 0";
    }
}

TEST(Matrix, ShearedPlacementSplitsIntoTwoTrs) {
    // A non-uniform scale above a rotation, at sizes far from 1 too.
    for (double size : {1.0, 1e-8, 1e6}) {
        SCOPED_TRACE(size);
        const Matrix sheared = emu::Multiply(Translation(1, 2, 3),
                                             emu::Multiply(Scale(3 * size, size, size), RotationZ(M_PI / 8)));
        ASSERT_FALSE(emu::DecomposeTrs(sheared, true));
        const std::optional<emu::TrsPair> pair = emu::SplitSheared(sheared);
        ASSERT_TRUE(pair);
        EXPECT_TRUE(emu::Close(emu::Multiply(emu::FromTrs(pair->outer), emu::FromTrs(pair->inner)), sheared, 1e-9));
        EXPECT_EQ(pair->inner.t, (std::array<double, 3>{0, 0, 0}));
        EXPECT_EQ(pair->inner.s, (std::array<double, 3>{1, 1, 1}));
    }
    const Matrix sheared = emu::Multiply(Translation(1, 2, 3), emu::Multiply(Scale(3, 1, 1), RotationZ(M_PI / 8)));
    // Mirrored and sheared: the mirror goes into the outer scale.
    const Matrix mirrored = emu::Multiply(sheared, Scale(1, 1, -1));
    const std::optional<emu::TrsPair> m = emu::SplitSheared(mirrored);
    ASSERT_TRUE(m);
    EXPECT_TRUE(emu::Close(emu::Multiply(emu::FromTrs(m->outer), emu::FromTrs(m->inner)), mirrored, 1e-9));
    EXPECT_FALSE(emu::SplitSheared(Scale(2, 0, 1)));
}

TEST(Matrix, ColumnMajorRoundTrip) {
    double cm[16];
    emu::ToColumnMajor(General(), cm);
    EXPECT_EQ(cm[3], 0);
    EXPECT_EQ(cm[15], 1);
    EXPECT_EQ(cm[12], 3);  // the translation is the last column
    const Matrix back = emu::FromColumnMajor(cm);
    EXPECT_TRUE(emu::NearlyEqual(back, General(), 0));
    EXPECT_TRUE(emu::IsIdentity(emu::FromTrs({})));
    EXPECT_FALSE(emu::IsIdentity(Translation(0, 0, 1e-300)));
}

// The emulator places objects the same way, whether the application sets a world matrix or the
// plugin does through the table: below a flattened parent an object keeps its world placement
// where the parent can reach it.
TEST(Matrix, EmulatorPlacesBelowAFlattenedParentWhereItCan) {
    emu::Host host;
    emu::Document& doc = host.newDocument();
    const HostTable& t = *host.table();
    const Matrix flat = emu::Multiply(Translation(0, 4, 0), Scale(2, 0, 2));
    emu::Object* parent = doc.addObject(HOST_TYPE_NULL_OBJECT, "Flat", nullptr, flat);
    const Matrix inside = emu::Multiply(flat, emu::Multiply(Translation(1, 5, 2), RotationZ(0.5)));

    emu::Object* byApplication = doc.addObject(HOST_TYPE_POLYGON_OBJECT, "A", parent);
    byApplication->setWorld(inside);
    EXPECT_TRUE(emu::Close(byApplication->world(), inside, 1e-12)) << Text(byApplication->world());

    emu::Object* byPlugin = doc.addObject(HOST_TYPE_POLYGON_OBJECT, "P", parent);
    const HostMatrix wanted = emu::ToHost(inside);
    t.SetWorldMatrix(byPlugin->handle(), &wanted, 1);
    HostMatrix got;
    t.GetWorldMatrix(byPlugin->handle(), &got);
    EXPECT_TRUE(emu::Close(emu::FromHost(got), emu::FromHost(wanted), 1e-6)) << Text(emu::FromHost(got));

    // Out of reach (off the parent's plane y = 4): the nearest placement, on the plane.
    emu::Object* off = doc.addObject(HOST_TYPE_POLYGON_OBJECT, "Off", parent);
    off->setWorld(Translation(1, 9, 1));
    EXPECT_TRUE(At(off->world(), 1, 4, 1)) << Text(off->world());
    EXPECT_TRUE(host.reports().empty());
}

}  // namespace
