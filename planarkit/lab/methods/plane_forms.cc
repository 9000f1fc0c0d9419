/*
 * Converts planes between the world closest-point vector and the parameter block of each form, and
 * builds the manifolds and analytic Ceres costs that work on those blocks. Each cost follows one
 * path: reject a block that defines no plane, predict the plane's closest point in the observing
 * camera, subtract it from the measurement, and write only the Jacobians Ceres asked for. The
 * functions that switch on the form must agree on size and coordinate order, because the costs
 * read the blocks by position.
 */
#include "planarkit/lab/methods/plane_forms.h"

#include <Eigen/Geometry>
#include <cmath>
#include <limits>

#include "geometry/plane_observation.h"
#include "geometry/plane_representations.h"
#include "planarkit/plane_bundle_adjustment.h"

namespace planarkit::lab {
namespace {

constexpr int kResidualSize = 3;
constexpr int kPoseSize = SE3Pose::kBlockSize;
constexpr int kPoseTangentSize = SE3Pose::kTangentSize;

struct FormName {
  PlaneParametrisation form;
  const char* key;
};

// The one table behind the list of forms and both key lookups; its order is the order of
// AllPlaneParametrisations. A form without a row here has no key and cannot be looked up.
const FormName kFormNames[] = {
    {PlaneParametrisation::kClosestPoint, "cp"},
    {PlaneParametrisation::kHesse, "hesse"},
    {PlaneParametrisation::kQuaternion, "quat"},
    {PlaneParametrisation::kAnchored, "anchored"},
};

// NaN marks a block that holds no plane. It spreads through later arithmetic, so the result cannot
// pass for a real closest point.
Eigen::Vector3d NotAPlane() { return Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN()); }

// The rotation and translation of a 7-double pose block, the quaternion read normalised.
struct PoseBlock {
  // World to camera: a world normal n becomes R_cw·n. The matrix is formed once per evaluation and
  // serves both prediction and derivatives.
  Eigen::Matrix3d R_cw;
  Eigen::Vector3d t_cw;
  explicit PoseBlock(const double* x) : PoseBlock(SE3Pose::FromBlock(x)) {}
  explicit PoseBlock(const SE3Pose& T_cw) : R_cw(T_cw.rotationMatrix()), t_cw(T_cw.translation()) {}
};

// −∂predicted/∂δ (tangent, left update) carried to the 7 ambient coordinates of the pose block.
void WritePoseJacobian(const double* pose, const Eigen::Matrix<double, 3, kPoseTangentSize>& predicted_H_pose,
                       double* jacobian) {
  // The minus comes from residual = measurement − predicted. Callers pass the derivative of the
  // prediction and must not negate it themselves.
  WriteAmbientPoseJacobian(pose, -predicted_H_pose, jacobian);
}

// Ceres passes a null array when it needs residuals only, and a null entry for a block whose
// Jacobian it does not need, such as a constant one. Both must be tested before any write.
bool Wants(double** jacobians, int block) { return jacobians != nullptr && jacobians[block] != nullptr; }

// The plane observed through its Hesse form, block (n, d):
//   predicted = n_c·d_c,  n_c = R_cw·n,  d_c = d + n_c·t_cw
//   ∂residual/∂(n, d) = −[ predicted_H_normal | n_c ]   (ambient; Ceres applies the sphere's chart)
class HessePlaneCost final : public ceres::SizedCostFunction<kResidualSize, 4, kPoseSize> {
 public:
  explicit HessePlaneCost(const Eigen::Vector3d& measurement_c) : measurement_c_(measurement_c) {}

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const Eigen::Map<const Eigen::Vector3d> n_w(parameters[0]);
    const double d_w = parameters[0][3];
    // Written as a negated comparison so that a NaN normal fails as well as a zero one. Returning
    // false tells Ceres that the evaluation failed at this point. The distance is not tested,
    // since d = 0 is still a plane.
    if (!(n_w.squaredNorm() > 0.0)) return false;
    const PoseBlock pose(parameters[1]);
    // These stay uninitialised unless their pointer is passed below, so each may be read only
    // under the same Wants test.
    Eigen::Matrix3d predicted_H_normal;
    Eigen::Vector3d predicted_H_distance;
    Eigen::Matrix<double, 3, kPoseTangentSize> predicted_H_pose;
    const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromHesse(
        n_w, d_w, pose.R_cw, pose.t_cw, Wants(jacobians, 0) ? &predicted_H_normal : nullptr,
        Wants(jacobians, 0) ? &predicted_H_distance : nullptr, Wants(jacobians, 1) ? &predicted_H_pose : nullptr);
    Eigen::Map<Eigen::Vector3d> residual(residuals);
    residual = measurement_c_ - predicted;
    if (Wants(jacobians, 0)) {
      // Ceres expects row-major Jacobians, whereas Eigen's default is column-major. Columns 0 to 2
      // belong to the normal and column 3 to the distance, as in the block.
      Eigen::Map<Eigen::Matrix<double, kResidualSize, 4, Eigen::RowMajor>> residual_H_plane(jacobians[0]);
      residual_H_plane.leftCols<3>() = -predicted_H_normal;
      residual_H_plane.col(3) = -predicted_H_distance;
    }
    if (Wants(jacobians, 1)) WritePoseJacobian(parameters[1], predicted_H_pose, jacobians[1]);
    return true;
  }

 private:
  const Eigen::Vector3d measurement_c_;
};

// The plane observed through its quaternion q = (a, b), read as the homogeneous vector:
//   predicted = a_c·(a_c·t_cw − b)/|a|²,  a_c = R_cw·a
//   ∂residual/∂q = −predicted_H_plane   (ambient; Ceres applies the quaternion chart)
class QuaternionPlaneCost final : public ceres::SizedCostFunction<kResidualSize, 4, kPoseSize> {
 public:
  explicit QuaternionPlaneCost(const Eigen::Vector3d& measurement_c) : measurement_c_(measurement_c) {}

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const Eigen::Map<const Eigen::Vector4d> q(parameters[0]);
    if (!(q.head<3>().squaredNorm() > 0.0)) return false;  // the plane at infinity
    const PoseBlock pose(parameters[1]);
    Eigen::Matrix<double, 3, 4> predicted_H_plane;
    Eigen::Matrix<double, 3, kPoseTangentSize> predicted_H_pose;
    const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromHomogeneous(
        q, pose.R_cw, pose.t_cw, Wants(jacobians, 0) ? &predicted_H_plane : nullptr,
        Wants(jacobians, 1) ? &predicted_H_pose : nullptr);
    Eigen::Map<Eigen::Vector3d> residual(residuals);
    residual = measurement_c_ - predicted;
    if (Wants(jacobians, 0)) {
      Eigen::Map<Eigen::Matrix<double, kResidualSize, 4, Eigen::RowMajor>> residual_H_plane(jacobians[0]);
      // All four ambient columns are written, without any projection onto the unit sphere; the
      // manifold does that.
      residual_H_plane = -predicted_H_plane;
    }
    if (Wants(jacobians, 1)) WritePoseJacobian(parameters[1], predicted_H_pose, jacobians[1]);
    return true;
  }

 private:
  const Eigen::Vector3d measurement_c_;
};

// The plane held in its anchor's frame, observed by another camera:
//   predicted = ClosestPointCameraFromWorld(v_a, R_oa, t_oa),  T_oa = T_ow·T_aw⁻¹
//   ∂residual/∂v_a = −predicted_H_plane,  ∂residual/∂δ_o = −predicted_H_observer,
//   ∂residual/∂δ_a = −predicted_H_anchor   (then carried to each pose's 7 ambient coordinates)
class AnchoredPlaneCost final : public ceres::SizedCostFunction<kResidualSize, 3, kPoseSize, kPoseSize> {
 public:
  explicit AnchoredPlaneCost(const Eigen::Vector3d& measurement_c) : measurement_c_(measurement_c) {}

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const Eigen::Map<const Eigen::Vector3d> v_a(parameters[0]);
    // A zero v_a would be a plane through the anchor's centre, whose normal this form cannot hold.
    // NaN is rejected too.
    if (!(v_a.squaredNorm() > 0.0)) return false;
    const PoseBlock observer(parameters[1]);
    // Block 1 is the observer and block 2 the anchor. Both are world-to-camera poses, so swapping
    // them would still run but predict with the inverse relative motion.
    const PoseBlock anchor(parameters[2]);
    Eigen::Matrix3d predicted_H_plane;
    Eigen::Matrix<double, 3, kPoseTangentSize> predicted_H_observer;
    Eigen::Matrix<double, 3, kPoseTangentSize> predicted_H_anchor;
    const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromAnchor(
        v_a, observer.R_cw, observer.t_cw, anchor.R_cw, anchor.t_cw,
        Wants(jacobians, 0) ? &predicted_H_plane : nullptr, Wants(jacobians, 1) ? &predicted_H_observer : nullptr,
        Wants(jacobians, 2) ? &predicted_H_anchor : nullptr);
    Eigen::Map<Eigen::Vector3d> residual(residuals);
    residual = measurement_c_ - predicted;
    if (Wants(jacobians, 0)) {
      Eigen::Map<Eigen::Matrix<double, kResidualSize, 3, Eigen::RowMajor>> residual_H_plane(jacobians[0]);
      residual_H_plane = -predicted_H_plane;
    }
    // Each pose's derivative is carried with that pose's own block, because the ambient conversion
    // depends on the pose at which it is taken.
    if (Wants(jacobians, 1)) WritePoseJacobian(parameters[1], predicted_H_observer, jacobians[1]);
    if (Wants(jacobians, 2)) WritePoseJacobian(parameters[2], predicted_H_anchor, jacobians[2]);
    return true;
  }

 private:
  const Eigen::Vector3d measurement_c_;
};

// The anchor's own observation: predicted = v_a, ∂residual/∂v_a = −I.
class AnchorPlaneCost final : public ceres::SizedCostFunction<kResidualSize, 3> {
 public:
  explicit AnchorPlaneCost(const Eigen::Vector3d& measurement_c) : measurement_c_(measurement_c) {}

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    // In the anchor's own frame the relative pose is the identity, so no pose enters and the cost
    // has a single block. Ceres does not accept the same parameter block twice in one residual, so
    // the anchor's view cannot go through AnchoredPlaneCost.
    const Eigen::Map<const Eigen::Vector3d> v_a(parameters[0]);
    // The residual would be defined at zero, but the test keeps the same domain as
    // AnchoredPlaneCost, which shares the block.
    if (!(v_a.squaredNorm() > 0.0)) return false;
    Eigen::Map<Eigen::Vector3d> residual(residuals);
    residual = measurement_c_ - v_a;
    if (Wants(jacobians, 0)) {
      Eigen::Map<Eigen::Matrix<double, kResidualSize, 3, Eigen::RowMajor>> residual_H_plane(jacobians[0]);
      // The residual is linear in v_a, so this Jacobian is the same at every point.
      residual_H_plane = -Eigen::Matrix3d::Identity();
    }
    return true;
  }

 private:
  const Eigen::Vector3d measurement_c_;
};

}  // namespace

const std::vector<PlaneParametrisation>& AllPlaneParametrisations() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<PlaneParametrisation> forms = [] {
    std::vector<PlaneParametrisation> list;
    for (const FormName& name : kFormNames) list.push_back(name.form);
    return list;
  }();
  return forms;
}

std::string PlaneParametrisationKey(PlaneParametrisation form) {
  for (const FormName& name : kFormNames) {
    if (name.form == form) return name.key;
  }
  // Reached only for a value that has no row in the table.
  return "";
}

std::optional<PlaneParametrisation> PlaneParametrisationFromKey(const std::string& key) {
  for (const FormName& name : kFormNames) {
    // Compares the whole text, case included: "quat" matches and "Quat" gives nullopt.
    if (key == name.key) return name.form;
  }
  return std::nullopt;
}

std::unique_ptr<ceres::Manifold> MakePlaneManifold(PlaneParametrisation form) {
  switch (form) {
    case PlaneParametrisation::kHesse:
      return std::make_unique<HessePlaneManifold>();
    case PlaneParametrisation::kQuaternion:
      return std::make_unique<PlaneQuaternionManifold>();
    case PlaneParametrisation::kClosestPoint:
    // Both forms are plain 3-vectors with the same chart, so they share the manifold returned
    // after the switch.
    case PlaneParametrisation::kAnchored:
      break;
  }
  return std::make_unique<ClosestPointManifold>();
}

int PlaneBlockSize(PlaneParametrisation form) {
  // Must match the block sizes declared by the costs and the lengths PlaneBlockFromClosestPoint
  // returns.
  return form == PlaneParametrisation::kHesse || form == PlaneParametrisation::kQuaternion ? 4 : 3;
}

std::vector<double> PlaneBlockFromClosestPoint(PlaneParametrisation form, const Eigen::Vector3d& v_w,
                                               const SE3Pose& anchor) {
  // v_w must be non-zero for every form but cp, which returns it untouched. For v_w = (0, 3, 4),
  // d_w = 5 and n_w = (0, 0.6, 0.8), so the Hesse block is (0, 0.6, 0.8, 5).
  const double d_w = v_w.norm();
  const Eigen::Vector3d n_w = v_w / d_w;
  switch (form) {
    case PlaneParametrisation::kHesse:
      return {n_w[0], n_w[1], n_w[2], d_w};
    case PlaneParametrisation::kQuaternion: {
      Eigen::Vector4d homo_para_w;
      geometry::HesseToHomogenous(n_w, d_w, homo_para_w);
      Eigen::Quaterniond q;
      geometry::HomogeneousToQuat(homo_para_w, q);
      // Vector part first and w last, the order in which QuaternionPlaneCost reads its normal part
      // and offset.
      return {q.x(), q.y(), q.z(), q.w()};
    }
    case PlaneParametrisation::kAnchored: {
      // The anchor is a world-to-camera pose, so this is the plane as the anchor camera sees it.
      // No other case reads the anchor.
      const Eigen::Vector3d v_a = geometry::ClosestPointCameraFromHesse(
          n_w, d_w, anchor.rotationMatrix(), anchor.translation());
      return {v_a[0], v_a[1], v_a[2]};
    }
    case PlaneParametrisation::kClosestPoint:
      break;
  }
  return {v_w[0], v_w[1], v_w[2]};
}

Eigen::Vector3d ClosestPointFromPlaneBlock(PlaneParametrisation form, const double* block, const SE3Pose& anchor) {
  switch (form) {
    case PlaneParametrisation::kHesse: {
      const Eigen::Map<const Eigen::Vector3d> n_w(block);
      if (!(n_w.squaredNorm() > 0.0)) return NotAPlane();
      // For a drifted n = (0, 0, 2) with d = 3 this gives (0, 0, 3), where the bare product would
      // give (0, 0, 6).
      return n_w.normalized() * block[3];  // n·d, which the norm of a drifted n would scale
    }
    case PlaneParametrisation::kQuaternion: {
      const Eigen::Map<const Eigen::Vector4d> q(block);
      if (!(q.head<3>().squaredNorm() > 0.0)) return NotAPlane();
      Eigen::Vector3d n_w;
      double d_w = 0.0;
      geometry::HomogeneousToHesse(q, n_w, d_w);
      // The sign of the pair does not matter, since (n, d) and (−n, −d) have the same product.
      return n_w * d_w;
    }
    case PlaneParametrisation::kAnchored: {
      const Eigen::Map<const Eigen::Vector3d> v_a(block);
      if (!(v_a.squaredNorm() > 0.0)) return NotAPlane();
      // World from anchor: the inverse of the anchor's world-to-camera pose.
      const Eigen::Matrix3d R_wa = anchor.rotation().conjugate().toRotationMatrix();
      const Eigen::Vector3d t_wa = -(R_wa * anchor.translation());
      const double d_a = v_a.norm();
      return geometry::ClosestPointCameraFromHesse(v_a / d_a, d_a, R_wa, t_wa);
    }
    case PlaneParametrisation::kClosestPoint:
      break;
  }
  // The map is copied into the returned vector, so the result does not depend on the block's
  // lifetime. A zero cp block comes back as zero, not NaN.
  return Eigen::Map<const Eigen::Vector3d>(block);
}

ceres::CostFunction* CreateHessePlaneCost(const Eigen::Vector3d& measurement_c) {
  // Allocated with new and returned raw: the caller owns it until it hands it to an owner such as
  // a ceres::Problem. The same holds for the three factories below.
  return new HessePlaneCost(measurement_c);
}

ceres::CostFunction* CreateQuaternionPlaneCost(const Eigen::Vector3d& measurement_c) {
  return new QuaternionPlaneCost(measurement_c);
}

ceres::CostFunction* CreateAnchoredPlaneCost(const Eigen::Vector3d& measurement_c) {
  // Expects the blocks plane, observer pose, anchor pose, in that order.
  return new AnchoredPlaneCost(measurement_c);
}

ceres::CostFunction* CreateAnchorPlaneCost(const Eigen::Vector3d& measurement_c) {
  // Takes the plane block alone, for the measurement made by the anchor camera itself.
  return new AnchorPlaneCost(measurement_c);
}

}  // namespace planarkit::lab
