// The plane parametrisations: each form's update rule (Ceres' manifold invariants), the block conversions,
// and every observation cost's Jacobians in the tangent spaces, by central differences through Plus. The
// kernel's observation of each form is tested with the kernel (tests/geometry/plane_observation_test.cc).
#include "planarkit/lab/methods/plane_forms.h"

#include <ceres/manifold_test_utils.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "geometry/plane_observation.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "support/numeric_jacobian.h"
#include "support/observation_cases.h"
#include "support/plane_oracle.h"

namespace planarkit::lab {
namespace {

using test_support::NumericJacobian;

constexpr double kStep = 1e-6;  // central-difference step in every tangent coordinate

using test_support::ObservationCase;
using test_support::ObservationCases;
using test_support::PoseAt;

// Update rules -------------------------------------------------------------------------------------------

struct ManifoldCase {
  std::string name;
  PlaneParametrisation form;
  std::vector<double> x;      // a point of the form's block
  std::vector<double> delta;  // a tangent step
  std::vector<double> y;      // another point
  double tolerance = 1e-9;    // relative, as the invariant macro measures: a tiny step has fewer digits
};

std::vector<double> Normalized(std::vector<double> v) {
  double norm = 0.0;
  for (const double value : v) norm += value * value;
  for (double& value : v) value /= std::sqrt(norm);
  return v;
}

// For the sphere-based forms: a generic point, a tiny step, a large step, and the points where a
// Householder chart is most delicate (the last axis and its opposite); a plane through the origin
// (d = 0) for the Hesse form and the plane at infinity's neighbourhood (vector part near 0) for the
// quaternion.
std::vector<ManifoldCase> ManifoldCases() {
  const std::vector<double> n = Normalized({0.3, -0.5, 0.8});
  using P = PlaneParametrisation;
  return {
      {"hesse generic", P::kHesse, {n[0], n[1], n[2], 2.5}, {0.1, -0.2, 0.3}, {0.0, 0.6, 0.8, -1.0}},
      {"hesse tiny step", P::kHesse, {n[0], n[1], n[2], 2.5}, {1e-9, 2e-9, -1e-9}, {n[0], n[1], n[2], 2.6}, 1e-6},
      {"hesse large step", P::kHesse, {n[0], n[1], n[2], 2.5}, {1.2, -0.9, 5.0}, {-0.6, 0.0, 0.8, 0.5}},
      {"hesse normal +z, through the origin", P::kHesse, {0, 0, 1, 0.0}, {0.2, 0.1, 1e-3}, {0.6, 0, 0.8, 0.0}},
      {"hesse normal -z", P::kHesse, {0, 0, -1, 1.0}, {0.2, 0.1, -0.4}, {0.0, 0.6, -0.8, 1.0}},
      {"quat generic", P::kQuaternion, Normalized({0.3, -0.5, 0.8, -2.5}), {0.1, -0.2, 0.3},
       Normalized({0.0, 0.6, 0.8, 1.0})},
      {"quat tiny step", P::kQuaternion, Normalized({0.3, -0.5, 0.8, -2.5}), {1e-9, -2e-9, 1e-9},
       Normalized({0.3, -0.5, 0.8, -2.6}), 1e-6},
      {"quat large step", P::kQuaternion, Normalized({0.3, -0.5, 0.8, -2.5}), {0.9, -0.6, 0.4},
       Normalized({-0.8, 0.1, 0.2, 0.3})},
      {"quat plane 1000 m away", P::kQuaternion, Normalized({0.3, -0.5, 0.8, -1000.0}), {1e-3, 2e-3, -1e-3},
       Normalized({0.3, -0.5, 0.8, -999.0})},
      {"quat through the origin", P::kQuaternion, {n[0], n[1], n[2], 0.0}, {0.3, 0.2, -0.1},
       Normalized({0.6, 0.0, 0.8, 0.1})},
      {"cp", P::kClosestPoint, {0.75, -1.25, 2.0}, {0.1, -0.2, 0.3}, {3.0, 0.0, -1.0}},
      {"anchored", P::kAnchored, {-0.5, 2.0, 4.0}, {1e-3, -2.0, 0.3}, {0.1, 0.2, 0.3}},
  };
}

TEST(LabPlaneManifolds, EveryFormsUpdateRuleSatisfiesTheManifoldInvariants) {
  for (const ManifoldCase& c : ManifoldCases()) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<ceres::Manifold> manifold_pointer = MakePlaneManifold(c.form);
    const ceres::Manifold& manifold = *manifold_pointer;
    ASSERT_EQ(manifold.AmbientSize(), PlaneBlockSize(c.form));
    ASSERT_EQ(manifold.TangentSize(), 3);
    using namespace ceres;  // the invariant macro names Ceres' matchers and Vector unqualified
    const Vector x = Eigen::Map<const Vector>(c.x.data(), static_cast<Eigen::Index>(c.x.size()));
    const Vector delta = Eigen::Map<const Vector>(c.delta.data(), static_cast<Eigen::Index>(c.delta.size()));
    const Vector y = Eigen::Map<const Vector>(c.y.data(), static_cast<Eigen::Index>(c.y.size()));
    EXPECT_THAT_MANIFOLD_INVARIANTS_HOLD(manifold, x, delta, y, c.tolerance);
  }
}

TEST(LabPlaneManifolds, SphereFormsStayOnTheirSpheresAndTheQuaternionUpdatesOnTheLeft) {
  const HessePlaneManifold hesse;
  const std::vector<double> n = Normalized({0.3, -0.5, 0.8});
  const double x_hesse[4] = {n[0], n[1], n[2], 2.5};
  const double step[3] = {0.4, -1.3, 0.7};
  double moved[4];
  ASSERT_TRUE(hesse.Plus(x_hesse, step, moved));
  EXPECT_NEAR(Eigen::Map<const Eigen::Vector3d>(moved).norm(), 1.0, 1e-15);
  EXPECT_DOUBLE_EQ(moved[3], 2.5 + 0.7);  // the distance is the step's last coordinate, additive

  const PlaneQuaternionManifold quaternion;
  const std::vector<double> q = Normalized({0.3, -0.5, 0.8, -2.5});
  double q_moved[4];
  ASSERT_TRUE(quaternion.Plus(q.data(), step, q_moved));
  EXPECT_NEAR(Eigen::Map<const Eigen::Vector4d>(q_moved).norm(), 1.0, 1e-15);
  // [sin|δ|·δ/|δ|, cos|δ|] ⊗ q, Eigen's storage x, y, z, w.
  const Eigen::Vector3d delta(step[0], step[1], step[2]);
  const double angle = delta.norm();
  Eigen::Quaterniond increment;
  increment.w() = std::cos(angle);
  increment.vec() = std::sin(angle) / angle * delta;
  const Eigen::Quaterniond expected = increment * Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
  EXPECT_TRUE(Eigen::Map<const Eigen::Vector4d>(q_moved).isApprox(expected.coeffs(), 1e-14));
  // It moves q by the arc |δ| on the unit sphere.
  EXPECT_NEAR(std::acos(Eigen::Map<const Eigen::Vector4d>(q_moved).dot(Eigen::Map<const Eigen::Vector4d>(q.data()))),
              angle, 1e-12);
}

// Block conversions ---------------------------------------------------------------------------------------

TEST(LabPlaneBlocks, EveryFormGivesBackThePlaneItWasGiven) {
  const SE3Pose anchor = PoseAt({-1, 0, 2}, -1.1, {1.5, 0.5, -0.8});
  const Eigen::Vector3d far = 1000.0 * Eigen::Vector3d(1, 1, 1).normalized();
  const std::vector<Eigen::Vector3d> planes = {
      {0.75, -1.25, 2.0}, {0.0, 0.0, -1.5}, 1e-4 * Eigen::Vector3d(0.6, 0.0, 0.8),
      (2.5 + far.norm()) * far.normalized()};
  for (const PlaneParametrisation form : AllPlaneParametrisations()) {
    for (const Eigen::Vector3d& v_w : planes) {
      SCOPED_TRACE(PlaneParametrisationKey(form) + " " + std::to_string(v_w.norm()));
      const std::vector<double> block = PlaneBlockFromClosestPoint(form, v_w, anchor);
      ASSERT_EQ(static_cast<int>(block.size()), PlaneBlockSize(form));
      EXPECT_LT((ClosestPointFromPlaneBlock(form, block.data(), anchor) - v_w).norm(), 1e-12 * (1.0 + v_w.norm()));
    }
  }
  // What each block holds, for the plane z = 2 seen from the identity pose.
  const Eigen::Vector3d v_w(0, 0, 2);
  EXPECT_EQ(PlaneBlockFromClosestPoint(PlaneParametrisation::kHesse, v_w, SE3Pose()),
            (std::vector<double>{0, 0, 1, 2}));
  const std::vector<double> q = PlaneBlockFromClosestPoint(PlaneParametrisation::kQuaternion, v_w, SE3Pose());
  EXPECT_NEAR(q[2], 1.0 / std::sqrt(5.0), 1e-15);  // (n, −d) / √(1 + d²), as HomogeneousToQuat gives
  EXPECT_NEAR(q[3], -2.0 / std::sqrt(5.0), 1e-15);
  // An anchor 4 m from the plane, turned: the plane's closest point lies 4 m from its centre, along the
  // normal turned into its frame.
  const SE3Pose anchor_below = PoseAt({1, 0, 0}, 0.3, {0, 0, -2});
  const std::vector<double> v_a = PlaneBlockFromClosestPoint(PlaneParametrisation::kAnchored, v_w, anchor_below);
  EXPECT_TRUE(Eigen::Map<const Eigen::Vector3d>(v_a.data())
                  .isApprox(4.0 * (anchor_below.rotation() * Eigen::Vector3d::UnitZ()), 1e-12));
}

TEST(LabPlaneBlocks, TheOppositeQuaternionAndTheOppositeHesseFormAreTheSamePlane) {
  const Eigen::Vector3d v_w(0.75, -1.25, 2.0);
  std::vector<double> q = PlaneBlockFromClosestPoint(PlaneParametrisation::kQuaternion, v_w, SE3Pose());
  for (double& value : q) value = -value;
  EXPECT_TRUE(
      ClosestPointFromPlaneBlock(PlaneParametrisation::kQuaternion, q.data(), SE3Pose()).isApprox(v_w, 1e-14));
  std::vector<double> hesse = PlaneBlockFromClosestPoint(PlaneParametrisation::kHesse, v_w, SE3Pose());
  for (double& value : hesse) value = -value;
  EXPECT_TRUE(
      ClosestPointFromPlaneBlock(PlaneParametrisation::kHesse, hesse.data(), SE3Pose()).isApprox(v_w, 1e-14));
  // A block that holds no plane reads as non-finite.
  const double zero[4] = {0, 0, 0, 1};
  for (const PlaneParametrisation form : AllPlaneParametrisations()) {
    if (form == PlaneParametrisation::kClosestPoint) continue;  // its zero vector reads back as it is
    EXPECT_FALSE(ClosestPointFromPlaneBlock(form, zero, SE3Pose()).allFinite()) << PlaneParametrisationKey(form);
  }
}

// Observation costs ---------------------------------------------------------------------------------------

// A parameter block of a cost with its update rule, and the central-difference step in its tangent space.
struct CostBlock {
  std::vector<double> x;
  const ceres::Manifold* manifold;
  double step = kStep;
};

std::vector<double> PoseBlock(const SE3Pose& pose) {
  std::vector<double> block(SE3Pose::kBlockSize);
  pose.ToBlock(block.data());
  return block;
}

Eigen::Vector3d Residual(const ceres::CostFunction& cost, const std::vector<CostBlock>& blocks) {
  std::vector<const double*> parameters;
  for (const CostBlock& block : blocks) parameters.push_back(block.x.data());
  Eigen::Vector3d residual;
  EXPECT_TRUE(cost.Evaluate(parameters.data(), residual.data(), nullptr));
  return residual;
}

// Each block's Jacobian in its tangent space, the cost's ambient Jacobian times the manifold's
// PlusJacobian, against central differences of the residual through Plus.
void ExpectTangentJacobiansMatch(const ceres::CostFunction& cost, const std::vector<CostBlock>& blocks) {
  ASSERT_EQ(cost.parameter_block_sizes().size(), blocks.size());
  std::vector<const double*> parameters;
  std::vector<Eigen::Matrix<double, 3, Eigen::Dynamic, Eigen::RowMajor>> ambient;
  std::vector<double*> jacobians;
  for (const CostBlock& block : blocks) {
    parameters.push_back(block.x.data());
    ambient.emplace_back(3, static_cast<Eigen::Index>(block.x.size()));
  }
  for (auto& jacobian : ambient) jacobians.push_back(jacobian.data());
  Eigen::Vector3d residual;
  ASSERT_TRUE(cost.Evaluate(parameters.data(), residual.data(), jacobians.data()));
  EXPECT_LT((residual - Residual(cost, blocks)).norm(), 1e-12);

  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const ceres::Manifold& manifold = *blocks[b].manifold;
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> plus_jacobian(manifold.AmbientSize(),
                                                                                         manifold.TangentSize());
    ASSERT_TRUE(manifold.PlusJacobian(blocks[b].x.data(), plus_jacobian.data()));
    const Eigen::MatrixXd analytic = ambient[b] * plus_jacobian;
    const Eigen::MatrixXd numeric = NumericJacobian(
        [&](const Eigen::VectorXd& delta) {
          std::vector<CostBlock> moved = blocks;
          EXPECT_TRUE(manifold.Plus(blocks[b].x.data(), delta.data(), moved[b].x.data()));
          return Residual(cost, moved);
        },
        manifold.TangentSize(), blocks[b].step);
    test_support::ExpectJacobianNear(analytic, numeric, "block " + std::to_string(b));
  }
}

// The form's block of the plane (n, d), made without the closest-point vector so that a plane through the
// origin keeps its normal.
std::vector<double> PlaneBlockOfHesse(PlaneParametrisation form, const Eigen::Vector3d& n_w, double d_w,
                                      const SE3Pose& anchor) {
  switch (form) {
    case PlaneParametrisation::kHesse:
      return {n_w[0], n_w[1], n_w[2], d_w};
    case PlaneParametrisation::kQuaternion:
      return Normalized({n_w[0], n_w[1], n_w[2], -d_w});
    case PlaneParametrisation::kAnchored: {
      const Eigen::Vector3d v_a =
          geometry::ClosestPointCameraFromHesse(n_w, d_w, anchor.rotationMatrix(), anchor.translation());
      return {v_a[0], v_a[1], v_a[2]};
    }
    case PlaneParametrisation::kClosestPoint:
      break;
  }
  return {n_w[0] * d_w, n_w[1] * d_w, n_w[2] * d_w};
}

TEST(LabPlaneCosts, EveryFormsJacobiansMatchCentralDifferencesInTheTangentSpaces) {
  const SE3LeftManifold pose_manifold;
  for (const ObservationCase& c : ObservationCases()) {
    for (const PlaneParametrisation form : AllPlaneParametrisations()) {
      SCOPED_TRACE(c.name + ", " + PlaneParametrisationKey(form));
      if (form == PlaneParametrisation::kClosestPoint && c.d_w == 0.0) continue;  // not a closest-point vector
      const std::vector<double> plane = PlaneBlockOfHesse(form, c.n_w, c.d_w, c.anchor);
      const std::unique_ptr<ceres::Manifold> plane_manifold = MakePlaneManifold(form);
      const Eigen::Vector3d measurement(0.1, -0.2, 1.5);
      // The closest-point vector bends on the scale of its own length: the step follows it there.
      const double plane_step =
          form == PlaneParametrisation::kClosestPoint ? kStep * std::min(1.0, std::abs(c.d_w)) : kStep;
      const CostBlock plane_block{plane, plane_manifold.get(), plane_step};
      const CostBlock observer{PoseBlock(c.observer), &pose_manifold};

      std::unique_ptr<ceres::CostFunction> cost;
      std::vector<CostBlock> blocks = {plane_block, observer};
      switch (form) {
        case PlaneParametrisation::kClosestPoint: {
          EdgeSE3ProjectPlane edge;
          edge.setMeasurement(measurement);
          cost.reset(edge.createCostFunction());
          break;
        }
        case PlaneParametrisation::kHesse:
          cost.reset(CreateHessePlaneCost(measurement));
          break;
        case PlaneParametrisation::kQuaternion:
          cost.reset(CreateQuaternionPlaneCost(measurement));
          break;
        case PlaneParametrisation::kAnchored:
          cost.reset(CreateAnchoredPlaneCost(measurement));
          blocks.push_back({PoseBlock(c.anchor), &pose_manifold});
          break;
      }
      ExpectTangentJacobiansMatch(*cost, blocks);
    }
  }
  // The anchor's own observation: the plane block alone.
  const std::unique_ptr<ceres::CostFunction> anchor_cost(CreateAnchorPlaneCost(Eigen::Vector3d(0.1, -0.2, 1.5)));
  const ClosestPointManifold additive;
  ExpectTangentJacobiansMatch(*anchor_cost, {{{0.5, 1.0, -2.0}, &additive}});
}

TEST(LabPlaneCosts, EveryFormsResidualIsTheMeasurementLessTheObservedClosestPoint) {
  const ObservationCase c = ObservationCases().front();
  const Eigen::Vector3d v_w = c.n_w * c.d_w;
  const Eigen::Vector3d observed =
      geometry::ClosestPointCameraFromWorld(v_w, c.observer.rotationMatrix(), c.observer.translation());
  const Eigen::Vector3d measurement = observed + Eigen::Vector3d(0.01, -0.02, 0.03);
  const std::vector<double> observer = PoseBlock(c.observer);
  const std::vector<double> anchor = PoseBlock(c.anchor);
  const SE3LeftManifold pose_manifold;
  for (const PlaneParametrisation form : {PlaneParametrisation::kHesse, PlaneParametrisation::kQuaternion,
                                          PlaneParametrisation::kAnchored}) {
    SCOPED_TRACE(PlaneParametrisationKey(form));
    const std::vector<double> plane = PlaneBlockFromClosestPoint(form, v_w, c.anchor);
    std::unique_ptr<ceres::CostFunction> cost(
        form == PlaneParametrisation::kHesse        ? CreateHessePlaneCost(measurement)
        : form == PlaneParametrisation::kQuaternion ? CreateQuaternionPlaneCost(measurement)
                                                    : CreateAnchoredPlaneCost(measurement));
    std::vector<CostBlock> blocks = {{plane, nullptr}, {observer, &pose_manifold}};
    if (form == PlaneParametrisation::kAnchored) blocks.push_back({anchor, &pose_manifold});
    EXPECT_TRUE(Residual(*cost, blocks).isApprox(Eigen::Vector3d(0.01, -0.02, 0.03), 1e-9));
  }
  // Where the block holds no plane the cost refuses to evaluate.
  const double no_plane[4] = {0, 0, 0, 1};
  const double* parameters[] = {no_plane, observer.data()};
  Eigen::Vector3d residual;
  EXPECT_FALSE(std::unique_ptr<ceres::CostFunction>(CreateQuaternionPlaneCost(measurement))
                   ->Evaluate(parameters, residual.data(), nullptr));
  EXPECT_FALSE(std::unique_ptr<ceres::CostFunction>(CreateHessePlaneCost(measurement))
                   ->Evaluate(parameters, residual.data(), nullptr));
}

}  // namespace
}  // namespace planarkit::lab
