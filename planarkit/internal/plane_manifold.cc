/*
 * Moves a plane between the problem's storage and the solver's four-entry block, and updates that
 * block by a three-entry tangent step. A single switch picks the Ceres manifold for a form, and
 * both the step and its Jacobian go through it, so a linearization and the update that follows
 * share one tangent basis. Where the switch gives null, the update is plain addition on the first
 * three entries.
 */
#include "planarkit/internal/plane_manifold.h"

#include <ceres/manifold.h>
#include <ceres/product_manifold.h>
#include <ceres/sphere_manifold.h>

namespace planarkit {
namespace internal {

namespace {

using HesseManifold = ceres::ProductManifold<ceres::SphereManifold<3>, ceres::EuclideanManifold<1>>;

// Ceres' manifolds write their Plus Jacobian row-major: 4 × 3 for a 4-block with a 3-step.
using RowMajorPlusJacobian = Eigen::Matrix<double, 4, 3, Eigen::RowMajor>;

// The result points at one of the caller's two manifolds and must not outlive them; null stands
// for the additive closest-point form.
const ceres::Manifold* ManifoldOf(PlaneForm form, const HesseManifold& hesse,
                                  const ceres::EigenQuaternionManifold& quaternion) {
  switch (form) {
    case PlaneForm::kHesse:
      return &hesse;
    case PlaneForm::kQuaternion:
      return &quaternion;
    case PlaneForm::kClosestPoint:
      break;
  }
  return nullptr;
}

}  // namespace

Eigen::Vector4d PlaneBlockOf(PlaneForm form, const PosePlaneProblem::Plane& plane) {
  if (form == PlaneForm::kClosestPoint) {
    Eigen::Vector4d block = Eigen::Vector4d::Zero();
    block.head<3>() = plane.v_w;
    return block;
  }
  return plane.block;
}

void StorePlaneBlock(PlaneForm form, const Eigen::Vector4d& block, PosePlaneProblem::Plane& plane) {
  if (form == PlaneForm::kClosestPoint) {
    plane.v_w = block.head<3>();
  } else {
    plane.block = block;
  }
}

Eigen::Vector4d PlanePlus(PlaneForm form, const Eigen::Vector4d& x, const Eigen::Vector3d& delta) {
  // Starting from zero matters on the additive path, which writes three entries: x = (0, 0, 2, 0)
  // with delta = (0, 0, 0.5) gives (0, 0, 2.5, 0).
  Eigen::Vector4d x_plus_delta = Eigen::Vector4d::Zero();
  const HesseManifold hesse;
  const ceres::EigenQuaternionManifold quaternion;
  const ceres::Manifold* manifold = ManifoldOf(form, hesse, quaternion);
  if (manifold == nullptr) {
    x_plus_delta.head<3>() = x.head<3>() + delta;
  } else {
    manifold->Plus(x.data(), delta.data(), x_plus_delta.data());
  }
  return x_plus_delta;
}

PlanePlusJacobianMatrix PlanePlusJacobian(PlaneForm form, const Eigen::Vector4d& x) {
  const HesseManifold hesse;
  const ceres::EigenQuaternionManifold quaternion;
  const ceres::Manifold* manifold = ManifoldOf(form, hesse, quaternion);
  if (manifold == nullptr) {
    PlanePlusJacobianMatrix jacobian = PlanePlusJacobianMatrix::Zero();
    jacobian.topRows<3>().setIdentity();
    return jacobian;
  }
  // Ceres fills the array row by row, while the returned matrix is column-major; filling that one
  // directly would scramble its entries. The return converts coefficient by coefficient.
  RowMajorPlusJacobian jacobian;
  manifold->PlusJacobian(x.data(), jacobian.data());
  return jacobian;
}

void PlanePlusJacobians(PlaneForm form, const AlignedVector<Eigen::Vector4d>& planes,
                        AlignedVector<PlanePlusJacobianMatrix>& jacobians) {
  for (std::size_t k = 0; k < jacobians.size(); ++k) jacobians[k] = PlanePlusJacobian(form, planes[k]);
}

}  // namespace internal
}  // namespace planarkit
