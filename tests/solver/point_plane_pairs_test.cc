// The compacted point pairs against their points one by one, and the pa /
// pa-elim solves against a per-point Ceres problem and against each other.
#include "planarkit/point_plane_pairs.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <cmath>
#include <limits>
#include <string>

#include "support/point_plane_reference.h"

namespace {

using planarkit::PointMoments;
using planarkit::PointPlaneProblem;
using planarkit::SE3Pose;
using test_support::MakePointPlaneScene;
using test_support::PointSceneRecipe;

// ½Σ w_i(n·x_w,i − d)² in long double, each point moved to the world one by
// one: the reference the compacted cost must match.
long double PerPointCost(const std::vector<planarkit::RayPoint>& points, const SE3Pose& T_cw,
                         const Eigen::Vector3d& n_w, double d_w) {
  const Eigen::Matrix<long double, 3, 3> R = T_cw.rotationMatrix().cast<long double>();
  const Eigen::Matrix<long double, 3, 1> t = T_cw.translation().cast<long double>();
  const Eigen::Matrix<long double, 3, 1> n = n_w.cast<long double>();
  long double cost = 0.0L;
  for (const planarkit::RayPoint& point : points) {
    const Eigen::Matrix<long double, 3, 1> x_w = R.transpose() * (point.p_c.cast<long double>() - t);
    const long double r = (n.dot(x_w) - d_w) / point.sigma_m;
    cost += 0.5L * r * r;
  }
  return cost;
}

struct CompactionCase {
  std::string name;
  double offset_m;
  double sigma_m;
  double tolerance;  // relative
};

class CompactionTest : public ::testing::TestWithParam<CompactionCase> {};

// The scatter's entries are of the size W·(patch extent)² and its normal
// direction holds W·σ², so the pair cost keeps about ε·(extent/σ)² relative
// accuracy: 1e-12 for centimetre noise on a metre patch, 1e-8 for a tenth of a
// millimetre (the last case).
//
// At 1000 m from the world origin the raw world moments Σw·x̃x̃ᵀ hold entries of
// w·10⁶ m² per point while the cost is a few units per point: in double
// precision the 4×4 form πᵀMπ keeps none of its digits (it came out negative on
// this scene), whereas the centred camera-frame scatter never sees the offset.
TEST_P(CompactionTest, CostEqualsThePointsSummedOneByOne) {
  const CompactionCase& c = GetParam();
  PointSceneRecipe recipe;
  recipe.offset_m = c.offset_m;
  recipe.sigma_m = c.sigma_m;
  const test_support::PointPlaneScene scene = MakePointPlaneScene(recipe);
  // Evaluated away from the truth too, where the cost is dominated by the
  // centroid term.
  const PointPlaneProblem moved = test_support::Perturbed(scene.truth, 7, 0.01, 0.02, 0.01, 0.02);
  for (const PointPlaneProblem* problem : {&scene.truth, &moved}) {
    long double total = 0.0L;
    for (std::size_t o = 0; o < scene.points.size(); ++o) {
      const auto& pair = scene.points[o];
      const SE3Pose& T_cw = problem->poses[static_cast<std::size_t>(pair.pose)].T_cw;
      const Eigen::Vector4d& plane = problem->planes[static_cast<std::size_t>(pair.plane)].block;
      const long double reference = PerPointCost(pair.points, T_cw, plane.head<3>(), plane[3]);
      const double compacted = planarkit::PointMomentsCost(problem->pairs[o].moments, T_cw, plane.head<3>(), plane[3]);
      EXPECT_NEAR(compacted, static_cast<double>(reference), c.tolerance * static_cast<double>(reference))
          << c.name << " pair " << o;
      total += reference;
    }
    EXPECT_NEAR(planarkit::PointPlaneCost(*problem), static_cast<double>(total),
                c.tolerance * static_cast<double>(total))
        << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenes, CompactionTest,
                         ::testing::Values(CompactionCase{"near_origin", 0.0, 0.01, 1e-10},
                                           CompactionCase{"at_1000_m", 1000.0, 0.01, 1e-10},
                                           CompactionCase{"millimetre_noise_at_1000_m", 1000.0, 1e-3, 1e-10},
                                           CompactionCase{"fine_noise", 0.0, 1e-4, 1e-8}),
                         [](const auto& info) { return info.param.name; });

// Weighted Welford updates against the two-pass definitions, in long double.
TEST(PointMoments, WelfordUpdatesMatchTwoPassMoments) {
  const test_support::PointPlaneScene scene = MakePointPlaneScene(PointSceneRecipe{});
  const auto& points = scene.points[5].points;
  const PointMoments moments = planarkit::CompactRayPoints(points);
  long double W = 0.0L;
  Eigen::Matrix<long double, 3, 1> sum = Eigen::Matrix<long double, 3, 1>::Zero();
  for (const auto& p : points) {
    const long double w = 1.0L / (static_cast<long double>(p.sigma_m) * p.sigma_m);
    W += w;
    sum += w * p.p_c.cast<long double>();
  }
  const Eigen::Matrix<long double, 3, 1> centroid = sum / W;
  Eigen::Matrix<long double, 3, 3> scatter = Eigen::Matrix<long double, 3, 3>::Zero();
  for (const auto& p : points) {
    const long double w = 1.0L / (static_cast<long double>(p.sigma_m) * p.sigma_m);
    const Eigen::Matrix<long double, 3, 1> e = p.p_c.cast<long double>() - centroid;
    scatter += w * e * e.transpose();
  }
  EXPECT_EQ(moments.num_points, static_cast<int>(points.size()));
  EXPECT_NEAR(moments.weight_sum, static_cast<double>(W), 1e-12 * static_cast<double>(W));
  EXPECT_LT((moments.centroid_c - centroid.cast<double>()).norm(), 1e-12);
  const double scale = static_cast<double>(scatter.norm());
  EXPECT_LT((moments.scatter_c - scatter.cast<double>()).norm(), 1e-12 * scale);
}

// The Gauss–Newton system of the compacted pairs equals the per-point
// problem's, which Ceres evaluates in the same tangent spaces (SE(3) left
// update, sphere × line).
TEST(PointPlaneNormalEquations, EqualThePerPointProblemsAsCeresEvaluatesIt) {
  for (const double offset : {0.0, 1000.0}) {
    PointSceneRecipe recipe;
    recipe.offset_m = offset;
    const test_support::PointPlaneScene scene = MakePointPlaneScene(recipe);
    const PointPlaneProblem start = test_support::Perturbed(scene.truth, 3, 0.01, 0.03, 0.01, 0.02);
    const planarkit::PosePlaneNormalEquations equations = planarkit::PointPlaneNormalEquations(start);
    test_support::PerPointCeresProblem reference(start, scene.points);
    ceres::Problem::EvaluateOptions evaluate;
    evaluate.parameter_blocks = reference.FreeBlocks(start);
    double cost = 0.0;
    std::vector<double> gradient;
    ceres::CRSMatrix jacobian;
    ASSERT_TRUE(reference.problem().Evaluate(evaluate, &cost, nullptr, &gradient, &jacobian));
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(jacobian.num_rows, jacobian.num_cols);
    for (int row = 0; row < jacobian.num_rows; ++row) {
      for (int i = jacobian.rows[static_cast<std::size_t>(row)]; i < jacobian.rows[static_cast<std::size_t>(row) + 1];
           ++i) {
        J(row, jacobian.cols[static_cast<std::size_t>(i)]) = jacobian.values[static_cast<std::size_t>(i)];
      }
    }
    const Eigen::Map<const Eigen::VectorXd> g(gradient.data(), static_cast<Eigen::Index>(gradient.size()));
    const Eigen::MatrixXd JtJ = J.transpose() * J;
    EXPECT_NEAR(equations.cost, cost, 1e-10 * cost) << offset;
    ASSERT_EQ(equations.gradient.size(), g.size());
    EXPECT_LT((equations.gradient - g).cwiseAbs().maxCoeff(), 1e-8 * g.cwiseAbs().maxCoeff()) << offset;
    EXPECT_LT((equations.JtJ - JtJ).cwiseAbs().maxCoeff(), 1e-8 * JtJ.cwiseAbs().maxCoeff()) << offset;
  }
}

planarkit::SchurSolverOptions Tight(int iterations) {
  planarkit::SchurSolverOptions options;
  options.max_iterations = iterations;
  options.function_tolerance = 1e-14;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 1e-14;
  return options;
}

double MaxPoseDifference(const PointPlaneProblem& a, const PointPlaneProblem& b) {
  double largest = 0.0;
  for (std::size_t i = 0; i < a.poses.size(); ++i) {
    largest = std::max(largest, a.poses[i].T_cw.LeftMinus(b.poses[i].T_cw).cwiseAbs().maxCoeff());
  }
  return largest;
}

// The largest difference of normals and of distances relative to 1 + |d| (far
// from the origin d moves by the normal's change times the distance), normals
// compared on one side (pa-elim recovers n up to its sign otherwise).
double MaxPlaneDifference(const PointPlaneProblem& a, const PointPlaneProblem& b) {
  double largest = 0.0;
  for (std::size_t k = 0; k < a.planes.size(); ++k) {
    const Eigen::Vector4d& mine = a.planes[k].block;
    Eigen::Vector4d other = b.planes[k].block;
    if (other.head<3>().dot(mine.head<3>()) < 0.0) other = -other;
    largest = std::max(largest, (mine.head<3>() - other.head<3>()).cwiseAbs().maxCoeff());
    largest = std::max(largest, std::abs(mine[3] - other[3]) / (1.0 + std::abs(mine[3])));
  }
  return largest;
}

// pa reaches the per-point Ceres problem's optimum, with the same ½Σr².
TEST(SolvePointPlaneProblem, ReachesThePerPointCeresOptimum) {
  for (const double offset : {0.0, 1000.0}) {
    PointSceneRecipe recipe;
    recipe.offset_m = offset;
    const test_support::PointPlaneScene scene = MakePointPlaneScene(recipe);
    const PointPlaneProblem start = test_support::Perturbed(scene.truth, 11, 0.02, 0.05, 0.02, 0.05);
    PointPlaneProblem pa = start;
    const planarkit::SchurSolveSummary summary = planarkit::SolvePointPlaneProblem(Tight(50), pa);
    ASSERT_TRUE(summary.usable) << summary.message;
    PointPlaneProblem ceres_estimate = start;
    test_support::PerPointCeresProblem reference(start, scene.points);
    const ceres::Solver::Summary ceres_summary = reference.Solve(50, 1e-14);
    reference.CopyTo(ceres_estimate);
    EXPECT_NEAR(summary.final_cost, ceres_summary.final_cost, 1e-8 * ceres_summary.final_cost) << offset;
    // The optimum is no worse than the truth, which the noise keeps off it.
    EXPECT_LE(summary.final_cost, planarkit::PointPlaneCost(scene.truth)) << offset;
    EXPECT_LT(summary.final_cost, summary.initial_cost) << offset;
    EXPECT_LT(MaxPoseDifference(pa, ceres_estimate), 1e-7) << offset;
    EXPECT_LT(MaxPlaneDifference(pa, ceres_estimate), 1e-7) << offset;
  }
}

// pa-elim reaches pa's optimum: the same final cost and estimates.
TEST(SolvePointPlaneEliminated, ReachesTheJointOptimum) {
  for (const double offset : {0.0, 1000.0}) {
    PointSceneRecipe recipe;
    recipe.offset_m = offset;
    recipe.poses = 5;
    const test_support::PointPlaneScene scene = MakePointPlaneScene(recipe);
    const PointPlaneProblem start = test_support::Perturbed(scene.truth, 5, 0.02, 0.05, 0.02, 0.05);
    PointPlaneProblem pa = start;
    PointPlaneProblem elim = start;
    const planarkit::SchurSolveSummary joint = planarkit::SolvePointPlaneProblem(Tight(50), pa);
    const planarkit::SchurSolveSummary eliminated = planarkit::SolvePointPlaneEliminated(Tight(50), elim);
    ASSERT_TRUE(eliminated.usable) << eliminated.message;
    EXPECT_EQ(eliminated.termination, planarkit::SchurTermination::kConvergence) << eliminated.message;
    EXPECT_NEAR(eliminated.final_cost, joint.final_cost, 1e-8 * joint.final_cost) << offset;
    EXPECT_NEAR(planarkit::PointPlaneCost(elim), joint.final_cost, 1e-8 * joint.final_cost) << offset;
    EXPECT_LT(MaxPoseDifference(pa, elim), 1e-8) << offset;
    EXPECT_LT(MaxPlaneDifference(pa, elim), 1e-8) << offset;
  }
}

// The best plane of each plane's pairs at the poses of `problem`, from the rule the method states: the pairs
// moved to the world, their merged scatter formed in two passes about the common centroid (in long double),
// its smallest eigenvector the normal and d = n·x̄.
PointPlaneProblem WithBestPlanes(PointPlaneProblem problem) {
  using Vector3L = Eigen::Matrix<long double, 3, 1>;
  using Matrix3L = Eigen::Matrix<long double, 3, 3>;
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    long double weight = 0.0L;
    Vector3L weighted_sum = Vector3L::Zero();
    for (const PointPlaneProblem::Pair& pair : problem.pairs) {
      if (pair.plane != static_cast<int>(k)) continue;
      const SE3Pose& T_cw = problem.poses[static_cast<std::size_t>(pair.pose)].T_cw;
      const Eigen::Vector3d centroid_w =
          T_cw.rotationMatrix().transpose() * (pair.moments.centroid_c - T_cw.translation());
      weight += pair.moments.weight_sum;
      weighted_sum += static_cast<long double>(pair.moments.weight_sum) * centroid_w.cast<long double>();
    }
    const Vector3L mean = weighted_sum / weight;
    Matrix3L scatter = Matrix3L::Zero();
    for (const PointPlaneProblem::Pair& pair : problem.pairs) {
      if (pair.plane != static_cast<int>(k)) continue;
      const SE3Pose& T_cw = problem.poses[static_cast<std::size_t>(pair.pose)].T_cw;
      const Eigen::Matrix3d R_wc = T_cw.rotationMatrix().transpose();
      const Vector3L offset = (R_wc * (pair.moments.centroid_c - T_cw.translation())).cast<long double>() - mean;
      scatter += (R_wc * pair.moments.scatter_c * R_wc.transpose()).cast<long double>() +
                 static_cast<long double>(pair.moments.weight_sum) * offset * offset.transpose();
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(scatter.cast<double>());
    const Eigen::Vector3d n_w = eigen.eigenvectors().col(0);
    problem.planes[k].block << n_w, n_w.dot(mean.cast<double>());
  }
  return problem;
}

using Side = planarkit::SchurEliminationSide;
using Solver = planarkit::SchurLinearSolver;

struct LinearSystemCase {
  std::string name;
  Side side;
  Solver solver;
};

class EliminatedStepTest : public ::testing::TestWithParam<LinearSystemCase> {};

// Whichever linear system solves it (the poses or the planes eliminated, dense or sparse), a step of
// pa-elim is the damped Gauss–Newton step of the reduced pose system formed densely from the joint system
// at the best planes: H = A_pp − A_pl·A_ll⁻¹·A_lp, b = g_p − A_pl·A_ll⁻¹·g_l, (H + clamp(diag H)/radius)·δ =
// −b. (The Schur complement does not depend on the planes' chart, so the joint system's Hesse tangent
// serves.) Two factorisations of a matrix of condition κ give steps apart by about ε·κ·|δ|; the bound
// allows 100 times that.
TEST_P(EliminatedStepTest, IsTheDampedStepOfTheFormedReducedSystem) {
  const LinearSystemCase& c = GetParam();
  PointSceneRecipe recipe;
  recipe.poses = 5;
  const test_support::PointPlaneScene scene = MakePointPlaneScene(recipe);
  const PointPlaneProblem start = test_support::Perturbed(scene.truth, 4, 0.02, 0.05, 0.02, 0.05);
  const planarkit::PosePlaneNormalEquations joint = planarkit::PointPlaneNormalEquations(WithBestPlanes(start));
  const Eigen::Index poses = 6 * static_cast<Eigen::Index>(joint.free_poses.size());
  const Eigen::Index planes = joint.JtJ.rows() - poses;
  const Eigen::LLT<Eigen::MatrixXd> A_ll(joint.JtJ.bottomRightCorner(planes, planes));
  const Eigen::MatrixXd A_pl = joint.JtJ.topRightCorner(poses, planes);
  const Eigen::MatrixXd H = joint.JtJ.topLeftCorner(poses, poses) - A_pl * A_ll.solve(A_pl.transpose());
  const Eigen::VectorXd b = joint.gradient.head(poses) - A_pl * A_ll.solve(joint.gradient.tail(planes));
  planarkit::SchurSolverOptions options;
  options.max_iterations = 1;
  options.function_tolerance = 0.0;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  options.elimination_side = c.side;
  options.linear_solver = c.solver;
  Eigen::MatrixXd damped = H;
  damped.diagonal() += H.diagonal().cwiseMax(options.min_lm_diagonal).cwiseMin(options.max_lm_diagonal) /
                       options.initial_trust_region_radius;
  const Eigen::VectorXd step = damped.llt().solve(-b);
  const Eigen::VectorXd eigenvalues = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(damped).eigenvalues();
  const double condition = eigenvalues.maxCoeff() / eigenvalues.minCoeff();
  const double tolerance = 100.0 * std::numeric_limits<double>::epsilon() * condition * step.cwiseAbs().maxCoeff();

  PointPlaneProblem solved = start;
  const planarkit::SchurSolveSummary summary = planarkit::SolvePointPlaneEliminated(options, solved);
  ASSERT_TRUE(summary.usable) << summary.message;
  EXPECT_EQ(summary.elimination_side, c.side);
  EXPECT_EQ(summary.linear_solver, c.solver);
  ASSERT_EQ(summary.successful_steps, 1) << summary.message;
  EXPECT_NEAR(summary.iteration_log[1].gradient_max_norm, b.cwiseAbs().maxCoeff(), 1e-10 * b.cwiseAbs().maxCoeff());
  for (std::size_t i = 0; i < joint.free_poses.size(); ++i) {
    const auto pose = static_cast<std::size_t>(joint.free_poses[i]);
    const planarkit::Vector6d moved = solved.poses[pose].T_cw.LeftMinus(start.poses[pose].T_cw);
    EXPECT_LT((moved - step.segment<6>(6 * static_cast<Eigen::Index>(i))).cwiseAbs().maxCoeff(), tolerance)
        << c.name << " pose " << pose;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Systems, EliminatedStepTest,
    ::testing::Values(LinearSystemCase{"poses_dense", Side::kPoses, Solver::kDense},
                      LinearSystemCase{"poses_sparse", Side::kPoses, Solver::kSparse},
                      LinearSystemCase{"planes_dense", Side::kPlanes, Solver::kDense},
                      LinearSystemCase{"planes_sparse", Side::kPlanes, Solver::kSparse}),
    [](const auto& info) { return info.param.name; });

// Its first cost is that of the best planes for the initial poses: never above
// the joint start's.
TEST(SolvePointPlaneEliminated, StartsFromTheBestPlanesOfTheInitialPoses) {
  const test_support::PointPlaneScene scene = MakePointPlaneScene(PointSceneRecipe{});
  PointPlaneProblem start = test_support::Perturbed(scene.truth, 2, 0.01, 0.02, 0.05, 0.1);
  const double joint_start = planarkit::PointPlaneCost(start);
  const planarkit::SchurSolveSummary summary = planarkit::SolvePointPlaneEliminated(Tight(1), start);
  ASSERT_TRUE(summary.usable) << summary.message;
  EXPECT_LT(summary.initial_cost, 0.5 * joint_start);
  // The planes it recovers are the ones its cost was of.
  EXPECT_NEAR(planarkit::PointPlaneCost(start), summary.final_cost, 1e-9 * summary.final_cost);
}

struct BadProblemCase {
  std::string name;
  std::function<void(PointPlaneProblem&)> spoil;
  std::string message;
};

class BadPointPlaneProblem : public ::testing::TestWithParam<BadProblemCase> {};

TEST_P(BadPointPlaneProblem, IsRefusedByNameAndLeftAlone) {
  const BadProblemCase& c = GetParam();
  PointPlaneProblem problem = MakePointPlaneScene(PointSceneRecipe{}).truth;
  c.spoil(problem);
  std::string error;
  EXPECT_FALSE(planarkit::CheckPointPlaneProblem(problem, &error));
  EXPECT_EQ(error, c.message);
  const PointPlaneProblem before = problem;
  for (const auto& solve : {planarkit::SolvePointPlaneProblem, planarkit::SolvePointPlaneEliminated}) {
    const planarkit::SchurSolveSummary summary = solve(planarkit::SchurSolverOptions(), problem);
    EXPECT_EQ(summary.termination, planarkit::SchurTermination::kFailure);
    EXPECT_FALSE(summary.usable);
    EXPECT_EQ(summary.message, c.message);
    EXPECT_EQ(problem.poses[1].T_cw.translation(), before.poses[1].T_cw.translation());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadPointPlaneProblem,
    ::testing::Values(BadProblemCase{"pose_out_of_range", [](PointPlaneProblem& p) { p.pairs[2].pose = 9; },
                                     "pair 2: pose 9 out of range"},
                      BadProblemCase{"plane_out_of_range", [](PointPlaneProblem& p) { p.pairs[0].plane = -1; },
                                     "pair 0: plane -1 out of range"},
                      BadProblemCase{"no_weight", [](PointPlaneProblem& p) { p.pairs[1].moments = PointMoments(); },
                                     "pair 1: a weight sum that is not positive and finite"},
                      BadProblemCase{"nan_scatter",
                                     [](PointPlaneProblem& p) { p.pairs[3].moments.scatter_c(1, 1) = NAN; },
                                     "pair 3: a non-finite moment"},
                      BadProblemCase{"zero_normal", [](PointPlaneProblem& p) { p.planes[1].block.head<3>().setZero(); },
                                     "plane 1: a zero normal"}),
    [](const auto& info) { return info.param.name; });

TEST(SolvePointPlane, RefusesWhatTheModelCannotTake) {
  PointPlaneProblem problem = MakePointPlaneScene(PointSceneRecipe{}).truth;
  planarkit::SchurSolverOptions huber;
  huber.loss = planarkit::SchurSolverOptions::Loss::kHuber;
  EXPECT_EQ(planarkit::SolvePointPlaneProblem(huber, problem).message, "the point-pair model takes no loss");
  problem.planes[2].fixed = true;
  EXPECT_EQ(planarkit::SolvePointPlaneEliminated(planarkit::SchurSolverOptions(), problem).message,
            "plane 2 is fixed; every plane is eliminated");
  // A fixed plane is an ordinary constant of the joint solve.
  EXPECT_TRUE(planarkit::SolvePointPlaneProblem(planarkit::SchurSolverOptions(), problem).usable);
}

}  // namespace
