/*
 * Predicts the closest-point vector n_c·d_c of a plane in a camera frame from several plane
 * parameterisations. The world, Hesse and homogeneous forms rotate the normal, shift the distance
 * by its product with t_cw, and share one helper for the pose Jacobian. The anchor form first
 * composes the anchor-to-observer pose, then delegates to the world form. Jacobians are computed
 * only for non-null output pointers.
 */
#include "geometry/plane_observation.h"

#include <cmath>

#include "geometry/rotation_maps.h"
#include "planarkit/se3_pose.h"

namespace geometry {

namespace {

// ∂(n_c·d_c)/∂δ for the left update, [ −d_c·[n_c]× | n_c·n_cᵀ ] (plane_observation.h): the one place it
// is written, for every form.
Eigen::Matrix<double, 3, 6> PredictedHPose(const Eigen::Vector3d& n_c, double d_c) {
  Eigen::Matrix<double, 3, 6> predicted_H_pose;
  // Columns are rotation first, then translation, and n_c must be a unit vector. A left rotation
  // turns n_c and t_cw together, so n_c·t_cw and hence d_c stay put and only the direction
  // changes; a translation υ changes d_c by n_c·υ.
  predicted_H_pose.leftCols<3>() = -d_c * hat(n_c);
  predicted_H_pose.rightCols<3>() = n_c * n_c.transpose();
  return predicted_H_pose;
}

}  // namespace

Eigen::Vector3d ClosestPointCameraFromWorld(const Eigen::Vector3d& v_w, const Eigen::Matrix3d& R_cw,
                                            const Eigen::Vector3d& t_cw,
                                            Eigen::Matrix3d* predicted_H_plane,
                                            Eigen::Matrix<double, 3, 6>* predicted_H_pose) {
  // v_w must be non-zero, because its length is the divisor that yields the normal.
  const double d_w = v_w.norm();
  const Eigen::Vector3d n_w = v_w / d_w;
  const Eigen::Vector3d n_c = R_cw * n_w;
  const double d_c = d_w + n_c.dot(t_cw);

  if (predicted_H_plane != nullptr) {
    // predicted = R (v_w + n_w s) with s = n_w·u, u = R_cwᵀ t_cw; ∂n_w/∂v_w = (I − n nᵀ) / d_w.
    const Eigen::Vector3d u = R_cw.transpose() * t_cw;
    const double s = n_w.dot(u);
    // The projector drops the part of a step along n_w, which lengthens v_w without turning the
    // normal.
    const Eigen::Matrix3d n_H_v = (Eigen::Matrix3d::Identity() - n_w * n_w.transpose()) / d_w;
    // Product rule on n_w·s: s itself depends on n_w, which adds the n_w·uᵀ term.
    const Eigen::Matrix3d ns_H_n = s * Eigen::Matrix3d::Identity() + n_w * u.transpose();
    *predicted_H_plane = R_cw * (Eigen::Matrix3d::Identity() + ns_H_n * n_H_v);
  }
  if (predicted_H_pose != nullptr) *predicted_H_pose = PredictedHPose(n_c, d_c);
  return n_c * d_c;
}

Eigen::Vector3d ClosestPointCameraFromHesse(const Eigen::Vector3d& n_w, double d_w, const Eigen::Matrix3d& R_cw,
                                            const Eigen::Vector3d& t_cw, Eigen::Matrix3d* predicted_H_normal,
                                            Eigen::Vector3d* predicted_H_distance,
                                            Eigen::Matrix<double, 3, 6>* predicted_H_pose) {
  const Eigen::Vector3d n_c = R_cw * n_w;
  const double d_c = d_w + n_c.dot(t_cw);
  if (predicted_H_normal != nullptr) {
    // The normal's three components are differentiated as free variables, with no projection onto
    // the unit sphere's tangent plane.
    const Eigen::Vector3d u = R_cw.transpose() * t_cw;
    *predicted_H_normal = R_cw * (d_c * Eigen::Matrix3d::Identity() + n_w * u.transpose());
  }
  if (predicted_H_distance != nullptr) *predicted_H_distance = n_c;
  if (predicted_H_pose != nullptr) *predicted_H_pose = PredictedHPose(n_c, d_c);
  return n_c * d_c;
}

Eigen::Vector3d ClosestPointCameraFromHomogeneous(const Eigen::Vector4d& homo_para_w, const Eigen::Matrix3d& R_cw,
                                                  const Eigen::Vector3d& t_cw,
                                                  Eigen::Matrix<double, 3, 4>* predicted_H_plane,
                                                  Eigen::Matrix<double, 3, 6>* predicted_H_pose) {
  const Eigen::Vector3d a = homo_para_w.head<3>();
  const double b = homo_para_w[3];
  const double s = a.squaredNorm();
  const Eigen::Vector3d a_c = R_cw * a;
  // With a = λ·n and b = −λ·d, e is λ·d_c and s is λ², so the scale λ cancels in a_c·e/s, whatever
  // its sign. For example, (0, 0, 2, −4) at the identity pose gives e = 4, s = 4 and the vector
  // (0, 0, 2).
  const double e = a_c.dot(t_cw) - b;
  const Eigen::Vector3d predicted = a_c * (e / s);
  if (predicted_H_plane != nullptr) {
    const Eigen::Vector3d u = R_cw.transpose() * t_cw;
    // Quotient rule: the first term differentiates a_c·e, the second the divisor s = |a|².
    predicted_H_plane->leftCols<3>() = (e * R_cw + a_c * u.transpose()) / s - (2.0 / s) * predicted * a.transpose();
    predicted_H_plane->col(3) = -a_c / s;
  }
  if (predicted_H_pose != nullptr) {
    // The helper needs a unit normal and a metric distance, so both are divided by |a|.
    const double norm_a = std::sqrt(s);
    *predicted_H_pose = PredictedHPose(a_c / norm_a, e / norm_a);
  }
  return predicted;
}

Eigen::Vector3d ClosestPointCameraFromAnchor(const Eigen::Vector3d& v_a, const Eigen::Matrix3d& R_ow,
                                             const Eigen::Vector3d& t_ow, const Eigen::Matrix3d& R_aw,
                                             const Eigen::Vector3d& t_aw, Eigen::Matrix3d* predicted_H_plane,
                                             Eigen::Matrix<double, 3, 6>* predicted_H_observer,
                                             Eigen::Matrix<double, 3, 6>* predicted_H_anchor) {
  const Eigen::Matrix3d R_oa = R_ow * R_aw.transpose();
  // Follows from x_w = R_awᵀ·(x_a − t_aw) put into the observer's transform.
  const Eigen::Vector3d t_oa = t_ow - R_oa * t_aw;
  Eigen::Matrix<double, 3, 6> predicted_H_relative;
  const bool want_pose = predicted_H_observer != nullptr || predicted_H_anchor != nullptr;
  const Eigen::Vector3d predicted =
      ClosestPointCameraFromWorld(v_a, R_oa, t_oa, predicted_H_plane, want_pose ? &predicted_H_relative : nullptr);
  // A left update of the observer pose is also a left update of the relative pose, so the Jacobian
  // carries over unchanged.
  if (predicted_H_observer != nullptr) *predicted_H_observer = predicted_H_relative;
  // An anchor update enters the relative pose inverted and on the right; the adjoint moves it to
  // the left, and the inversion gives the minus sign.
  if (predicted_H_anchor != nullptr) *predicted_H_anchor = -predicted_H_relative * planarkit::SE3Pose::Adjoint(R_oa, t_oa);
  return predicted;
}

}  // namespace geometry
