/*
 * Does the arithmetic of affine placements: composing, inverting and comparing them, and
 * converting them to and from translation, rotation and scale or a column-major 4x4. Work on the
 * linear part goes through a row-indexed 3x3 array whose columns are the images of the axes. The
 * two decompositions follow one pattern: they derive candidate factors, check that the rotations
 * are proper, then multiply the factors back with FromTrs and compare with the input, answering
 * nullopt when any step fails. The functions share no state, so they can be called in any order.
 */
#include "affine.hpp"

#include <algorithm>
#include <cmath>

namespace gltfhost {
namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;  // [row][column]

// The axis images become columns, so element [r][c] is coordinate r of the image of axis c; Column
// reads them back the same way.
Mat3 Linear(const Affine& a) {
    return {{{a.v1.x, a.v2.x, a.v3.x}, {a.v1.y, a.v2.y, a.v3.y}, {a.v1.z, a.v2.z, a.v3.z}}};
}

Vec3d Column(const Mat3& m, int c) { return {m[0][c], m[1][c], m[2][c]}; }

Mat3 Mul(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return r;
}

Mat3 Transpose(const Mat3& a) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = a[j][i];
    return r;
}

double Det(const Mat3& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

double Length(const Vec3d& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }
double Dot(const Vec3d& a, const Vec3d& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3d Scaled(const Vec3d& v, double s) { return {v.x * s, v.y * s, v.z * s}; }

// Expects a proper rotation matrix. The branches choose a component that is not near zero, since
// the other three are found by dividing by s, which is four times that component. A half turn
// about X, diag(1, -1, -1), has trace -1 and takes the second branch: s = 4, x = 1 and w = 0,
// where the first branch would have divided by zero.
std::array<double, 4> QuaternionFrom(const Mat3& r) {
    double x, y, z, w;
    const double trace = r[0][0] + r[1][1] + r[2][2];
    if (trace > 0) {
        const double s = std::sqrt(trace + 1.0) * 2;
        w = s / 4;
        x = (r[2][1] - r[1][2]) / s;
        y = (r[0][2] - r[2][0]) / s;
        z = (r[1][0] - r[0][1]) / s;
    } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
        const double s = std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]) * 2;
        w = (r[2][1] - r[1][2]) / s;
        x = s / 4;
        y = (r[0][1] + r[1][0]) / s;
        z = (r[0][2] + r[2][0]) / s;
    } else if (r[1][1] > r[2][2]) {
        const double s = std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]) * 2;
        w = (r[0][2] - r[2][0]) / s;
        x = (r[0][1] + r[1][0]) / s;
        y = s / 4;
        z = (r[1][2] + r[2][1]) / s;
    } else {
        const double s = std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]) * 2;
        w = (r[1][0] - r[0][1]) / s;
        x = (r[0][2] + r[2][0]) / s;
        y = (r[1][2] + r[2][1]) / s;
        z = s / 4;
    }
    // Rounding, and the tolerance the callers allow on the matrix, leave the length slightly off
    // 1, so the result is normalised.
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    if (w < 0) {  // one of the two equal quaternions; keep w >= 0 for stable output
        x = -x, y = -y, z = -z, w = -w;
    }
    return {x / n, y / n, z / n, w / n};
}

// The columns are orthonormal when the transpose times the matrix gives the identity, here within
// tol per entry. Reflections pass that test too, so the determinant's sign rules them out; it also
// rejects NaN entries, which slip through the comparison above.
bool IsRotation(const Mat3& r, double tol) {
    const Mat3 rtr = Mul(Transpose(r), r);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::fabs(rtr[i][j] - (i == j ? 1.0 : 0.0)) > tol) return false;
    return Det(r) > 0;
}

// Eigen decomposition of a symmetric 3x3 matrix by Jacobi rotations: a = v * diag(e) * v^T.
void SymmetricEigen(Mat3 a, Mat3& v, std::array<double, 3>& e) {
    v = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    // Each rotation zeroes one off-diagonal pair but can disturb the others, so the sweeps repeat
    // until the sum of squares is negligible, with a cap on their number.
    for (int sweep = 0; sweep < 64; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        if (off < 1e-30) break;
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                // An entry that is already zero needs no rotation, and would be a zero divisor in
                // theta.
                if (std::fabs(a[p][q]) < 1e-300) continue;
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                // The smaller root of t*t + 2*theta*t - 1 = 0, which keeps the turn within 45
                // degrees. With both diagonal entries 2 and the off-diagonal 1, theta = 0, t = 1
                // and c = s = 0.707, and the diagonal becomes 1 and 3.
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 3; ++k) {  // a = J^T a J
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                // v collects the product of all rotations, so its column i ends as the eigenvector
                // belonging to e[i]. The pairs are not sorted by size.
                for (int k = 0; k < 3; ++k) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
        }
    }
    e = {a[0][0], a[1][1], a[2][2]};
}

}  // namespace

bool Affine::isIdentity() const {
    const Affine i;
    return off.x == 0 && off.y == 0 && off.z == 0 && v1.x == i.v1.x && v1.y == 0 && v1.z == 0 &&
           v2.x == 0 && v2.y == 1 && v2.z == 0 && v3.x == 0 && v3.y == 0 && v3.z == 1;
}

// The result applies l first, then p. Axis images are directions and take only p's linear part,
// while the offset is a point and also gets p.off: with p scaling by 2 and moving 10 along X, a
// local offset of 3 becomes 2*3 + 10 = 16.
Affine Multiply(const Affine& p, const Affine& l) {
    auto apply = [&](const Vec3d& v) {  // linear part of p applied to v
        return Vec3d{p.v1.x * v.x + p.v2.x * v.y + p.v3.x * v.z, p.v1.y * v.x + p.v2.y * v.y + p.v3.y * v.z,
                     p.v1.z * v.x + p.v2.z * v.y + p.v3.z * v.z};
    };
    Affine r;
    const Vec3d o = apply(l.off);
    r.off = {o.x + p.off.x, o.y + p.off.y, o.z + p.off.z};
    r.v1 = apply(l.v1);
    r.v2 = apply(l.v2);
    r.v3 = apply(l.v3);
    return r;
}

double Determinant(const Affine& m) { return Det(Linear(m)); }

std::optional<Affine> Inverse(const Affine& m) {
    const Mat3 a = Linear(m);
    const double det = Det(a);
    double scale = 0;
    for (auto& row : a)
        for (double x : row) scale = std::max(scale, std::fabs(x));
    // The determinant grows with the cube of the matrix's magnitude, so it is compared with scale
    // cubed. A uniform scale of 0.001 has determinant 1e-9 but a ratio of 1 and is inverted, while
    // nearly coplanar axes are refused at any size.
    if (scale == 0 || std::fabs(det) <= 1e-300 || std::fabs(det) < 1e-14 * scale * scale * scale) return std::nullopt;
    Mat3 inv;
    // Cofactors over the determinant, already transposed: entry [i][j] uses the minor that leaves
    // out row j and column i.
    inv[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) / det;
    inv[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
    inv[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
    inv[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) / det;
    inv[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
    inv[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
    inv[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) / det;
    inv[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
    inv[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
    Affine r;
    r.v1 = Column(inv, 0);
    r.v2 = Column(inv, 1);
    r.v3 = Column(inv, 2);
    const Vec3d t = m.off;
    // Solving q = A*p + off for p gives inv*q - inv*off, hence the negated product.
    r.off = {-(inv[0][0] * t.x + inv[0][1] * t.y + inv[0][2] * t.z),
             -(inv[1][0] * t.x + inv[1][1] * t.y + inv[1][2] * t.z),
             -(inv[2][0] * t.x + inv[2][1] * t.y + inv[2][2] * t.z)};
    return r;
}

// The linear part and the offset have separate scales, so a large translation does not loosen the
// check on the axes: with an offset of 1000 and relTol 1e-6, the offset may differ by 0.001 but
// unit axes only by 1e-6. The comparisons are written as !(x <= y) so that a NaN counts as
// different.
bool Close(const Affine& a, const Affine& b, double relTol) {
    const double la[9] = {a.v1.x, a.v1.y, a.v1.z, a.v2.x, a.v2.y, a.v2.z, a.v3.x, a.v3.y, a.v3.z};
    const double lb[9] = {b.v1.x, b.v1.y, b.v1.z, b.v2.x, b.v2.y, b.v2.z, b.v3.x, b.v3.y, b.v3.z};
    double scaleL = 1;
    for (int i = 0; i < 9; ++i) scaleL = std::max({scaleL, std::fabs(la[i]), std::fabs(lb[i])});
    for (int i = 0; i < 9; ++i)
        if (!(std::fabs(la[i] - lb[i]) <= relTol * scaleL)) return false;
    const double ta[3] = {a.off.x, a.off.y, a.off.z}, tb[3] = {b.off.x, b.off.y, b.off.z};
    double scaleT = scaleL;
    for (int i = 0; i < 3; ++i) scaleT = std::max({scaleT, std::fabs(ta[i]), std::fabs(tb[i])});
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(ta[i] - tb[i]) <= relTol * scaleT)) return false;
    return true;
}

Affine FromTrs(const Trs& trs) {
    double x = trs.r[0], y = trs.r[1], z = trs.r[2], w = trs.r[3];
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    // A zero quaternion has no direction to normalise and is read as no rotation.
    if (n > 0) x /= n, y /= n, z /= n, w /= n;
    else w = 1;
    Affine a;
    a.off = {trs.t[0], trs.t[1], trs.t[2]};
    // Each axis image is a column of the rotation matrix times that axis's scale, so scale acts
    // first, then rotation, then translation.
    a.v1 = Scaled(Vec3d{1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)}, trs.s[0]);
    a.v2 = Scaled(Vec3d{2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)}, trs.s[1]);
    a.v3 = Scaled(Vec3d{2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)}, trs.s[2]);
    return a;
}

Affine FromColumnMajor(const double m[16]) {
    Affine a;
    a.v1 = {m[0], m[1], m[2]};
    a.v2 = {m[4], m[5], m[6]};
    a.v3 = {m[8], m[9], m[10]};
    a.off = {m[12], m[13], m[14]};
    return a;
}

void ToColumnMajor(const Affine& a, double out[16]) {
    const double m[16] = {a.v1.x, a.v1.y, a.v1.z, 0, a.v2.x, a.v2.y, a.v2.z, 0,
                          a.v3.x, a.v3.y, a.v3.z, 0, a.off.x, a.off.y, a.off.z, 1};
    std::copy(m, m + 16, out);
}

// The axis lengths give the scale and the normalised axes the rotation.
std::optional<Trs> DecomposeTrs(const Affine& a, bool allowMirror, double relTol) {
    Trs trs;
    trs.t = {a.off.x, a.off.y, a.off.z};
    double s[3] = {Length(a.v1), Length(a.v2), Length(a.v3)};
    const double big = std::max({s[0], s[1], s[2]});
    // An axis that is flat relative to the longest has no reliable direction, and its length is a
    // divisor below.
    if (big == 0 || std::min({s[0], s[1], s[2]}) <= big * 1e-12) return std::nullopt;
    // Shear: the axes must be orthogonal.
    const Vec3d axes[3] = {a.v1, a.v2, a.v3};
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (std::fabs(Dot(axes[i], axes[j])) > relTol * s[i] * s[j]) return std::nullopt;
    if (Determinant(a) < 0) {
        if (!allowMirror) return std::nullopt;
        // Dividing by the negative s[0] flips the first column, which turns the reflection into a
        // rotation. For diag(1, -1, 1) the scale becomes (-1, 1, 1) and the rotation diag(-1, -1,
        // 1), a half turn about Z.
        s[0] = -s[0];  // mirror across the X axis; the rest stays a rotation
    }
    Mat3 r{};
    for (int c = 0; c < 3; ++c) {
        const Vec3d col = Scaled(axes[c], 1 / s[c]);
        r[0][c] = col.x, r[1][c] = col.y, r[2][c] = col.z;
    }
    if (!IsRotation(r, relTol)) return std::nullopt;
    trs.r = QuaternionFrom(r);
    trs.s = {s[0], s[1], s[2]};
    if (!Close(FromTrs(trs), a, relTol)) return std::nullopt;
    return trs;
}

std::optional<TrsPair> SplitSheared(const Affine& a) {
    const Mat3 m = Linear(a);
    if (std::fabs(Det(m)) <= 1e-300) return std::nullopt;
    Mat3 v;
    std::array<double, 3> e;
    // With m = U*S*V^T, the product m^T*m is V*S^2*V^T, so its eigenvectors give V and the roots
    // of its eigenvalues the scales. For the shear v1 = (1, 0, 0), v2 = (1, 1, 0) the eigenvalues
    // 2.618, 0.382 and 1 give scales 1.618, 0.618 and 1.
    SymmetricEigen(Mul(Transpose(m), m), v, e);
    // An eigenvector's sign is free. The flip must come before u is computed from v, so that the
    // product still gives m.
    if (Det(v) < 0)
        for (int k = 0; k < 3; ++k) v[k][2] = -v[k][2];
    double sigma[3];
    Mat3 u{};
    for (int c = 0; c < 3; ++c) {
        // Rounding can push a tiny eigenvalue below zero, which would make the root NaN.
        sigma[c] = std::sqrt(std::max(e[c], 0.0));
        if (sigma[c] == 0) return std::nullopt;
        for (int r = 0; r < 3; ++r)
            u[r][c] = (m[r][0] * v[0][c] + m[r][1] * v[1][c] + m[r][2] * v[2][c]) / sigma[c];
    }
    if (Det(u) < 0) {  // mirrored: carried by a negative scale
        // Negating both the scale and its column of u leaves their product unchanged while making
        // u a proper rotation.
        sigma[0] = -sigma[0];
        for (int r = 0; r < 3; ++r) u[r][0] = -u[r][0];
    }
    if (!IsRotation(u, 1e-6) || !IsRotation(v, 1e-6)) return std::nullopt;
    TrsPair p;
    p.outer.t = {a.off.x, a.off.y, a.off.z};
    p.outer.r = QuaternionFrom(u);
    p.outer.s = {sigma[0], sigma[1], sigma[2]};
    // The inner part keeps its default zero translation and unit scale.
    p.inner.r = QuaternionFrom(Transpose(v));
    if (!Close(Multiply(FromTrs(p.outer), FromTrs(p.inner)), a, 1e-6)) return std::nullopt;
    return p;
}

bool LinearIsIdentity(const Affine& a, double relTol) {
    Affine l = a;
    // The offset is cleared so that it neither fails the comparison nor widens its tolerance.
    l.off = {0, 0, 0};
    return Close(l, Affine{}, relTol);
}

bool LinearIsRotation(const Affine& a, double relTol) { return IsRotation(Linear(a), relTol); }

}  // namespace gltfhost
