// The structure error: how far an estimated plane lies from the true one, as planesim reports it ("RMSE
// for the structure") and planelab carries it (the figure "structure").
//
// Each closest-point vector v (metres) is read as a rotation vector and taken to the quaternion
// Exp(v) = ExpUpDateQuat(v, 1) (rotation_maps.h); one plane's term is the angle of the relative rotation,
//   |sim::logQuat(Exp(v_est) ⊗ Exp(v_true)⁻¹)|,
// in [0, π] (radians, of the vectors read as rotations). It mixes the plane's distance and its normal and
// wraps where |v| passes π: a figure to compare with planesim's report, not a geometric distance. Each
// program sums it over planes in index order and divides by its own count.
#pragma once

#include <Eigen/Core>

namespace geometry {

double PlaneStructureError(const Eigen::Vector3d& v_est, const Eigen::Vector3d& v_true);

}  // namespace geometry
