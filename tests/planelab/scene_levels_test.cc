// Levels that shape the scene: --scene-scale and the depth-noise terms, the scenes a sweep over them
// prepares at each level, the cost's unit per method, and planelab run with them as a process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "geometry/plane_observation.h"
#include "lab_test_support.h"
#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/studies/sweep_scenes.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;
using planelab_test::CountLines;
using planelab_test::ExpectUsageErrors;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::UsageErrorCase;
using planelab_test::With;

PreparedScene Prepare(const ExperimentConfig& config) {
  Expected<PreparedScene> prepared = PrepareScene(config);
  if (!prepared) ADD_FAILURE() << prepared.error().Text();
  return prepared ? std::move(prepared.value()) : PreparedScene{};
}

// The default room with every camera seeing every plane, so that the plan does not depend on distances.
ExperimentConfig RoomSeenWhole(double scale) {
  ExperimentConfig config;
  config.cameras = 12;
  config.visibility = Visibility::kAll;
  config.scene_scale = scale;
  return config;
}

// A small depth-camera room: a coarse image and few cameras, depth noise constant over depth (B = 0), so
// that scaling the scene, the noise and the range together scales every point and its deviation alike.
ExperimentConfig DepthRoom(double scale) {
  ExperimentConfig config;
  config.cameras = 8;
  config.planes = 6;  // the room alone: no camera comes within the sensor's 5 cm least depth of a plane
  config.sensor.kind = SensorKind::kRgbd;
  config.sensor.rgbd.width_px = 160;
  config.sensor.rgbd.height_px = 120;
  config.sensor.rgbd.depth_noise_a_m = 0.001 * scale;
  config.sensor.rgbd.depth_noise_b_per_m = 0.0;
  config.camera.max_range_m = 10.0 * scale;
  config.scene_scale = scale;
  return config;
}

Eigen::Vector3d ObservedClosestPoint(const PreparedScene& prepared, const Observation& observation) {
  const SE3Pose& pose = prepared.truth.poses[observation.camera];
  return geometry::ClosestPointCameraFromWorld(prepared.truth.planes[observation.plane], pose.rotationMatrix(),
                                               pose.translation());
}

// Scaling about the world origin multiplies every camera centre, plane and patch by s and keeps every
// orientation: each camera then measures its closest-point vector s times as long, in the same direction.
TEST(LabSceneScale, EveryCameraSeesItsPlanesAtThatManyTimesTheDistance) {
  const PreparedScene unit = Prepare(RoomSeenWhole(1.0));
  for (const double s : {0.25, 2.0, 3.7}) {
    SCOPED_TRACE(s);
    const PreparedScene scaled = Prepare(RoomSeenWhole(s));
    ASSERT_EQ(scaled.plan.observations.size(), unit.plan.observations.size());
    for (std::size_t j = 0; j < unit.truth.poses.size(); ++j) {
      EXPECT_TRUE(scaled.truth.poses[j].Centre().isApprox(s * unit.truth.poses[j].Centre(), 1e-14)) << j;
      EXPECT_EQ(scaled.truth.poses[j].rotation().coeffs(), unit.truth.poses[j].rotation().coeffs()) << j;
    }
    for (std::size_t k = 0; k < unit.truth.planes.size(); ++k) {
      EXPECT_TRUE(scaled.truth.planes[k].isApprox(s * unit.truth.planes[k], 1e-14)) << k;
      EXPECT_TRUE(scaled.plane_centres_w[k].isApprox(s * unit.plane_centres_w[k], 1e-14)) << k;
    }
    for (const Observation& observation : unit.plan.observations) {
      const Eigen::Vector3d v_c = ObservedClosestPoint(unit, observation);
      EXPECT_TRUE(ObservedClosestPoint(scaled, observation).isApprox(s * v_c, 1e-12));
    }
  }
}

// Twice the distances with twice the depth noise: every ray hits what it hit, each point at twice its
// position with the same draw, so each fitted closest-point vector doubles and its square-root information
// halves. (Scaling by a power of two keeps the rays' hits and the spread test exact.)
TEST(LabSceneScale, TheDepthCameraSeesTwiceTheSceneWithTwiceTheNoiseAsTheSceneScaled) {
  const PreparedScene unit = Prepare(DepthRoom(1.0));
  const PreparedScene doubled = Prepare(DepthRoom(2.0));
  ASSERT_FALSE(unit.plan.observations.empty());
  ASSERT_EQ(doubled.plan.observations.size(), unit.plan.observations.size());
  EXPECT_EQ(doubled.points_per_observation, unit.points_per_observation);
  const TrialProblem at_one = MakeTrialProblem(unit, DepthRoom(1.0), 1);
  const TrialProblem at_two = MakeTrialProblem(doubled, DepthRoom(2.0), 1);
  ASSERT_EQ(at_two.problem.measurements.size(), at_one.problem.measurements.size());
  for (std::size_t i = 0; i < at_one.problem.measurements.size(); ++i) {
    const PlaneMeasurement& one = at_one.problem.measurements[i];
    const PlaneMeasurement& two = at_two.problem.measurements[i];
    EXPECT_TRUE(two.m_c.isApprox(2.0 * one.m_c, 1e-9)) << i;
    EXPECT_TRUE(two.sqrt_information.isApprox(0.5 * one.sqrt_information, 1e-6)) << i;
  }
}

TEST(LabSweepScenes, OnlyALevelThatShapesTheSceneHasAScenePerLevel) {
  InputStore inputs;  // a synthetic scene: nothing is read
  ExperimentConfig config = RoomSeenWhole(1.0);
  EXPECT_FALSE(LevelsShapeTheScene(config));
  config.sweep = SweepSpec{"meas-noise", 0.0, 0.02, 3};
  EXPECT_FALSE(LevelsShapeTheScene(config));
  EXPECT_FALSE(CheckLevelScenes(config, 0, 3, inputs).has_value());

  config.sweep = SweepSpec{"scene-scale", 1.0, 3.0, 3};
  EXPECT_TRUE(LevelsShapeTheScene(config));
  EXPECT_FALSE(CheckLevelScenes(config, 0, 3, inputs).has_value());
  const PreparedScene unit = Prepare(RoomSeenWhole(1.0));
  for (std::size_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    const Expected<PreparedScene> level = PrepareLevelScene(config, p, inputs);
    ASSERT_TRUE(level) << level.error().Text();
    const double s = 1.0 + static_cast<double>(p);
    EXPECT_TRUE(level.value().truth.planes[0].isApprox(s * unit.truth.planes[0], 1e-14));
  }
  EXPECT_EQ(ConfigAtSweepPoint(config, 2.5).scene_scale, 2.5);
  config.sweep = SweepSpec{"depth-noise-b", 0.0, 0.002, 2};
  EXPECT_TRUE(LevelsShapeTheScene(config));
  EXPECT_EQ(ConfigAtSweepPoint(config, 0.002).sensor.rgbd.depth_noise_b_per_m, 0.002);
}

TEST(LabSweepScenes, ALevelWhoseSceneCannotBePreparedIsNamed) {
  InputStore inputs;
  ExperimentConfig config;  // frustum visibility, 10 m range: at 1000 times the room no plane is in range
  config.sweep = SweepSpec{"scene-scale", 1.0, 1000.0, 2};
  EXPECT_TRUE(PrepareLevelScene(config, 0, inputs));
  EXPECT_FALSE(CheckLevelScenes(config, 0, 1, inputs).has_value());  // the first level alone
  const std::optional<InputError> error = CheckLevelScenes(config, 0, 2, inputs);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->Text().find("no plane is seen by two cameras"), std::string::npos) << error->Text();
  EXPECT_NE(error->Text().find("(at scene-scale = 1000)"), std::string::npos) << error->Text();
  const Expected<PreparedScene> level = PrepareLevelScene(config, 1, inputs);
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().Text(), error->Text());
}

// A whitened residual counts standard deviations, so its cost has no unit; an unwhitened one is in metres.
TEST(LabCostUnit, EachMethodsCostIsInTheUnitOfItsResiduals) {
  SensorConfig rgbd;
  rgbd.kind = SensorKind::kRgbd;
  auto given = [](std::vector<bool> whitened) {
    TrialProblem problem;
    for (const bool w : whitened) problem.problem.measurements.push_back({0, 0, Eigen::Vector3d::Ones(), w});
    return problem;
  };
  struct Case {
    const char* name;
    bool depth_sensor;
    std::optional<TrialProblem> given_problem;
    Weighting weighting;
    CostUnit unit;
  };
  const std::vector<Case> cases = {
      {"measured planes", false, std::nullopt, Weighting::kIdentity, CostUnit::kSquareMetres},
      {"fitted planes, identity", true, std::nullopt, Weighting::kIdentity, CostUnit::kSquareMetres},
      {"fitted planes, fitted", true, std::nullopt, Weighting::kFitted, CostUnit::kNone},
      {"problem file, none whitened", false, given({false, false}), Weighting::kIdentity, CostUnit::kSquareMetres},
      {"problem file, all whitened", false, given({true, true, true}), Weighting::kIdentity, CostUnit::kNone},
      {"problem file, some whitened", false, given({true, false, true}), Weighting::kIdentity, CostUnit::kMixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedScene prepared;
    if (c.depth_sensor) prepared.depth_sensor = MakeDepthSensor(rgbd, 80.0, 10.0);
    prepared.given_problem = c.given_problem;
    Method method;
    method.weighting = c.weighting;
    EXPECT_EQ(MethodCostUnit(prepared, method), c.unit);
  }
}

// A small room run that keeps the program tests quick: a coarse image and few cameras.
const std::vector<std::string> kRgbdRun = {"--sensor", "rgbd",        "--image", "160x120",  "--cameras",
                                           "10",       "--rot-noise", "0.01",    "--trials", "3"};
const std::vector<std::string> kScaleSweep = {"--sweep", "scene-scale=0.5:1.5:3", "--max-range", "30"};

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(LabSceneLevelProgram, EachLevelHasItsSceneAndTheFilesAreTheSameOnOneThreadAndOnThree) {
  ScratchDir scratch;
  std::vector<ProgramRun> runs;
  for (const std::string threads : {"1", "3"}) {
    runs.push_back(
        Planelab(With(With(kRgbdRun, kScaleSweep), {"--weighting", "all", "--threads", threads, "--omit-timings",
                                                    "--json", scratch.File("t" + threads + ".json")}),
                 scratch));
    ASSERT_EQ(runs.back().status, 0) << runs.back().err;
  }
  EXPECT_EQ(ReadText(scratch.File("t1.json")), ReadText(scratch.File("t3.json")));
  EXPECT_EQ(Lines(runs[0].out, "  this level's scene: ").size(), 3u) << runs[0].out;

  const json results = json::parse(ReadText(scratch.File("t1.json")));
  EXPECT_FALSE(results["config"].contains("scene-scale"));  // the configuration's own scale, 1
  EXPECT_FALSE(results["config"].contains("depth-noise-a"));
  ASSERT_EQ(results["runs"].size(), 3u);
  for (const json& run : results["runs"]) {
    ASSERT_TRUE(run.contains("scene")) << run["sweep"].dump();
    EXPECT_TRUE(run["scene"]["points_per_observation"].is_object());
    EXPECT_EQ(run["scene"]["cameras"], results["scene"]["cameras"]);
  }

  const ProgramRun again =
      Planelab({"--config", scratch.File("t1.json"), "--omit-timings", "--json", scratch.File("again.json")}, scratch);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadText(scratch.File("t1.json")), ReadText(scratch.File("again.json")));
}

// A sweep over a noise level keeps one scene for every level: its runs carry none of their own.
TEST(LabSceneLevelProgram, ASweepOverTheDrawsAloneKeepsOneScene) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(
      With(kRgbdRun, {"--sweep", "rot-noise=0:0.01:2", "--omit-timings", "--json", scratch.File("out.json")}), scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Lines(run.out, "  this level's scene: ").empty()) << run.out;
  const json results = json::parse(ReadText(scratch.File("out.json")));
  for (const json& level : results["runs"]) {
    EXPECT_FALSE(level.contains("scene"));
  }
}

// The depth noise's terms, each set alone: the other is kept, and the JSON records both in depth-noise.
TEST(LabSceneLevelProgram, EachDepthNoiseTermSetAloneKeepsTheOther) {
  struct Case {
    std::vector<std::string> args;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {{"--depth-noise-a", "0.002"}, "0.002,0.0019"},
      {{"--depth-noise-b", "0"}, "0.0012,0"},
      {{"--depth-noise", "0,0.003", "--depth-noise-a", "0.002"}, "0.002,0.003"},
      {{"--depth-noise-b", "0.001", "--depth-noise", "0.004,0.002"}, "0.004,0.001"},  // the term over the pair
  };
  ScratchDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    const ProgramRun run = Planelab(With(With(kRgbdRun, c.args), {"--json", scratch.File("out.json")}), scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(ReadText(scratch.File("out.json")))["config"]["depth-noise"], c.recorded);
  }
}

// Shards of a sweep over the scene, one level each, merge into the whole run's files.
TEST(LabSceneLevelProgram, ShardsOfASweepOverTheSceneMergeIntoTheWholeRun) {
  ScratchDir scratch;
  const std::vector<std::string> study = With(With(kRgbdRun, kScaleSweep), {"--omit-timings"});
  const ProgramRun whole = Planelab(With(study, {"--json", scratch.File("whole.json")}), scratch);
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::vector<std::string> merge = {"merge", "--json", scratch.File("merged.json")};
  for (const std::string level : {"2", "0", "1"}) {
    const std::string file = scratch.File("level" + level + ".json");
    const ProgramRun shard = Planelab(With(study, {"--sweep-level", level, "--json", file}), scratch);
    ASSERT_EQ(shard.status, 0) << shard.err;
    EXPECT_EQ(json::parse(ReadText(file))["runs"][0]["scene"],
              json::parse(ReadText(scratch.File("whole.json")))["runs"][std::stoi(level)]["scene"]);
    merge.push_back(file);
  }
  const ProgramRun merged = Planelab(merge, scratch);
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(ReadText(scratch.File("merged.json")), ReadText(scratch.File("whole.json")));
}

TEST(LabSceneLevelProgram, BadLevelsGiveOneLineAndExitStatusTwo) {
  const std::vector<UsageErrorCase> cases = {
      {{"--scene-scale", "0"}, "--scene-scale: '0' must be greater than 0"},
      {{"--scene-scale", "-2"}, "--scene-scale: '-2' is out of range"},
      {{"--scene-scale", "nan"}, "--scene-scale: not a number"},
      {{"--scene-scale", "1e5"}, "--scene-scale: '1e5' is out of range"},
      {{"--scene-scale", ""}, "--scene-scale: empty value"},
      {{"--depth-noise-a", "-0.001"}, "--depth-noise-a: '-0.001' is out of range"},
      {{"--depth-noise-b", "-1"}, "--depth-noise-b: '-1' is out of range"},
      {{"--depth-noise-b", "inf"}, "--depth-noise-b: not a number"},
      {{"--depth-noise", "0,0.002", "--depth-noise-b", "0"}, "--depth-noise-b: B = 0 with A = 0"},
      {{"--depth-noise", "0.001,0", "--depth-noise-a", "0"}, "--depth-noise-a: A = 0 with B = 0"},
      {{"--sweep", "scene-scale=0:2:3"}, "--sweep: scene-scale: '0' must be greater than 0"},
      {{"--depth-noise", "0,0.002", "--sweep", "depth-noise-b=0:0.002:3"}, "--sweep: depth-noise-b: B = 0 with A = 0"},
      {{"--sweep", "depth-noise-a=-0.001:0.001:3"}, "--sweep: depth-noise-a: '-0.001' is out of range"},
      {{"--sweep", "depth-noise=0:1:2"}, "--sweep: 'depth-noise' cannot be swept; one of"},
      {{"--problem", "any.txt", "--scene-scale", "2"}, "--problem holds its scene as it is: it takes no --scene-scale"},
  };
  ExpectUsageErrors(cases);
}

// A level whose scene has nothing to adjust is an input error that names the level, before any trial.
TEST(LabSceneLevelProgram, ALevelWithNothingToAdjustIsAnInputErrorNamingIt) {
  ScratchDir scratch;
  const ProgramRun run =
      Planelab(With(kRgbdRun, {"--sweep", "scene-scale=1:1000:2", "--json", scratch.File("out.json")}), scratch);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(CountLines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find("(at scene-scale = 1000)"), std::string::npos) << run.err;
  EXPECT_FALSE(planelab_test::Exists(scratch.File("out.json")));
}

// The table labels the cost of each method in its own unit: metres squared for identity weighting, none
// for the whitened fits; the JSON names each method's unit whenever one is not metres squared.
TEST(LabSceneLevelProgram, TheCostIsLabelledInEachMethodsUnit) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> cost_rows;  // of the first block, in order
    json cost_units;
  };
  const std::vector<Case> cases = {
      {{"--cameras", "10", "--trials", "3", "--plane-param", "all"}, {"cost (m^2) "}, json()},
      {With(kRgbdRun, {"--weighting", "identity"}), {"cost (m^2) "}, json()},
      {With(kRgbdRun, {"--weighting", "fitted"}), {"cost (whitened, no unit) "}, json({{"fit/fitted", "1"}})},
      {With(kRgbdRun, {"--weighting", "all"}),
       {"cost (m^2) ", "cost (whitened, no unit) "},
       json({{"fit/identity", "m^2"}, {"fit/fitted", "1"}})},
  };
  ScratchDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProgramRun run = Planelab(With(c.args, {"--json", scratch.File("out.json")}), scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> rows = Lines(run.out, "cost (");
    ASSERT_GE(rows.size(), c.cost_rows.size()) << run.out;
    for (std::size_t r = 0; r < c.cost_rows.size(); ++r) EXPECT_EQ(rows[r].rfind(c.cost_rows[r], 0), 0u) << rows[r];
    const json results = json::parse(ReadText(scratch.File("out.json")));
    EXPECT_EQ(results.contains("cost_units") ? results["cost_units"] : json(), c.cost_units);
    if (c.cost_rows.size() == 2) {
      // Each row holds its own methods' costs and a dash for the other's.
      const std::string metres = rows[0].substr(28);
      const std::string whitened = rows[1].substr(28);
      EXPECT_EQ(metres.substr(metres.size() - 1), "-") << rows[0];
      EXPECT_NE(whitened.find(" - "), std::string::npos) << rows[1];
    }
  }
}

}  // namespace
}  // namespace planarkit::lab
