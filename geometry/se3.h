// Exponential and logarithm of SO(3) and SE(3).
//
// A rigid motion is a unit quaternion q (Eigen's, stored x, y, z, w) and a translation t, mapping
// x' = R(q)·x + t. A tangent vector δ = (ω, υ) has the rotation first: ω a rotation vector (axis times
// the full angle θ = |ω|, radians), υ in the length unit of t. Exp(δ) is the exact exponential:
//   R = exp([ω]×),   t = V(ω)·υ,   V(ω) = I + (1 − cos θ)/θ²·[ω]× + (θ − sin θ)/θ³·[ω]×².
// Log inverts it for rotations of at most π.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace geometry {

using Vector6d = Eigen::Matrix<double, 6, 1>;

// The unit quaternion of the rotation by |ω| about ω / |ω| (the identity for ω = 0).
Eigen::Quaterniond SO3Exp(const Eigen::Vector3d& omega);

// The rotation vector of the shorter rotation q names (q and −q are the same rotation), |ω| ∈ [0, π].
// q is normalised first and must not be zero. Stable near 0 and near π.
Eigen::Vector3d SO3Log(const Eigen::Quaterniond& q);

// V(ω) above, the left Jacobian of SO(3), and its inverse
//   V(ω)⁻¹ = I − ½[ω]× + (1 − (θ/2)·cot(θ/2))/θ²·[ω]×²   (|ω| < 2π).
// Both switch to their Taylor series for small θ, where the closed forms cancel.
Eigen::Matrix3d SO3LeftJacobian(const Eigen::Vector3d& omega);
Eigen::Matrix3d SO3LeftJacobianInverse(const Eigen::Vector3d& omega);

// Exp(δ): the rigid motion (rotation, translation) of the tangent vector δ = (ω, υ).
void SE3Exp(const Vector6d& delta, Eigen::Quaterniond& rotation, Eigen::Vector3d& translation);

// Log(q, t) = (ω, υ) with ω = SO3Log(q), υ = V(ω)⁻¹·t; Exp(Log(q, t)) is (±q, t).
Vector6d SE3Log(const Eigen::Quaterniond& rotation, const Eigen::Vector3d& translation);

}  // namespace geometry
