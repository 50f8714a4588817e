// Affine placements in double precision, as the host lays out its matrices: a point p maps to
// off + p.x*v1 + p.y*v2 + p.z*v3 (v1, v2, v3 are the images of the X, Y and Z axes). The
// emulator's scene model and the command-line host's glTF mapping both use this one library.
//
// Placing below a degenerate parent. A parent whose world matrix flattens space (a zero scale
// on some axis) has no inverse. Inverse() then answers the pseudo-inverse, so that the usual
// placement local = Multiply(Inverse(parentWorld), world) gives the local matrix that comes
// nearest: the object lands exactly on `world` wherever any local matrix can put it there (as
// for every object that already lay below that parent), and on the nearest point of the
// parent's flattened space otherwise. Callers that must be exact check the result (Close), or
// ask Invertible() first.
#pragma once

#include "host_abi.h"

#include <array>
#include <optional>

namespace emu {

struct Vec3 {
    double x = 0, y = 0, z = 0;
};

struct Matrix {
    Vec3 off{0, 0, 0}, v1{1, 0, 0}, v2{0, 1, 0}, v3{0, 0, 1};
};

Matrix Multiply(const Matrix& parent, const Matrix& local);  // parent * local (local applied first)
// out = parent * local, written in place (out must be neither argument).
void MultiplyInto(Matrix& out, const Matrix& parent, const Matrix& local);

double Determinant(const Matrix& m);  // of the axes
// Whether the axes span space: the determinant is not negligible against their size.
bool Invertible(const Matrix& m);
// The affine inverse; for a matrix that is not Invertible, the pseudo-inverse (see above).
// A matrix with a non-finite entry answers a matrix of NaNs.
Matrix Inverse(const Matrix& m);

bool IsIdentity(const Matrix& m);  // exactly
// Every component within `eps` (absolute).
bool NearlyEqual(const Matrix& a, const Matrix& b, double eps = 1e-4);
// Every component within `relTol` of the larger of 1 and the matrices' own magnitude (the axes
// against the axes, the offsets against axes and offsets).
bool Close(const Matrix& a, const Matrix& b, double relTol);

// Between the host's single-precision matrices and the scene's.
inline Matrix FromHost(const HostMatrix& m) {
    return {{m.off.x, m.off.y, m.off.z}, {m.v1.x, m.v1.y, m.v1.z}, {m.v2.x, m.v2.y, m.v2.z}, {m.v3.x, m.v3.y, m.v3.z}};
}
inline HostMatrix ToHost(const Matrix& m) {
    auto f = [](const Vec3& v) {
        return HostVector{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    };
    return {f(m.off), f(m.v1), f(m.v2), f(m.v3)};
}

// Column-major 4x4 (as glTF writes a node's `matrix`). Reading takes the affine part; the
// caller checks the last row.
Matrix FromColumnMajor(const double m[16]);
void ToColumnMajor(const Matrix& a, double out[16]);

// Translation, rotation (unit quaternion x, y, z, w) and scale, applied scale first.
struct Trs {
    std::array<double, 3> t{0, 0, 0};
    std::array<double, 4> r{0, 0, 0, 1};
    std::array<double, 3> s{1, 1, 1};
};
Matrix FromTrs(const Trs& trs);  // the rotation is normalised (a zero quaternion: none)

// Splits `a` into translation, rotation and scale when it is exactly such a product (within
// `relTol`): no shear, no zero scale. `allowMirror`: a mirrored placement (negative
// determinant) is written with a negative scale on X; otherwise it answers nullopt.
std::optional<Trs> DecomposeTrs(const Matrix& a, bool allowMirror, double relTol = 1e-6);

// Splits any Invertible placement into outer * inner, both exactly TRS: outer = translation,
// rotation U, scale (the singular values), inner = rotation V^T (the singular value
// decomposition of the axes). For sheared placements, which one TRS cannot carry.
struct TrsPair {
    Trs outer, inner;
};
std::optional<TrsPair> SplitSheared(const Matrix& a);

// The axes alone (the offset ignored), within `relTol`.
bool LinearIsIdentity(const Matrix& a, double relTol);
bool LinearIsRotation(const Matrix& a, double relTol);  // orthonormal, determinant +1

}  // namespace emu
