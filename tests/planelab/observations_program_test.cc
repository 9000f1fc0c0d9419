// planelab on a front end's observations: a synthetic scene written as an observation file and a TUM
// trajectory solves to the cost of the same problem built here; what is dropped is reported; a ground
// truth is compared after rigid alignment and the plane figures are absent; the option combinations that
// make no sense are usage errors.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lab_test_support.h"
#include "planarkit/lab/scenes/noise.h"
#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/methods/solver.h"
#include "planarkit/lab/scenes/synthetic_scene.h"
#include "planarkit/lab/scenes/visibility.h"

namespace {

using nlohmann::json;
using planarkit::SE3Pose;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::With;
namespace lab = planarkit::lab;

constexpr double kFirstStamp_s = 1000.0;
constexpr double kFramePeriod_s = 0.1;
constexpr double kStampJitter_s = 0.004;  // observation stamps off the trajectory's, within the default 0.02 s
constexpr int kPlaneIdBase = 10;          // file ids differ from the plane indices
constexpr int kSingleFramePlaneId = 99;   // seen from frame 0 only
// Odd planes carry the covariance 0.25·I (σ = 0.5 m), whose square-root information is 2·I.
constexpr double kOddPlaneVariance_m2 = 0.25;
constexpr double kOddPlaneSqrtInformation = 2.0;

std::string Exact(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

std::string StampOf(int frame) { return Exact(kFirstStamp_s + kFramePeriod_s * frame); }

// A synthetic scene, its truth, an initial guess (the truth perturbed, pose 0 exact) and its measurements,
// every camera seeing every plane.
struct SyntheticObservations {
  lab::SceneEstimate truth;
  lab::SceneEstimate initial;
  std::vector<lab::PlaneMeasurement> measurements;  // camera by camera, planes in index order
};

SyntheticObservations MakeObservations(double rotation_rad, double translation_m, double measurement_m) {
  lab::SyntheticSceneOptions options;
  options.cameras = 8;
  options.planes = 7;
  options.seed = 5;
  const lab::Scene scene = lab::MakeSyntheticScene(options);
  const lab::ObservationPlan plan = lab::PlanObservations(scene, lab::Visibility::kAll, lab::CameraModel{});
  SyntheticObservations made;
  made.truth = lab::ProblemTruth(scene, plan);
  lab::NoiseSource noise(3, 0);
  made.initial = lab::PerturbInitialGuess(made.truth, 0, {0.0, rotation_rad, translation_m, 0.0}, noise);
  const lab::PlaneBAProblem measured =
      lab::SimulateMeasurements(made.truth, plan.observations, measurement_m, noise);
  std::map<std::pair<int, int>, lab::PlaneMeasurement> by_camera;
  for (const lab::PlaneMeasurement& m : measured.measurements) by_camera[{m.camera, m.plane}] = m;
  for (const auto& entry : by_camera) made.measurements.push_back(entry.second);
  return made;
}

// "frame plane_id a b c d [covariance]": the plane n·x = d as a·x + b·y + c·z + d_file = 0 at scale 2
// (exact in binary), so (a, b, c) = 2n and d_file = −2d.
std::string ObservationLine(const std::string& frame, int id, const Eigen::Vector3d& m_c, bool covariance) {
  const Eigen::Vector3d n = m_c.normalized();
  std::string line = frame + " " + std::to_string(id) + " " + Exact(2 * n.x()) + " " + Exact(2 * n.y()) + " " +
                     Exact(2 * n.z()) + " " + Exact(-2 * m_c.norm());
  if (covariance) {
    const std::string v = Exact(kOddPlaneVariance_m2);
    line += " " + v + " 0 0 " + v + " 0 " + v;
  }
  return line + "\n";
}

// The observation file of `made`, with one line of a frame the trajectory does not hold (line 2) and one
// plane seen from frame 0 alone; its frames are the trajectory stamps shifted by kStampJitter_s.
std::string ObservationFile(const SyntheticObservations& made) {
  std::string text = "# frame plane_id a b c d [xx xy xz yy yz zz]\n";
  text += Exact(kFirstStamp_s - 50.0) + " 12 0 0 1 -3\n";
  for (const lab::PlaneMeasurement& m : made.measurements) {
    const std::string frame = Exact(kFirstStamp_s + kFramePeriod_s * m.camera + kStampJitter_s);
    text += ObservationLine(frame, kPlaneIdBase + m.plane, m.m_c, m.plane % 2 == 1);
    if (m.camera == 0 && m.plane == 0) text += ObservationLine(frame, kSingleFramePlaneId, {0.5, 0.0, 2.0}, false);
  }
  return text;
}

// The poses as a TUM file, stamped kFirstStamp_s + kFramePeriod_s·j; with `extra_pose`, one more record
// that no observation names.
void WriteTrajectory(const std::string& path, const lab::PoseList& poses, bool extra_pose) {
  lab::PoseList written = poses;
  std::vector<std::string> stamps;
  for (std::size_t j = 0; j < poses.size(); ++j) stamps.push_back(StampOf(static_cast<int>(j)));
  if (extra_pose) {
    written.push_back(poses.back());
    stamps.push_back(Exact(kFirstStamp_s + 100.0));
  }
  std::ofstream os(path);
  lab::WriteTumTrajectory(os, written, stamps);
}

// The plane of m_c seen from the world-to-camera pose, by hand: with x_c = R·x_w + t, n_c·x_c = d_c is
// (Rᵀn_c)·x_w = d_c − n_c·t.
Eigen::Vector3d PlaneInWorld(const SE3Pose& pose_cw, const Eigen::Vector3d& m_c) {
  const Eigen::Vector3d n_c = m_c.normalized();
  const Eigen::Matrix3d r_cw = pose_cw.rotation().toRotationMatrix();
  return (r_cw.transpose() * n_c) * (m_c.norm() - n_c.dot(pose_cw.translation()));
}

// The problem the files describe, built here: the kept poses and planes in the order they are first
// observed, each plane from its first observer, the odd planes weighed with 2·I.
lab::SolveResult SolveHere(const SyntheticObservations& made, int iterations) {
  lab::SceneEstimate initial;
  initial.poses = made.initial.poses;
  lab::PlaneBAProblem problem;
  problem.num_poses = static_cast<int>(made.initial.poses.size());
  problem.fixed_pose = 0;
  std::map<int, int> index_of_plane;
  for (const lab::PlaneMeasurement& m : made.measurements) {
    if (index_of_plane.emplace(m.plane, static_cast<int>(initial.planes.size())).second) {
      initial.planes.push_back(PlaneInWorld(made.initial.poses[m.camera], m.m_c));
    }
    lab::PlaneMeasurement kept = m;
    kept.plane = index_of_plane.at(m.plane);
    kept.whitened = m.plane % 2 == 1;
    kept.sqrt_information = (kept.whitened ? kOddPlaneSqrtInformation : 1.0) * Eigen::Matrix3d::Identity();
    problem.measurements.push_back(kept);
  }
  problem.num_planes = static_cast<int>(initial.planes.size());
  lab::SolveOptions options;
  options.max_iterations = iterations;
  // planelab's stop, as the program's trials take it.
  return lab::MakeSolver("auto")->Solve(problem, initial,
                                        lab::PlanelabStopping(options, 3 * problem.measurements.size()));
}

json ReadJson(const std::string& path) { return json::parse(ReadText(path)); }

// The header row of a planelab CSV file: its first line that is not a '#' line.
std::string CsvHeader(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size() && text[start] == '#') start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(LabObservations, AFileOfASyntheticSceneSolvesToTheCostOfTheSameProblemBuiltDirectly) {
  ScratchDir scratch;
  const SyntheticObservations made = MakeObservations(0.02, 0.05, 0.01);
  planelab_test::WriteText(scratch.File("observations.txt"), ObservationFile(made));
  WriteTrajectory(scratch.File("trajectory.txt"), made.initial.poses, /*extra_pose=*/true);

  const int iterations = 30;
  const ProgramRun run = Planelab({"--observations", scratch.File("observations.txt"), "--trajectory",
                                   scratch.File("trajectory.txt"), "--iterations", std::to_string(iterations),
                                   "--json", scratch.File("run.json"), "--csv", scratch.File("run.csv"),
                                   "--omit-timings"},
                                  scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const lab::SolveResult here = SolveHere(made, iterations);
  ASSERT_TRUE(here.report.usable);
  const json results = ReadJson(scratch.File("run.json"));
  const json& method = results["runs"][0]["trials"][0]["methods"]["cp"];
  const double cost = here.report.final_cost;
  ASSERT_GT(cost, 0.0);
  EXPECT_NEAR(method["final_cost"].get<double>(), cost, 1e-9 * cost);
  EXPECT_NEAR(method["initial_cost"].get<double>(), here.report.initial_cost, 1e-9 * here.report.initial_cost);
  EXPECT_LT(cost, 0.5 * here.report.initial_cost);

  // What was dropped, in the JSON and in the report.
  const json& scene = results["scene"];
  EXPECT_EQ(scene["source"], "observations");
  EXPECT_EQ(scene["trajectory_format"], "tum");
  EXPECT_EQ(scene["cameras"], 8);
  EXPECT_EQ(scene["planes"], 7);
  EXPECT_EQ(scene["observations"], 56);
  EXPECT_EQ(scene["unknown_frame_observations"], 1);
  EXPECT_EQ(scene["unknown_frame_lines"], json::array({2}));
  EXPECT_EQ(scene["single_frame_planes"], 1);
  EXPECT_EQ(scene["single_frame_plane_ids"], json::array({kSingleFramePlaneId}));
  EXPECT_EQ(scene["poses_without_planes"], 1);
  EXPECT_EQ(scene["evaluation"], "none");
  EXPECT_NE(run.out.find("dropped 1 observation(s) of frames the trajectory does not hold, lines 2"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("dropped 1 plane(s) seen from one frame only, ids 99"), std::string::npos);
  EXPECT_NE(run.out.find("left out 1 trajectory pose(s) observing no kept plane, 1100.0"), std::string::npos);

  // No ground truth: no error figure anywhere, only costs, iterations and times.
  EXPECT_TRUE(results["figure_labels"].empty());
  EXPECT_TRUE(results["runs"][0]["trials"][0]["before"].empty());
  EXPECT_TRUE(method["after"].empty());
  EXPECT_TRUE(results["runs"][0]["aggregate"]["before"].empty());
  EXPECT_EQ(CsvHeader(ReadText(scratch.File("run.csv"))),
            "run,trial,method,phase,cost,iterations,termination,usable,outlier_count,identifiable");
  EXPECT_EQ(run.out.find("camera rotation"), std::string::npos) << run.out;
  // The odd planes are weighed with their covariance, the even ones in metres.
  EXPECT_NE(run.out.find("cost (m^2 and whitened)"), std::string::npos);
}

TEST(LabObservations, AnEstimateThatIsTheGroundTruthMovedRigidlyHasNoCameraErrorAfterAlignment) {
  ScratchDir scratch;
  const SyntheticObservations made = MakeObservations(0.0, 0.0, 0.0);
  // The world moved by x' = q·x + shift, the cameras with it: each camera measures what it measured.
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, 2, -1).normalized()));
  const Eigen::Vector3d shift(4.0, -3.0, 2.0);
  lab::PoseList moved;
  for (const SE3Pose& pose : made.truth.poses) {
    moved.push_back(SE3Pose::FromCameraToWorld(q * pose.rotation().conjugate(), q * pose.Centre() + shift));
  }
  planelab_test::WriteText(scratch.File("observations.txt"), ObservationFile(made));
  WriteTrajectory(scratch.File("trajectory.txt"), moved, /*extra_pose=*/false);
  WriteTrajectory(scratch.File("groundtruth.txt"), made.truth.poses, /*extra_pose=*/false);

  const ProgramRun run =
      Planelab({"--observations", scratch.File("observations.txt"), "--trajectory", scratch.File("trajectory.txt"),
                "--groundtruth", scratch.File("groundtruth.txt"), "--json", scratch.File("run.json"), "--csv",
                scratch.File("run.csv"), "--csv-aggregate", scratch.File("aggregate.csv"), "--omit-timings"},
               scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json results = ReadJson(scratch.File("run.json"));
  EXPECT_EQ(results["scene"]["evaluation"], "groundtruth, SE(3) aligned");
  EXPECT_EQ(results["scene"]["groundtruth_poses"], 8);
  EXPECT_EQ(results["scene"]["poses_without_groundtruth"], 0);
  const json& trial = results["runs"][0]["trials"][0];
  const std::vector<std::string> camera_figures = {"rotation_deg", "translation_m", "ate_m", "rpe_translation_m",
                                                   "rpe_rotation_deg"};
  for (const json* figures : {&trial["before"], &trial["methods"]["cp"]["after"]}) {
    ASSERT_EQ(figures->size(), camera_figures.size()) << figures->dump();
    for (const std::string& key : camera_figures) EXPECT_NEAR(figures->at(key).get<double>(), 0.0, 1e-6) << key;
  }
  for (const json& label : results["figure_labels"]) {
    EXPECT_NE(std::find(camera_figures.begin(), camera_figures.end(), label["key"]), camera_figures.end());
  }
  EXPECT_FALSE(results["runs"][0]["aggregate"]["before"].contains("plane_normal_deg"));
  const std::string figure_columns = "rotation_deg,translation_m,ate_m,rpe_translation_m,rpe_rotation_deg";
  EXPECT_EQ(CsvHeader(ReadText(scratch.File("run.csv"))),
            "run,trial,method,phase," + figure_columns + ",cost,iterations,termination,usable,outlier_count,identifiable");
  EXPECT_EQ(CsvHeader(ReadText(scratch.File("aggregate.csv"))),
            "run,statistic,method,phase," + figure_columns + ",cost,iterations,aggregated");
  EXPECT_EQ(run.out.find("plane normal"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("abs. trajectory error"), std::string::npos) << run.out;
}

// An initial guess that is the ground truth moved by a similarity: aligned with --align sim3 its camera
// figures vanish, with the default rigid alignment its trajectory error does not; the table and the JSON
// name the alignment.
TEST(LabObservations, ASimilarityAlignmentUndoesAScaledTrajectory) {
  ScratchDir scratch;
  const SyntheticObservations made = MakeObservations(0.0, 0.0, 0.0);
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.4, Eigen::Vector3d(0, 1, 1).normalized()));
  lab::PoseList scaled;
  for (const SE3Pose& pose : made.truth.poses) {
    scaled.push_back(SE3Pose::FromCameraToWorld(q * pose.rotation().conjugate(),
                                                2.0 * (q * pose.Centre()) + Eigen::Vector3d(1, 0, -1)));
  }
  planelab_test::WriteText(scratch.File("observations.txt"), ObservationFile(made));
  WriteTrajectory(scratch.File("trajectory.txt"), scaled, /*extra_pose=*/false);
  WriteTrajectory(scratch.File("groundtruth.txt"), made.truth.poses, /*extra_pose=*/false);
  auto before = [&](const std::string& alignment) {
    const ProgramRun run = Planelab({"--observations", scratch.File("observations.txt"), "--trajectory",
                                     scratch.File("trajectory.txt"), "--groundtruth", scratch.File("groundtruth.txt"),
                                     "--align", alignment, "--json", scratch.File(alignment + ".json")},
                                    scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    const json results = ReadJson(scratch.File(alignment + ".json"));
    EXPECT_EQ(results["scene"]["evaluation"],
              alignment == "sim3" ? "groundtruth, Sim(3) aligned" : "groundtruth, SE(3) aligned");
    EXPECT_NE(run.out.find(alignment == "sim3" ? "after similarity alignment (Umeyama with scale) of 8"
                                               : "after rigid alignment (Umeyama, no scale) of 8"),
              std::string::npos)
        << run.out;
    return results["runs"][0]["trials"][0]["before"];
  };
  const json sim3 = before("sim3");
  for (const char* key : {"rotation_deg", "translation_m", "ate_m"}) EXPECT_NEAR(sim3[key].get<double>(), 0.0, 1e-9);
  EXPECT_GT(before("se3")["ate_m"].get<double>(), 0.1);
}

TEST(LabObservations, TheGroundTruthComparesOnlyThePosesItMatches) {
  ScratchDir scratch;
  const SyntheticObservations made = MakeObservations(0.0, 0.0, 0.0);
  planelab_test::WriteText(scratch.File("observations.txt"), ObservationFile(made));
  WriteTrajectory(scratch.File("trajectory.txt"), made.truth.poses, /*extra_pose=*/false);
  // The ground truth of the first five poses only.
  const lab::PoseList first(made.truth.poses.begin(), made.truth.poses.begin() + 5);
  WriteTrajectory(scratch.File("groundtruth.txt"), first, /*extra_pose=*/false);
  const std::vector<std::string> args = {"--observations", scratch.File("observations.txt"), "--trajectory",
                                         scratch.File("trajectory.txt"), "--groundtruth",
                                         scratch.File("groundtruth.txt")};
  const ProgramRun run = Planelab(With(args, {"--json", scratch.File("run.json")}), scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json scene = ReadJson(scratch.File("run.json"))["scene"];
  EXPECT_EQ(scene["groundtruth_poses"], 5);
  EXPECT_EQ(scene["poses_without_groundtruth"], 3);
  EXPECT_NE(run.out.find("3 pose(s) without a ground-truth pose within 0.02 s"), std::string::npos) << run.out;

  // Too few matched poses to compare: an input error naming the ground truth.
  WriteTrajectory(scratch.File("groundtruth.txt"), {made.truth.poses.front()}, /*extra_pose=*/false);
  const ProgramRun one = Planelab(args, scratch);
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.err.find(scratch.File("groundtruth.txt") + ": matches 1 of the 8 poses"), std::string::npos)
      << one.err;
}

// Shards of a study on observations merge into what one run writes, the absent plane figures absent.
TEST(LabObservations, ShardsMergeIntoTheWholeRun) {
  ScratchDir scratch;
  const SyntheticObservations made = MakeObservations(0.02, 0.05, 0.01);
  planelab_test::WriteText(scratch.File("observations.txt"), ObservationFile(made));
  WriteTrajectory(scratch.File("trajectory.txt"), made.initial.poses, /*extra_pose=*/false);
  WriteTrajectory(scratch.File("groundtruth.txt"), made.truth.poses, /*extra_pose=*/false);
  const std::vector<std::string> study = {"--observations", scratch.File("observations.txt"), "--trajectory",
                                          scratch.File("trajectory.txt"), "--groundtruth",
                                          scratch.File("groundtruth.txt"), "--trials", "2", "--omit-timings"};
  ASSERT_EQ(Planelab(With(study, {"--json", scratch.File("whole.json")}), scratch).status, 0);
  ASSERT_EQ(Planelab(With(study, {"--trial-range", "0:1", "--json", scratch.File("0.json")}), scratch).status, 0);
  ASSERT_EQ(Planelab(With(study, {"--trial-range", "1:2", "--json", scratch.File("1.json")}), scratch).status, 0);
  const ProgramRun merged =
      Planelab({"merge", "--json", scratch.File("merged.json"), scratch.File("0.json"), scratch.File("1.json")},
               scratch);
  ASSERT_EQ(merged.status, 0) << merged.err;
  const json whole = ReadJson(scratch.File("whole.json"));
  EXPECT_EQ(ReadJson(scratch.File("merged.json")), whole);
  EXPECT_FALSE(whole["runs"][0]["trials"][1]["before"].contains("plane_normal_deg"));
}

struct BadCombination {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // part of the one line on standard error
};

class LabObservationUsage : public testing::TestWithParam<BadCombination> {};

// Refused before any file is read: the files named need not exist.
TEST_P(LabObservationUsage, IsAUsageErrorOnOneLine) {
  ScratchDir scratch;
  const BadCombination& c = GetParam();
  const ProgramRun run = Planelab(c.args, scratch);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.empty());
}

const std::vector<std::string> kObserved = {"--observations", "obs.txt", "--trajectory", "traj.txt"};

INSTANTIATE_TEST_SUITE_P(
    Combinations, LabObservationUsage,
    testing::Values(
        BadCombination{"NoTrajectory", {"--observations", "obs.txt"}, "--observations needs --trajectory"},
        BadCombination{"PlaneFile", With(kObserved, {"--plane-file", "p.txt"}), "which --plane-file would change"},
        BadCombination{"Problem", With(kObserved, {"--problem", "p.txt"}), "which --problem would change"},
        BadCombination{"Cameras", With(kObserved, {"--cameras", "4"}), "which --cameras would change"},
        BadCombination{"Offset", With(kObserved, {"--offset", "10"}), "which --offset would change"},
        BadCombination{"Visibility", With(kObserved, {"--visibility", "side"}), "which --visibility would change"},
        BadCombination{"Sensor", With(kObserved, {"--sensor", "rgbd"}), "which --sensor would change"},
        BadCombination{"MeasurementNoise", With(kObserved, {"--meas-noise", "0.01"}),
                       "which --meas-noise would change"},
        BadCombination{"RotationNoise", With(kObserved, {"--rot-noise", "0.01"}), "which --rot-noise would change"},
        BadCombination{"Outliers", With(kObserved, {"--outliers", "0.1"}), "which --outliers would change"},
        BadCombination{"Sweep", With(kObserved, {"--sweep", "meas-noise=0:0.01:2"}), "which --sweep would change"},
        BadCombination{"GroundTruthAlone", {"--groundtruth", "gt.txt"}, "--groundtruth evaluates a run on"},
        BadCombination{"GroundTruthWithFiles",
                       {"--trajectory", "t.txt", "--plane-file", "p.txt", "--groundtruth", "gt.txt"},
                       "--groundtruth evaluates a run on"},
        BadCombination{"TimeDifferenceAlone", {"--max-time-diff", "0.1"}, "--max-time-diff matches the frames"},
        BadCombination{"NegativeTimeDifference", With(kObserved, {"--max-time-diff", "-1"}), "--max-time-diff"},
        BadCombination{"SavedGroundTruth", With(kObserved, {"--save-groundtruth", "gt_out.txt"}),
                       "carry no truth to save"},
        BadCombination{"SavedGroundTruthPlanes", With(kObserved, {"--save-groundtruth-planes", "planes.txt"}),
                       "carry no truth to save"}),
    [](const testing::TestParamInfo<BadCombination>& info) { return std::string(info.param.name); });

}  // namespace
