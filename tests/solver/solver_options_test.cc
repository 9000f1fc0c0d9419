// SchurSolverOptions::IsValid and CheckPosePlaneProblem in the bool-and-message form, and a solve with
// bad options: refused with the message, nothing run, the problem untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "planarkit/ba_scene_file.h"
#include "planarkit/schur_plane_solver.h"
#include "solver_test_support.h"

namespace {

using planarkit::PosePlaneProblem;
using planarkit::SchurSolverOptions;

// Every ordered comparison with NaN is false, so a range check written as "refuse if x < 0" would
// let it through. The NaN cases make sure the checks refuse it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One way to break the default options. The parameterised test applies spoil to fresh defaults,
// then looks for reason in the resulting message.
struct BadOptions {
  // Becomes the test's name suffix, so it must be unique among the cases and hold only letters,
  // digits and underscores.
  std::string name;
  std::function<void(SchurSolverOptions&)> spoil;
  std::string reason;  // a part of the message
};

class BadOptionsTest : public testing::TestWithParam<BadOptions> {};

TEST_P(BadOptionsTest, IsRefusedWithAMessageAndNothingRuns) {
  SchurSolverOptions options;
  GetParam().spoil(options);
  // Starts empty, so a refusal that writes no message fails the substring check below.
  std::string error;
  EXPECT_FALSE(options.IsValid(&error));
  EXPECT_THAT(error, testing::HasSubstr(GetParam().reason));
  EXPECT_FALSE(options.IsValid(nullptr));

  // The last test in this file shows that a problem built from this same scene spec passes
  // CheckPosePlaneProblem, so the refusal here comes from the options.
  const planarkit::BAScene scene = solver_test::MakeRandomScene(solver_test::RandomSceneSpec{});
  PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  const PosePlaneProblem before = problem;
  int callbacks = 0;
  // Set before the solver is constructed, since the constructor is where the options are handed
  // over.
  options.iteration_callback = [&callbacks](const planarkit::SchurIteration&) { ++callbacks; };
  const planarkit::SchurSolveSummary summary = planarkit::SchurPlaneSolver(options).Solve(problem);
  EXPECT_EQ(summary.termination, planarkit::SchurTermination::kFailure);
  EXPECT_FALSE(summary.usable);
  // The solver must pass on the text IsValid wrote above, word for word.
  EXPECT_EQ(summary.message, error);
  EXPECT_EQ(summary.iterations, 0);
  EXPECT_TRUE(summary.iteration_log.empty());
  EXPECT_EQ(callbacks, 0);
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    // Compared exactly, without a tolerance: even renormalising the quaternion or flipping its
    // sign could show up as a change.
    EXPECT_EQ(problem.poses[i].T_cw.rotation().coeffs(), before.poses[i].T_cw.rotation().coeffs());
    EXPECT_EQ(problem.poses[i].T_cw.translation(), before.poses[i].T_cw.translation());
  }
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    EXPECT_EQ(problem.planes[k].v_w, before.planes[k].v_w);
  }
}

// Cases that set a single field lean on the defaults for the rest: initial_radius_above_max only
// lowers the maximum to 1e3, so it needs a default initial radius above that.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadOptionsTest,
    testing::Values(
        BadOptions{"negative_iterations", [](SchurSolverOptions& o) { o.max_iterations = -1; }, "max_iterations"},
        BadOptions{"zero_iterations", [](SchurSolverOptions& o) { o.max_iterations = 0; }, "max_iterations"},
        BadOptions{"negative_function_tolerance", [](SchurSolverOptions& o) { o.function_tolerance = -1e-6; },
                   "function_tolerance"},
        BadOptions{"nan_gradient_tolerance", [](SchurSolverOptions& o) { o.gradient_tolerance = kNaN; },
                   "gradient_tolerance"},
        BadOptions{"nan_parameter_tolerance", [](SchurSolverOptions& o) { o.parameter_tolerance = kNaN; },
                   "parameter_tolerance"},
        BadOptions{"zero_min_radius", [](SchurSolverOptions& o) { o.min_trust_region_radius = 0.0; },
                   "trust region radii"},
        BadOptions{"initial_radius_below_min",
                   [](SchurSolverOptions& o) {
                     // Both fields are set so that the order is broken whatever the default
                     // minimum is: 0.5 < 1.0.
                     o.min_trust_region_radius = 1.0;
                     o.initial_trust_region_radius = 0.5;
                   },
                   "trust region radii"},
        BadOptions{"initial_radius_above_max", [](SchurSolverOptions& o) { o.max_trust_region_radius = 1e3; },
                   "trust region radii"},
        BadOptions{"nan_initial_radius", [](SchurSolverOptions& o) { o.initial_trust_region_radius = kNaN; },
                   "trust region radii"},
        BadOptions{"negative_relative_decrease", [](SchurSolverOptions& o) { o.min_relative_decrease = -0.1; },
                   "min_relative_decrease"},
        BadOptions{"min_lm_diagonal_above_max",
                   [](SchurSolverOptions& o) {
                     // Both values are positive, so only their order, 2.0 > 1.0, can be the reason
                     // for refusal.
                     o.min_lm_diagonal = 2.0;
                     o.max_lm_diagonal = 1.0;
                   },
                   "LM diagonal"},
        BadOptions{"zero_min_lm_diagonal", [](SchurSolverOptions& o) { o.min_lm_diagonal = 0.0; }, "LM diagonal"},
        BadOptions{"negative_invalid_steps", [](SchurSolverOptions& o) { o.max_consecutive_invalid_steps = -1; },
                   "max_consecutive_invalid_steps"},
        BadOptions{"zero_threads", [](SchurSolverOptions& o) { o.num_threads = 0; }, "num_threads"}),
    [](const testing::TestParamInfo<BadOptions>& info) { return info.param.name; });

TEST(SolverOptionsTest, DefaultsAndEdgeValuesAreValid) {
  // A marker text: success must leave the caller's string as it was, not clear it.
  std::string error = "untouched";
  EXPECT_TRUE(SchurSolverOptions().IsValid(&error));
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(SchurSolverOptions().IsValid(nullptr));
  SchurSolverOptions edges;
  // The smallest accepted count, as the zero_iterations case above is refused.
  edges.max_iterations = 1;
  edges.function_tolerance = 0.0;
  edges.gradient_tolerance = 0.0;
  edges.parameter_tolerance = 0.0;
  // All three radii are equal, so the limits on the initial radius must be inclusive at both ends.
  edges.min_trust_region_radius = edges.initial_trust_region_radius = edges.max_trust_region_radius = 1.0;
  edges.min_lm_diagonal = edges.max_lm_diagonal = 1e-3;
  edges.max_consecutive_invalid_steps = 0;
  edges.min_relative_decrease = 0.0;
  EXPECT_TRUE(edges.IsValid(&error)) << error;
}

TEST(SolverOptionsTest, ProblemCheckTakesANullErrorAndLeavesTheMessageAloneOnSuccess) {
  const planarkit::BAScene scene = solver_test::MakeRandomScene(solver_test::RandomSceneSpec{});
  PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  std::string error = "untouched";
  EXPECT_TRUE(planarkit::CheckPosePlaneProblem(problem, &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(planarkit::CheckPosePlaneProblem(problem, nullptr));
  // A zero v_w is what the check reports as a plane through the world origin. Index 0 here is the
  // number expected in the message.
  problem.planes[0].v_w.setZero();
  EXPECT_FALSE(planarkit::CheckPosePlaneProblem(problem, nullptr));
  EXPECT_FALSE(planarkit::CheckPosePlaneProblem(problem, &error));
  EXPECT_EQ(error, "plane 0 lies through the world origin");
}

}  // namespace
