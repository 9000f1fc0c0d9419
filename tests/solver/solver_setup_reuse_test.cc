// A solver that solves a second problem of its last problem's pattern reuses the set-up (observation
// order, batches, side, sparse analysis): the result must be the bits a fresh solver gives, for every
// side and factorisation, whitened observations, a loss and threads; any change of the pattern or of the
// set-up options must be set up afresh.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "planarkit/ba_scene_file.h"
#include "planarkit/schur_plane_solver.h"
#include "solver_test_support.h"

namespace {

using planarkit::PosePlaneProblem;
using planarkit::SchurEliminationSide;
using planarkit::SchurLinearSolver;
using planarkit::SchurPlaneSolver;
using planarkit::SchurSolveSummary;
using planarkit::SchurSolverOptions;
using solver_test::FullIterations;
using solver_test::Recipe;

// Every estimate bit for bit.
void ExpectSameEstimates(const PosePlaneProblem& a, const PosePlaneProblem& b) {
  // ASSERT_EQ leaves this helper on a size mismatch, so the loops below, which run over a's size,
  // do not index past the end of b. It ends the helper only: the calling test goes on.
  ASSERT_EQ(a.poses.size(), b.poses.size());
  ASSERT_EQ(a.planes.size(), b.planes.size());
  for (std::size_t i = 0; i < a.poses.size(); ++i) {
    // The four quaternion coefficients are compared exactly, not the rotation they stand for: q
    // and −q turn a vector alike, yet would fail here.
    EXPECT_EQ(a.poses[i].T_cw.rotation().coeffs(), b.poses[i].T_cw.rotation().coeffs()) << "pose " << i;
    EXPECT_EQ(a.poses[i].T_cw.translation(), b.poses[i].T_cw.translation()) << "pose " << i;
  }
  for (std::size_t k = 0; k < a.planes.size(); ++k) {
    EXPECT_EQ(a.planes[k].v_w, b.planes[k].v_w) << "plane " << k;
  }
}

// Costs are compared with no tolerance. The flag setup_reused is left out because it may rightly
// differ: SetupReuseTest compares a reused solve, flag true, with a fresh one, flag false.
void ExpectSameSolve(const SchurSolveSummary& a, const SchurSolveSummary& b) {
  EXPECT_EQ(a.cost_per_iteration, b.cost_per_iteration);
  EXPECT_EQ(a.linear_solver, b.linear_solver);
  EXPECT_EQ(a.elimination_side, b.elimination_side);
  EXPECT_EQ(a.termination, b.termination);
}

// The problem of the same pattern with other measurements, informations and starting estimates.
PosePlaneProblem OtherValues(PosePlaneProblem problem) {
  // The problem came in by value, so the caller's stays as it was. Only numbers change from here
  // on: no index, fixed flag or whitened flag is touched, which is what keeps the pattern the
  // same.
  for (std::size_t o = 0; o < problem.observations.size(); ++o) {
    PosePlaneProblem::Observation& observation = problem.observations[o];
    // The shift depends on the index alone, so each run gives the same values, at most 0.02 per
    // component. Observation 0 moves by 0.02·(sin 1, cos 0, sin 0) ≈ (0.0168, 0.02, 0).
    observation.m_c += 0.02 * Eigen::Vector3d(std::sin(1.0 + o), std::cos(2.0 * o), std::sin(0.5 * o));
    observation.sqrt_information *= 1.5;
  }
  for (PosePlaneProblem::Pose& pose : problem.poses) {
    // Fixed poses keep their values; the planes below are scaled by 1.01 whether fixed or not.
    if (!pose.fixed) {
      pose.T_cw = pose.T_cw.LeftPlus((planarkit::Vector6d() << 0.01, -0.02, 0.01, 0.05, 0.0, -0.03).finished());
    }
  }
  for (PosePlaneProblem::Plane& plane : problem.planes) {
    plane.v_w *= 1.01;
  }
  return problem;
}

// One set of options to try. `configure` edits the options in place, and `whitened` gives each
// observation its own information matrix; its default lets a case leave it out.
struct ReuseCase {
  std::string name;
  std::function<void(SchurSolverOptions&)> configure;
  bool whitened = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReuseCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class SetupReuseTest : public testing::TestWithParam<ReuseCase> {};

TEST_P(SetupReuseTest, GivesTheBitsOfAFreshSolver) {
  const ReuseCase& c = GetParam();
  const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(31, 40, 12, 3, 8, 0.01, 3));
  const std::vector<Eigen::Matrix3d> informations =
      c.whitened ? solver_test::RandomInformations(scene.observations.size(), 7) : std::vector<Eigen::Matrix3d>{};
  const PosePlaneProblem problem = solver_test::MakeProblem(scene, informations);
  SchurSolverOptions options = FullIterations();
  // Runs after FullIterations, so that where both set an option the case's value holds.
  c.configure(options);

  // Solve writes the estimates into the problem it is given, so each solve gets its own copy of
  // the untouched start.
  PosePlaneProblem fresh = problem;
  const SchurSolveSummary fresh_summary = SchurPlaneSolver(options).Solve(fresh);
  // Two solves that failed alike could also compare equal and would prove nothing, so the
  // reference must be usable first.
  ASSERT_TRUE(fresh_summary.usable);
  EXPECT_FALSE(fresh_summary.setup_reused);

  SchurPlaneSolver solver(options);
  // The kept solver sees the other values first. A measurement, information or estimate left over
  // from that solve would then show up in the second solve's bits.
  PosePlaneProblem other = OtherValues(problem);
  const SchurSolveSummary other_summary = solver.Solve(other);
  EXPECT_FALSE(other_summary.setup_reused);
  // Guards the test itself: if both value sets led to the same final cost, stale values might go
  // unnoticed.
  EXPECT_NE(other_summary.final_cost, fresh_summary.final_cost) << "the values did not change";
  PosePlaneProblem reused = problem;
  const SchurSolveSummary reused_summary = solver.Solve(reused);
  // Without this check the comparison would also pass for a solver that sets up afresh each time.
  EXPECT_TRUE(reused_summary.setup_reused);
  ExpectSameSolve(reused_summary, fresh_summary);
  ExpectSameEstimates(reused, fresh);
}

std::function<void(SchurSolverOptions&)> Forced(SchurEliminationSide side, SchurLinearSolver solver) {
  // Captured by value because the lambda outlives this call: it is stored in the test parameter
  // and runs when the test does.
  return [side, solver](SchurSolverOptions& options) {
    options.elimination_side = side;
    options.linear_solver = solver;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupReuseTest,
    testing::Values(
        ReuseCase{"automatic", [](SchurSolverOptions&) {}},
        ReuseCase{"poses_dense", Forced(SchurEliminationSide::kPoses, SchurLinearSolver::kDense)},
        ReuseCase{"poses_sparse", Forced(SchurEliminationSide::kPoses, SchurLinearSolver::kSparse)},
        ReuseCase{"planes_dense", Forced(SchurEliminationSide::kPlanes, SchurLinearSolver::kDense)},
        ReuseCase{"planes_sparse", Forced(SchurEliminationSide::kPlanes, SchurLinearSolver::kSparse)},
        ReuseCase{"whitened", [](SchurSolverOptions&) {}, true},
        ReuseCase{"huber_whitened", [](SchurSolverOptions& o) { o.loss = SchurSolverOptions::Loss::kHuber; }, true},
        ReuseCase{"three_threads", [](SchurSolverOptions& o) { o.num_threads = 3; }}),
    [](const testing::TestParamInfo<ReuseCase>& info) { return info.param.name; });

// The covariances and normal equations build the evaluation only: between two solves of one pattern they
// keep the solver's set-up, and neither changes what the next solve gives.
TEST(SetupReuseTest, CovariancesAndNormalEquationsKeepTheSetUp) {
  const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(33, 30, 10, 3, 7, 0.01));
  const PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  for (const SchurEliminationSide side : {SchurEliminationSide::kPoses, SchurEliminationSide::kPlanes}) {
    SchurSolverOptions options = FullIterations();
    options.elimination_side = side;
    PosePlaneProblem fresh = problem;
    const SchurSolveSummary fresh_summary = SchurPlaneSolver(options).Solve(fresh);

    SchurPlaneSolver solver(options);
    PosePlaneProblem first = problem;
    solver.Solve(first);
    planarkit::PosePlaneCovariances covariances;
    std::string error;
    ASSERT_TRUE(solver.MarginalCovariances(first, &covariances, &error)) << error;
    // Expects one pose of the scene to be held fixed and so to be missing from the free ones.
    EXPECT_EQ(solver.NormalEquations(first).free_poses.size(), first.poses.size() - 1);
    // Starts from the original problem again, not from `first`, which by now holds solved
    // estimates and would give another cost history.
    PosePlaneProblem again = problem;
    const SchurSolveSummary again_summary = solver.Solve(again);
    EXPECT_TRUE(again_summary.setup_reused) << EliminationSideName(side);
    ExpectSameSolve(again_summary, fresh_summary);
    ExpectSameEstimates(again, fresh);
  }
}

// One change to make after the first solve. Each case edits either the problem or the options and
// leaves the other argument alone.
struct PatternChange {
  std::string name;
  std::function<void(PosePlaneProblem&, SchurSolverOptions&)> apply;
};

void PrintTo(const PatternChange& c, std::ostream* os) { *os << c.name; }

class PatternChangeTest : public testing::TestWithParam<PatternChange> {};

// After a solve of the original problem, the changed one must be set up afresh and solved as a fresh
// solver solves it.
TEST_P(PatternChangeTest, IsSetUpAfresh) {
  const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(32, 30, 10, 3, 7, 0.01));
  // Only four matrices, so that whitened and plain observations are mixed. The cases need
  // observation 1 whitened and observation 10 not; otherwise their edits would leave the pattern
  // unchanged.
  const std::vector<Eigen::Matrix3d> informations = solver_test::RandomInformations(4, 9);
  PosePlaneProblem original = solver_test::MakeProblem(scene, informations);
  SchurSolverOptions options = FullIterations();
  SchurPlaneSolver solver(options);
  PosePlaneProblem first = original;
  // Gives the solver a set-up it could wrongly reuse; without this solve the check on setup_reused
  // below would hold trivially.
  ASSERT_TRUE(solver.Solve(first).usable);

  PosePlaneProblem changed = original;
  SchurSolverOptions changed_options = options;
  GetParam().apply(changed, changed_options);
  // An edit must still leave a valid problem.
  ASSERT_TRUE(planarkit::CheckPosePlaneProblem(changed, nullptr));
  // Copied before the kept solver runs, since that solves `changed` in place.
  PosePlaneProblem fresh = changed;
  const SchurSolveSummary fresh_summary = SchurPlaneSolver(changed_options).Solve(fresh);
  ASSERT_TRUE(fresh_summary.usable);
  // The new options go to the same solver object, which has already solved the original; a new
  // object would have nothing to reuse.
  solver.setOptions(changed_options);
  const SchurSolveSummary again = solver.Solve(changed);
  EXPECT_FALSE(again.setup_reused);
  ExpectSameSolve(again, fresh_summary);
  ExpectSameEstimates(changed, fresh);
}

// The first observation of pose `pose`'s first two with different planes.
std::pair<std::size_t, std::size_t> TwoObservationsOfOnePose(const PosePlaneProblem& problem, int pose) {
  std::vector<std::size_t> found;
  for (std::size_t o = 0; o < problem.observations.size() && found.size() < 2; ++o) {
    // The first match is taken as it comes, and found[0] is read only once it exists. If the
    // pose's observations see planes 4, 4 and 7, the result is the first and the third.
    if (problem.observations[o].pose == pose &&
        (found.empty() || problem.observations[found[0]].plane != problem.observations[o].plane)) {
      found.push_back(o);
    }
  }
  EXPECT_EQ(found.size(), 2u);
  return {found[0], found[1]};
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PatternChangeTest,
    testing::Values(
        PatternChange{"pose_fixed", [](PosePlaneProblem& p, SchurSolverOptions&) { p.poses[3].fixed = true; }},
        PatternChange{"plane_fixed", [](PosePlaneProblem& p, SchurSolverOptions&) { p.planes[2].fixed = true; }},
        PatternChange{"observation_whitened",
                      [](PosePlaneProblem& p, SchurSolverOptions&) {
                        p.observations[10].whitened = true;
                        p.observations[10].sqrt_information = 2.0 * Eigen::Matrix3d::Identity();
                      }},
        PatternChange{"observation_unwhitened",
                      [](PosePlaneProblem& p, SchurSolverOptions&) { p.observations[1].whitened = false; }},
        PatternChange{"planes_of_one_pose_swapped",
                      [](PosePlaneProblem& p, SchurSolverOptions&) {
                        // The planes must differ, or the swap would change nothing. Every pose and
                        // plane keeps its number of observations, so comparing counts alone would
                        // miss this change.
                        const auto [a, b] = TwoObservationsOfOnePose(p, 5);
                        std::swap(p.observations[a].plane, p.observations[b].plane);
                      }},
        PatternChange{"observation_moved_to_another_pose",
                      [](PosePlaneProblem& p, SchurSolverOptions&) {
                        const auto [a, b] = TwoObservationsOfOnePose(p, 6);
                        (void)b;
                        // Pose 6 gives its first observation to pose 7 and takes over the
                        // problem's last one. The total stays the same, so the change shows only
                        // in which pose each observation names.
                        p.observations[a].pose = 7;
                        p.observations.back().pose = 6;
                      }},
        PatternChange{"observation_added",
                      [](PosePlaneProblem& p, SchurSolverOptions&) {
                        p.AddObservation(4, 0, Eigen::Vector3d(0.5, 1.0, 2.0));
                      }},
        PatternChange{"pose_added",
                      [](PosePlaneProblem& p, SchurSolverOptions&) {
                        // The new pose's index is used at once for its one observation, so the
                        // pose does not stand without any.
                        const int pose = p.AddPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1, 0.2, 0.3));
                        p.AddObservation(pose, 1, Eigen::Vector3d(0.5, 1.0, 2.0));
                      }},
        PatternChange{"threads", [](PosePlaneProblem&, SchurSolverOptions& o) { o.num_threads = 2; }},
        PatternChange{"side_forced",
                      [](PosePlaneProblem&, SchurSolverOptions& o) {
                        o.elimination_side = SchurEliminationSide::kPlanes;
                      }},
        PatternChange{"factorisation_forced",
                      [](PosePlaneProblem&, SchurSolverOptions& o) { o.linear_solver = SchurLinearSolver::kSparse; }},
        PatternChange{"portable_kernels",
                      [](PosePlaneProblem&, SchurSolverOptions& o) { o.use_simd_kernels = false; }}),
    [](const testing::TestParamInfo<PatternChange>& info) { return info.param.name; });

}  // namespace
