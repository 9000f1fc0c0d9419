// The plane parametrisations solved side by side: each converges from noisy starts, the closest-point
// form matches the library's own graph, auto's fast path matches Ceres for cp, hesse and quat with every
// loss, robust losses resist outliers, the closest-point form fails
// near the world origin where the others do not, and the anchored form keeps its accuracy far from it.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <string>
#include <vector>

#include "geometry/plane_observation.h"
#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/scenes/synthetic_scene.h"
#include "planarkit/plane_bundle_adjustment.h"

namespace planarkit::lab {
namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

ExperimentConfig NoisyStart(double measurement_noise) {
  ExperimentConfig config;
  config.cameras = 20;
  config.planes = 8;
  config.seed = 3;
  config.noise = {0.05, 0.01, 0.05, measurement_noise};
  config.plane_params = AllPlaneParametrisations();
  return config;
}

PreparedScene Prepare(const ExperimentConfig& config) {
  Expected<PreparedScene> prepared = PrepareScene(config);
  if (!prepared) ADD_FAILURE() << prepared.error().Text();
  return std::move(prepared.value());
}

// Trial 0's initial guess and measurements, drawn in the order a trial draws them.
struct TrialInputs {
  SceneEstimate initial;
  PlaneBAProblem problem;
};

TrialInputs FirstTrialInputs(const ExperimentConfig& config, const PreparedScene& prepared) {
  NoiseSource noise(config.seed, 0);
  TrialInputs inputs;
  inputs.initial = PerturbInitialGuess(prepared.truth, 0, config.noise, noise);
  inputs.problem =
      SimulateMeasurements(prepared.truth, prepared.plan.observations, config.noise.measurement_m, noise);
  return inputs;
}

TEST(LabParametrisations, EachFormBringsEveryNoisyStartBackToTheTruthFromExactMeasurements) {
  ExperimentConfig config = NoisyStart(0.0);
  config.iterations = 50;
  const PreparedScene prepared = Prepare(config);
  const std::vector<Method> methods = MakeMethods(config);
  ASSERT_EQ(methods.size(), 4u);
  for (int trial = 0; trial < 3; ++trial) {
    const TrialResult result = RunTrial(prepared, methods, config, trial);
    EXPECT_GT(result.before.plane_normal_deg, 0.1);
    EXPECT_GT(result.before.translation_m, 0.01);
    for (const Method& method : methods) {
      SCOPED_TRACE("trial " + std::to_string(trial) + ", " + method.key);
      const MethodTrial& outcome = result.methods.at(method.key);
      EXPECT_TRUE(outcome.report.usable);
      EXPECT_EQ(TerminationType(outcome.report.termination), "CONVERGENCE");
      EXPECT_LT(outcome.after.plane_normal_deg, 1e-5);
      EXPECT_LT(outcome.after.plane_distance_m, 1e-6);
      EXPECT_LT(outcome.after.plane_at_patch_m, 1e-6);
      EXPECT_LT(outcome.after.rotation_deg, 1e-5);
      EXPECT_LT(outcome.after.translation_m, 1e-6);
      EXPECT_LT(outcome.report.final_cost, 1e-10);
      // The same initial guess and measurements for every form: the same initial cost.
      EXPECT_NEAR(outcome.report.initial_cost, result.methods.at("cp").report.initial_cost,
                  1e-9 * outcome.report.initial_cost);
    }
  }
}

TEST(LabParametrisations, TheClosestPointFormSolvesAsTheLibrarysGraphDoes) {
  ExperimentConfig config = NoisyStart(0.01);
  const PreparedScene prepared = Prepare(config);
  const TrialInputs inputs = FirstTrialInputs(config, prepared);
  const SceneEstimate& initial = inputs.initial;
  const PlaneBAProblem& problem = inputs.problem;

  // The library's graph, built by hand: pose j has id j, plane k id num_poses + k.
  PlaneBAGraph graph;
  for (int j = 0; j < problem.num_poses; ++j) {
    auto pose = std::make_unique<VertexSE3Pose>();
    pose->setId(j);
    pose->setFixed(j == problem.fixed_pose);
    pose->setEstimate(initial.poses[j].rotation(), initial.poses[j].translation());
    ASSERT_TRUE(graph.addVertex(std::move(pose)));
  }
  for (int k = 0; k < problem.num_planes; ++k) {
    auto plane = std::make_unique<VertexSBAPlaneomg>();
    plane->setId(problem.num_poses + k);
    plane->setEstimate(initial.planes[k]);
    ASSERT_TRUE(graph.addVertex(std::move(plane)));
  }
  for (const PlaneMeasurement& measurement : problem.measurements) {
    auto edge = std::make_unique<EdgeSE3ProjectPlane>();
    edge->setVertices(problem.num_poses + measurement.plane, measurement.camera);
    edge->setMeasurement(measurement.m_c);
    ASSERT_TRUE(graph.addEdge(std::move(edge)));
  }
  SolverOptions graph_options;
  graph_options.linear_solver = ceres::SPARSE_SCHUR;
  const SolveSummary summary = graph.optimize(graph_options);

  SolveOptions options;
  const SolveResult solved =
      MakeSolver("sparse-schur", PlaneParametrisation::kClosestPoint)->Solve(problem, initial, options);
  EXPECT_EQ(solved.report.cost_per_iteration, summary.cost_per_iteration);
  EXPECT_EQ(solved.report.termination, summary.termination);
  EXPECT_EQ(solved.report.steps_taken, summary.steps_taken);  // one summary type, one count
  for (int j = 0; j < problem.num_poses; ++j) {
    EXPECT_EQ(solved.estimate.poses[j].rotation().coeffs(), graph.poseVertex(j)->rotation().coeffs()) << j;
    EXPECT_EQ(solved.estimate.poses[j].translation(), graph.poseVertex(j)->translation()) << j;
  }
  for (int k = 0; k < problem.num_planes; ++k) {
    EXPECT_EQ(solved.estimate.planes[k], graph.planeVertex(problem.num_poses + k)->estimate()) << k;
  }
}

// Options the library's driver refuses: every form's Ceres problem is left unsolved, the report says so
// and the estimate is the initial guess.
TEST(LabParametrisations, EveryFormRefusesOptionsTheDriverRejects) {
  ExperimentConfig config = NoisyStart(0.01);
  const PreparedScene prepared = Prepare(config);
  const TrialInputs inputs = FirstTrialInputs(config, prepared);
  SolveOptions no_iterations;
  no_iterations.max_iterations = 0;
  SolveOptions no_threads;
  no_threads.num_threads = 0;
  for (const PlaneParametrisation form : AllPlaneParametrisations()) {
    for (const SolveOptions& options : {no_iterations, no_threads}) {
      SCOPED_TRACE(PlaneParametrisationKey(form) + ", " + std::to_string(options.max_iterations) + " iterations, " +
                   std::to_string(options.num_threads) + " threads");
      const SolveResult solved = MakeSolver("dense", form)->Solve(inputs.problem, inputs.initial, options);
      EXPECT_FALSE(solved.report.usable);
      EXPECT_EQ(TerminationType(solved.report.termination), "FAILURE");
      EXPECT_EQ(solved.report.steps_taken, 0);
      EXPECT_TRUE(solved.report.cost_per_iteration.empty());
      for (int j = 0; j < inputs.problem.num_poses; ++j) {
        EXPECT_TRUE(solved.estimate.poses[j].rotation().isApprox(inputs.initial.poses[j].rotation(), 1e-15)) << j;
        EXPECT_EQ(solved.estimate.poses[j].translation(), inputs.initial.poses[j].translation()) << j;
      }
      for (int k = 0; k < inputs.problem.num_planes; ++k) {
        EXPECT_TRUE(solved.estimate.planes[k].isApprox(inputs.initial.planes[k], 1e-12)) << k;
      }
    }
  }
}

TEST(LabParametrisations, TheFastPathReachesWhatCeresReachesForTheClosestPointForm) {
  ExperimentConfig config = NoisyStart(0.01);
  const PreparedScene prepared = Prepare(config);
  const TrialInputs inputs = FirstTrialInputs(config, prepared);
  const SceneEstimate& initial = inputs.initial;
  const PlaneBAProblem& problem = inputs.problem;

  SolveOptions options;
  options.max_iterations = 20;
  const SolveResult ceres_result =
      MakeSolver("sparse-schur", PlaneParametrisation::kClosestPoint)->Solve(problem, initial, options);
  for (const int threads : {1, 4}) {
    SCOPED_TRACE("threads inside the solve: " + std::to_string(threads));
    options.num_threads = threads;
    const SolveResult fast =
        MakeSolver("auto", PlaneParametrisation::kClosestPoint)->Solve(problem, initial, options);
    EXPECT_NEAR(fast.report.initial_cost, ceres_result.report.initial_cost, 1e-12 * ceres_result.report.initial_cost);
    EXPECT_NEAR(fast.report.final_cost, ceres_result.report.final_cost, 1e-9 * ceres_result.report.final_cost);
    // The minimum is flat at rounding level along some directions: estimates agree to micrometres.
    for (int j = 0; j < problem.num_poses; ++j) {
      const SE3Pose& fast_pose = fast.estimate.poses[j];
      const SE3Pose& ceres_pose = ceres_result.estimate.poses[j];
      EXPECT_LT(fast_pose.rotation().angularDistance(ceres_pose.rotation()), 1e-6) << j;
      EXPECT_LT((fast_pose.translation() - ceres_pose.translation()).norm(), 1e-6) << j;
    }
    for (int k = 0; k < problem.num_planes; ++k) {
      EXPECT_LT((fast.estimate.planes[k] - ceres_result.estimate.planes[k]).norm(), 1e-6) << k;
    }
  }
}

// auto's fast path for cp, hesse and quat, with and without a loss, against the Ceres problem of the same
// form (the reference): with outliers in the measurements, so that the loss down-weights some and the
// solves differ from the loss-free ones, with the library's tolerances as planelab runs them. The
// anchored form stays on the Ceres problem.
TEST(LabParametrisations, TheFastPathReachesWhatCeresReachesForEveryFormButAnchoredAndEveryLoss) {
  ExperimentConfig config = NoisyStart(0.01);
  config.visibility = Visibility::kAll;
  const PreparedScene prepared = Prepare(config);
  TrialInputs inputs = FirstTrialInputs(config, prepared);
  for (std::size_t m = 0; m < inputs.problem.measurements.size(); m += 7) {
    inputs.problem.measurements[m].m_c += Eigen::Vector3d(0.8, -0.5, 0.6);
  }
  for (const PlaneParametrisation form :
       {PlaneParametrisation::kClosestPoint, PlaneParametrisation::kHesse, PlaneParametrisation::kQuaternion}) {
    std::vector<double> final_costs;
    for (const RobustLoss kind : {RobustLoss::kNone, RobustLoss::kHuber, RobustLoss::kCauchy}) {
      SCOPED_TRACE(PlaneParametrisationKey(form) + ", loss " + std::to_string(static_cast<int>(kind)));
      SolveOptions options;
      options.loss = {kind, 0.1};
      const SolveResult ceres_result = MakeSolver("sparse-schur", form)->Solve(inputs.problem, inputs.initial, options);
      const SolveResult fast = MakeSolver("auto", form)->Solve(inputs.problem, inputs.initial, options);
      ASSERT_TRUE(fast.report.usable);
      ASSERT_EQ(fast.report.cost_per_iteration.size(), ceres_result.report.cost_per_iteration.size());
      for (std::size_t i = 0; i < fast.report.cost_per_iteration.size(); ++i) {
        EXPECT_NEAR(fast.report.cost_per_iteration[i], ceres_result.report.cost_per_iteration[i],
                    1e-9 * ceres_result.report.cost_per_iteration[i])
            << "iteration " << i;
      }
      EXPECT_NEAR(fast.report.final_cost, ceres_result.report.final_cost, 1e-9 * ceres_result.report.final_cost);
      // Estimates to 1e-9 (radians, metres; the scene is metres across).
      for (int j = 0; j < inputs.problem.num_poses; ++j) {
        EXPECT_LT(fast.estimate.poses[j].rotation().angularDistance(ceres_result.estimate.poses[j].rotation()), 1e-9)
            << j;
        EXPECT_LT((fast.estimate.poses[j].translation() - ceres_result.estimate.poses[j].translation()).norm(), 1e-9)
            << j;
      }
      for (int k = 0; k < inputs.problem.num_planes; ++k) {
        EXPECT_LT((fast.estimate.planes[k] - ceres_result.estimate.planes[k]).norm(), 1e-9) << k;
      }
      final_costs.push_back(fast.report.final_cost);
    }
    // The losses matter here: each one ends far from the others.
    EXPECT_GT(final_costs[0], 2.0 * final_costs[1]);
    EXPECT_GT(final_costs[1], 1.2 * final_costs[2]);
  }
  SolveOptions options;
  options.loss = {RobustLoss::kHuber, 0.1};
  const PlaneParametrisation anchored = PlaneParametrisation::kAnchored;
  EXPECT_EQ(
      MakeSolver("auto", anchored)->Solve(inputs.problem, inputs.initial, options).report.cost_per_iteration,
      MakeSolver("sparse-schur", anchored)->Solve(inputs.problem, inputs.initial, options).report.cost_per_iteration);
}

// The same where a few cameras see many planes, so that the fast path eliminates the planes and solves
// the reduced camera system (schur_plane_solver.h, SchurEliminationSide): cp, hesse and quat, with and
// without a loss, against the Ceres problem of the same form.
TEST(LabParametrisations, TheFastPathWithThePlanesEliminatedReachesWhatCeresReaches) {
  ExperimentConfig config = NoisyStart(0.01);
  config.cameras = 3;
  config.planes = 40;
  config.visibility = Visibility::kAll;
  const PreparedScene prepared = Prepare(config);
  TrialInputs inputs = FirstTrialInputs(config, prepared);
  for (std::size_t m = 0; m < inputs.problem.measurements.size(); m += 7) {
    inputs.problem.measurements[m].m_c += Eigen::Vector3d(0.8, -0.5, 0.6);
  }
  for (const PlaneParametrisation form :
       {PlaneParametrisation::kClosestPoint, PlaneParametrisation::kHesse, PlaneParametrisation::kQuaternion}) {
    for (const RobustLoss kind : {RobustLoss::kNone, RobustLoss::kHuber, RobustLoss::kCauchy}) {
      SCOPED_TRACE(PlaneParametrisationKey(form) + ", loss " + std::to_string(static_cast<int>(kind)));
      SolveOptions options;
      options.loss = {kind, 0.1};
      const SolveResult ceres_result = MakeSolver("sparse-schur", form)->Solve(inputs.problem, inputs.initial, options);
      const SolveResult fast = MakeSolver("auto", form)->Solve(inputs.problem, inputs.initial, options);
      ASSERT_TRUE(fast.report.usable);
      EXPECT_NEAR(fast.report.final_cost, ceres_result.report.final_cost, 1e-9 * ceres_result.report.final_cost);
      for (int k = 0; k < inputs.problem.num_planes; ++k) {
        EXPECT_LT((fast.estimate.planes[k] - ceres_result.estimate.planes[k]).norm(), 1e-8) << k;
      }
    }
  }
}

TEST(LabParametrisations, WithOutliersARobustLossGivesEveryFormASmallerError) {
  // Every camera sees every plane: with a wrong measurement down-weighted, each camera still sees planes
  // of three independent normals, so that the loss can reject what does not fit.
  ExperimentConfig config = NoisyStart(0.01);
  config.planes = 10;
  config.visibility = Visibility::kAll;
  config.outlier_fraction = 0.1;
  config.iterations = 50;
  const PreparedScene prepared = Prepare(config);
  for (const RobustLoss kind : {RobustLoss::kHuber, RobustLoss::kCauchy}) {
    SCOPED_TRACE(kind == RobustLoss::kHuber ? "huber" : "cauchy");
    ExperimentConfig robust = config;
    robust.loss = {kind, 0.05};
    for (int trial = 0; trial < 2; ++trial) {
      const TrialResult plain = RunTrial(prepared, MakeMethods(config), config, trial);
      const TrialResult guarded = RunTrial(prepared, MakeMethods(robust), robust, trial);
      ASSERT_GT(plain.outliers, 0);
      EXPECT_EQ(plain.outliers, guarded.outliers);
      for (const PlaneParametrisation form : AllPlaneParametrisations()) {
        const std::string key = PlaneParametrisationKey(form);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", " + key);
        const ErrorFigures& without = plain.methods.at(key).after;
        const ErrorFigures& with = guarded.methods.at(key).after;
        EXPECT_LT(with.plane_normal_deg, 0.5 * without.plane_normal_deg);
        EXPECT_LT(with.plane_at_patch_m, 0.5 * without.plane_at_patch_m);
        EXPECT_LT(with.rotation_deg, 0.5 * without.rotation_deg);
        EXPECT_LT(with.translation_m, 0.5 * without.translation_m);
      }
    }
  }
}

// Twelve cameras of the synthetic room, its six walls, and one plane 0.2 mm from the world origin, seen
// by every camera without noise. The start is the truth but for that plane, taken on the far side of the
// origin and tilted by 2°: a small error for a plane, but its closest-point vector must pass through the
// origin, where it has no normal, to reach the truth.
struct NearOriginCase {
  PlaneBAProblem problem;
  SceneEstimate truth;
  SceneEstimate initial;
};

NearOriginCase MakeNearOriginCase() {
  SyntheticSceneOptions options;
  options.cameras = 12;
  options.planes = 6;
  const Scene scene = MakeSyntheticScene(options);
  NearOriginCase c;
  c.truth.poses = scene.poses;
  for (const ScenePlane& plane : scene.planes) c.truth.planes.push_back(plane.v_w);
  const Eigen::Vector3d n = Eigen::Vector3d(0.6, -0.3, 0.5).normalized();
  c.truth.planes.push_back(2e-4 * n);
  c.initial = c.truth;
  const Eigen::Vector3d tilted = Eigen::AngleAxisd(2.0 * kDeg, n.unitOrthogonal()) * n;
  c.initial.planes.back() = -2e-4 * tilted;

  c.problem.num_poses = static_cast<int>(c.truth.poses.size());
  c.problem.num_planes = static_cast<int>(c.truth.planes.size());
  for (int k = 0; k < c.problem.num_planes; ++k) {
    for (int j = 0; j < c.problem.num_poses; ++j) {
      const SE3Pose& pose = c.truth.poses[j];
      c.problem.measurements.push_back(
          {k, j, geometry::ClosestPointCameraFromWorld(c.truth.planes[k], pose.rotationMatrix(), pose.translation())});
    }
  }
  return c;
}

TEST(LabParametrisations, NearTheOriginTheClosestPointFormFailsWhereTheOthersReachTheTruth) {
  const NearOriginCase c = MakeNearOriginCase();
  // The plane's start is 2° and 0.4 mm from the truth, its closest-point vector 180° from it.
  const VecVector3d start = {c.initial.planes.back()};
  const VecVector3d truth = {c.truth.planes.back()};
  EXPECT_NEAR(PlaneNormalRmseDeg(start, truth), 2.0, 1e-9);
  EXPECT_NEAR(PlaneDistanceRmse(start, truth), 4e-4, 1e-12);

  SolveOptions options;
  options.max_iterations = 100;
  for (const PlaneParametrisation form : AllPlaneParametrisations()) {
    SCOPED_TRACE(PlaneParametrisationKey(form));
    const SolveResult solved = MakeSolver("dense", form)->Solve(c.problem, c.initial, options);
    const VecVector3d estimate = {solved.estimate.planes.back()};
    if (form == PlaneParametrisation::kClosestPoint) {
      // Stuck at the singularity: the vector shrinks towards the origin and stays there, the plane
      // through the origin rather than 0.2 mm from it, and the cost does not reach zero.
      EXPECT_LT(solved.estimate.planes.back().norm(), 1e-5);
      EXPECT_GT(PlaneDistanceRmse(estimate, truth), 1.9e-4);
      EXPECT_GT(solved.report.final_cost, 1e-9);
    } else {
      EXPECT_TRUE(solved.report.usable);
      EXPECT_LT(PlaneNormalRmseDeg(estimate, truth), 1e-6);
      EXPECT_LT(PlaneDistanceRmse(estimate, truth), 1e-9);
      EXPECT_LT(solved.report.final_cost, 1e-16);
    }
  }
}

TEST(LabParametrisations, TheAnchoredFormKeepsItsAccuracyAThousandMetresFromTheOrigin) {
  ExperimentConfig config = NoisyStart(0.01);
  config.plane_params = {PlaneParametrisation::kAnchored};
  config.noise.plane_m = 0.0;  // a plane's start would otherwise depend on its world parameters
  config.trials = 3;
  const PreparedScene near = Prepare(config);
  const Aggregate at_origin = AggregateTrials(RunTrials(near, MakeMethods(config), config), TrialSelection::kConverged);
  config.offset_m = 1000.0;
  const PreparedScene far = Prepare(config);
  const Aggregate moved = AggregateTrials(RunTrials(far, MakeMethods(config), config), TrialSelection::kConverged);

  const MethodAggregate& a = at_origin.methods.at("anchored");
  const MethodAggregate& b = moved.methods.at("anchored");
  EXPECT_EQ(b.not_converged, 0);
  EXPECT_EQ(b.failed, 0);
  EXPECT_LE(b.iterations.mean, a.iterations.mean + 1.0);
  EXPECT_NEAR(b.final_cost.mean, a.final_cost.mean, 1e-9 * a.final_cost.mean);
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  for (std::size_t f = 0; f < figures.size(); ++f) {
    const std::string key = figures[f].key;
    // Distances from the world origin grow with the lever arm; the figures measured in the scene do not.
    if (key == "plane_distance_m" || key == "structure") continue;
    SCOPED_TRACE(key);
    EXPECT_NEAR(b.after[f].mean, a.after[f].mean, 1e-5 * a.after[f].mean);
  }
}

}  // namespace
}  // namespace planarkit::lab
