// Affine placements in double precision, laid out as the host's matrices are: a point p maps to
// off + p.x*v1 + p.y*v2 + p.z*v3 (v1, v2, v3 are the images of the X, Y and Z axes).
//
// glTF nodes carry either a column-major 4x4 `matrix` or translation / rotation (unit
// quaternion x, y, z, w) / scale; both convert to and from this form here.
#pragma once

#include <array>
#include <optional>

namespace gltfhost {

struct Vec3d {
    double x = 0, y = 0, z = 0;
};

struct Affine {
    Vec3d off{0, 0, 0}, v1{1, 0, 0}, v2{0, 1, 0}, v3{0, 0, 1};

    static Affine Identity() { return {}; }
    bool isIdentity() const;  // exactly
};

Affine Multiply(const Affine& parent, const Affine& local);  // parent * local
// Inverse of an affine map; nullopt when the linear part is singular.
std::optional<Affine> Inverse(const Affine& m);
double Determinant(const Affine& m);

// Equal within `relTol` of the larger of 1 and the matrices' own magnitude (per component).
bool Close(const Affine& a, const Affine& b, double relTol);

// glTF transforms.
struct Trs {
    std::array<double, 3> t{0, 0, 0};
    std::array<double, 4> r{0, 0, 0, 1};  // x, y, z, w
    std::array<double, 3> s{1, 1, 1};
};
Affine FromTrs(const Trs& trs);
Affine FromColumnMajor(const double m[16]);  // the affine part; the caller checks the last row
void ToColumnMajor(const Affine& a, double out[16]);

// Splits `a` into translation, rotation and scale when it is exactly such a product (within
// `relTol`): no shear. `allowMirror`: a mirrored placement (negative determinant) is written
// with a negative scale on one axis; otherwise mirrored placements answer nullopt.
std::optional<Trs> DecomposeTrs(const Affine& a, bool allowMirror, double relTol = 1e-6);

// Splits any placement with an invertible linear part into outer * inner, both exactly TRS:
// outer = translation, rotation U, scale (singular values), inner = rotation V^T (the
// singular value decomposition of the linear part). Used for sheared placements, which a
// single glTF node cannot carry.
struct TrsPair {
    Trs outer, inner;
};
std::optional<TrsPair> SplitSheared(const Affine& a);

// Rotation part helpers (for checks on animated nodes).
bool LinearIsIdentity(const Affine& a, double relTol);
bool LinearIsRotation(const Affine& a, double relTol);  // orthonormal, determinant +1

}  // namespace gltfhost
