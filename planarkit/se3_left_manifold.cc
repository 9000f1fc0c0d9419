#include "planarkit/se3_left_manifold.h"

#include "geometry/rotation_maps.h"

namespace planarkit {

namespace {

using PlusJacobianMatrix = Eigen::Matrix<double, SE3Pose::kBlockSize, SE3Pose::kTangentSize, Eigen::RowMajor>;

}  // namespace

bool SE3LeftManifold::Plus(const double* x, const double* delta, double* x_plus_delta) const {
  SE3Pose::FromUnitBlock(x).LeftPlus(Eigen::Map<const Vector6d>(delta)).ToBlock(x_plus_delta);
  return true;
}

bool SE3LeftManifold::PlusJacobian(const double* x, double* jacobian) const {
  // Exp(δ) ≈ ((ω/2, 1), υ) for small δ, so with q_x = (v, w):
  //   ∂q/∂ω = ½·[ w·I − [v]× ; −vᵀ ],   ∂t/∂ω = −[t_x]×,   ∂t/∂υ = I,   ∂q/∂υ = 0.
  const SE3Pose T = SE3Pose::FromUnitBlock(x);
  const Eigen::Quaterniond& q = T.rotation();
  Eigen::Map<PlusJacobianMatrix> ambient_H_tangent(jacobian);
  ambient_H_tangent.setZero();
  ambient_H_tangent.block<3, 3>(0, 0) = 0.5 * (q.w() * Eigen::Matrix3d::Identity() - geometry::hat(q.vec()));
  ambient_H_tangent.block<1, 3>(3, 0) = -0.5 * q.vec().transpose();
  ambient_H_tangent.block<3, 3>(4, 0) = -geometry::hat(T.translation());
  ambient_H_tangent.block<3, 3>(4, 3).setIdentity();
  return true;
}

bool SE3LeftManifold::Minus(const double* y, const double* x, double* y_minus_x) const {
  Eigen::Map<Vector6d> tangent(y_minus_x);
  tangent = SE3Pose::FromBlock(y).LeftMinus(SE3Pose::FromBlock(x));
  return true;
}

bool SE3LeftManifold::MinusJacobian(const double* x, double* jacobian) const {
  Eigen::Map<PoseMinusJacobianMatrix> tangent_H_ambient(jacobian);
  tangent_H_ambient = SE3LeftMinusJacobian(x);
  return true;
}

// Near y = x, y·x⁻¹ has the quaternion q_y ⊗ q_x* ≈ (ω/2, 1), so with q_x = (v, w) and translation t
//   ∂ω/∂q_y = 2·[ w·I + [v]× | −v ],   ∂υ/∂q_y = [t]×·∂ω/∂q_y,   ∂υ/∂t_y = I,   ∂ω/∂t_y = 0,
// the translation term coming from y·x⁻¹ = (q_y q_x*, t_y − R(q_y q_x*)·t_x). Its product with the
// Plus Jacobian is the 6×6 identity, and it maps the radial direction of the quaternion to zero.
PoseMinusJacobianMatrix SE3LeftMinusJacobian(const double* pose_block) {
  const SE3Pose T = SE3Pose::FromUnitBlock(pose_block);
  const Eigen::Quaterniond& q = T.rotation();
  Eigen::Matrix<double, 3, 4> omega_H_q;
  omega_H_q.leftCols<3>() = 2.0 * (q.w() * Eigen::Matrix3d::Identity() + geometry::hat(q.vec()));
  omega_H_q.col(3) = -2.0 * q.vec();

  PoseMinusJacobianMatrix tangent_H_ambient;
  tangent_H_ambient.setZero();
  tangent_H_ambient.block<3, 4>(0, 0) = omega_H_q;
  tangent_H_ambient.block<3, 4>(3, 0) = geometry::hat(T.translation()) * omega_H_q;
  tangent_H_ambient.block<3, 3>(3, 4).setIdentity();
  return tangent_H_ambient;
}

void WriteAmbientPoseJacobian(const double* pose_block, const Eigen::Matrix<double, 3, 6>& residual_H_tangent,
                              double* residual_H_ambient) {
  WriteAmbientPoseJacobian(SE3LeftMinusJacobian(pose_block), residual_H_tangent, residual_H_ambient);
}

void WriteAmbientPoseJacobian(const PoseMinusJacobianMatrix& tangent_H_ambient,
                              const Eigen::Matrix<double, 3, 6>& residual_H_tangent, double* residual_H_ambient) {
  Eigen::Map<Eigen::Matrix<double, 3, SE3Pose::kBlockSize, Eigen::RowMajor>> out(residual_H_ambient);
  out.noalias() = residual_H_tangent * tangent_H_ambient;
}

}  // namespace planarkit
