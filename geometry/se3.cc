#include "se3.h"

#include <cmath>

#include "rotation_maps.h"

namespace geometry {

namespace {

// Below this angle (radians) the closed forms of V and V⁻¹ lose digits to cancellation; the series
// used instead are exact to rounding there (the first neglected term is of order θ⁶).
constexpr double kSeriesAngle = 1e-2;

// Below this squared norm of the vector part the quaternion log uses its series (relative error of
// order s⁴, far below rounding).
constexpr double kSeriesSquaredSine = 1e-12;

}  // namespace

Eigen::Quaterniond SO3Exp(const Eigen::Vector3d& omega) {
  const double theta_sq = omega.squaredNorm();
  if (theta_sq < kSeriesSquaredSine) {
    // cos(θ/2) ≈ 1 − θ²/8 and sin(θ/2)/θ ≈ ½ − θ²/48.
    Eigen::Quaterniond q;
    q.w() = 1.0 - theta_sq / 8.0;
    q.vec() = (0.5 - theta_sq / 48.0) * omega;
    return q.normalized();
  }
  const double theta = std::sqrt(theta_sq);
  return Eigen::Quaterniond(Eigen::AngleAxisd(theta, omega / theta));
}

Eigen::Vector3d SO3Log(const Eigen::Quaterniond& q) {
  Eigen::Quaterniond unit = q.normalized();
  if (unit.w() < 0.0) {
    unit.coeffs() = -unit.coeffs();  // the same rotation, with the half angle in [0, π/2]
  }
  const double sin_sq = unit.vec().squaredNorm();
  if (sin_sq < kSeriesSquaredSine) {
    // θ/sin(θ/2) = 2·atan2(s, w)/s ≈ (2/w)·(1 − s²/(3w²)), w ≈ 1 here.
    const double w = unit.w();
    return (2.0 / w) * (1.0 - sin_sq / (3.0 * w * w)) * unit.vec();
  }
  const double sin_half = std::sqrt(sin_sq);
  // atan2 keeps its precision near θ = π, where w → 0 and acos(w) would not.
  const double theta = 2.0 * std::atan2(sin_half, unit.w());
  return (theta / sin_half) * unit.vec();
}

Eigen::Matrix3d SO3LeftJacobian(const Eigen::Vector3d& omega) {
  const double theta_sq = omega.squaredNorm();
  const double theta = std::sqrt(theta_sq);
  double a = 0.0;  // (1 − cos θ)/θ²
  double b = 0.0;  // (θ − sin θ)/θ³
  if (theta < kSeriesAngle) {
    a = 0.5 - theta_sq / 24.0 + theta_sq * theta_sq / 720.0;
    b = 1.0 / 6.0 - theta_sq / 120.0 + theta_sq * theta_sq / 5040.0;
  } else {
    a = (1.0 - std::cos(theta)) / theta_sq;
    b = (theta - std::sin(theta)) / (theta_sq * theta);
  }
  const Eigen::Matrix3d omega_hat = hat(omega);
  return Eigen::Matrix3d::Identity() + a * omega_hat + b * omega_hat * omega_hat;
}

Eigen::Matrix3d SO3LeftJacobianInverse(const Eigen::Vector3d& omega) {
  const double theta_sq = omega.squaredNorm();
  const double theta = std::sqrt(theta_sq);
  double c = 0.0;  // (1 − (θ/2)·cot(θ/2))/θ²
  if (theta < kSeriesAngle) {
    c = 1.0 / 12.0 + theta_sq / 720.0 + theta_sq * theta_sq / 30240.0;
  } else {
    const double half = 0.5 * theta;
    c = (1.0 - half * std::cos(half) / std::sin(half)) / theta_sq;
  }
  const Eigen::Matrix3d omega_hat = hat(omega);
  return Eigen::Matrix3d::Identity() - 0.5 * omega_hat + c * omega_hat * omega_hat;
}

void SE3Exp(const Vector6d& delta, Eigen::Quaterniond& rotation, Eigen::Vector3d& translation) {
  const Eigen::Vector3d omega = delta.head<3>();
  rotation = SO3Exp(omega);
  translation = SO3LeftJacobian(omega) * delta.tail<3>();
}

Vector6d SE3Log(const Eigen::Quaterniond& rotation, const Eigen::Vector3d& translation) {
  Vector6d delta;
  delta.head<3>() = SO3Log(rotation);
  delta.tail<3>() = SO3LeftJacobianInverse(delta.head<3>()) * translation;
  return delta;
}

}  // namespace geometry
