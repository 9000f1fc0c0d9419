// The plane parametrisations on Ceres: each one's parameter block, its update rule as a ceres::Manifold,
// the conversions from and to the world closest-point vector the records keep, and its observation cost.
//
// Every cost predicts the plane's closest-point vector in the observing camera (geometry/
// plane_observation.h) and weighs every edge alike:
//   residual = measurement − predicted   (metres; the information matrix is the identity)
// Poses are the library's 7-double blocks [qx, qy, qz, qw, tx, ty, tz] with planarkit::SE3LeftManifold;
// a cost's pose Jacobian is the ambient one of planarkit::WriteAmbientPoseJacobian, as the library's
// plane edge gives it. The closest-point form keeps the block of the library's plane
// vertex (VertexSBAPlaneomg) and uses the library's edge (EdgeSE3ProjectPlane) as its cost: it needs
// nothing from here but its block conversions.
//
// Blocks and update rules:
//   cp        v_w (3): additive, Plus(v, δ) = v + δ.
//   hesse     (n, d) (4), the layout of a Hesse 4-vector: HessePlaneManifold, the normal on
//             ceres::SphereManifold<3> (2-dimensional step, Ceres' Householder chart) and the distance
//             additive. A plane through the world origin (d = 0) is an ordinary point.
//   quat      q (4), stored x, y, z, w = the homogeneous vector (n, −d) over √(1 + d²), what
//             geometry::HomogeneousToQuat returns: PlaneQuaternionManifold, Ceres' quaternion update on the
//             left, Plus(q, δ) = [sin|δ|·δ/|δ|, cos|δ|] ⊗ q, which keeps |q| = 1 and moves q by the arc |δ|.
//   anchored  v_a (3), the closest-point vector in the anchor camera's frame: additive. The anchor
//             observes the plane, so the plane keeps off its centre and v_a off zero.
#pragma once

#include <ceres/ceres.h>
#include <ceres/product_manifold.h>
#include <ceres/sphere_manifold.h>

#include <Eigen/Core>
#include <memory>
#include <vector>

#include "planarkit/lab/methods/plane_parametrisation.h"
#include "planarkit/lab/scenes/scene.h"

namespace planarkit::lab {

using HessePlaneManifold = ceres::ProductManifold<ceres::SphereManifold<3>, ceres::EuclideanManifold<1>>;
using PlaneQuaternionManifold = ceres::EigenQuaternionManifold;
using ClosestPointManifold = ceres::EuclideanManifold<3>;  // cp and anchored

// The form's update rule.
std::unique_ptr<ceres::Manifold> MakePlaneManifold(PlaneParametrisation form);

// Doubles in the form's plane block: 3 or 4.
int PlaneBlockSize(PlaneParametrisation form);

// The block of a plane given by its world closest-point vector (|v_w| > 0); `anchor` is the anchor
// camera's pose and is read by the anchored form only. The Hesse block takes d = |v_w| ≥ 0.
std::vector<double> PlaneBlockFromClosestPoint(PlaneParametrisation form, const Eigen::Vector3d& v_w,
                                               const SE3Pose& anchor);
// The world closest-point vector of a block (non-finite when the block holds no plane: a zero normal, a
// quaternion with a zero vector part, or a zero anchored vector).
Eigen::Vector3d ClosestPointFromPlaneBlock(PlaneParametrisation form, const double* block, const SE3Pose& anchor);

// The observation costs; the caller (normally a ceres::Problem) takes ownership. Evaluate fails (returns
// false) where the block holds no plane.
//   Hesse:      blocks (n, d) 4, pose 7.
//   quaternion: blocks q 4, pose 7.
//   anchored:   blocks v_a 3, observing pose 7, anchor pose 7.
//   anchor:     block v_a 3 only: the anchor's own observation of its plane, predicted = v_a whatever the
//               anchor's pose.
ceres::CostFunction* CreateHessePlaneCost(const Eigen::Vector3d& measurement_c);
ceres::CostFunction* CreateQuaternionPlaneCost(const Eigen::Vector3d& measurement_c);
ceres::CostFunction* CreateAnchoredPlaneCost(const Eigen::Vector3d& measurement_c);
ceres::CostFunction* CreateAnchorPlaneCost(const Eigen::Vector3d& measurement_c);

}  // namespace planarkit::lab
