// The fast solver's reduced systems, the poses or the planes eliminated, each dense and sparse: all four
// against the library's Ceres graph on problems of a few shapes (all planes seen together, a window of
// planes along a trajectory so that distant planes share no camera, whitened, fixed poses and planes,
// repeated observations, a few cameras seeing many planes and the converse), iterate for iterate against
// each other, threads, and the automatic choices of side and factorisation on both sides of their rules.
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
using planarkit::SchurEliminationSide;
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

SchurSolveSummary SolveWith(SchurLinearSolver linear_solver, PosePlaneProblem problem, int threads = 1,
                            SchurEliminationSide side = SchurEliminationSide::kPoses) {
  planarkit::SchurSolverOptions options = FullIterations();
  options.linear_solver = linear_solver;
  options.elimination_side = side;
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

// Both sides, dense and sparse, reach the Ceres graph's final cost, and follow each other iterate for
// iterate.
TEST_P(LinearSolverShapeTest, EverySideAndFactorisationReachesTheCeresGraphsCost) {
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
  ASSERT_GT(ceres.final_cost, 1e-8);  // noisy data: the costs compared are far above rounding
  const SchurSolveSummary reference = SolveWith(SchurLinearSolver::kDense, problem);
  for (const SchurEliminationSide side : {SchurEliminationSide::kPoses, SchurEliminationSide::kPlanes}) {
    for (const SchurLinearSolver solver : {SchurLinearSolver::kDense, SchurLinearSolver::kSparse}) {
      SCOPED_TRACE(std::string(planarkit::EliminationSideName(side)) + " eliminated, " +
                   planarkit::LinearSolverName(solver));
      const SchurSolveSummary summary = SolveWith(solver, problem, 1, side);
      EXPECT_EQ(summary.linear_solver, solver);
      EXPECT_EQ(summary.elimination_side, side);
      EXPECT_NEAR(summary.final_cost, ceres.final_cost, 1e-9 * ceres.final_cost);
      // Once a scene has converged to rounding, the steps' decreases are rounding noise, and a solve that
      // sums in another order may meet the (zero) function tolerance an iteration early: the plane side
      // is compared over the iterations both ran, the pose side's two factorisations over all.
      std::size_t compared = reference.cost_per_iteration.size();
      if (side == SchurEliminationSide::kPlanes) {
        compared = std::min(compared, summary.cost_per_iteration.size());
      } else {
        ASSERT_EQ(summary.cost_per_iteration.size(), compared);
      }
      for (std::size_t i = 0; i < compared; ++i) {
        EXPECT_NEAR(summary.cost_per_iteration[i], reference.cost_per_iteration[i],
                    1e-9 * reference.cost_per_iteration[i])
            << "iteration " << i;
      }
    }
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
                          true),
                    Shape("few_cameras_many_planes", solver_test::MakeRandomScene(Recipe(37, 3, 40, 40, 40, 0.01))),
                    Shape("many_cameras_few_planes", solver_test::MakeRandomScene(Recipe(38, 60, 3, 3, 3, 0.01))),
                    Shape("few_cameras_whitened_with_fixed_parts",
                          solver_test::MakeRandomScene(Recipe(39, 4, 30, 12, 30, 0.02)), true, {2}, {3, 17})),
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

// Threads split the plane elimination into chunks of planes: repeated solves on one thread count agree
// bit for bit, and agree with one thread up to rounding, dense and sparse.
TEST(PlaneEliminationTest, ThreadsRepeatExactlyAndAgreeWithOneThread) {
  const PosePlaneProblem problem = solver_test::MakeProblem(WindowScene(43, 120, 300, 12, 0.01));
  for (const SchurLinearSolver solver : {SchurLinearSolver::kDense, SchurLinearSolver::kSparse}) {
    SCOPED_TRACE(planarkit::LinearSolverName(solver));
    const SchurSolveSummary one = SolveWith(solver, problem, 1, SchurEliminationSide::kPlanes);
    const SchurSolveSummary four = SolveWith(solver, problem, 4, SchurEliminationSide::kPlanes);
    const SchurSolveSummary again = SolveWith(solver, problem, 4, SchurEliminationSide::kPlanes);
    EXPECT_EQ(four.cost_per_iteration, again.cost_per_iteration);
    EXPECT_NEAR(four.final_cost, one.final_cost, 1e-9 * one.final_cost);
  }
}

// One kind of block left free: with every pose fixed the reduced pose system is empty and each plane
// steps by its own block; with every plane fixed no plane is eliminated and the reduced system is the
// poses' own U. Either way the plane side matches the pose side.
TEST(PlaneEliminationTest, OnlyPlanesOrOnlyPosesFreeMatchesThePoseSide) {
  const PosePlaneProblem start = solver_test::MakeProblem(WindowScene(44, 10, 12, 3, 0.01));
  PosePlaneProblem planes_free = start;
  for (PosePlaneProblem::Pose& pose : planes_free.poses) {
    pose.fixed = true;
  }
  PosePlaneProblem poses_free = start;
  for (PosePlaneProblem::Plane& plane : poses_free.planes) {
    plane.fixed = true;
  }
  for (const PosePlaneProblem& problem : {planes_free, poses_free}) {
    const SchurSolveSummary poses = SolveWith(SchurLinearSolver::kDense, problem);
    for (const SchurLinearSolver solver : {SchurLinearSolver::kDense, SchurLinearSolver::kSparse}) {
      const SchurSolveSummary planes = SolveWith(solver, problem, 1, SchurEliminationSide::kPlanes);
      ASSERT_TRUE(planes.usable);
      EXPECT_GT(planes.initial_cost, planes.final_cost);
      EXPECT_NEAR(planes.final_cost, poses.final_cost, 1e-9 * poses.final_cost);
    }
  }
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

// The automatic choice (SchurLinearSolver), the poses eliminated: dense for at most kDenseAlwaysSize / 3 planes and for
// dense patterns, sparse for a long window scene whose pattern is a band.
struct ChoiceCase {
  std::string name;
  planarkit::BAScene scene;
  SchurLinearSolver expected;
};

class LinearSolverChoiceTest : public testing::TestWithParam<ChoiceCase> {};

TEST_P(LinearSolverChoiceTest, PicksBySizeDensityAndWork) {
  const ChoiceCase& c = GetParam();
  planarkit::SchurSolverOptions options = FullIterations(1);
  options.elimination_side = SchurEliminationSide::kPoses;  // the rule on the plane system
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

// The automatic side and factorisation (SchurEliminationSide), by hand from its cost model:
//  * 12 cameras × 120 planes, all seen: the planes' build, 54·120·12² = 9.3·10⁵, and dense 72³/3 = 1.2·10⁵
//    stay under the poses' build alone, 27·12·120² = 4.7·10⁶: planes, dense, at once.
//  * 120 cameras × 6 planes, all seen: the poses' 27·120·6² + 18³/3 = 1.2·10⁵ under the planes'
//    54·6·120² = 4.7·10⁶: poses, dense.
//  * 200 cameras, a window of 4 among 101 planes (3P = 303): each plane seen by about 8 cameras; the
//    planes' build 54·101·8² ≈ 3.5·10⁵ beside the poses' 27·200·4² ≈ 8.6·10⁴, and 6C = 1200 over a band
//    of cameras: both costed, the poses' narrow band of planes the cheaper: poses, sparse.
//  * 120 cameras, a window of 12 among 600 planes (each plane seen by about 3 cameras): 3P = 1800 over a
//    band 12 planes wide against 6C = 720 over a band of about 3 cameras; builds 27·120·12² ≈ 4.7·10⁵ and
//    54·600·3² ≈ 2.9·10⁵: the camera band's factor is several times the cheaper: planes, sparse.
struct SideCase {
  std::string name;
  planarkit::BAScene scene;
  SchurEliminationSide side;
  SchurLinearSolver solver;
};

class EliminationSideChoiceTest : public testing::TestWithParam<SideCase> {};

TEST_P(EliminationSideChoiceTest, PicksTheCheaperReducedSystem) {
  const SideCase& c = GetParam();
  PosePlaneProblem problem = solver_test::MakeProblem(c.scene);
  const SchurSolveSummary summary = SchurPlaneSolver(FullIterations(1)).Solve(problem);
  EXPECT_EQ(summary.elimination_side, c.side) << planarkit::EliminationSideName(summary.elimination_side);
  EXPECT_EQ(summary.linear_solver, c.solver) << planarkit::LinearSolverName(summary.linear_solver);
}

INSTANTIATE_TEST_SUITE_P(
    Sides, EliminationSideChoiceTest,
    testing::Values(SideCase{"few_cameras_all_visible",
                             solver_test::MakeRandomScene(Recipe(61, 12, 120, 120, 120, 0.0)),
                             SchurEliminationSide::kPlanes, SchurLinearSolver::kDense},
                    SideCase{"few_planes_all_visible", solver_test::MakeRandomScene(Recipe(62, 120, 6, 6, 6, 0.0)),
                             SchurEliminationSide::kPoses, SchurLinearSolver::kDense},
                    SideCase{"narrow_plane_window", WindowScene(63, 200, planarkit::kDenseAlwaysSize / 3 + 1, 4, 0.0),
                             SchurEliminationSide::kPoses, SchurLinearSolver::kSparse},
                    SideCase{"wide_plane_window_few_observers", WindowScene(64, 120, 600, 12, 0.0),
                             SchurEliminationSide::kPlanes, SchurLinearSolver::kSparse}),
    [](const testing::TestParamInfo<SideCase>& info) { return info.param.name; });

// Forced choices are kept whatever the shape.
TEST(LinearSolverChoiceTest, ForcedChoicesAreKept) {
  const PosePlaneProblem problem = solver_test::MakeProblem(solver_test::MakeRandomScene(Recipe(54, 6, 3, 3, 3, 0.01)));
  EXPECT_EQ(SolveWith(SchurLinearSolver::kSparse, problem).linear_solver, SchurLinearSolver::kSparse);
  EXPECT_EQ(SolveWith(SchurLinearSolver::kDense, problem).linear_solver, SchurLinearSolver::kDense);
  EXPECT_EQ(SolveWith(SchurLinearSolver::kAutomatic, problem).linear_solver, SchurLinearSolver::kDense);
  EXPECT_STREQ(planarkit::LinearSolverName(SchurLinearSolver::kAutomatic), "automatic");
  EXPECT_EQ(SolveWith(SchurLinearSolver::kAutomatic, problem, 1, SchurEliminationSide::kPlanes).elimination_side,
            SchurEliminationSide::kPlanes);
  EXPECT_STREQ(planarkit::EliminationSideName(SchurEliminationSide::kPlanes), "planes");
}

}  // namespace
