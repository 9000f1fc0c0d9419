// The pair model's residual and Jacobians
// (planarkit/internal/point_pair_model.h) against central differences in the
// pose's left tangent and the Hesse block's chart.
#include "planarkit/internal/point_pair_model.h"

#include <gtest/gtest.h>

#include <string>

#include "planarkit/internal/plane_manifold.h"
#include "support/numeric_jacobian.h"
#include "support/point_plane_reference.h"

namespace {

using planarkit::SE3Pose;
using planarkit::internal::PairFactors;
using planarkit::internal::PairLinearization;
using planarkit::internal::PairResidual;

// One estimate to linearize at. offset_m goes into the scene recipe, and name serves both as the
// test's suffix and as the label of a failing Jacobian.
struct JacobianCase {
  std::string name;
  double offset_m;
  bool flat_scatter;  // points exactly on a line across the pair: a semidefinite
                      // scatter
};

class PairJacobianTest : public ::testing::TestWithParam<JacobianCase> {};

TEST_P(PairJacobianTest, MatchCentralDifferences) {
  const JacobianCase& c = GetParam();
  test_support::PointSceneRecipe recipe;
  recipe.offset_m = c.offset_m;
  const test_support::PointPlaneScene scene = test_support::MakePointPlaneScene(recipe);
  // The Jacobians are compared at a perturbed estimate rather than at scene.truth, with pair 4
  // standing for the scene's pairs.
  const planarkit::PointPlaneProblem problem = test_support::Perturbed(scene.truth, 4, 0.02, 0.05, 0.02, 0.05);
  planarkit::PointMoments moments = problem.pairs[4].moments;
  if (c.flat_scatter) {
    // The outer product keeps only the (0, 0) entry, so the scatter becomes diag(s, 0, 0): rank
    // one, with two zero eigenvalues that FactorPointMoments has to cope with.
    moments.scatter_c = moments.scatter_c(0, 0) * Eigen::Vector3d::UnitX() * Eigen::Vector3d::UnitX().transpose();
  }
  const PairFactors factors = planarkit::internal::FactorPointMoments(moments);
  const SE3Pose T_cw = problem.poses[static_cast<std::size_t>(problem.pairs[4].pose)].T_cw;
  const Eigen::Vector4d block = problem.planes[static_cast<std::size_t>(problem.pairs[4].plane)].block;
  PairLinearization analytic;
  const Eigen::Vector4d r =
      PairResidual(factors, T_cw.rotationMatrix(), T_cw.translation(), block.head<3>(), block[3], &analytic);
  // ½|r|² is the pair's cost.
  const double cost = planarkit::PointMomentsCost(moments, T_cw, block.head<3>(), block[3]);
  EXPECT_NEAR(0.5 * r.squaredNorm(), cost, 1e-10 * cost) << c.name;

  // The plane stays put while the pose moves by LeftPlus from the same base, so the differences
  // are derivatives at delta = 0. The nullptr asks for the residual alone.
  const auto of_pose = [&](const Eigen::VectorXd& delta) {
    const SE3Pose moved = T_cw.LeftPlus(planarkit::Vector6d(delta));
    return Eigen::VectorXd(
        PairResidual(factors, moved.rotationMatrix(), moved.translation(), block.head<3>(), block[3], nullptr));
  };
  // Three chart coordinates move the four-entry block through PlanePlus, so both the normal and
  // the distance of the moved block have to be passed on.
  const auto of_plane = [&](const Eigen::VectorXd& delta) {
    const Eigen::Vector4d moved =
        planarkit::internal::PlanePlus(planarkit::internal::PlaneForm::kHesse, block, Eigen::Vector3d(delta));
    return Eigen::VectorXd(
        PairResidual(factors, T_cw.rotationMatrix(), T_cw.translation(), moved.head<3>(), moved[3], nullptr));
  };
  test_support::ExpectJacobianNear(analytic.r_H_pose, test_support::NumericJacobian(of_pose, 6), c.name + " pose");
  // r_H_block is taken with respect to the block's four entries. Multiplying by the chart's
  // Jacobian applies the chain rule and leaves three columns, matching the three that
  // NumericJacobian differentiates.
  const Eigen::MatrixXd r_H_plane =
      analytic.r_H_block * planarkit::internal::PlanePlusJacobian(planarkit::internal::PlaneForm::kHesse, block);
  test_support::ExpectJacobianNear(r_H_plane, test_support::NumericJacobian(of_plane, 3), c.name + " plane");
}

INSTANTIATE_TEST_SUITE_P(Cases, PairJacobianTest,
                         ::testing::Values(JacobianCase{"near_origin", 0.0, false},
                                           JacobianCase{"at_1000_m", 1000.0, false},
                                           JacobianCase{"flat_scatter", 0.0, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
