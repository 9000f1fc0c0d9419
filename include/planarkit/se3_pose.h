// SE(3): the rigid-motion value type of the project, with its exponential and logarithm.
//
// Conventions, stated once for the whole project:
//  * A pose is world-to-camera, T_cw: x_c = R_cw·x_w + t_cw. It is held as a unit quaternion (Eigen's
//    storage x, y, z, w) and a translation in metres. Variables carry the frames, target first:
//    T_oa = T_ow·T_aw⁻¹ maps points of frame a into frame o.
//  * A tangent vector δ = (ω, υ) has the rotation first: ω a rotation vector (axis times the full angle
//    θ = |ω|, radians, not the half angle), υ in metres. Exp(δ) is the exact exponential
//      R = exp([ω]×),   t = V(ω)·υ,   V(ω) = I + (1 − cos θ)/θ²·[ω]× + (θ − sin θ)/θ³·[ω]×².
//  * Updates multiply on the LEFT: LeftPlus(T, δ) = Exp(δ)·T, and the matching difference is
//    LeftMinus(Y, X) = Log(Y·X⁻¹). Every solver and manifold of the project steps this way.
//  * A 7-double parameter block (the layout Ceres sees) is [qx, qy, qz, qw, tx, ty, tz].
//  * A plane moves with the inverse transpose of the motion: the homogeneous vector π (the plane
//    { x : π·(x, 1) = 0 }) becomes π' = (Tᵀ)⁻¹·π, which keeps π'·(T·x, 1) = π·(x, 1) for every point x.
//
// Header-only, Eigen only.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cmath>

namespace planarkit {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

namespace se3_detail {

// Below this angle (radians) the closed forms of V and V⁻¹ lose digits to cancellation; the series
// used instead are exact to rounding there (the first neglected term is of order θ⁶).
constexpr double kSeriesAngle = 1e-2;

// Below this squared norm of the quaternion's vector part, or of ω, the exponential and the logarithm
// use their series (relative error of order s⁴, far below rounding).
constexpr double kSeriesSquaredSine = 1e-12;

// [v]×, the cross-product matrix: [v]×·x = v × x.
inline Eigen::Matrix3d Skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

}  // namespace se3_detail

// The unit quaternion of the rotation by |ω| about ω / |ω| (the identity for ω = 0).
inline Eigen::Quaterniond SO3Exp(const Eigen::Vector3d& omega) {
  const double theta_sq = omega.squaredNorm();
  if (theta_sq < se3_detail::kSeriesSquaredSine) {
    // cos(θ/2) ≈ 1 − θ²/8 and sin(θ/2)/θ ≈ ½ − θ²/48.
    Eigen::Quaterniond q;
    q.w() = 1.0 - theta_sq / 8.0;
    q.vec() = (0.5 - theta_sq / 48.0) * omega;
    return q.normalized();
  }
  const double theta = std::sqrt(theta_sq);
  return Eigen::Quaterniond(Eigen::AngleAxisd(theta, omega / theta));
}

// The rotation vector of the shorter rotation q names (q and −q are the same rotation), |ω| ∈ [0, π].
// q is normalised first and must not be zero. Stable near 0 and near π.
inline Eigen::Vector3d SO3Log(const Eigen::Quaterniond& q) {
  Eigen::Quaterniond unit = q.normalized();
  if (unit.w() < 0.0) {
    unit.coeffs() = -unit.coeffs();  // the same rotation, with the half angle in [0, π/2]
  }
  const double sin_sq = unit.vec().squaredNorm();
  if (sin_sq < se3_detail::kSeriesSquaredSine) {
    // θ/sin(θ/2) = 2·atan2(s, w)/s ≈ (2/w)·(1 − s²/(3w²)), w ≈ 1 here.
    const double w = unit.w();
    return (2.0 / w) * (1.0 - sin_sq / (3.0 * w * w)) * unit.vec();
  }
  const double sin_half = std::sqrt(sin_sq);
  // atan2 keeps its precision near θ = π, where w → 0 and acos(w) would not.
  const double theta = 2.0 * std::atan2(sin_half, unit.w());
  return (theta / sin_half) * unit.vec();
}

// V(ω) above, the left Jacobian of SO(3), and its inverse
//   V(ω)⁻¹ = I − ½[ω]× + (1 − (θ/2)·cot(θ/2))/θ²·[ω]×²   (|ω| < 2π).
// Both switch to their Taylor series for small θ, where the closed forms cancel.
inline Eigen::Matrix3d SO3LeftJacobian(const Eigen::Vector3d& omega) {
  const double theta_sq = omega.squaredNorm();
  const double theta = std::sqrt(theta_sq);
  double a = 0.0;  // (1 − cos θ)/θ²
  double b = 0.0;  // (θ − sin θ)/θ³
  if (theta < se3_detail::kSeriesAngle) {
    a = 0.5 - theta_sq / 24.0 + theta_sq * theta_sq / 720.0;
    b = 1.0 / 6.0 - theta_sq / 120.0 + theta_sq * theta_sq / 5040.0;
  } else {
    a = (1.0 - std::cos(theta)) / theta_sq;
    b = (theta - std::sin(theta)) / (theta_sq * theta);
  }
  const Eigen::Matrix3d omega_hat = se3_detail::Skew(omega);
  return Eigen::Matrix3d::Identity() + a * omega_hat + b * omega_hat * omega_hat;
}

inline Eigen::Matrix3d SO3LeftJacobianInverse(const Eigen::Vector3d& omega) {
  const double theta_sq = omega.squaredNorm();
  const double theta = std::sqrt(theta_sq);
  double c = 0.0;  // (1 − (θ/2)·cot(θ/2))/θ²
  if (theta < se3_detail::kSeriesAngle) {
    c = 1.0 / 12.0 + theta_sq / 720.0 + theta_sq * theta_sq / 30240.0;
  } else {
    const double half = 0.5 * theta;
    c = (1.0 - half * std::cos(half) / std::sin(half)) / theta_sq;
  }
  const Eigen::Matrix3d omega_hat = se3_detail::Skew(omega);
  return Eigen::Matrix3d::Identity() - 0.5 * omega_hat + c * omega_hat * omega_hat;
}

// A rigid motion (rotation, translation), x ↦ R·x + t. The rotation is kept unit: every constructor
// and operation normalises the quaternion it stores.
class SE3Pose {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  static constexpr int kBlockSize = 7;    // ambient parameters: qx qy qz qw tx ty tz
  static constexpr int kTangentSize = 6;  // ω then υ

  // The identity.
  SE3Pose() : rotation_(Eigen::Quaterniond::Identity()), translation_(Eigen::Vector3d::Zero()) {}
  // q must not be zero; it is normalised.
  SE3Pose(const Eigen::Quaterniond& rotation, const Eigen::Vector3d& translation)
      : rotation_(rotation.normalized()), translation_(translation) {}

  // From a 7-double block [qx, qy, qz, qw, tx, ty, tz]; the quaternion is normalised.
  static SE3Pose FromBlock(const double* block) {
    return SE3Pose(Eigen::Quaterniond(Eigen::Map<const Eigen::Quaterniond>(block)),
                   Eigen::Vector3d(Eigen::Map<const Eigen::Vector3d>(block + 4)));
  }
  // The same for a rotation or a block that is unit already (one this type wrote): kept as stored, since
  // normalising a unit quaternion once more can move its last bits.
  static SE3Pose FromUnitRotation(const Eigen::Quaterniond& unit_rotation, const Eigen::Vector3d& translation) {
    return SE3Pose(AlreadyUnit{}, unit_rotation, translation);
  }
  static SE3Pose FromUnitBlock(const double* block) {
    return FromUnitRotation(Eigen::Quaterniond(Eigen::Map<const Eigen::Quaterniond>(block)),
                            Eigen::Vector3d(Eigen::Map<const Eigen::Vector3d>(block + 4)));
  }
  void ToBlock(double* block) const {
    Eigen::Map<Eigen::Quaterniond> rotation_block(block);
    Eigen::Map<Eigen::Vector3d> translation_block(block + 4);
    rotation_block = rotation_;
    translation_block = translation_;
  }

  // The pose of a camera with orientation q_wc (camera-to-world) and centre c_w in the world:
  // T_cw = (q_wc, c_w)⁻¹.
  static SE3Pose FromCameraToWorld(const Eigen::Quaterniond& q_wc, const Eigen::Vector3d& c_w) {
    const Eigen::Quaterniond q_cw = q_wc.conjugate().normalized();
    return SE3Pose(AlreadyUnit{}, q_cw, -(q_cw * c_w));
  }

  const Eigen::Quaterniond& rotation() const { return rotation_; }
  Eigen::Matrix3d rotationMatrix() const { return rotation_.toRotationMatrix(); }
  const Eigen::Vector3d& translation() const { return translation_; }

  // For a world-to-camera pose, the camera centre in the world: −Rᵀ·t, the translation of T⁻¹.
  Eigen::Vector3d Centre() const { return -(rotation_.conjugate() * translation_); }

  Eigen::Isometry3d ToIsometry() const {
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    T.linear() = rotationMatrix();
    T.translation() = translation_;
    return T;
  }

  SE3Pose inverse() const {
    const Eigen::Quaterniond q_inverse = rotation_.conjugate();
    return SE3Pose(AlreadyUnit{}, q_inverse, -(q_inverse * translation_));
  }

  // (this · other)(x) = this(other(x)).
  SE3Pose operator*(const SE3Pose& other) const {
    return SE3Pose(rotation_ * other.rotation_, rotation_ * other.translation_ + translation_);
  }

  // The action on a point: R·x + t.
  Eigen::Vector3d operator*(const Eigen::Vector3d& x) const { return rotation_ * x + translation_; }

  // The action on a homogeneous plane vector, π' = (Tᵀ)⁻¹·π = (R·a, b − (R·a)·t) for π = (a, b).
  Eigen::Vector4d TransformPlane(const Eigen::Vector4d& pi) const {
    const Eigen::Vector3d a = rotation_ * pi.head<3>();
    Eigen::Vector4d moved;
    moved << a, pi[3] - a.dot(translation_);
    return moved;
  }

  // Ad_T on tangent vectors, rotation first: T·Exp(δ)·T⁻¹ = Exp(Ad_T·δ),  Ad_T = [ R  0 ; [t]×·R  R ].
  Matrix6d Adjoint() const { return Adjoint(rotationMatrix(), translation_); }
  // The same for a motion given as a rotation matrix and a translation (R orthonormal).
  static Matrix6d Adjoint(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
    Matrix6d adjoint;
    adjoint << R, Eigen::Matrix3d::Zero(), se3_detail::Skew(t) * R, R;
    return adjoint;
  }

  // Exp(δ) above.
  static SE3Pose Exp(const Vector6d& delta) {
    const Eigen::Vector3d omega = delta.head<3>();
    return SE3Pose(AlreadyUnit{}, SO3Exp(omega), SO3LeftJacobian(omega) * delta.tail<3>());
  }

  // Log(T) = (ω, υ), ω = SO3Log(q) (|ω| ≤ π), υ = V(ω)⁻¹·t; Exp(Log(T)) = T.
  Vector6d Log() const {
    Vector6d delta;
    delta.head<3>() = SO3Log(rotation_);
    delta.tail<3>() = SO3LeftJacobianInverse(delta.head<3>()) * translation_;
    return delta;
  }

  // Exp(δ)·T: the update of every solver of the project.
  SE3Pose LeftPlus(const Vector6d& delta) const { return Exp(delta) * *this; }

  // Log(Y·X⁻¹), so that X.LeftPlus(Y.LeftMinus(X)) = Y.
  Vector6d LeftMinus(const SE3Pose& x) const {
    const Eigen::Quaterniond q_relative = rotation_ * x.rotation_.conjugate();
    return SE3Pose(AlreadyUnit{}, q_relative, translation_ - q_relative * x.translation_).Log();
  }

 private:
  // For results that are unit by construction (a conjugate, SO3Exp's output): normalising once more
  // would only move their last bits.
  struct AlreadyUnit {};
  SE3Pose(AlreadyUnit, const Eigen::Quaterniond& rotation, const Eigen::Vector3d& translation)
      : rotation_(rotation), translation_(translation) {}

  Eigen::Quaterniond rotation_;
  Eigen::Vector3d translation_;
};

}  // namespace planarkit
