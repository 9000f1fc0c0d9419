// The range model's residual and Jacobians (planarkit/internal/point_range_model.h) against central
// differences in the pose's left tangent and the Hesse block's chart, and its compacted linearization
// against the sum of its points' one by one.
#include "planarkit/internal/point_range_model.h"

#include <gtest/gtest.h>

#include <string>

#include "planarkit/internal/plane_manifold.h"
#include "support/numeric_jacobian.h"
#include "support/point_range_scene.h"

namespace {

using planarkit::SE3Pose;
using planarkit::internal::PlaneForm;
using planarkit::internal::PlanePlus;
using planarkit::internal::PlanePlusJacobian;
using planarkit::internal::RangePointLinearization;
using planarkit::internal::RangeResidual;

// One parameter set of the Jacobian test. The name becomes the gtest suffix and labels each
// failure, so it has to be unique and hold nothing but letters, digits and underscores.
struct JacobianCase {
  std::string name;
  double offset_m;  // the whole scene moved by this
  int point;        // which point of the observation
};

class RangeJacobianTest : public ::testing::TestWithParam<JacobianCase> {};

TEST_P(RangeJacobianTest, MatchCentralDifferences) {
  const JacobianCase& c = GetParam();
  test_support::PointSceneRecipe recipe;
  recipe.offset_m = c.offset_m;
  const test_support::PointPlaneScene scene = test_support::MakePointPlaneScene(recipe);
  // The measured ranges come from the unperturbed scene; the poses and planes are then replaced
  // below. The derivatives are thus taken away from the truth, where the residual is not near zero
  // and an error in a term it multiplies can show.
  planarkit::PointRangeProblem problem = test_support::RangeProblemOf(scene, false);
  const planarkit::PointPlaneProblem moved = test_support::Perturbed(scene.truth, 4, 0.02, 0.05, 0.02, 0.05);
  problem.poses = moved.poses;
  problem.planes = moved.planes;
  const planarkit::RangeObservation& observation = problem.observations[4];
  // The cases ask for points 0, 5 and 17, so observation 4 must hold at least 18 points; the index
  // is not checked here.
  const planarkit::RangePoint& point = observation.points[static_cast<std::size_t>(c.point)];
  const SE3Pose T_cw = problem.poses[static_cast<std::size_t>(observation.pose)].T_cw;
  const Eigen::Vector4d block = problem.planes[static_cast<std::size_t>(observation.plane)].block;
  // A constant deviation of 0.013, held fixed while pose and plane are stepped. It scales the
  // analytic and the numeric derivative alike, so no derivative of the deviation enters the
  // comparison.
  const double inverse_sigma = 1.0 / 0.013;

  // Passing a linearization asks RangeResidual for its Jacobians as well; the stepped evaluations
  // below pass nullptr and take the residual alone.
  RangePointLinearization analytic;
  const double r = RangeResidual(point, inverse_sigma, T_cw, block, &analytic);
  // The residual is the range error over the deviation.
  const Eigen::Vector3d n_c = T_cw.rotationMatrix() * block.head<3>();
  // A world point of the plane satisfies n·x = block[3], so in the camera n_c·x_c = block[3] +
  // n_c·t. Putting x_c = s·u_c gives the range s. With n_c = u_c = (0, 0, 1), t = (0, 0, 0.5) and
  // block[3] = 2, s is 2.5; a measured 2.513 then has residual 0.013 / 0.013 = 1.
  const double predicted_m = (block[3] + n_c.dot(T_cw.translation())) / n_c.dot(point.u_c);
  // The tolerance is absolute for residuals below 1 and relative above: 1e-9 at r = 0.3, 5e-8 at r
  // = 50.
  EXPECT_NEAR(r, (point.range_m - predicted_m) * inverse_sigma, 1e-9 * std::max(1.0, std::abs(r))) << c.name;

  // The step multiplies the pose from the left, the same convention r_H_pose is expressed in; a
  // right-hand step would give different columns. The scalar is wrapped in a vector of length one,
  // which makes the numeric Jacobian a single row.
  const auto of_pose = [&](const Eigen::VectorXd& delta) {
    return Eigen::VectorXd::Constant(
        1, RangeResidual(point, inverse_sigma, T_cw.LeftPlus(planarkit::Vector6d(delta)), block, nullptr));
  };
  // The block has four numbers but three degrees of freedom, so the differences step through
  // PlanePlus rather than along the four coordinates.
  const auto of_plane = [&](const Eigen::VectorXd& delta) {
    const Eigen::Vector4d stepped = PlanePlus(PlaneForm::kHesse, block, Eigen::Vector3d(delta));
    return Eigen::VectorXd::Constant(1, RangeResidual(point, inverse_sigma, T_cw, stepped, nullptr));
  };
  test_support::ExpectJacobianNear(analytic.r_H_pose, test_support::NumericJacobian(of_pose, 6), c.name + " pose");
  // Chain rule from the block to the chart: the 1 × 4 derivative times the 4 × 3 Jacobian of
  // PlanePlus at zero gives the 1 × 3 row that of_plane is differenced for.
  const Eigen::MatrixXd r_H_plane = analytic.r_H_block * PlanePlusJacobian(PlaneForm::kHesse, block);
  test_support::ExpectJacobianNear(r_H_plane, test_support::NumericJacobian(of_plane, 3), c.name + " plane");
}

// The 1000 m case puts large offsets and translations into the numerator of the predicted range,
// where their difference is what counts and lost digits would show.
INSTANTIATE_TEST_SUITE_P(Cases, RangeJacobianTest,
                         ::testing::Values(JacobianCase{"near_origin", 0.0, 0}, JacobianCase{"other_point", 0.0, 17},
                                           JacobianCase{"at_1000_m", 1000.0, 5}),
                         [](const auto& info) { return info.param.name; });

// The normal equations the solver forms from each observation's 4 × 4 sums over (n_c, d_c) equal those of
// the points one by one, J_iᵀJ_i and J_iᵀr_i, the deviations at the ranges the estimate predicts.
TEST(RangeModel, CompactedLinearizationIsTheSumOverPoints) {
  const test_support::PointPlaneScene scene = test_support::MakePointPlaneScene(test_support::PointSceneRecipe{});
  planarkit::PointRangeProblem problem = test_support::RangeProblemOf(scene, false);
  const planarkit::PointPlaneProblem moved = test_support::Perturbed(scene.truth, 7, 0.01, 0.03, 0.01, 0.03);
  problem.poses = moved.poses;
  problem.planes = moved.planes;
  const planarkit::PosePlaneNormalEquations equations = planarkit::PointRangeNormalEquations(problem);

  const int free_poses = static_cast<int>(equations.free_poses.size());
  // Unknowns are laid out as six per free pose followed by three per plane, with no plane fixed.
  // Four free poses and three planes would make 24 + 9 = 33.
  const Eigen::Index unknowns = 6 * free_poses + 3 * static_cast<Eigen::Index>(problem.planes.size());
  // Fatal on mismatch, because the matrix differences at the end need equal sizes.
  ASSERT_EQ(equations.JtJ.rows(), unknowns);
  Eigen::MatrixXd JtJ = Eigen::MatrixXd::Zero(unknowns, unknowns);
  Eigen::VectorXd gradient = Eigen::VectorXd::Zero(unknowns);
  double cost = 0.0;
  for (const planarkit::RangeObservation& observation : problem.observations) {
    const SE3Pose& T_cw = problem.poses[static_cast<std::size_t>(observation.pose)].T_cw;
    const Eigen::Vector4d& block = problem.planes[static_cast<std::size_t>(observation.plane)].block;
    const Eigen::Vector3d n_c = T_cw.rotationMatrix() * block.head<3>();
    const double d_c = block[3] + n_c.dot(T_cw.translation());
    for (const planarkit::RangePoint& point : observation.points) {
      // The deviation is taken at the predicted range d_c / (n_c·u_c), not at the measured one. It
      // has to follow the rule of PointRangeNormalEquations, since another weight would change
      // each sum below.
      const double inverse_sigma = 1.0 / test_support::GrowingDeviation(point.u_c, d_c / n_c.dot(point.u_c));
      RangePointLinearization linearization;
      const double r = RangeResidual(point, inverse_sigma, T_cw, block, &linearization);
      Eigen::RowVectorXd J = Eigen::RowVectorXd::Zero(unknowns);
      // Pose i starts at column 6(i − 1) because pose 0 has no columns: pose 2 fills columns 6 to
      // 11.
      if (observation.pose > 0) J.segment<6>(6 * (observation.pose - 1)) = linearization.r_H_pose;  // pose 0 fixed
      J.segment<3>(6 * free_poses + 3 * observation.plane) =
          linearization.r_H_block * PlanePlusJacobian(PlaneForm::kHesse, block);
      // The row spans all unknowns, so its outer product fills the pose block, the plane block and
      // the coupling between them in one step.
      JtJ += J.transpose() * J;
      gradient += J.transpose() * r;
      cost += 0.5 * r * r;
    }
  }
  EXPECT_NEAR(equations.cost, cost, 1e-10 * cost);
  // The cost has an entry point of its own, which must weight the points just as the normal
  // equations do.
  EXPECT_NEAR(planarkit::PointRangeCost(problem), cost, 1e-10 * cost);
  EXPECT_LE((equations.JtJ - JtJ).cwiseAbs().maxCoeff(), 1e-9 * JtJ.cwiseAbs().maxCoeff());
  EXPECT_LE((equations.gradient - gradient).cwiseAbs().maxCoeff(), 1e-9 * gradient.cwiseAbs().maxCoeff());
}

}  // namespace
