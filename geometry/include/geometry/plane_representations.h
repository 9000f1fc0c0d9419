// Plane representations and the conversions between them. What a camera observes of a plane held in any
// of them, with the derivatives, is the observation model of plane_observation.h.
//
// One vocabulary, used by every part of the project:
//
//   Hesse form (n, d)        unit normal n, signed distance d; the plane is { x : n·x = d }.
//                            d > 0 when the plane lies on the side of the origin that n points to.
//   Hesse 4-vector           (n[0], n[1], n[2], d): the Hesse form packed, distance last with a PLUS sign.
//                            This is what CreatePlanebyPoints returns; it is not a homogeneous vector.
//   homogeneous vector π     the plane is { x : π·(x, 1) = 0 }; from a Hesse form π = (n, −d).
//                            Any non-zero multiple of π names the same plane.
//   closest-point vector     n·d, the point of the plane nearest to the origin (zero, and without a
//                            normal, for a plane through the origin).
//   plane quaternion         a plane 4-vector scaled to about unit length and read as a quaternion,
//                            components 0, 1, 2 the vector part, component 3 the scalar part.
//
// Frames: Tcw is a 4×4 world-to-camera pose, x_c = Tcw·x_w. A plane moves with the inverse transpose,
// π_c = (Tcwᵀ)⁻¹ π_w, which keeps π_c·x_c = π_w·x_w for every point.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace geometry {

// The plane through the first three points, as a Hesse 4-vector (n, d). Points are homogeneous 4-vectors
// of which only x, y, z are read; the fourth point is accepted and ignored. n = (p1 − p3) × (p2 − p3)
// normalised, so n points to the side from which p1 → p2 → p3 runs counter-clockwise. The points must
// not be collinear.
Eigen::Vector4d CreatePlanebyPoints(Eigen::Vector4d pt1_, Eigen::Vector4d pt2_, Eigen::Vector4d pt3_,
                                    Eigen::Vector4d pt4_);

// π = (norm, −dis). The normal is copied as it is, not renormalised.
void HesseToHomogenous(const Eigen::Vector3d& norm, const double& dis, Eigen::Vector4d& homo_para);

// Hesse form of any non-zero multiple of π: s = |π.head<3>()|, norm = π.head<3>() / s, dis = −π[3] / s.
// A negative multiple gives the same plane with opposite normal and distance. π.head<3>() must not be 0.
void HomogeneousToHesse(const Eigen::Vector4d& homo_para, Eigen::Vector3d& norm, double& dis);

// Plane quaternion of π: π / |π| read as (x, y, z, w), normalised once more. For a unit normal this is
// (n, −d) / √(1 + d²). π must not be the zero vector.
void HomogeneousToQuat(const Eigen::Vector4d& homo_para, Eigen::Quaterniond& res);

// Plane quaternion of a Hesse form: (n, +d) / (|(n, d)| + 1e-5), not normalised afterwards. Note the
// plus sign on d and the small shrink: this is not the quaternion HomogeneousToQuat gives for the plane.
void HesseToQuat(const Eigen::Vector3d& normal, double dis, Eigen::Quaterniond& q);

// The covariance of the closest-point vector v = n·d to first order, from that of the Hesse form (n, d) as
// a plane fitter gives it: a 4×4 in the order (n[0], n[1], n[2], d), d in metres. With
// v_H_hesse = ∂v/∂(n, d) = [d·I₃, n] (3×4), the result is v_H_hesse·hesse_covariance·v_H_hesseᵀ (metres²).
// (−n, −d), the same plane, gives the same covariance. n unit; the covariance of n is usually of rank 2,
// none along n itself.
Eigen::Matrix3d ClosestPointCovarianceFromHesse(const Eigen::Vector3d& n, double d,
                                                const Eigen::Matrix4d& hesse_covariance);

// π_c = (Tcwᵀ)⁻¹ π_w with the general 4×4 inverse (no rigid-motion shortcut), so that the rule also holds
// for a pose whose rotation block is only nearly orthonormal.
Eigen::Vector4d PlaneCameraFromWorld(const Eigen::Matrix4d& Tcw, const Eigen::Vector4d& homo_para_w);

}  // namespace geometry
