// Rotation and quaternion maps.
//
// Quaternions are Eigen's: stored x, y, z, w (coeffs()), constructed from (w, x, y, z), Hamilton products,
// inverse = conjugate / squared norm. A rotation vector ω has the rotation axis as direction and the
// angle θ = |ω| in radians as norm.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace geometry {

// The kernel's one near-zero threshold. Every test against it is strict: a value equal to SMALL_EPS takes
// the ordinary branch.
constexpr double SMALL_EPS = 1e-5;

// The skew matrix [ω]×, with [ω]×·u = ω × u.
Eigen::Matrix3d hat(const Eigen::Vector3d& omg);

// (M(2,1), M(0,2), M(1,0)): undoes hat; for any other matrix it just picks those three entries.
Eigen::Vector3d ahat(Eigen::Matrix3d M);

// Rotation vector of R by the trace formula. Returns the antisymmetric part w = sin θ · axis unscaled when
// the cosine (tr − 1)/2 leaves [−1, 1] or |sin θ| < SMALL_EPS; so near θ = 0 it approximates ω, and near
// θ = π it is about zero, not π·axis.
Eigen::Vector3d Rotation2Vector(Eigen::Matrix3d R);

// Left update by the quaternion exponential: returns Exp(ω) ⊗ q.
// For |ω| < SMALL_EPS the increment is (w = 1, vec = ω) — the vector part is ω itself, not ω/2, and the
// increment is not normalised — which the demo form of logQuat inverts exactly. Otherwise the increment is
// the unit quaternion of the rotation by |ω| about ω/|ω|.
Eigen::Quaterniond ExpUpDateQuat(const Eigen::Vector3d& omg, Eigen::Quaterniond q);

// The two quaternion logarithms. Each program brings its own into scope with a using-declaration.
namespace demo {
// planedemo's form: q is taken as unit and not normalised. For |vec| < SMALL_EPS returns vec unchanged,
// otherwise vec · 2·acos(w) / |vec|, an angle in [0, 2π] (above π for w < 0). A scalar part outside
// [−1, 1] has no arc cosine and gives a non-finite result.
Eigen::Vector3d logQuat(Eigen::Quaterniond q);
}  // namespace demo

namespace sim {
// planesim's form: q is normalised first (the zero quaternion stays zero), so any multiple of a
// quaternion gives the same result. For |vec| < SMALL_EPS returns vec unchanged; otherwise the rotation
// vector of the SHORTER rotation that q names: q and −q are the same rotation, the result is
// vec / |vec| · 2·atan2(|vec|, |w|), negated when w < 0. Its norm is the rotation angle, in [0, π].
Eigen::Vector3d logQuat(Eigen::Quaterniond q);
}  // namespace sim

}  // namespace geometry
