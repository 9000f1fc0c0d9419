// planelab's depth sensors: the observation plan their rays make, the fitted measurements, the whitened
// costs and the method keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "planarkit/lab/scenes/depth_observations.h"
#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/methods/plane_forms.h"
#include "planarkit/lab/methods/point_backends.h"
#include "planarkit/lab/methods/whitened_cost.h"

namespace planarkit::lab {
namespace {

ScenePlane FrontoParallelPlane(double z, double half_side, int id) {
  ScenePlane plane;
  plane.v_w = Eigen::Vector3d(0.0, 0.0, z);
  plane.id = id;
  const double h = half_side;
  plane.patch.corners_w = {Eigen::Vector3d(-h, -h, z), Eigen::Vector3d(h, -h, z), Eigen::Vector3d(h, h, z),
                           Eigen::Vector3d(-h, h, z)};
  return plane;
}

// Two cameras looking along +z, at the origin and 1 m behind it; a wall at z = 4 filling both views, a
// small square at z = 2 in front of it and a square behind the wall. The sensor: 80 × 60 pixels, stride
// 2, f = 40 pixels (90° across), so the sampled pixel centres are 0.5, 2.5, … and the image centre is
// (40, 30); a constant depth deviation of 1 mm.
class DepthPlanScene : public testing::Test {
 protected:
  DepthPlanScene() {
    scene_.poses = {SE3Pose(), SE3Pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.0, 0.0, 1.0))};
    scene_.planes = {FrontoParallelPlane(4.0, 10.0, 11), FrontoParallelPlane(2.0, 0.2, 12),
                     FrontoParallelPlane(6.0, 1.0, 13)};
    sensor_.kind = SensorKind::kRgbd;
    sensor_.rgbd.width_px = 80;
    sensor_.rgbd.height_px = 60;
    sensor_.rgbd.pixel_stride = 2;
    // Noise small enough for every point set here to pass the fit's spread test.
    sensor_.rgbd.depth_noise_a_m = 0.001;
    sensor_.rgbd.depth_noise_b_per_m = 0.0;
  }
  DepthSensor Sensor() const { return MakeDepthSensor(sensor_, 90.0, 10.0); }

  Scene scene_;
  SensorConfig sensor_;
};

TEST_F(DepthPlanScene, RaysDecideWhichCameraObservesWhichPlane) {
  EXPECT_EQ(DepthRayCount(sensor_), 40u * 30u);
  std::vector<int> points;
  const ObservationPlan plan = PlanDepthObservations(scene_, Sensor(), 30, 0, points);
  // The small square covers |x/z| ≤ 0.1 from the first camera (pixel centres 36.5 … 42.5: 4 × 4 rays) and
  // 0.2/3 from the second (38.5 … 42.5: 3 × 3 rays), under the 30 needed; the far square is hidden.
  ASSERT_EQ(plan.scene_plane, std::vector<int>({0}));
  ASSERT_EQ(plan.observations.size(), 2u);
  EXPECT_EQ(plan.observations[0].camera, 0);
  EXPECT_EQ(plan.observations[1].camera, 1);
  EXPECT_EQ(points, std::vector<int>({1200 - 16, 1200 - 9}));
  ASSERT_EQ(plan.dropped.size(), 2u);
  EXPECT_EQ(plan.dropped[0].id, 12);
  EXPECT_EQ(plan.dropped[0].seen_by, 0);
  EXPECT_EQ(plan.dropped[1].id, 13);
  EXPECT_EQ(plan.planes_per_camera, std::vector<int>({1, 1}));

  // With nine points needed, the small square enters too, seen by both cameras.
  const ObservationPlan more = PlanDepthObservations(scene_, Sensor(), 9, 0, points);
  EXPECT_EQ(more.scene_plane, std::vector<int>({0, 1}));
  EXPECT_EQ(points, std::vector<int>({1184, 1191, 16, 9}));
  const PointCounts counts = SummarisePointCounts(points);
  EXPECT_EQ(counts.min, 9);
  EXPECT_EQ(counts.median, 0.5 * (16 + 1184));
  EXPECT_EQ(counts.max, 1191);
}

TEST_F(DepthPlanScene, FittedMeasurementsAreDeterministicAndWithinTheirCovariance) {
  std::vector<int> points;
  const DepthSensor sensor = Sensor();
  const ObservationPlan plan = PlanDepthObservations(scene_, sensor, 9, 0, points);
  NoiseSource noise(5, 2);
  NoiseSource same(5, 2);
  const PlaneBAProblem problem = FitDepthMeasurements(scene_, plan, sensor, 9, noise);
  const PlaneBAProblem again = FitDepthMeasurements(scene_, plan, sensor, 9, same);
  ASSERT_EQ(problem.measurements.size(), plan.observations.size());
  for (std::size_t i = 0; i < problem.measurements.size(); ++i) {
    SCOPED_TRACE(i);
    const PlaneMeasurement& m = problem.measurements[i];
    EXPECT_EQ(m.plane, plan.observations[i].plane);
    EXPECT_EQ(m.camera, plan.observations[i].camera);
    EXPECT_FALSE(m.whitened);
    EXPECT_EQ(m.m_c, again.measurements[i].m_c);
    // The camera sits on the z axis: the plane's closest point in the camera is (0, 0, z_plane − z_camera).
    const double z_camera = scene_.poses[m.camera].Centre().z();
    const double z_plane = scene_.planes[plan.scene_plane[m.plane]].v_w.z();
    const Eigen::Vector3d truth(0.0, 0.0, z_plane - z_camera);
    // |S·(m − truth)|² is χ² with three degrees of freedom: below 16.3 but once in a thousand.
    EXPECT_LT((m.sqrt_information * (m.m_c - truth)).squaredNorm(), 16.3);
    EXPECT_TRUE(m.sqrt_information.isUpperTriangular());
  }
}

TEST(DepthLab, WhitenedCostIsTheSquareRootInformationTimesTheCost) {
  const Eigen::Vector3d m_c(0.3, -0.2, 2.0);
  Eigen::Matrix3d S;
  S << 3.0, 0.5, -1.0, 0.0, 2.0, 0.25, 0.0, 0.0, 4.0;
  const std::unique_ptr<ceres::CostFunction> plain(CreateHessePlaneCost(m_c));
  const std::unique_ptr<ceres::CostFunction> whitened(CreateWhitenedCost(CreateHessePlaneCost(m_c), S));
  ASSERT_EQ(whitened->parameter_block_sizes(), plain->parameter_block_sizes());
  ASSERT_EQ(whitened->num_residuals(), 3);
  const double plane[4] = {0.0, 0.6, 0.8, 2.5};
  double pose[7];
  SE3Pose(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized())),
          Eigen::Vector3d(0.1, -0.4, 0.2))
      .ToBlock(pose);
  const double* parameters[] = {plane, pose};
  Eigen::Vector3d r_plain, r_white;
  Eigen::Matrix<double, 3, 4, Eigen::RowMajor> j_plane_plain, j_plane_white;
  Eigen::Matrix<double, 3, 7, Eigen::RowMajor> j_pose_plain, j_pose_white;
  double* plain_jacobians[] = {j_plane_plain.data(), j_pose_plain.data()};
  double* white_jacobians[] = {j_plane_white.data(), j_pose_white.data()};
  ASSERT_TRUE(plain->Evaluate(parameters, r_plain.data(), plain_jacobians));
  ASSERT_TRUE(whitened->Evaluate(parameters, r_white.data(), white_jacobians));
  EXPECT_TRUE(r_white.isApprox(S * r_plain, 1e-14));
  EXPECT_TRUE(j_plane_white.isApprox(S * j_plane_plain, 1e-14));
  EXPECT_TRUE(j_pose_white.isApprox(S * j_pose_plain, 1e-14));
  // Some Jacobians asked for, others not.
  double* pose_only[] = {nullptr, j_pose_white.data()};
  ASSERT_TRUE(whitened->Evaluate(parameters, r_white.data(), pose_only));
  EXPECT_TRUE(j_pose_white.isApprox(S * j_pose_plain, 1e-14));
}

TEST(DepthLab, MethodKeysNameTheWeightingAfterTheFormWhenThereAreSeveral) {
  struct Case {
    SensorKind sensor;
    std::vector<PlaneParametrisation> forms;
    std::vector<Weighting> weightings;
    std::vector<std::string> keys;
  };
  const std::vector<Weighting> both = {Weighting::kIdentity, Weighting::kFitted};
  const std::vector<Case> cases = {
      {SensorKind::kPlane, {PlaneParametrisation::kClosestPoint}, both, {"cp"}},
      {SensorKind::kRgbd, {PlaneParametrisation::kClosestPoint}, {Weighting::kFitted}, {"fit/fitted"}},
      {SensorKind::kLidar, {PlaneParametrisation::kHesse}, both, {"fit/identity", "fit/fitted"}},
      {SensorKind::kRgbd,
       {PlaneParametrisation::kClosestPoint, PlaneParametrisation::kAnchored},
       both,
       {"cp/fit/identity", "cp/fit/fitted", "anchored/fit/identity", "anchored/fit/fitted"}},
  };
  for (const Case& c : cases) {
    ExperimentConfig config;
    config.sensor.kind = c.sensor;
    config.plane_params = c.forms;
    config.weightings = c.weightings;
    std::vector<std::string> keys;
    for (const Method& method : MakeMethods(config)) keys.push_back(method.key);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST(DepthLab, PointBackendsFollowTheFittedPlanesMethods) {
  struct Case {
    std::vector<Backend> backends;
    std::vector<PlaneParametrisation> forms;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {{Backend::kFit, Backend::kPa, Backend::kPaElim},
       {PlaneParametrisation::kClosestPoint},
       {"fit/fitted", "pa", "pa-elim"}},
      {{Backend::kPaElim}, {PlaneParametrisation::kClosestPoint}, {"pa-elim"}},
      // The point back-ends hold their planes in one form, whatever the fitted planes' forms.
      {{Backend::kFit, Backend::kPa},
       {PlaneParametrisation::kClosestPoint, PlaneParametrisation::kHesse},
       {"cp/fit/fitted", "hesse/fit/fitted", "pa"}},
  };
  for (const Case& c : cases) {
    ExperimentConfig config;
    config.sensor.kind = SensorKind::kRgbd;
    config.plane_params = c.forms;
    config.backends = c.backends;
    std::vector<std::string> keys;
    for (const Method& method : MakeMethods(config)) keys.push_back(method.key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_TRUE(NeedsPoints(config) || c.backends == std::vector<Backend>{Backend::kFit});
  }
}

// The points compacted come from the very cast the planes are fitted to: the fits are the same with and
// without them, and each observation's pair holds every hit of its patch.
TEST(DepthLab, PairsComeFromTheSameCastAsTheFits) {
  ExperimentConfig config;
  config.cameras = 6;
  config.sensor.kind = SensorKind::kRgbd;
  config.sensor.rgbd.width_px = 160;
  config.sensor.rgbd.height_px = 120;
  Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const PreparedScene& scene = prepared.value();
  NoiseSource plain_noise(config.seed, 0);
  NoiseSource paired_noise(config.seed, 0);
  const PlaneBAProblem plain =
      FitDepthMeasurements(scene.scene, scene.plan, *scene.depth_sensor, config.sensor.min_points, plain_noise);
  PointMomentsList pairs;
  const PlaneBAProblem paired = FitDepthMeasurements(scene.scene, scene.plan, *scene.depth_sensor,
                                                     config.sensor.min_points, paired_noise, &pairs);
  ASSERT_EQ(pairs.size(), paired.measurements.size());
  ASSERT_EQ(plain.measurements.size(), paired.measurements.size());
  for (std::size_t o = 0; o < pairs.size(); ++o) {
    EXPECT_EQ(plain.measurements[o].m_c, paired.measurements[o].m_c) << o;
    EXPECT_EQ(pairs[o].num_points, scene.points_per_observation[o]) << o;
  }
}

// pa and pa-elim minimise one cost: from the same trial they reach the same optimum.
TEST(DepthLab, PaAndPaElimReachOneOptimum) {
  ExperimentConfig config;
  config.cameras = 8;
  config.sensor.kind = SensorKind::kLidar;
  config.sensor.lidar.horizontal_step_deg = 2.0;
  config.noise.rotation_rad = 0.01;
  config.noise.translation_m = 0.02;
  config.noise.plane_m = 0.02;
  config.iterations = 50;
  config.backends = {Backend::kPa, Backend::kPaElim};
  Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const TrialResult result = RunTrial(prepared.value(), MakeMethods(config), config, 0);
  const MethodTrial& pa = result.methods.at("pa");
  const MethodTrial& elim = result.methods.at("pa-elim");
  ASSERT_TRUE(pa.report.usable && elim.report.usable);
  EXPECT_NEAR(pa.report.final_cost, elim.report.final_cost, 1e-6 * pa.report.final_cost);
  EXPECT_NEAR(pa.after.rotation_deg, elim.after.rotation_deg, 1e-3 * pa.after.rotation_deg);
  EXPECT_LT(pa.after.rotation_deg, result.before.rotation_deg);
}

// The whitened measurements reach both solvers of the closest-point form, the structure-exploiting one
// and Ceres, which therefore agree; and fitted weighting leaves a cost near half the residuals' degrees
// of freedom, as whitened residuals of a right covariance should.
TEST(DepthLab, BothSolversAdjustTheWhitenedFitsAlike) {
  ExperimentConfig config;
  config.cameras = 8;
  config.sensor.kind = SensorKind::kRgbd;
  config.sensor.rgbd.width_px = 160;
  config.sensor.rgbd.height_px = 120;
  config.noise.rotation_rad = 0.01;
  config.noise.translation_m = 0.02;
  config.iterations = 30;
  config.weightings = {Weighting::kFitted};
  Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  ASSERT_FALSE(prepared.value().points_per_observation.empty());
  std::vector<Method> methods;
  for (const std::string solver : {"auto", "sparse-schur"}) {
    methods.push_back({solver, std::shared_ptr<const PlaneBASolver>(MakeSolver(solver)), Weighting::kFitted});
  }
  const TrialResult result = RunTrial(prepared.value(), methods, config, 0);
  const MethodTrial& fast = result.methods.at("auto");
  const MethodTrial& ceres = result.methods.at("sparse-schur");
  ASSERT_TRUE(fast.report.usable && ceres.report.usable);
  EXPECT_NEAR(fast.report.final_cost, ceres.report.final_cost, 1e-6 * ceres.report.final_cost);
  EXPECT_NEAR(fast.after.rotation_deg, ceres.after.rotation_deg, 1e-6);
  const double residuals = 3.0 * static_cast<double>(prepared.value().plan.observations.size());
  const double unknowns = 6.0 * (config.cameras - 1) + 3.0 * static_cast<double>(prepared.value().truth.planes.size());
  // Far from the identity weighting's cost, which is in square metres: within a factor of three of ½(3M − N).
  EXPECT_GT(ceres.report.final_cost, 0.5 * (residuals - unknowns) / 3.0);
  EXPECT_LT(ceres.report.final_cost, 0.5 * (residuals - unknowns) * 3.0);
}


// planelab's stop leaves pa's figures where the optimum has them, to the four digits shown: from the
// truth (no initial noise, the default room with a constant-noise lidar), the library's relative
// function tolerance of 1e-6 on a cost of ~10⁴ point terms stops after the first step. The optimum is
// taken from a solve that runs until no step changes anything (tolerances 0, up to 100 iterations).
TEST(DepthLab, PlanelabStoppingReachesTheOptimumToTheFiguresDigits) {
  ExperimentConfig config;
  config.seed = 3;
  config.sensor.kind = SensorKind::kLidar;
  config.backends = {Backend::kPa};
  Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const PreparedScene& scene = prepared.value();
  SolveOptions converged;
  converged.max_iterations = 100;
  converged.function_tolerance = 0.0;
  converged.parameter_tolerance = 0.0;
  converged.gradient_tolerance = 0.0;
  double planelab_worst = 0.0;
  double library_worst = 0.0;
  for (int trial = 0; trial < 3; ++trial) {
    const TrialProblem drawn = MakeTrialProblem(scene, config, trial);
    std::size_t points = 0;
    for (const PointMoments& pair : drawn.pairs) points += static_cast<std::size_t>(pair.num_points);
    const auto figures = [&](const SolveOptions& options) {
      return EvaluateEstimate(
          scene, SolveOnPoints(Backend::kPa, drawn.problem, drawn.pairs, drawn.initial, options).estimate, 1);
    };
    const ErrorFigures optimum = figures(converged);
    const ErrorFigures planelab = figures(PlanelabStopping(SolveOptions{}, points));
    const ErrorFigures library = figures(SolveOptions{});
    for (double ErrorFigures::*figure : {&ErrorFigures::plane_normal_deg, &ErrorFigures::plane_distance_m,
                                         &ErrorFigures::rotation_deg, &ErrorFigures::translation_m}) {
      planelab_worst = std::max(planelab_worst, std::abs(planelab.*figure / optimum.*figure - 1.0));
      library_worst = std::max(library_worst, std::abs(library.*figure / optimum.*figure - 1.0));
    }
  }
  EXPECT_LT(planelab_worst, 5e-4);
  EXPECT_GT(library_worst, 2e-3);  // the fault this stop removes
}

// The tolerance scales with the residuals, down to its floor.
TEST(DepthLab, PlanelabStoppingScalesWithTheResiduals) {
  EXPECT_DOUBLE_EQ(PlanelabStopping(SolveOptions{}, 100).function_tolerance, 1e-9);
  EXPECT_DOUBLE_EQ(PlanelabStopping(SolveOptions{}, 10000).function_tolerance, 1e-11);
  EXPECT_DOUBLE_EQ(PlanelabStopping(SolveOptions{}, 100000000).function_tolerance, 1e-13);
  EXPECT_DOUBLE_EQ(PlanelabStopping(SolveOptions{}, 10).parameter_tolerance, 1e-10);
  EXPECT_EQ(PlanelabStopping(SolveOptions{}, 10).max_iterations, SolveOptions{}.max_iterations);
}

}  // namespace
}  // namespace planarkit::lab
