// The plane observation model: what a camera sees of a plane, for every form a plane may be held in, with
// the derivatives a bundle adjustment needs. The one home of this model; the representations and the
// conversions between them are in plane_representations.h.
//
// Predicted: the closest-point vector of the plane in the camera frame (metres),
//   n_c = R_cw·n,   d_c = d + n_c·t_cw,   predicted = n_c·d_c,
// for a rigid world-to-camera pose (R_cw, t_cw), x_c = R_cw·x_w + t_cw (planarkit/se3_pose.h), and a plane
// { x : n·x = d } with unit normal n and signed distance d (metres) in the world. The forms below differ
// only in how (n, d) is held: the world closest-point vector v_w = n·d, the Hesse form, a homogeneous
// vector (and so the plane quaternion, one of its multiples), or the closest-point vector in the frame of
// another camera.
//
// Jacobians are named target_H_source: predicted_H_x = ∂predicted/∂x, 3 rows.
// predicted_H_pose (3×6) differentiates for the left update T ← Exp(δ)·T, δ = (ω, υ), rotation first
// (ω radians, υ metres), the update every solver and manifold of the project uses:
//   predicted_H_pose = [ −d_c·[n_c]×  |  n_c·n_cᵀ ].
// A rotation about the camera centre keeps d_c, so only the normal turns; a translation step υ changes d_c
// by n_c·υ. Every Jacobian pointer may be null; a Jacobian that is asked for does not change the
// prediction.
#pragma once

#include <Eigen/Core>

namespace geometry {

// From the world closest-point vector v_w = n·d (|v_w| > 0: the plane does not pass through the world
// origin, where the vector has no direction).
//   predicted_H_plane = ∂predicted/∂v_w   (3×3)
Eigen::Vector3d ClosestPointCameraFromWorld(const Eigen::Vector3d& v_w, const Eigen::Matrix3d& R_cw,
                                            const Eigen::Vector3d& t_cw,
                                            Eigen::Matrix3d* predicted_H_plane = nullptr,
                                            Eigen::Matrix<double, 3, 6>* predicted_H_pose = nullptr);

// From the Hesse form (n_w, d_w). n_w is used as given (unit for a plane): the prediction is the
// polynomial R_cw·n_w·(d_w + n_w·R_cwᵀ t_cw), smooth everywhere, planes through the origin included.
//   predicted_H_normal   = R_cw·(d_c·I + n_w·uᵀ),  u = R_cwᵀ t_cw   (3×3)
//   predicted_H_distance = n_c                                       (3×1)
Eigen::Vector3d ClosestPointCameraFromHesse(const Eigen::Vector3d& n_w, double d_w, const Eigen::Matrix3d& R_cw,
                                            const Eigen::Vector3d& t_cw,
                                            Eigen::Matrix3d* predicted_H_normal = nullptr,
                                            Eigen::Vector3d* predicted_H_distance = nullptr,
                                            Eigen::Matrix<double, 3, 6>* predicted_H_pose = nullptr);

// From any non-zero multiple π_w = (a, b) of the homogeneous vector, the plane being { x : a·x + b = 0 }.
// With s = |a|², a_c = R_cw a and e = a_c·t_cw − b (the camera-frame π_c = (a_c, −e)),
//   predicted = a_c·e / s,
// which depends on the direction of π_w only and is smooth wherever a ≠ 0 (a = 0 is the plane at
// infinity, which has no closest point).
//   predicted_H_plane = [ (e·R_cw + a_c·uᵀ)/s − 2·predicted·aᵀ/s  |  −a_c/s ]   (3×4, columns a then b)
Eigen::Vector3d ClosestPointCameraFromHomogeneous(const Eigen::Vector4d& homo_para_w, const Eigen::Matrix3d& R_cw,
                                                  const Eigen::Vector3d& t_cw,
                                                  Eigen::Matrix<double, 3, 4>* predicted_H_plane = nullptr,
                                                  Eigen::Matrix<double, 3, 6>* predicted_H_pose = nullptr);

// A plane held in the frame of an anchor camera a, as its closest-point vector v_a there (|v_a| > 0: the
// plane does not pass through the anchor's centre), observed by camera o. Both poses are world-to-camera;
// the plane moves by the relative pose T_oa = T_ow·T_aw⁻¹:
//   R_oa = R_ow·R_awᵀ,  t_oa = t_ow − R_oa·t_aw,  predicted = ClosestPointCameraFromWorld(v_a, R_oa, t_oa).
// Left updates of either pose act on T_oa as T_oa ← Exp(δ_o)·T_oa and T_oa ← Exp(−Ad_{T_oa}·δ_a)·T_oa, so
//   predicted_H_observer = predicted_H_pose(T_oa),  predicted_H_anchor = −predicted_H_pose(T_oa)·Ad_{T_oa}
// (the adjoint of planarkit/se3_pose.h). predicted_H_plane is ∂predicted/∂v_a (3×3). Only the world
// positions of the two cameras relative to each other enter, not their distance from the world origin.
Eigen::Vector3d ClosestPointCameraFromAnchor(const Eigen::Vector3d& v_a, const Eigen::Matrix3d& R_ow,
                                             const Eigen::Vector3d& t_ow, const Eigen::Matrix3d& R_aw,
                                             const Eigen::Vector3d& t_aw,
                                             Eigen::Matrix3d* predicted_H_plane = nullptr,
                                             Eigen::Matrix<double, 3, 6>* predicted_H_observer = nullptr,
                                             Eigen::Matrix<double, 3, 6>* predicted_H_anchor = nullptr);

}  // namespace geometry
