// A front end's observations joined to its trajectory: frames keyed by id and by nearest stamp, planes started from
// their first observing frame, what is dropped, and a synthetic problem written as files that solves to the cost of the
// same problem built in memory.
#include "planarkit/lab/scenes/observed_problem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "planarkit/lab/scenes/noise.h"
#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/scenes/synthetic_scene.h"
#include "planarkit/lab/scenes/visibility.h"

namespace planarkit::lab {
namespace {

Trajectory TrajectoryText(const std::string& text) {
  std::istringstream is(text);
  Expected<Trajectory> read = ReadTrajectory(is, "traj.txt");
  EXPECT_TRUE(read.ok()) << read.error().Text();
  return std::move(read).value();
}

std::vector<PlaneObservationRecord> ObservationsText(const std::string& text) {
  std::istringstream is(text);
  Expected<std::vector<PlaneObservationRecord>> read = ReadObservations(is, "obs.txt");
  EXPECT_TRUE(read.ok()) << read.error().Text();
  return std::move(read).value();
}

TEST(LabPlaneToWorld, ACameraAboveTheFloorPlacesItsPlaneByItsPose) {
  // Camera at c_w = (0, 0, 1) with R_cw = I, so t_cw = −c_w; it sees z_c = 2, which is z_w = 3.
  const SE3Pose pose = SE3Pose::FromUnitRotation(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, -1));
  EXPECT_TRUE(PlaneToWorld(pose, Eigen::Vector3d(0, 0, 2)).isApprox(Eigen::Vector3d(0, 0, 3), 1e-15));
  // Turned 90° about z (world x onto camera y), the camera's y = 2 plane is the world's x = 2.
  const SE3Pose turned = SE3Pose::FromUnitRotation(
      Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())), Eigen::Vector3d::Zero());
  EXPECT_TRUE(PlaneToWorld(turned, Eigen::Vector3d(0, 2, 0)).isApprox(Eigen::Vector3d(2, 0, 0), 1e-15));
}

TEST(LabAssociateObservations, TumStampsMatchTheNearestRecordWithinTheTolerance) {
  // Camera centres (0, 0, 0), (1, 0, 0), (2, 0, 0), all looking along the world axes (q_wc = I).
  const Trajectory trajectory = TrajectoryText(
      "# timestamp tx ty tz qx qy qz qw\n"
      "10.00 0 0 0 0 0 0 1\n"
      "10.10 1 0 0 0 0 0 1\n"
      "10.20 2 0 0 0 0 0 1\n");
  // Wall x_w = 5 seen from every camera (x_c = 5 − c_x); floor z = −1 from the last two only, the second with a
  // covariance; plane 9 once; frame 10.25 nearest 10.20 but 0.05 s away.
  const std::vector<PlaneObservationRecord> records = ObservationsText(
      "10.19 1 1 0 0 -3\n"
      "10.009 1 1 0 0 -5\n"
      "10.2 2 0 0 1 1 4 0 0 4 0 4\n"
      "10.1 1 2 0 0 -8\n"
      "10.101 2 0 0 -2 -2\n"
      "10.0 9 0 1 0 -1\n"
      "10.25 1 1 0 0 -3\n");
  const Expected<ObservedProblem> associated = AssociateObservations(trajectory, records, 0.02, "obs.txt");
  ASSERT_TRUE(associated.ok()) << associated.error().Text();
  const ObservedProblem& observed = associated.value();
  EXPECT_EQ(observed.unknown_frame_lines, std::vector<int>{7});
  EXPECT_EQ(observed.single_frame_planes, std::vector<int>{9});
  EXPECT_EQ(observed.trajectory_index, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(observed.plane_ids, (std::vector<int>{1, 2}));
  ASSERT_EQ(observed.initial.planes.size(), 2u);
  // Plane 1 from frame 10.00: x_c = 5 at c = 0. Plane 2 from frame 10.10: z_c = −1, so v = (0, 0, −1).
  EXPECT_TRUE(observed.initial.planes[0].isApprox(Eigen::Vector3d(5, 0, 0), 1e-15));
  EXPECT_TRUE(observed.initial.planes[1].isApprox(Eigen::Vector3d(0, 0, -1), 1e-15));
  const std::vector<PlaneMeasurement>& measurements = observed.problem.measurements;
  ASSERT_EQ(measurements.size(), 5u);
  // In trajectory order, then file order within a frame.
  EXPECT_EQ(measurements[0].camera, 0);
  EXPECT_EQ(measurements[1].camera, 1);
  EXPECT_EQ(measurements[2].camera, 1);
  EXPECT_EQ(measurements[2].plane, 1);
  EXPECT_FALSE(measurements[2].whitened);
  EXPECT_EQ(measurements[3].camera, 2);
  EXPECT_EQ(measurements[3].plane, 0);
  EXPECT_TRUE(measurements[3].m_c.isApprox(Eigen::Vector3d(3, 0, 0), 1e-15));
  EXPECT_EQ(measurements[4].plane, 1);
  ASSERT_TRUE(measurements[4].whitened);  // covariance 4·I: σ = 2 m
  EXPECT_TRUE(measurements[4].sqrt_information.isApprox(Eigen::Matrix3d::Identity() / 2.0, 1e-15));
  EXPECT_EQ(observed.problem.num_poses, 3);
  EXPECT_EQ(observed.problem.num_planes, 2);
  EXPECT_EQ(observed.problem.fixed_pose, 0);
}

TEST(LabAssociateObservations, ProjectIdsMatchExactlyAndUnobservingPosesAreDropped) {
  const Trajectory trajectory = TrajectoryText(
      "4 0 0 0 0 0 0 1\n"
      "5 0 0 0 0 0 0 1\n"
      "6 0 0 -1 0 0 0 1\n");
  // Frame 5 sees only a plane seen once; 4.0 is not an id.
  const std::vector<PlaneObservationRecord> records = ObservationsText(
      "4 3 0 0 1 -2\n"
      "6 3 0 0 1 -3\n"
      "5 8 1 0 0 -1\n"
      "4.0 3 0 0 1 -2\n");
  const Expected<ObservedProblem> associated = AssociateObservations(trajectory, records, 0.02, "obs.txt");
  ASSERT_TRUE(associated.ok()) << associated.error().Text();
  const ObservedProblem& observed = associated.value();
  EXPECT_EQ(observed.stamps, (std::vector<std::string>{"4", "6"}));
  EXPECT_EQ(observed.unknown_frame_lines, std::vector<int>{4});
  EXPECT_EQ(observed.single_frame_planes, std::vector<int>{8});
  EXPECT_EQ(observed.problem.measurements[1].camera, 1);
}

TEST(LabAssociateObservations, RefusesWhatCannotMakeAProblem) {
  const Trajectory trajectory = TrajectoryText("1 0 0 -1 0 0 0 1\n2 0 0 0 0 0 0 1\n");
  struct Case {
    std::string observations;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"1 3 0 0 1 -2\n1 3 0 0 1 -2\n2 3 0 0 1 -1\n", "obs.txt:2: plane 3 is observed twice in frame 1, on lines 1 and 2; keep one observation of a plane per frame"},
      {"1 3 0 0 1 -2\n3 3 0 0 1 -1\n", "nothing to adjust"},
      // Camera 1 (t_cw = (0, 0, −1), centre z = 1) sees z_c = −1 first, which is z_w = 0.
      {"1 3 0 0 1 1\n2 3 0 0 1 -2\n", "obs.txt:1: plane 3 passes through the world origin"},
  };
  for (const Case& c : cases) {
    const Expected<ObservedProblem> associated =
        AssociateObservations(trajectory, ObservationsText(c.observations), 0.02, "obs.txt");
    ASSERT_FALSE(associated.ok()) << c.observations;
    EXPECT_NE(associated.error().Text().find(c.expected), std::string::npos) << associated.error().Text();
  }
}

struct EquivalenceCase {
  std::string name;
  double covariance_sigma_m;  // 0: no covariance written
};

class LabObservedProblemEquivalence : public testing::TestWithParam<EquivalenceCase> {};

// A noisy synthetic problem written as a TUM trajectory (its initial poses) and an observation file (its measurements,
// each plane as a·x + b·y + c·z + d = 0 with (a, b, c) = m and d = −|m|²) solves to the final cost of the same problem
// solved in memory, its planes started the same way.
TEST_P(LabObservedProblemEquivalence, TheFilesSolveToTheCostOfTheProblemInMemory) {
  const EquivalenceCase& c = GetParam();
  SyntheticSceneOptions scene_options;
  scene_options.cameras = 10;
  scene_options.planes = 6;
  scene_options.seed = 3;
  const Scene scene = MakeSyntheticScene(scene_options);
  const ObservationPlan plan = PlanObservations(scene, Visibility::kFrustum, CameraModel{}, 0);
  const SceneEstimate truth = ProblemTruth(scene, plan);
  NoiseSource noise(3, 0);
  NoiseLevels levels;
  levels.rotation_rad = 0.01;
  levels.translation_m = 0.03;
  SceneEstimate in_memory = PerturbInitialGuess(truth, 0, levels, noise);
  PlaneBAProblem problem = SimulateMeasurements(truth, plan.observations, 0.01, noise);
  problem.fixed_pose = 0;

  std::vector<std::string> stamps;
  for (std::size_t i = 0; i < in_memory.poses.size(); ++i) stamps.push_back(FormatDouble(100.0 + 0.1 * i));
  std::ostringstream trajectory_text;
  WriteTumTrajectory(trajectory_text, in_memory.poses, stamps);
  std::ostringstream observation_text;
  std::vector<int> first_camera(in_memory.planes.size(), -1);
  for (PlaneMeasurement& m : problem.measurements) {
    observation_text << stamps[static_cast<std::size_t>(m.camera)] << ' ' << m.plane << ' ' << FormatDouble(m.m_c.x())
                     << ' ' << FormatDouble(m.m_c.y()) << ' ' << FormatDouble(m.m_c.z()) << ' '
                     << FormatDouble(-m.m_c.squaredNorm());
    if (c.covariance_sigma_m > 0.0) {
      const std::string var = FormatDouble(c.covariance_sigma_m * c.covariance_sigma_m);
      observation_text << ' ' << var << " 0 0 " << var << " 0 " << var;
      m.whitened = true;
      m.sqrt_information = Eigen::Matrix3d::Identity() / c.covariance_sigma_m;
    }
    observation_text << '\n';
    int& first = first_camera[static_cast<std::size_t>(m.plane)];
    if (first < 0 || m.camera < first) {
      first = m.camera;
      in_memory.planes[static_cast<std::size_t>(m.plane)] =
          PlaneToWorld(in_memory.poses[static_cast<std::size_t>(m.camera)], m.m_c);
    }
  }

  const Expected<ObservedProblem> associated =
      AssociateObservations(TrajectoryText(trajectory_text.str()), ObservationsText(observation_text.str()),
                            kDefaultMaxTimeDiff_s, "obs.txt");
  ASSERT_TRUE(associated.ok()) << associated.error().Text();
  const ObservedProblem& observed = associated.value();
  ASSERT_EQ(observed.problem.measurements.size(), problem.measurements.size());
  ASSERT_EQ(observed.problem.num_poses, problem.num_poses);

  const std::unique_ptr<PlaneBASolver> solver = MakeSolver("auto", PlaneParametrisation::kClosestPoint);
  SolveOptions options;
  options.max_iterations = 30;
  const SolveResult from_memory = solver->Solve(problem, in_memory, options);
  const SolveResult from_files = solver->Solve(observed.problem, observed.initial, options);
  ASSERT_TRUE(from_memory.report.usable);
  EXPECT_GT(from_memory.report.initial_cost, 10.0 * from_memory.report.final_cost);
  EXPECT_NEAR(from_files.report.final_cost, from_memory.report.final_cost, 1e-9 * from_memory.report.final_cost);
}

INSTANTIATE_TEST_SUITE_P(Covariance, LabObservedProblemEquivalence,
                         testing::Values(EquivalenceCase{"identity", 0.0}, EquivalenceCase{"sigma", 0.02}),
                         [](const testing::TestParamInfo<EquivalenceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace planarkit::lab
