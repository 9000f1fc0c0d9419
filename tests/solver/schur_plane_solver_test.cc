// The fast pose–plane solver: its normal equations against finite differences, its solves against the
// library's Ceres graph (benchmark scenes and random scenes with partial visibility), fixed vertices,
// exact data, threads, rejected problems and the iteration summary.
#include "planarkit/schur_plane_solver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "planarkit/se3_pose.h"
#include "planarkit/ba_scene_file.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "solver_test_support.h"
#include "support/numeric_jacobian.h"
#include "support/sanitizers.h"

namespace {

using solver_test::Recipe;

using planarkit::PosePlaneProblem;
using planarkit::SchurPlaneSolver;
using planarkit::SchurSolveSummary;
using planarkit::SchurTermination;
using solver_test::FullIterations;

// ---------------------------------------------------------------------------------------------------
// Normal equations

// All whitened residuals stacked in observation order, straight from the observation model.
Eigen::VectorXd StackedResiduals(const PosePlaneProblem& problem) {
  // Three rows per observation: observation o fills rows 3o to 3o + 2, fixed vertices included,
  // since they still contribute to the cost.
  Eigen::VectorXd r(3 * static_cast<Eigen::Index>(problem.observations.size()));
  for (std::size_t o = 0; o < problem.observations.size(); ++o) {
    const PosePlaneProblem::Observation& observation = problem.observations[o];
    const PosePlaneProblem::Pose& pose = problem.poses[static_cast<std::size_t>(observation.pose)];
    // Measured minus predicted. The sign matters for the gradient Jᵀr only through consistency:
    // the numeric J is differenced from this same function, so flipping both leaves JᵀJ and Jᵀr
    // unchanged.
    const Eigen::Vector3d error =
        observation.m_c - solver_test::ObservePlane(problem.planes[static_cast<std::size_t>(observation.plane)].v_w,
                                                    pose.T_cw.rotation(), pose.T_cw.translation());
    // Multiplying by the square root of the information makes the squared norm the weighted error.
    // The explicit Vector3d evaluates the product, giving both branches of the conditional one
    // type.
    r.segment<3>(3 * static_cast<Eigen::Index>(o)) =
        observation.whitened ? Eigen::Vector3d(observation.sqrt_information * error) : error;
  }
  return r;
}

// The problem moved by the tangent vector delta in the normal equations' layout (the free poses' six
// coordinates each, then the free planes' three): a pose by the left update T ← Exp(δ_i)·T, a plane
// additively.
PosePlaneProblem Moved(const PosePlaneProblem& problem, const planarkit::PosePlaneNormalEquations& layout,
                       const Eigen::VectorXd& delta) {
  // Works on a copy, so fixed vertices keep their values simply by not being listed in the layout.
  PosePlaneProblem moved = problem;
  for (std::size_t i = 0; i < layout.free_poses.size(); ++i) {
    PosePlaneProblem::Pose& pose = moved.poses[static_cast<std::size_t>(layout.free_poses[i])];
    // The tangent is indexed by position among the free poses, not by pose number. With poses 0
    // and 2 of four fixed, free_poses is {1, 3} and pose 3 reads coordinates 6 to 11.
    const planarkit::Vector6d delta_i = delta.segment<6>(6 * static_cast<Eigen::Index>(i));
    pose.T_cw = pose.T_cw.LeftPlus(delta_i);
  }
  // Plane coordinates begin after those of the free poses: with two free poses, the third free
  // plane reads coordinates 18 to 20.
  const Eigen::Index pose_coordinates = 6 * static_cast<Eigen::Index>(layout.free_poses.size());
  for (std::size_t k = 0; k < layout.free_planes.size(); ++k) {
    moved.planes[static_cast<std::size_t>(layout.free_planes[k])].v_w +=
        delta.segment<3>(pose_coordinates + 3 * static_cast<Eigen::Index>(k));
  }
  return moved;
}

// Which vertices are held and how observations are weighted in one comparison. The fixed lists
// must not repeat an index, because the test subtracts their lengths to get the expected number of
// free vertices.
struct NormalEquationCase {
  std::string name;
  bool whitened = false;
  std::vector<int> fixed_poses;
  std::vector<int> fixed_planes;
  bool duplicate_observation = false;  // one (pose, plane) pair measured twice
};

class NormalEquationsTest : public testing::TestWithParam<NormalEquationCase> {};

TEST_P(NormalEquationsTest, MatchFiniteDifferences) {
  const NormalEquationCase& c = GetParam();
  solver_test::RandomSceneSpec recipe;
  recipe.seed = 7;
  recipe.cameras = 4;
  recipe.planes = 5;
  recipe.min_visible = 2;
  recipe.max_visible = 5;
  recipe.measurement_noise = 0.2;  // residuals far from zero, so that the gradient is exercised
  const planarkit::BAScene scene = solver_test::MakeRandomScene(recipe);
  // An empty list of information matrices stands for the unweighted problem; the whitened cases
  // draw one matrix per observation.
  PosePlaneProblem problem =
      solver_test::MakeProblem(scene, c.whitened ? solver_test::RandomInformations(scene.observations.size(), 3)
                                                 : std::vector<Eigen::Matrix3d>());
  // Frees the first pose so that the case's lists alone decide what is fixed. Without this the
  // count of free poses below would be off whenever a case does not list pose 0.
  problem.poses[0].fixed = false;
  for (const int i : c.fixed_poses) {
    problem.poses[static_cast<std::size_t>(i)].fixed = true;
  }
  for (const int k : c.fixed_planes) {
    problem.planes[static_cast<std::size_t>(k)].fixed = true;
  }
  if (c.duplicate_observation) {
    // The twin names the same pose and plane but carries a shifted measurement. Its terms must be
    // added to the pair's coupling block; overwriting the first observation's block would show as
    // a difference in JᵀJ.
    PosePlaneProblem::Observation twin = problem.observations[1];
    twin.m_c += Eigen::Vector3d(0.3, -0.1, 0.2);
    problem.observations.push_back(twin);
  }

  SchurPlaneSolver solver;
  const planarkit::PosePlaneNormalEquations equations = solver.NormalEquations(problem);
  // These sizes are fatal when wrong, since the layout they describe drives both the steps and the
  // number of columns below.
  ASSERT_EQ(equations.free_poses.size(), problem.poses.size() - c.fixed_poses.size());
  ASSERT_EQ(equations.free_planes.size(), problem.planes.size() - c.fixed_planes.size());

  const Eigen::VectorXd r = StackedResiduals(problem);
  const auto plus = [&](const PosePlaneProblem& p, const Eigen::VectorXd& delta) {
    return Moved(p, equations, delta);
  };
  // One column per unknown, each found by moving the whole problem and stacking the residuals
  // again. The solver's own derivatives take no part in it beyond the order of the unknowns.
  const Eigen::MatrixXd J =
      test_support::NumericJacobian(StackedResiduals, problem, plus, static_cast<int>(equations.JtJ.rows()));
  const Eigen::MatrixXd JtJ = J.transpose() * J;
  const Eigen::VectorXd gradient = J.transpose() * r;

  EXPECT_NEAR(equations.cost, 0.5 * r.squaredNorm(), 1e-12 * r.squaredNorm());
  // The added 1 keeps the bound from vanishing for small entries; for a largest entry of 99 it is
  // 1e-4. The limit is far looser than for the cost because central differences carry truncation
  // and rounding error.
  EXPECT_LT((equations.JtJ - JtJ).cwiseAbs().maxCoeff(), 1e-6 * (1.0 + JtJ.cwiseAbs().maxCoeff()))
      << "assembled\n"
      << equations.JtJ << "\nnumeric\n"
      << JtJ;
  EXPECT_LT((equations.gradient - gradient).cwiseAbs().maxCoeff(), 1e-6 * (1.0 + gradient.cwiseAbs().maxCoeff()));
}

// Together the cases cover both weightings, fixed vertices of each kind and repeated pairs,
// including a repeated pair next to a fixed pose and next to a fixed plane.
INSTANTIATE_TEST_SUITE_P(Cases, NormalEquationsTest,
                         testing::Values(NormalEquationCase{"plain", false, {}, {}, false},
                                         NormalEquationCase{"whitened", true, {}, {}, false},
                                         NormalEquationCase{"fixed_pose_and_plane", false, {0, 2}, {3}, false},
                                         NormalEquationCase{"whitened_with_duplicate", true, {1}, {}, true},
                                         NormalEquationCase{"plain_with_duplicate", false, {}, {0}, true}),
                         [](const testing::TestParamInfo<NormalEquationCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------
// Agreement with the Ceres graph

// The iterates' costs, where they lie far enough above rounding to compare, the iteration count and the
// final cost by the goal's rule. With every tolerance 0 a run still stops when a step changes the cost by
// exactly nothing, which happens once the iterates stand still to rounding; which of two runs meets
// such a step first is up to rounding, so the counts are compared only for runs that both ran out.
void ExpectSameIterations(const planarkit::SolveSummary& ceres, const SchurSolveSummary& schur,
                          double comparable_fraction) {
  // rfind with position 0 tests for a prefix: the Ceres termination text starts with the name and
  // may go on with an explanation.
  const bool both_ran_out =
      schur.termination == SchurTermination::kNoConvergence && ceres.termination.rfind("NO_CONVERGENCE", 0) == 0;
  if (both_ran_out) {
    EXPECT_EQ(schur.iterations, ceres.steps_taken + 1);  // the fast solver counts the zeroth iteration too
  }
  // Costs at or below this share of the initial cost are skipped. With a fraction of 1e-9 and an
  // initial cost of 100, entries down to 1e-7 are compared; a fraction of 0 compares each positive
  // cost.
  const double floor = comparable_fraction * ceres.initial_cost;
  // The runs may stop at different lengths, so the comparison covers the iterations both have.
  const std::size_t common = std::min(schur.cost_per_iteration.size(), ceres.cost_per_iteration.size());
  for (std::size_t i = 0; i < common; ++i) {
    const double expected = ceres.cost_per_iteration[i];
    if (expected > floor) {
      EXPECT_NEAR(schur.cost_per_iteration[i], expected, 1e-6 * expected) << "iteration " << i;
    }
  }
  EXPECT_TRUE(solver_test::SameFinalCost(schur.final_cost, ceres.final_cost))
      << "schur " << schur.final_cost << ", ceres " << ceres.final_cost;
}

// True for builds in which the largest scene would take too long. GCC and Clang define
// __OPTIMIZE__ when optimising; a compiler that does not define it counts as slow here.
bool SlowBuild() {
#if !defined(__OPTIMIZE__)
  return true;
#else
  return test_support::kAddressSanitizer;
#endif
}

class BenchmarkSceneTest : public testing::TestWithParam<std::string> {};

TEST_P(BenchmarkSceneTest, ReachesTheCeresGraphsEstimatesAndTheTruth) {
  // Checked before the file is read and before the Ceres run, so the skipped case costs nothing.
  if (GetParam() == "scene_1000x50" && SlowBuild()) {
    GTEST_SKIP() << "the 1000×50 scene takes minutes in a sanitizer or unoptimised build";
  }
  planarkit::BAScene scene;
  std::string error;
  ASSERT_TRUE(
      planarkit::LoadBAScene(std::string(PLANARKIT_BENCH_SCENES_DIR) + "/" + GetParam() + ".txt", &scene, &error))
      << error;

  // Graph and problem are built separately from the same scene, so each solver starts from the
  // same estimates and neither sees the other's result.
  auto graph = solver_test::MakeGraph(scene);
  const planarkit::SolveSummary ceres = graph->optimize(solver_test::CeresFullIterations());
  PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  const SchurSolveSummary schur = SchurPlaneSolver(FullIterations()).Solve(problem);

  EXPECT_TRUE(schur.usable);
  // On exact data the costs fall towards rounding, where a relative comparison means nothing; the
  // fraction 1e-9 leaves those iterations out.
  ExpectSameIterations(ceres, schur, 1e-9);
  // A camera's translation is measured along the plane normals it sees, so three independent
  // normals are needed to fix it. Below that, comparing estimates would compare arbitrary choices.
  if (scene.num_planes >= 3) {
    solver_test::ExpectSameEstimates(*graph, problem, 1e-9);
    solver_test::ExpectAtTruth(scene, problem, 1e-9);
  } else {
    // Two planes leave every camera free to slide along the line their normals are orthogonal to: the
    // data fix no unique solution, and each solver keeps its own point of the valley. Both must still fit
    // the data exactly.
    EXPECT_LT(schur.final_cost, 1e-20);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, BenchmarkSceneTest,
                         testing::Values("scene_5x2", "scene_50x10", "scene_200x20", "scene_1000x50"));

// A scene recipe and its weighting. The recipe's seed also derives the seed of the information
// matrices, so a case is reproducible from this record.
struct RandomSceneCase {
  std::string name;
  solver_test::RandomSceneSpec recipe;
  bool whitened = false;
};

class RandomSceneTest : public testing::TestWithParam<RandomSceneCase> {};

TEST_P(RandomSceneTest, ReachesTheCeresGraphsEstimatesIterateForIterate) {
  const RandomSceneCase& c = GetParam();
  const planarkit::BAScene scene = solver_test::MakeRandomScene(c.recipe);
  // The offset of 100 gives the weights a seed of their own, different from the one the scene is
  // drawn with.
  const std::vector<Eigen::Matrix3d> informations =
      c.whitened ? solver_test::RandomInformations(scene.observations.size(), c.recipe.seed + 100)
                 : std::vector<Eigen::Matrix3d>();

  auto graph = solver_test::MakeGraph(scene, informations);
  const planarkit::SolveSummary ceres = graph->optimize(solver_test::CeresFullIterations());
  PosePlaneProblem problem = solver_test::MakeProblem(scene, informations);
  const SchurSolveSummary schur = SchurPlaneSolver(FullIterations()).Solve(problem);

  // Guards the relative comparisons that follow: if the final cost were near zero, a bound such as
  // 1e-9 of it would lie below rounding.
  ASSERT_GT(ceres.final_cost, 1e-6);  // noisy data: the costs compared are far above rounding
  // With noise the cost stays well above zero to the end, so a fraction of 0 compares the whole
  // common run.
  ExpectSameIterations(ceres, schur, 0.0);
  EXPECT_NEAR(schur.final_cost, ceres.final_cost, 1e-9 * ceres.final_cost);
  // At a noisy minimum the cost is flat to rounding (relative 1e-16) over moves of about 1e-8 to 1e-7 m
  // along its weakest directions, so rounding decides where within that each run comes to rest.
  solver_test::ExpectSameEstimates(*graph, problem, 1e-6);
}

// Takes the recipe by value and returns the changed copy, which lets a case be written as one
// expression in the list below.
solver_test::RandomSceneSpec Repeated(solver_test::RandomSceneSpec recipe, int repeated) {
  recipe.repeated_observations = repeated;
  return recipe;
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, RandomSceneTest,
    testing::Values(RandomSceneCase{"few_planes_each", Recipe(11, 20, 8, 3, 5, 0.01), false},
                    RandomSceneCase{"many_cameras", Recipe(12, 120, 12, 4, 8, 0.005), false},
                    RandomSceneCase{"more_planes_than_cameras", Recipe(13, 8, 30, 5, 12, 0.02), false},
                    RandomSceneCase{"whitened", Recipe(14, 40, 10, 3, 10, 0.01), true},
                    RandomSceneCase{"large_noise", Recipe(15, 30, 9, 3, 9, 0.2), false},
                    RandomSceneCase{"repeated_observations", Repeated(Recipe(16, 50, 12, 3, 12, 0.01), 20), true}),
    [](const testing::TestParamInfo<RandomSceneCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------------
// Behaviour of a solve

TEST(SchurPlaneSolverTest, FixedPosesAndPlanesNeverMove) {
  solver_test::RandomSceneSpec recipe = Recipe(21, 12, 7, 3, 7, 0.02);
  const planarkit::BAScene scene = solver_test::MakeRandomScene(recipe);
  PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  problem.poses[5].fixed = true;
  problem.planes[2].fixed = true;
  // Solve writes its result into the problem it is given, so the starting values have to be copied
  // first.
  const PosePlaneProblem before = problem;

  const SchurSolveSummary summary = SchurPlaneSolver(FullIterations()).Solve(problem);
  ASSERT_TRUE(summary.usable);
  EXPECT_LT(summary.final_cost, summary.initial_cost);
  // Pose 0 is held without being marked in this test; pose 5 is marked above. The comparison is
  // exact: a zero step followed by a renormalised quaternion could already change the last bit.
  for (const int i : {0, 5}) {
    EXPECT_EQ(problem.poses[static_cast<std::size_t>(i)].T_cw.rotation().coeffs(),
              before.poses[static_cast<std::size_t>(i)].T_cw.rotation().coeffs());
    EXPECT_EQ(problem.poses[static_cast<std::size_t>(i)].T_cw.translation(),
              before.poses[static_cast<std::size_t>(i)].T_cw.translation());
  }
  EXPECT_EQ(problem.planes[2].v_w, before.planes[2].v_w);
  // A free pose and a free plane must have moved, otherwise a solver that changes nothing would
  // pass the exact comparisons above.
  EXPECT_NE(problem.poses[1].T_cw.translation(), before.poses[1].T_cw.translation());
  EXPECT_NE(problem.planes[1].v_w, before.planes[1].v_w);
}

TEST(SchurPlaneSolverTest, ExactMeasurementsReturnToTheTruth) {
  // A measurement noise of 0.0 makes the true poses and planes fit the observations to rounding,
  // so the minimum is the truth itself and not merely near it.
  const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(22, 25, 9, 3, 9, 0.0));
  PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  const SchurSolveSummary summary = SchurPlaneSolver(FullIterations(20)).Solve(problem);
  EXPECT_LT(summary.final_cost, 1e-20);
  solver_test::ExpectAtTruth(scene, problem, 1e-9);
}

TEST(SchurPlaneSolverTest, ThreadsAgreeWithOneThreadAndRepeatExactly) {
  const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(23, 300, 15, 4, 12, 0.01));
  PosePlaneProblem single = planarkit::MakePosePlaneProblem(scene);
  const SchurSolveSummary one = SchurPlaneSolver(FullIterations()).Solve(single);

  planarkit::SchurSolverOptions options = FullIterations();
  options.num_threads = 4;
  PosePlaneProblem first = planarkit::MakePosePlaneProblem(scene);
  PosePlaneProblem second = planarkit::MakePosePlaneProblem(scene);
  // One solver object runs both threaded solves. The second therefore also checks that nothing
  // kept from the first, such as work space, affects a later result.
  SchurPlaneSolver solver(options);
  const SchurSolveSummary threaded = solver.Solve(first);
  const SchurSolveSummary again = solver.Solve(second);

  // Threads sum the reduced system in another order: the same minimum to rounding (see the tolerance of
  // the random scenes above), and bit for bit the same result for the same thread count.
  EXPECT_NEAR(threaded.final_cost, one.final_cost, 1e-9 * one.final_cost);
  // Two kinds of agreement are checked: tolerances between one thread and four, where the order of
  // summation differs, and exact equality between the two runs with four threads.
  for (std::size_t i = 0; i < single.poses.size(); ++i) {
    EXPECT_LT(solver_test::AngleBetween(first.poses[i].T_cw.rotation(), single.poses[i].T_cw.rotation()), 1e-6);
    EXPECT_LT((first.poses[i].T_cw.translation() - single.poses[i].T_cw.translation()).norm(), 1e-6);
    EXPECT_EQ(first.poses[i].T_cw.rotation().coeffs(), second.poses[i].T_cw.rotation().coeffs()) << "pose " << i;
    EXPECT_EQ(first.poses[i].T_cw.translation(), second.poses[i].T_cw.translation()) << "pose " << i;
  }
  for (std::size_t k = 0; k < single.planes.size(); ++k) {
    EXPECT_LT((first.planes[k].v_w - single.planes[k].v_w).norm(), 1e-6);
    EXPECT_EQ(first.planes[k].v_w, second.planes[k].v_w) << "plane " << k;
  }
  // Exact equality of the whole cost history: a difference that arose midway and vanished by the
  // last iteration would still be caught.
  EXPECT_EQ(threaded.cost_per_iteration, again.cost_per_iteration);
}

TEST(SchurPlaneSolverTest, PortableAndVectorisedKernelsAgree) {
  const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(25, 80, 13, 3, 13, 0.01));
  planarkit::SchurSolverOptions options = FullIterations();
  PosePlaneProblem vectorised = planarkit::MakePosePlaneProblem(scene);
  const SchurSolveSummary fast = SchurPlaneSolver(options).Solve(vectorised);
  // The same options apart from the kernels, so a difference in the results comes from the
  // arithmetic and not from the stopping rules.
  options.use_simd_kernels = false;
  PosePlaneProblem portable = planarkit::MakePosePlaneProblem(scene);
  const SchurSolveSummary plain = SchurPlaneSolver(options).Solve(portable);

  // Equal lengths are required before the loop indexes one history by the other's size.
  ASSERT_EQ(fast.cost_per_iteration.size(), plain.cost_per_iteration.size());
  for (std::size_t i = 0; i < plain.cost_per_iteration.size(); ++i) {
    // The bound is relative because the two kernel sets may round intermediate sums differently;
    // bitwise equality is not asked for.
    EXPECT_NEAR(fast.cost_per_iteration[i], plain.cost_per_iteration[i], 1e-9 * plain.cost_per_iteration[i]);
  }
  for (std::size_t i = 0; i < portable.poses.size(); ++i) {
    EXPECT_LT((vectorised.poses[i].T_cw.translation() - portable.poses[i].T_cw.translation()).norm(), 1e-6)
        << "pose " << i;
  }
}

TEST(SchurPlaneSolverTest, UnobservedPoseAndPlaneStayWhereTheyAre) {
  const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(24, 6, 5, 3, 5, 0.01));
  PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  // The quaternion is given as (w, x, y, z) and has unit length: 0.36 + 0.64 = 1. The returned
  // index is kept, as no observation refers to this pose.
  const int lonely_pose = problem.AddPose(Eigen::Quaterniond(0.6, 0.0, 0.8, 0.0), Eigen::Vector3d(1.0, 2.0, 3.0));
  const int lonely_plane = problem.AddPlane(Eigen::Vector3d(0.0, 4.0, 0.0));
  const PosePlaneProblem before = problem;

  const SchurSolveSummary summary = SchurPlaneSolver(FullIterations()).Solve(problem);
  ASSERT_TRUE(summary.usable);
  // The observed part must still improve. An unobserved vertex has a zero gradient and a zero
  // block in JᵀJ, singular on its own, which must not spoil the step of the others.
  EXPECT_LT(summary.final_cost, summary.initial_cost);
  const auto pose = static_cast<std::size_t>(lonely_pose);
  const auto plane = static_cast<std::size_t>(lonely_plane);
  // These vertices are free, not fixed, so the solver may apply a zero step to them. The bound
  // allows for its rounding where the test of fixed vertices demands equality.
  EXPECT_LT(solver_test::AngleBetween(problem.poses[pose].T_cw.rotation(), before.poses[pose].T_cw.rotation()), 1e-15);
  EXPECT_LT((problem.poses[pose].T_cw.translation() - before.poses[pose].T_cw.translation()).norm(), 1e-15);
  EXPECT_LT((problem.planes[plane].v_w - before.planes[plane].v_w).norm(), 1e-15);
}

TEST(SchurPlaneSolverTest, StopsAsCeresDoesWithTheDefaultTolerances) {
  // Seed 31 has exact measurements and seed 32 noisy ones, so the stopping rules are met both with
  // a cost that runs down to zero and with one that levels off above it.
  for (const unsigned seed : {31u, 32u}) {
    const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(seed, 30, 8, 3, 8, seed == 31u ? 0.0 : 0.01));
    auto graph = solver_test::MakeGraph(scene);
    planarkit::SolverOptions ceres_options;
    ceres_options.max_iterations = 50;
    ceres_options.linear_solver = ceres::DENSE_SCHUR;
    const planarkit::SolveSummary ceres = graph->optimize(ceres_options);

    // Apart from the iteration limit the tolerances stay at their defaults on both sides; the test
    // depends on those defaults agreeing.
    planarkit::SchurSolverOptions options;
    options.max_iterations = 50;
    PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
    const SchurSolveSummary schur = SchurPlaneSolver(options).Solve(problem);

    EXPECT_EQ(schur.iterations, ceres.steps_taken + 1) << "seed " << seed;  // the zeroth counted too
    // The Ceres text has to begin with the fast solver's termination name and to contain its
    // message, so the same criterion must have fired and not merely at the same iteration.
    EXPECT_THAT(ceres.termination, testing::StartsWith(planarkit::TerminationName(schur.termination)))
        << "seed " << seed << ": " << schur.message;
    EXPECT_THAT(ceres.termination, testing::HasSubstr(schur.message)) << "seed " << seed;
  }
}

// One way of breaking a valid problem. The reason is matched as a part of the text, both in the
// check's error and in the solve's message.
struct InvalidCase {
  std::string name;
  std::function<void(PosePlaneProblem&)> spoil;
  std::string reason;
};

class InvalidProblemTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidProblemTest, IsRejectedAndLeftAlone) {
  // Four poses and three planes, which the reasons below spell out: pose index 4 is the first past
  // the end, hence \"names pose 4 of 4\".
  const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(41, 4, 3, 3, 3, 0.01));
  PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  GetParam().spoil(problem);
  // Copied after the damage is done: the solver has to leave the problem as it received it, broken
  // entry included.
  const PosePlaneProblem before = problem;

  std::string error;
  EXPECT_FALSE(planarkit::CheckPosePlaneProblem(problem, &error));
  EXPECT_THAT(error, testing::HasSubstr(GetParam().reason));
  // The solve runs its own check on the problem and must report the same reason in its summary.
  const SchurSolveSummary summary = SchurPlaneSolver(FullIterations()).Solve(problem);
  EXPECT_EQ(summary.termination, SchurTermination::kFailure);
  EXPECT_FALSE(summary.usable);
  EXPECT_THAT(summary.message, testing::HasSubstr(GetParam().reason));
  // Exact comparison works here because the cases put NaN into a measurement and not into a pose
  // or plane. An infinite translation equals itself, whereas a NaN one would fail even if left
  // untouched.
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    EXPECT_EQ(problem.poses[i].T_cw.translation(), before.poses[i].T_cw.translation());
  }
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    EXPECT_EQ(problem.planes[k].v_w, before.planes[k].v_w);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidProblemTest,
    testing::Values(
        InvalidCase{"pose_index", [](PosePlaneProblem& p) { p.observations[2].pose = 4; },
                    "observation 2 names pose 4 of 4"},
        InvalidCase{"negative_plane_index", [](PosePlaneProblem& p) { p.observations[5].plane = -1; },
                    "observation 5 names plane -1 of 3"},
        InvalidCase{"plane_at_origin", [](PosePlaneProblem& p) { p.planes[1].v_w.setZero(); },
                    "plane 1 lies through the world origin"},
        InvalidCase{"zero_quaternion",
                    [](PosePlaneProblem& p) {
                      // The expected message needs the zero quaternion to reach the check as it
                      // is; scaling it to unit length would divide zero by zero and turn it into
                      // NaN.
                      p.poses[3].T_cw = planarkit::SE3Pose::FromUnitRotation(Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0),
                                                                             p.poses[3].T_cw.translation());
                    },
                    "pose 3 has a zero quaternion"},
        InvalidCase{"nan_measurement", [](PosePlaneProblem& p) { p.observations[0].m_c.x() = std::nan(""); },
                    "observation 0 is not finite"},
        InvalidCase{"infinite_translation",
                    [](PosePlaneProblem& p) {
                      // One infinite coordinate is enough; the rotation stays valid so that the
                      // translation is the sole cause of the refusal.
                      const Eigen::Vector3d t_cw(0.0, std::numeric_limits<double>::infinity(), 0.0);
                      p.poses[2].T_cw = planarkit::SE3Pose::FromUnitRotation(p.poses[2].T_cw.rotation(), t_cw);
                    },
                    "pose 2 is not finite"}),
    [](const testing::TestParamInfo<InvalidCase>& info) { return info.param.name; });

TEST(SchurPlaneSolverTest, SummaryAndCallbackFollowEveryIteration) {
  const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(51, 10, 6, 3, 6, 0.01));
  PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  // Filled by the callback during the solve and compared afterwards with what the summary
  // recorded.
  std::vector<int> seen;
  std::vector<double> costs;
  planarkit::SchurSolverOptions options = FullIterations(7);
  options.iteration_callback = [&](const planarkit::SchurIteration& it) {
    seen.push_back(it.iteration);
    costs.push_back(it.cost);
  };
  // The log is captured to check where it goes. Both captures must begin before the solve, or its
  // lines would escape to the console.
  options.verbose = true;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const SchurSolveSummary summary = SchurPlaneSolver(options).Solve(problem);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  // Seven steps plus the zeroth iteration, which evaluates the start and takes no step. That is
  // why the step counts below add up to 7 and not 8.
  EXPECT_EQ(summary.iterations, 8);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Compared exactly: callback and summary must report the same numbers, not two evaluations that
  // agree to rounding.
  EXPECT_EQ(costs, summary.cost_per_iteration);
  EXPECT_EQ(summary.successful_steps + summary.unsuccessful_steps, 7);
  EXPECT_EQ(summary.initial_cost, summary.cost_per_iteration.front());
  EXPECT_EQ(summary.final_cost, summary.cost_per_iteration.back());
  // Recomputed from the problem as the solve left it, which ties the reported cost to the estimate
  // written back.
  EXPECT_NEAR(summary.final_cost, planarkit::PosePlaneCost(problem), 1e-12 * summary.final_cost);
  for (std::size_t i = 1; i < costs.size(); ++i) {
    // Equality is allowed because a rejected step leaves the estimate, and with it the cost, where
    // it was.
    EXPECT_LE(costs[i], costs[i - 1]) << "iteration " << i;  // only decreasing steps are taken
  }
  // Standard output stays empty so that a program printing results there is not disturbed by the
  // solver's log.
  EXPECT_EQ(out, "");
  // Eight iterations and the header make nine newlines.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 9) << err;  // a header and one line an iteration
}

// The timings are disjoint stretches of the solve, read off one clock: the phases never add up to more
// than the time the log says has passed, a callback's time is charged to no phase but to the iteration
// after it, and each iteration's time is the step of the cumulative time.
TEST(SchurPlaneSolverTest, TimingsAreDisjointStretchesOfTheSolve) {
  const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(53, 6, 4, 3, 4, 0.01));
  PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  // Long enough to stand out against a solve of this small scene, so that callback time charged to
  // a phase would break the sum checked below.
  constexpr auto kCallbackPause = std::chrono::milliseconds(2);
  planarkit::SchurSolverOptions options = FullIterations(3);
  options.iteration_callback = [&](const planarkit::SchurIteration&) { std::this_thread::sleep_for(kCallbackPause); };
  const SchurSolveSummary summary = SchurPlaneSolver(options).Solve(problem);
  // Three steps and the zeroth iteration. The size is fatal when wrong because back() and the loop
  // below rely on it.
  ASSERT_EQ(summary.iteration_log.size(), 4u);

  const planarkit::SchurSolveTimings& t = summary.timings;
  const double phases = t.setup + t.linearize + t.evaluate_cost + t.eliminate + t.factor + t.back_substitute + t.update;
  for (const double phase : {t.setup, t.linearize, t.evaluate_cost, t.eliminate, t.factor, t.back_substitute, t.update}) {
    // Strictly positive, so a phase that was never timed is noticed; the upper bound on the sum
    // would not reveal it.
    EXPECT_GT(phase, 0.0);
  }
  const double pause = std::chrono::duration<double>(kCallbackPause).count();
  const double logged = summary.iteration_log.back().cumulative_seconds;
  // Callbacks follow iterations 0, 1 and 2 before iteration 3 is logged, so at least 3 × 2 ms = 6
  // ms of the logged time belongs to no phase.
  const double callbacks_before_last = 3 * pause;  // the last iteration's callback runs after its reading
  // Holds because the phases do not overlap and exclude the callbacks; counting any stretch twice
  // could push the sum over the logged time. The 1e-9 s covers rounding in the sums.
  EXPECT_LE(phases + callbacks_before_last, logged + 1e-9);
  // The total runs on past the last log entry, through at least that iteration's callback.
  EXPECT_LE(logged, summary.solve_seconds);
  for (std::size_t i = 1; i < summary.iteration_log.size(); ++i) {
    const planarkit::SchurIteration& it = summary.iteration_log[i];
    // sleep_for blocks for at least the time asked, which makes this lower bound dependable; no
    // upper bound is set, since a busy machine may sleep longer.
    EXPECT_GE(it.iteration_seconds, pause) << "iteration " << i;  // holds the callback before it
    EXPECT_NEAR(it.iteration_seconds, it.cumulative_seconds - summary.iteration_log[i - 1].cumulative_seconds, 1e-9)
        << "iteration " << i;
  }
}

// Zero iterations is refused, as on the Ceres path: nothing is evaluated and the problem stays as it was.
TEST(SchurPlaneSolverTest, ZeroIterationsAreRefusedAndLeaveTheProblem) {
  const planarkit::BAScene scene = solver_test::MakeRandomScene(Recipe(52, 5, 4, 3, 4, 0.01));
  PosePlaneProblem problem = planarkit::MakePosePlaneProblem(scene);
  const PosePlaneProblem before = problem;
  // An iteration limit of 0 is a fault of the options, not of the problem, yet it is reported the
  // same way, through kFailure and an unusable summary.
  const SchurSolveSummary summary = SchurPlaneSolver(FullIterations(0)).Solve(problem);
  EXPECT_EQ(summary.termination, SchurTermination::kFailure);
  EXPECT_FALSE(summary.usable);
  // The message must name the offending option, so that a caller can tell this refusal from one
  // caused by the problem's data.
  EXPECT_NE(summary.message.find("max_iterations"), std::string::npos) << summary.message;
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    EXPECT_EQ(problem.poses[i].T_cw.translation(), before.poses[i].T_cw.translation());
  }
}

}  // namespace
