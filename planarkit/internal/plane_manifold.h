// The plane blocks of the fast solver and their updates, one per PosePlaneProblem::PlaneForm (the forms,
// their layouts and update rules are stated in schur_plane_solver.h). Every block is held in an
// Eigen::Vector4d; the closest-point form uses its first three entries and keeps the fourth at zero.
//
// The Hesse and quaternion forms update through Ceres' own manifolds (ProductManifold<SphereManifold<3>,
// EuclideanManifold<1>> and EigenQuaternionManifold), the ones planelab's Ceres problems give those
// forms, so the two paths share Plus and the tangent basis bit for bit.
#pragma once

#include <Eigen/Core>

#include "planarkit/internal/block_types.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit {
namespace internal {

using PlaneForm = PosePlaneProblem::PlaneForm;
using PlanePlusJacobianMatrix = Eigen::Matrix<double, 4, 3>;

// The block of a problem's plane in the problem's form.
Eigen::Vector4d PlaneBlockOf(PlaneForm form, const PosePlaneProblem::Plane& plane);
// Writes a block back into the problem's plane.
void StorePlaneBlock(PlaneForm form, const Eigen::Vector4d& block, PosePlaneProblem::Plane& plane);

// Plus(x, δ), δ the 3-dimensional step.
Eigen::Vector4d PlanePlus(PlaneForm form, const Eigen::Vector4d& x, const Eigen::Vector3d& delta);

// ∂Plus(x, δ)/∂δ at δ = 0 (4 × 3; the closest-point form's is the identity over a zero last row).
PlanePlusJacobianMatrix PlanePlusJacobian(PlaneForm form, const Eigen::Vector4d& x);

// PlanePlusJacobian of planes[k] into jacobians[k], for every k of `jacobians` (sized by the caller).
void PlanePlusJacobians(PlaneForm form, const AlignedVector<Eigen::Vector4d>& planes,
                        AlignedVector<PlanePlusJacobianMatrix>& jacobians);

}  // namespace internal
}  // namespace planarkit
