/*
 * Converts rotations between vector, matrix and quaternion form without shared state. The
 * exponential applies an increment on the left of a quaternion, and the two logarithms recover a
 * vector, each with its own treatment of scale and sign.
 */
#include "geometry/rotation_maps.h"

#include <cmath>

namespace geometry {

Eigen::Matrix3d hat(const Eigen::Vector3d& omg) {
  Eigen::Matrix3d skew;
  skew << 0.0, -omg[2], omg[1],
          omg[2], 0.0, -omg[0],
          -omg[1], omg[0], 0.0;
  return skew;
}

Eigen::Vector3d ahat(Eigen::Matrix3d M) { return Eigen::Vector3d(M(2, 1), M(0, 2), M(1, 0)); }

Eigen::Vector3d Rotation2Vector(Eigen::Matrix3d R) {
  const double tr = R(0, 0) + R(1, 1) + R(2, 2);
  const Eigen::Vector3d w((R(2, 1) - R(1, 2)) * 0.5, (R(0, 2) - R(2, 0)) * 0.5, (R(1, 0) - R(0, 1)) * 0.5);
  const double cos_theta = (tr - 1.0) / 2.0;
  // Rounding can push the cosine just past ±1, where acos would return NaN.
  if (cos_theta > 1.0 || cos_theta < -1.0) {
    return w;
  }
  const double theta = std::acos(cos_theta);
  const double sin_theta = std::sin(theta);
  if (std::fabs(sin_theta) < SMALL_EPS) {
    return w;
  }
  // A quarter turn about z has w = (0, 0, 1) and θ = π/2, giving (0, 0, π/2).
  return w / sin_theta * theta;
}

Eigen::Quaterniond ExpUpDateQuat(const Eigen::Vector3d& omg, Eigen::Quaterniond q) {
  const double theta = omg.norm();
  const double half_theta = 0.5 * theta;
  Eigen::Quaterniond e;
  if (theta < SMALL_EPS) {
    e.vec() = omg;
    e.w() = 1.0;
  } else {
    // Dividing by θ normalises omg within the same factor: omg = (0, 0, π) gives vec = (0, 0, 1)
    // and w ≈ 0.
    const double s = std::sin(half_theta) / theta;
    e.vec() = s * omg;
    e.w() = std::cos(half_theta);
  }
  return e * q;
}

namespace demo {

Eigen::Vector3d logQuat(Eigen::Quaterniond q) {
  const Eigen::Vector3d q_vec = q.vec();
  const double q_norm = q_vec.norm();
  const double q_w = q.w();
  if (q_norm < SMALL_EPS) {
    return q_vec;
  }
  // The angle 2·acos(w), written as a sum, over the length of the vector part: one scale factor.
  const double scale = (std::acos(q_w) + std::acos(q_w)) / q_norm;
  return q_vec * scale;
}

}  // namespace demo

namespace sim {

Eigen::Vector3d logQuat(Eigen::Quaterniond q) {
  if (q.squaredNorm() > 0.0) {
    // Must precede the threshold test, so that q_norm is the sine of the half angle.
    q.coeffs() /= q.norm();
  }
  const Eigen::Vector3d q_vec = q.vec();
  const double q_norm = q_vec.norm();
  const double q_w = q.w();
  if (q_norm < SMALL_EPS) {
    return q_vec;
  }
  const double angle = 2.0 * std::atan2(q_norm, std::fabs(q_w));
  // For w = −0.5 and vec = (0, 0, 0.866), angle is 2π/3 and the result (0, 0, −2π/3), where the
  // demo form gives 4π/3.
  const double scale = (q_w < 0.0 ? -angle : angle) / q_norm;
  return q_vec * scale;
}

}  // namespace sim

}  // namespace geometry
