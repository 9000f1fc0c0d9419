// The SE(3) left update of SE3Pose (se3_pose.h) as a Ceres manifold over the 7-double pose block
// [qx, qy, qz, qw, tx, ty, tz], and the one way a cost's pose Jacobian is carried from that update's
// tangent to the block's ambient coordinates.
#pragma once

#include <ceres/manifold.h>

#include <Eigen/Core>

#include "planarkit/export.h"
#include "planarkit/se3_pose.h"

namespace planarkit {

// SE(3) with the left update, as a Ceres manifold over the 7-parameter pose block.
//   Plus(x, δ)  = Exp(δ)·x
//   Minus(y, x) = Log(y·x⁻¹)
// Both Jacobians are exact (taken at δ = 0 and y = x, as Ceres uses them).
class PLANARKIT_EXPORT SE3LeftManifold final : public ceres::Manifold {
 public:
  int AmbientSize() const override { return 7; }
  int TangentSize() const override { return 6; }
  bool Plus(const double* x, const double* delta, double* x_plus_delta) const override;
  bool PlusJacobian(const double* x, double* jacobian) const override;
  bool Minus(const double* y, const double* x, double* y_minus_x) const override;
  bool MinusJacobian(const double* x, double* jacobian) const override;
};

// MinusJacobian above as a matrix: ∂Minus(y, x)/∂y at y = x, 6×7, for a pose block x with a unit quaternion.
using PoseMinusJacobianMatrix = Eigen::Matrix<double, 6, 7, Eigen::RowMajor>;
PLANARKIT_EXPORT PoseMinusJacobianMatrix SE3LeftMinusJacobian(const double* pose_block);

// The pose Jacobian a Ceres cost reports, from the one it derives in the tangent of the left update:
//   residual_H_ambient = residual_H_tangent (3×6) · SE3LeftMinusJacobian(pose) (6×7),
// written row-major at residual_H_ambient (3×7). Ceres multiplies it by PlusJacobian and gets
// residual_H_tangent back, since MinusJacobian·PlusJacobian = I. A cost that reads the quaternion
// normalised has this for its exact derivative in the 7 ambient coordinates too.
PLANARKIT_EXPORT void WriteAmbientPoseJacobian(const double* pose_block, const Eigen::Matrix<double, 3, 6>& residual_H_tangent,
                              double* residual_H_ambient);
// The same with the pose's MinusJacobian computed once, for a cost that carries several rows to one pose.
PLANARKIT_EXPORT void WriteAmbientPoseJacobian(const PoseMinusJacobianMatrix& tangent_H_ambient,
                              const Eigen::Matrix<double, 3, 6>& residual_H_tangent, double* residual_H_ambient);

}  // namespace planarkit
