// The fast solver's reduced plane system, dense and sparse: both against the library's Ceres graph on
// problems of a few shapes (all planes seen together, a window of planes along a trajectory so that
// distant planes share no camera, whitened, fixed poses and planes, repeated observations), iterate for
// iterate against each other, threads, and the automatic choice on both sides of its rule.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <string>
#include <vector>

#include "planarkit/ba_scene_problem.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "planarkit/schur_plane_solver.h"
#include "solver_test_support.h"

namespace {

using solver_test::Recipe;

using planarkit::PosePlaneProblem;
using planarkit::SchurLinearSolver;
using planarkit::SchurPlaneSolver;
using planarkit::SchurSolveSummary;
using solver_test::FullIterations;

// A random scene in which camera i sees only the `window` planes from s_i = ⌊i·(P − window)/(C − 1)⌋ on:
// neighbouring planes are seen together, distant ones by no common camera.
planarkit::BAScene WindowScene(unsigned seed, int cameras, int planes, int window, double noise) {
  solver_test::RandomSceneSpec recipe;
  recipe.seed = seed;
  recipe.cameras = cameras;
  recipe.planes = planes;
  recipe.min_visible = planes;
  recipe.max_visible = planes;
  recipe.measurement_noise = noise;
  planarkit::BAScene scene = solver_test::MakeRandomScene(recipe);
  std::vector<planarkit::BASceneObservation> kept;
  for (const planarkit::BASceneObservation& observation : scene.observations) {
    const int first = observation.camera * (planes - window) / std::max(1, cameras - 1);
    if (observation.plane >= first && observation.plane < first + window) {
      kept.push_back(observation);
    }
  }
  scene.observations = kept;
  return scene;
}

SchurSolveSummary SolveWith(SchurLinearSolver linear_solver, PosePlaneProblem problem, int threads = 1) {
  planarkit::SchurSolverOptions options = FullIterations();
  options.linear_solver = linear_solver;
  options.num_threads = threads;
  return SchurPlaneSolver(options).Solve(problem);
}

struct ShapeCase {
  std::string name;
  planarkit::BAScene scene;
  bool whitened = false;
  std::vector<int> fixed_poses;  // beyond pose 0
  std::vector<int> fixed_planes;
};

class LinearSolverShapeTest : public testing::TestWithParam<ShapeCase> {};

// Dense and sparse reach the Ceres graph's final cost, and follow each other iterate for iterate.
TEST_P(LinearSolverShapeTest, DenseAndSparseReachTheCeresGraphsCost) {
  const ShapeCase& c = GetParam();
  const std::vector<Eigen::Matrix3d> informations =
      c.whitened ? solver_test::RandomInformations(c.scene.observations.size(), 5) : std::vector<Eigen::Matrix3d>();
  auto graph = solver_test::MakeGraph(c.scene, informations);
  PosePlaneProblem problem = solver_test::MakeProblem(c.scene, informations);
  for (const int i : c.fixed_poses) {
    problem.poses[static_cast<std::size_t>(i)].fixed = true;
    graph->poseVertex(i)->setFixed(true);
  }
  for (const int k : c.fixed_planes) {
    problem.planes[static_cast<std::size_t>(k)].fixed = true;
    graph->planeVertex(static_cast<int>(c.scene.num_cameras) + k)->setFixed(true);
  }
  const planarkit::SolveSummary ceres = graph->optimize(solver_test::CeresFullIterations());
  const SchurSolveSummary dense = SolveWith(SchurLinearSolver::kDense, problem);
  const SchurSolveSummary sparse = SolveWith(SchurLinearSolver::kSparse, problem);

  EXPECT_EQ(dense.linear_solver, SchurLinearSolver::kDense);
  EXPECT_EQ(sparse.linear_solver, SchurLinearSolver::kSparse);
  ASSERT_GT(ceres.final_cost, 1e-8);  // noisy data: the costs compared are far above rounding
  EXPECT_NEAR(dense.final_cost, ceres.final_cost, 1e-9 * ceres.final_cost);
  EXPECT_NEAR(sparse.final_cost, ceres.final_cost, 1e-9 * ceres.final_cost);
  EXPECT_NEAR(sparse.final_cost, dense.final_cost, 1e-9 * dense.final_cost);
  ASSERT_EQ(sparse.cost_per_iteration.size(), dense.cost_per_iteration.size());
  for (std::size_t i = 0; i < dense.cost_per_iteration.size(); ++i) {
    EXPECT_NEAR(sparse.cost_per_iteration[i], dense.cost_per_iteration[i], 1e-9 * dense.cost_per_iteration[i])
        << "iteration " << i;
  }
}

ShapeCase Shape(std::string name, planarkit::BAScene scene, bool whitened = false, std::vector<int> fixed_poses = {},
                std::vector<int> fixed_planes = {}) {
  return ShapeCase{std::move(name), std::move(scene), whitened, std::move(fixed_poses), std::move(fixed_planes)};
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LinearSolverShapeTest,
    testing::Values(Shape("all_visible", solver_test::MakeRandomScene(Recipe(31, 12, 5, 5, 5, 0.01))),
                    Shape("random_subsets", solver_test::MakeRandomScene(Recipe(32, 30, 12, 3, 6, 0.01))),
                    Shape("window_along_a_trajectory", WindowScene(33, 40, 24, 4, 0.01)),
                    Shape("window_whitened_with_fixed_parts", WindowScene(34, 30, 18, 3, 0.02), true, {7, 20}, {0, 9}),
                    Shape("more_planes_than_cameras", solver_test::MakeRandomScene(Recipe(35, 8, 30, 5, 12, 0.02))),
                    Shape("repeated_observations", solver_test::MakeRandomScene(Recipe(36, 25, 10, 3, 8, 0.01, 15)),
                          true)),
    [](const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

// Threads split the sparse elimination into chunks: repeated solves on one thread count agree bit for
// bit, and agree with one thread up to rounding.
TEST(SparseLinearSolverTest, ThreadsRepeatExactlyAndAgreeWithOneThread) {
  const PosePlaneProblem problem = solver_test::MakeProblem(WindowScene(41, 200, 60, 5, 0.01));
  const SchurSolveSummary one = SolveWith(SchurLinearSolver::kSparse, problem, 1);
  const SchurSolveSummary four = SolveWith(SchurLinearSolver::kSparse, problem, 4);
  const SchurSolveSummary again = SolveWith(SchurLinearSolver::kSparse, problem, 4);
  ASSERT_EQ(four.cost_per_iteration.size(), again.cost_per_iteration.size());
  for (std::size_t i = 0; i < four.cost_per_iteration.size(); ++i) {
    EXPECT_EQ(four.cost_per_iteration[i], again.cost_per_iteration[i]) << "iteration " << i;
  }
  EXPECT_NEAR(four.final_cost, one.final_cost, 1e-9 * one.final_cost);
}

// With every pose fixed no free pose sees any plane: the reduced system is each plane's own V, the
// sparse pattern its diagonal alone, and the solve matches the dense one.
TEST(SparseLinearSolverTest, OnlyPlanesFreeMatchesDense) {
  PosePlaneProblem problem = solver_test::MakeProblem(WindowScene(42, 10, 12, 3, 0.01));
  for (PosePlaneProblem::Pose& pose : problem.poses) {
    pose.fixed = true;  // the planes alone move: every block off the diagonal is empty
  }
  const SchurSolveSummary dense = SolveWith(SchurLinearSolver::kDense, problem);
  const SchurSolveSummary sparse = SolveWith(SchurLinearSolver::kSparse, problem);
  EXPECT_NEAR(sparse.final_cost, dense.final_cost, 1e-9 * dense.final_cost);
}

// The automatic choice (SchurLinearSolver): dense for at most kDenseAlwaysSize / 3 planes and for dense
// patterns, sparse for a long window scene whose pattern is a band.
struct ChoiceCase {
  std::string name;
  planarkit::BAScene scene;
  SchurLinearSolver expected;
};

class LinearSolverChoiceTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(LinearSolverChoiceTest, PicksBySizeDensityAndWork) {
  const ChoiceCase& c = GetParam();
  planarkit::SchurSolverOptions options = FullIterations(1);
  PosePlaneProblem problem = solver_test::MakeProblem(c.scene);
  const SchurSolveSummary summary = SchurPlaneSolver(options).Solve(problem);
  EXPECT_EQ(summary.linear_solver, c.expected) << planarkit::LinearSolverName(summary.linear_solver);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, LinearSolverChoiceTest,
    testing::Values(
        // 3P = 300: dense whatever the pattern.
        ChoiceCase{"at_the_size_bound", WindowScene(51, 200, planarkit::kDenseAlwaysSize / 3, 4, 0.0),
                   SchurLinearSolver::kDense},
        // 3P = 303, but every camera sees every plane: density 1.
        ChoiceCase{"just_above_it_all_visible",
                   solver_test::MakeRandomScene(Recipe(52, 3, planarkit::kDenseAlwaysSize / 3 + 1, 101, 101, 0.0)),
                   SchurLinearSolver::kDense},
        // 3P = 303, 400 cameras each seeing 3 of the planes at random: density ≈ 0.23, under the bound,
        // but a random pattern fills its factor in almost completely, so the predicted work decides.
        ChoiceCase{"just_above_it_random_pairs",
                   solver_test::MakeRandomScene(Recipe(55, 400, planarkit::kDenseAlwaysSize / 3 + 1, 3, 3, 0.0)),
                   SchurLinearSolver::kDense},
        // 3P = 303, a band of 4 planes: density ≈ 0.07, and far less work sparse.
        ChoiceCase{"just_above_it_banded", WindowScene(53, 200, planarkit::kDenseAlwaysSize / 3 + 1, 4, 0.0),
                   SchurLinearSolver::kSparse}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

// Forced choices are kept whatever the shape.
TEST(LinearSolverChoiceTest, ForcedChoicesAreKept) {
  const PosePlaneProblem problem = solver_test::MakeProblem(solver_test::MakeRandomScene(Recipe(54, 6, 3, 3, 3, 0.01)));
  EXPECT_EQ(SolveWith(SchurLinearSolver::kSparse, problem).linear_solver, SchurLinearSolver::kSparse);
  EXPECT_EQ(SolveWith(SchurLinearSolver::kDense, problem).linear_solver, SchurLinearSolver::kDense);
  EXPECT_EQ(SolveWith(SchurLinearSolver::kAutomatic, problem).linear_solver, SchurLinearSolver::kDense);
  EXPECT_STREQ(planarkit::LinearSolverName(SchurLinearSolver::kAutomatic), "automatic");
}

}  // namespace
