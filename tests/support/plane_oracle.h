// The camera-frame closest-point vector the long way round, for checking the closed forms: the plane rule
// π_c = (Tcwᵀ)⁻¹·π_w with the kernel's general 4×4 inverse, read back as the Hesse form (n_c, d_c) and
// returned as n_c·d_c. Homogeneous planes follow the kernel's convention π·(x, 1) = 0, π = (n, −d).
#pragma once

#include <Eigen/Core>

#include "geometry/plane_representations.h"

namespace test_support {

// Tcw as a 4×4 matrix: x_c = R_cw·x_w + t_cw.
inline Eigen::Matrix4d RigidMatrix(const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& t_cw) {
  Eigen::Matrix4d Tcw = Eigen::Matrix4d::Identity();
  Tcw.topLeftCorner<3, 3>() = R_cw;
  Tcw.topRightCorner<3, 1>() = t_cw;
  return Tcw;
}

inline Eigen::Vector3d ClosestPointByPlaneRule(const Eigen::Vector4d& homo_para_w, const Eigen::Matrix4d& Tcw) {
  Eigen::Vector3d n_c;
  double d_c = 0.0;
  geometry::HomogeneousToHesse(geometry::PlaneCameraFromWorld(Tcw, homo_para_w), n_c, d_c);
  return n_c * d_c;
}

// The plane given by its world closest-point vector v_w = n·d, off the world origin (d = |v_w| > 0).
inline Eigen::Vector3d ClosestPointByPlaneRule(const Eigen::Vector3d& v_w, const Eigen::Matrix4d& Tcw) {
  const double d_w = v_w.norm();
  Eigen::Vector4d homo_para_w;
  geometry::HesseToHomogenous(v_w / d_w, d_w, homo_para_w);
  return ClosestPointByPlaneRule(homo_para_w, Tcw);
}

}  // namespace test_support
