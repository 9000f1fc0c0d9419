// SE(3) the long way, for checking the closed forms: tangent vectors and the matrix exponential.
#pragma once

#include <Eigen/Core>
#include <unsupported/Eigen/MatrixFunctions>

#include "planarkit/se3_pose.h"

namespace test_support {

inline planarkit::Vector6d Tangent(const Eigen::Vector3d& omega, const Eigen::Vector3d& upsilon) {
  planarkit::Vector6d delta;
  delta << omega, upsilon;
  return delta;
}

inline Eigen::Matrix3d Skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

// Exp(δ) as the 4×4 matrix exponential of the twist [[ω]× υ; 0 0].
inline Eigen::Matrix4d TwistExponential(const planarkit::Vector6d& delta) {
  Eigen::Matrix4d twist = Eigen::Matrix4d::Zero();
  twist.topLeftCorner<3, 3>() = Skew(delta.head<3>());
  twist.topRightCorner<3, 1>() = delta.tail<3>();
  return twist.exp();
}

// The 4×4 matrix of a rigid motion.
inline Eigen::Matrix4d MatrixOf(const Eigen::Quaterniond& q, const Eigen::Vector3d& t) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = q.normalized().toRotationMatrix();
  T.topRightCorner<3, 1>() = t;
  return T;
}
inline Eigen::Matrix4d MatrixOf(const planarkit::SE3Pose& T) { return MatrixOf(T.rotation(), T.translation()); }

}  // namespace test_support
