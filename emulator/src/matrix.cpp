/*
 * Computes with affine 3D matrices: products, inverses, comparisons, and conversion to 16-number
 * arrays and to translation, rotation and scale. A matrix is three axis vectors, the columns of
 * its linear part, and an offset, so a point p goes to off + p.x*v1 + p.y*v2 + p.z*v3. Inverse
 * switches to a pseudo-inverse built on SymmetricEigen when the axes are flattened. DecomposeTrs
 * handles orthogonal axes and SplitSheared also sheared ones; both rebuild the matrix with FromTrs
 * and return nothing unless Close accepts the result. The functions share no state.
 */
#include "emu/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace emu {
namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;  // the axes, [row][column]

// Row 0 holds the x parts of the three axes, so column c is axis c. FromAxes reverses this.
Mat3 Axes(const Matrix& a) {
    return {{{a.v1.x, a.v2.x, a.v3.x}, {a.v1.y, a.v2.y, a.v3.y}, {a.v1.z, a.v2.z, a.v3.z}}};
}

Vec3 Column(const Mat3& m, int c) { return {m[0][c], m[1][c], m[2][c]}; }

Vec3 Apply(const Matrix& m, const Vec3& p) {  // the axes applied to p, without the offset
    return {p.x * m.v1.x + p.y * m.v2.x + p.z * m.v3.x, p.x * m.v1.y + p.y * m.v2.y + p.z * m.v3.y,
            p.x * m.v1.z + p.y * m.v2.z + p.z * m.v3.z};
}
Vec3 Add(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 Scaled(const Vec3& v, double s) { return {v.x * s, v.y * s, v.z * s}; }
double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Length(const Vec3& v) { return std::sqrt(Dot(v, v)); }
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// One absolute tolerance per component; a NaN compares false and so is not near anything.
bool Near(const Vec3& a, const Vec3& b, double eps) {
    return std::fabs(a.x - b.x) <= eps && std::fabs(a.y - b.y) <= eps && std::fabs(a.z - b.z) <= eps;
}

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

// Expanded along the first row. IsRotation and SplitSheared need its sign: negative means
// mirrored.
double Det(const Mat3& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The offset is left out. std::max keeps s when compared with a NaN, so a NaN entry does not show
// in the result.
double LargestEntry(const Matrix& m) {
    const double entries[9] = {m.v1.x, m.v1.y, m.v1.z, m.v2.x, m.v2.y, m.v2.z, m.v3.x, m.v3.y, m.v3.z};
    double s = 0;
    for (const double e : entries) s = std::max(s, std::fabs(e));
    return s;
}

bool Finite(const Matrix& m) {
    for (const Vec3* v : {&m.off, &m.v1, &m.v2, &m.v3})
        if (!std::isfinite(v->x) || !std::isfinite(v->y) || !std::isfinite(v->z)) return false;
    return true;
}

// Eigen decomposition of a symmetric 3x3 matrix by Jacobi rotations: a = v * diag(e) * v^T.
void SymmetricEigen(Mat3 a, Mat3& v, std::array<double, 3>& e) {
    // v starts as the identity and collects the rotations, so its columns end up as the
    // eigenvectors.
    v = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (int sweep = 0; sweep < 64; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
        // Both sides are sums of squares, so 1e-30 means entries about 1e-15 of the diagonal,
        // whatever the scale. An all-zero matrix stops here too, as 0 <= 0.
        if (off <= 1e-30 * diag) break;  // what is left off the diagonal is rounding
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                // Already zero in effect; dividing by it below would overflow or give NaN.
                if (std::fabs(a[p][q]) < 1e-300) continue;
                const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
                // t is the tangent of the smaller angle that clears a[p][q], at most 45 degrees.
                // For the block 2 1 / 1 2, theta is 0, t is 1, c and s are 0.7071, and the
                // diagonal becomes 1 and 3.
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 3; ++k) {  // a = J^T a J
                    // Both old values are saved first, since each new one needs both. This loop
                    // turns the columns and the next one the rows.
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 3; ++k) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
        }
    }
    // Not sorted: e[i] belongs to column i of v.
    e = {a[0][0], a[1][1], a[2][2]};
}

// The pseudo-inverse of the axes, through the eigenvectors v_i of A^T A (eigenvalues e_i, the
// squared singular values): A+ = sum over e_i > 0 of v_i v_i^T A^T / e_i. Eigenvalues lost in
// the rounding of the largest one count as zero, which makes a flattened axis exactly flat.
Mat3 PseudoInverse(const Mat3& a) {
    const Mat3 at = Transpose(a);
    Mat3 v;
    std::array<double, 3> e;
    SymmetricEigen(Mul(at, a), v, e);
    const double largest = std::max({e[0], e[1], e[2]});
    Mat3 vvt{};  // sum of v_i v_i^T / e_i
    for (int i = 0; i < 3; ++i) {
        // Written as "not greater" so that zero, slightly negative and NaN eigenvalues are
        // skipped, and an all-zero matrix gives an all-zero result. As these are squares, the
        // limit of 1e-14 drops an axis about 1e-7 as long as the largest.
        if (!(e[i] > 1e-14 * largest)) continue;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) vvt[r][c] += v[r][i] * v[c][i] / e[i];
    }
    return Mul(vvt, at);
}

// Gives x, y, z, w for a rotation matrix. The four cases choose the component to divide by so that
// s stays well away from zero. A half turn about x has the diagonal 1, -1, -1: the trace is -1,
// the second case gives s = 4, and x = 1 with the rest 0.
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
    // Takes out what rounding left of the unit length. The sign change below does not affect n.
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    if (w < 0) {  // one of the two equal quaternions; keep w >= 0 for stable output
        x = -x, y = -y, z = -z, w = -w;
    }
    return {x / n, y / n, z / n, w / n};
}

// The axes must have unit length and be orthogonal within tol, and the determinant must be
// positive, which rules out mirrors. A NaN slips through the comparisons in the loop but fails the
// last test.
bool IsRotation(const Mat3& r, double tol) {
    const Mat3 rtr = Mul(Transpose(r), r);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::fabs(rtr[i][j] - (i == j ? 1.0 : 0.0)) > tol) return false;
    return Det(r) > 0;
}

Matrix FromAxes(const Mat3& a, const Vec3& off) { return {off, Column(a, 0), Column(a, 1), Column(a, 2)}; }

}  // namespace

// r must not be the same matrix as parent: v1 would be overwritten before v2 and v3 are computed
// from it. It may be local, as long as that is not parent as well, because each part of local is
// read before it is replaced.
void MultiplyInto(Matrix& r, const Matrix& parent, const Matrix& local) {
    r.off = Add(parent.off, Apply(parent, local.off));
    r.v1 = Apply(parent, local.v1);
    r.v2 = Apply(parent, local.v2);
    r.v3 = Apply(parent, local.v3);
}

Matrix Multiply(const Matrix& parent, const Matrix& local) {
    Matrix r;
    MultiplyInto(r, parent, local);
    return r;
}

// The signed volume spanned by the axes: zero when they are flat, negative when they are mirrored.
double Determinant(const Matrix& m) { return Dot(m.v1, Cross(m.v2, m.v3)); }

// Dividing by the scale three times avoids forming its cube. For axes of length 1e105, 1e105 and
// 1e95 the cube would overflow, while the steps give 1e200, 1e95 and 1e-10, which still counts as
// invertible.
bool Invertible(const Matrix& m) {
    const double scale = LargestEntry(m), det = Determinant(m);
    // The determinant is a product of three axis lengths: compared with the cube of the scale,
    // a flattening by a factor of 10^-14 or less is no longer told apart from rounding.
    return std::isfinite(det) && scale > 0 && std::fabs(det) / scale / scale / scale > 1e-14;
}

Matrix Inverse(const Matrix& m) {
    // Without this, NaN axes would reach the pseudo-inverse, which skips NaN eigenvalues, and come
    // back as harmless-looking zeros.
    if (!Finite(m)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {{nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}};
    }
    Matrix r;
    if (Invertible(m)) {
        // The rows of the inverse are the cross products of the other two axes over the
        // determinant; column j of r takes element j of each row.
        const Vec3 bc = Cross(m.v2, m.v3), ca = Cross(m.v3, m.v1), ab = Cross(m.v1, m.v2);
        // The same triple product as in Determinant, so Invertible has ruled out zero. For scales
        // 2, 4, 5 it is 40, bc.x is 20, and r.v1.x becomes 20 / 40 = 0.5.
        const double k = 1.0 / Dot(m.v1, bc);
        r.v1 = {bc.x * k, ca.x * k, ab.x * k};
        r.v2 = {bc.y * k, ca.y * k, ab.y * k};
        r.v3 = {bc.z * k, ca.z * k, ab.z * k};
    } else {
        r = FromAxes(PseudoInverse(Axes(m)), {});
    }
    // Undoing p -> A*p + off means A^-1 * p - A^-1 * off. With a scale of 2 and an offset of 6 the
    // new offset is -3.
    const Vec3 t = Apply(r, m.off);
    r.off = {-t.x, -t.y, -t.z};
    return r;
}

// Exact, without tolerance: an entry that is off by rounding makes it false, though -0.0 still
// equals 0.0.
bool IsIdentity(const Matrix& m) {
    const Matrix i;
    auto same = [](const Vec3& a, const Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
    return same(m.off, i.off) && same(m.v1, i.v1) && same(m.v2, i.v2) && same(m.v3, i.v3);
}

// eps is absolute and the same for axes and offset; Close scales its tolerance with the values
// instead.
bool NearlyEqual(const Matrix& a, const Matrix& b, double eps) {
    return Near(a.off, b.off, eps) && Near(a.v1, b.v1, eps) && Near(a.v2, b.v2, eps) &&
           Near(a.v3, b.v3, eps);
}

bool Close(const Matrix& a, const Matrix& b, double relTol) {
    // The floor of 1.0 keeps the tolerance from shrinking towards zero for tiny matrices. With
    // unit axes, an offset of 5000 and relTol 1e-6, the axes may differ by 1e-6 and the offsets by
    // 5e-3.
    const double axes = std::max({1.0, LargestEntry(a), LargestEntry(b)});
    const double offsets = std::max({axes, std::fabs(a.off.x), std::fabs(a.off.y), std::fabs(a.off.z),
                                     std::fabs(b.off.x), std::fabs(b.off.y), std::fabs(b.off.z)});
    // Written as "not greater" so that a NaN anywhere is never close.
    auto within = [](const Vec3& u, const Vec3& v, double tol) {
        return std::fabs(u.x - v.x) <= tol && std::fabs(u.y - v.y) <= tol && std::fabs(u.z - v.z) <= tol;
    };
    return within(a.v1, b.v1, relTol * axes) && within(a.v2, b.v2, relTol * axes) &&
           within(a.v3, b.v3, relTol * axes) && within(a.off, b.off, relTol * offsets);
}

// Elements 3, 7, 11 and 15 are not read, so the caller must know they are 0, 0, 0, 1; a projective
// matrix would lose that part.
Matrix FromColumnMajor(const double m[16]) {
    return {{m[12], m[13], m[14]}, {m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
}

void ToColumnMajor(const Matrix& a, double out[16]) {
    const double m[16] = {a.v1.x, a.v1.y, a.v1.z, 0, a.v2.x, a.v2.y, a.v2.z, 0,
                          a.v3.x, a.v3.y, a.v3.z, 0, a.off.x, a.off.y, a.off.z, 1};
    std::copy(m, m + 16, out);
}

// The quaternion need not have unit length, and an all-zero one counts as no rotation. The scale
// acts first, then the rotation, then the offset. For a quarter turn about z, with z = w = 0.7071,
// v1 becomes (0, 1, 0) times s[0].
Matrix FromTrs(const Trs& trs) {
    double x = trs.r[0], y = trs.r[1], z = trs.r[2], w = trs.r[3];
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    if (n > 0) x /= n, y /= n, z /= n, w /= n;
    else w = 1;
    Matrix a;
    a.off = {trs.t[0], trs.t[1], trs.t[2]};
    a.v1 = Scaled(Vec3{1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)}, trs.s[0]);
    a.v2 = Scaled(Vec3{2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)}, trs.s[1]);
    a.v3 = Scaled(Vec3{2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)}, trs.s[2]);
    return a;
}

// Gives nothing for flattened or sheared axes, and for mirrored ones unless allowMirror is set.
std::optional<Trs> DecomposeTrs(const Matrix& a, bool allowMirror, double relTol) {
    Trs trs;
    trs.t = {a.off.x, a.off.y, a.off.z};
    // Lengths have no sign, so two negative scales come back as a rotation: -1, -1, 1 gives scales
    // of 1 and a half turn about z.
    double s[3] = {Length(a.v1), Length(a.v2), Length(a.v3)};
    const double big = std::max({s[0], s[1], s[2]});
    if (!(big > 0) || std::min({s[0], s[1], s[2]}) <= big * 1e-12) return std::nullopt;
    // Shear: the axes must be orthogonal.
    const Vec3 axes[3] = {a.v1, a.v2, a.v3};
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (std::fabs(Dot(axes[i], axes[j])) > relTol * s[i] * s[j]) return std::nullopt;
    if (Determinant(a) < 0) {
        if (!allowMirror) return std::nullopt;
        // Dividing by this negative length below also flips the first column. Axes -2, 2, 2 on the
        // diagonal give the scales -2, 2, 2 and no rotation.
        s[0] = -s[0];  // mirror across the X axis; the rest stays a rotation
    }
    Mat3 r{};
    for (int c = 0; c < 3; ++c) {
        const Vec3 col = Scaled(axes[c], 1 / s[c]);
        r[0][c] = col.x, r[1][c] = col.y, r[2][c] = col.z;
    }
    if (!IsRotation(r, relTol)) return std::nullopt;
    trs.r = QuaternionFrom(r);
    trs.s = {s[0], s[1], s[2]};
    if (!Close(FromTrs(trs), a, relTol)) return std::nullopt;
    return trs;
}

// Writes the axes as U * S * V^T, two rotations around a scale. The outer part carries the offset,
// U and S, the inner one the rotation V^T, and the outer times the inner gives back a. Flattened
// matrices give nothing.
std::optional<TrsPair> SplitSheared(const Matrix& a) {
    if (!Invertible(a)) return std::nullopt;
    const Mat3 m = Axes(a);
    Mat3 v;
    std::array<double, 3> e;
    SymmetricEigen(Mul(Transpose(m), m), v, e);
    // A flipped eigenvector is still one, and v must be a proper rotation to fit into a
    // quaternion.
    if (Det(v) < 0)
        for (int k = 0; k < 3; ++k) v[k][2] = -v[k][2];
    double sigma[3];
    Mat3 u{};
    for (int c = 0; c < 3; ++c) {
        // Rounding can push a tiny eigenvalue below zero, and its root would be NaN.
        sigma[c] = std::sqrt(std::max(e[c], 0.0));
        if (sigma[c] == 0) return std::nullopt;
        for (int r = 0; r < 3; ++r)
            u[r][c] = (m[r][0] * v[0][c] + m[r][1] * v[1][c] + m[r][2] * v[2][c]) / sigma[c];
    }
    if (Det(u) < 0) {  // mirrored: carried by a negative scale
        // Flipping the scale and its column of u together leaves their product unchanged.
        sigma[0] = -sigma[0];
        for (int r = 0; r < 3; ++r) u[r][0] = -u[r][0];
    }
    if (!IsRotation(u, 1e-6) || !IsRotation(v, 1e-6)) return std::nullopt;
    TrsPair p;
    p.outer.t = {a.off.x, a.off.y, a.off.z};
    p.outer.r = QuaternionFrom(u);
    p.outer.s = {sigma[0], sigma[1], sigma[2]};
    p.inner.r = QuaternionFrom(Transpose(v));
    // The last check on the split as a whole: what does not rebuild a within 1e-6 is refused.
    if (!Close(Multiply(FromTrs(p.outer), FromTrs(p.inner)), a, 1e-6)) return std::nullopt;
    return p;
}

// The offset is cleared in a copy, so that it neither counts as a difference nor widens the
// tolerance.
bool LinearIsIdentity(const Matrix& a, double relTol) {
    Matrix l = a;
    l.off = {};
    return Close(l, Matrix{}, relTol);
}

// Scaled or mirrored axes fail: a uniform scale of 2 gives 4 where IsRotation expects 1.
bool LinearIsRotation(const Matrix& a, double relTol) { return IsRotation(Axes(a), relTol); }

}  // namespace emu
