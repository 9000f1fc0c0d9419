// The range-space solve (planarkit/point_ranges.h): exact ranges give back the truth, noisy ones stop at
// the reweighting's fixed point, and malformed problems are refused by name.
#include "planarkit/point_ranges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "support/point_range_scene.h"

namespace {

using test_support::MakePointPlaneScene;
using test_support::PointSceneRecipe;
using test_support::RangeProblemOf;

// Builds the start of a solve: ranges measured in the true scene, poses and planes moved off it.
// The perturbation's arguments are constants, so the tests start from the same estimate.
planarkit::PointRangeProblem PerturbedRangeProblem(bool noiseless) {
  const test_support::PointPlaneScene scene = MakePointPlaneScene(PointSceneRecipe{});
  planarkit::PointRangeProblem problem = RangeProblemOf(scene, noiseless);
  const planarkit::PointPlaneProblem moved = test_support::Perturbed(scene.truth, 3, 0.02, 0.05, 0.02, 0.05);
  problem.poses = moved.poses;
  problem.planes = moved.planes;
  return problem;
}

// Tolerances this tight keep the inner solves from stopping early, which would leave a gradient
// too large for the fixed-point test; 50 iterations bound the work.
planarkit::PointRangeOptions ConvergingOptions() {
  planarkit::PointRangeOptions options;
  options.solver.max_iterations = 50;
  options.solver.function_tolerance = 1e-14;
  options.solver.parameter_tolerance = 1e-14;
  return options;
}

TEST(PointRanges, ExactRangesGiveBackTheTruth) {
  // A second build of the scene PerturbedRangeProblem uses. It serves as the truth below, so
  // MakePointPlaneScene must return the same scene for the same recipe.
  const test_support::PointPlaneScene scene = MakePointPlaneScene(PointSceneRecipe{});
  planarkit::PointRangeProblem problem = PerturbedRangeProblem(true);
  const planarkit::PointRangeSummary summary = planarkit::SolvePointRangeProblem(ConvergingOptions(), problem);
  ASSERT_TRUE(summary.solve.usable) << summary.solve.message;
  EXPECT_LT(summary.solve.final_cost, 1e-16);
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    // LeftMinus gives the six-coordinate tangent difference, so one bound covers rotation and
    // translation together.
    EXPECT_LT(problem.poses[i].T_cw.LeftMinus(scene.truth.poses[i].T_cw).norm(), 1e-9) << "pose " << i;
  }
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    // The blocks are compared number by number. (n, d) and (−n, −d) describe the same plane but
    // would fail here, so the solve must also keep the normal's sign.
    EXPECT_LT((problem.planes[k].block - scene.truth.planes[k].block).norm(), 1e-9) << "plane " << k;
  }
}

// At the fixed point the gradient with the deviations refreshed at the estimate (the generalised
// least-squares equation of point_ranges.h) is zero, and the reweighting has stopped moving them.
TEST(PointRanges, NoisyRangesStopAtTheReweightingFixedPoint) {
  planarkit::PointRangeProblem problem = PerturbedRangeProblem(false);
  // Taken before the solve, which overwrites the problem's estimate. It sets the scale for judging
  // the final gradient, whose size depends on the weights and the number of points.
  const double initial_gradient = planarkit::PointRangeNormalEquations(problem).gradient.cwiseAbs().maxCoeff();
  const planarkit::PointRangeSummary summary = planarkit::SolvePointRangeProblem(ConvergingOptions(), problem);
  ASSERT_TRUE(summary.solve.usable) << summary.solve.message;
  EXPECT_TRUE(summary.deviations_converged);
  EXPECT_GE(summary.solves, 2);  // the first solve's deviations are the initial estimate's
  EXPECT_LE(summary.deviation_change, 1e-6);
  // Evaluated afresh at the solved estimate, so the deviations belong to that estimate and not to
  // the one the last solve began from.
  const planarkit::PosePlaneNormalEquations at_fixed_point = planarkit::PointRangeNormalEquations(problem);
  EXPECT_LT(at_fixed_point.gradient.cwiseAbs().maxCoeff(), 1e-6 * initial_gradient);
  // The combined summary spans every solve.
  EXPECT_EQ(summary.solve.cost_per_iteration.size(), static_cast<std::size_t>(summary.solve.iterations));
  // The solve's last cost used deviations from before its final refresh; the two costs agree once
  // the refresh no longer changes them noticeably.
  EXPECT_NEAR(summary.solve.final_cost, at_fixed_point.cost, 1e-6 * at_fixed_point.cost);
}

// A single defect put into an otherwise valid problem, with the text the refusal has to contain.
struct MalformedCase {
  std::string name;
  std::function<void(planarkit::PointRangeProblem&)> spoil;
  std::string message;  // a part of the error
};

TEST(PointRanges, MalformedProblemsAreRefusedByName) {
  // Each edit breaks one rule, so the message can be tied to it: doubling a unit ray gives length
  // 2, and a range of −1 m is not positive. The indices used must exist in the scene, and pose 9
  // must not.
  const std::vector<MalformedCase> cases = {
      {"pose_out_of_range", [](auto& p) { p.observations[2].pose = 9; }, "observation 2: pose 9 out of range"},
      {"plane_out_of_range", [](auto& p) { p.observations[1].plane = -1; }, "observation 1: plane -1 out of range"},
      {"no_points", [](auto& p) { p.observations[3].points.clear(); }, "observation 3: no points"},
      {"ray_not_unit", [](auto& p) { p.observations[0].points[5].u_c *= 2.0; }, "point 5: a ray that is not a unit"},
      {"negative_range", [](auto& p) { p.observations[0].points[1].range_m = -1.0; }, "point 1: a range that is not"},
      {"zero_normal", [](planarkit::PointRangeProblem& p) { p.planes[1].block.head<3>().setZero(); }, "plane 1: a zero normal"},
      {"no_deviation", [](auto& p) { p.deviation = nullptr; }, "no deviation"},
  };
  for (const MalformedCase& c : cases) {
    // A fresh problem for each case, so that one defect cannot hide behind the previous one.
    planarkit::PointRangeProblem problem = PerturbedRangeProblem(false);
    c.spoil(problem);
    std::string error;
    EXPECT_FALSE(planarkit::CheckPointRangeProblem(problem, &error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    // The solver is called on the same malformed problem without regard to the check's verdict: it
    // has to refuse by itself, with kFailure and an unusable result.
    const planarkit::PointRangeSummary summary = planarkit::SolvePointRangeProblem(ConvergingOptions(), problem);
    EXPECT_FALSE(summary.solve.usable) << c.name;
    EXPECT_EQ(summary.solve.termination, planarkit::SchurTermination::kFailure) << c.name;
  }
}

}  // namespace
