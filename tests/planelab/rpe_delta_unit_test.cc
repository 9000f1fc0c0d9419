// The relative pose error over a distance in metres of path or seconds of stamps: the pose pairs on
// hand-made trajectories, and planelab's figures over them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lab_test_support.h"
#include "planarkit/lab/evaluation/metrics.h"
#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/scenes/synthetic_scene.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;

// The rotations are all the identity and the motion is along x alone, so the path between
// neighbours is just the difference of their x values and the expected pairs can be worked out by
// hand.
PoseList AlongX(const std::vector<double>& xs) {
  PoseList poses;
  for (const double x : xs) poses.push_back(SE3Pose::FromCameraToWorld(Eigen::Quaterniond::Identity(), {x, 0, 0}));
  return poses;
}

// std::pair brings the equality that EXPECT_EQ needs, and GoogleTest can print it when lists
// differ.
std::vector<std::pair<std::size_t, std::size_t>> AsPairs(const std::vector<PosePair>& pairs) {
  std::vector<std::pair<std::size_t, std::size_t>> plain;
  for (const PosePair& pair : pairs) plain.emplace_back(pair.first, pair.second);
  return plain;
}

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(LabRpePairs, EachPoseIsPairedWithTheFirstOneTheDistanceAway) {
  // The steps are 0.4, 0.6, 0.5 and 1.5 m. A pose may be the second of several pairs, as pose 4
  // is, but starts at most one, and the last pose starts none. In the seconds case below, 0.3 −
  // 0.1 in doubles comes out just under 0.2, so a plain comparison without an allowance for
  // rounding would miss the pair {1, 3}.
  const PoseList poses = AlongX({0.0, 0.4, 1.0, 1.5, 3.0});
  EXPECT_EQ(AsPairs(RpePairs(poses, {}, RpeDeltaUnit::kFrames, 2)), (Pairs{{0, 2}, {1, 3}, {2, 4}}));
  // 1 m of path: from 0 the pose at 1.0, from 0.4 the one at 1.5, from 1.0 and from 1.5 the one at 3.0.
  EXPECT_EQ(AsPairs(RpePairs(poses, {}, RpeDeltaUnit::kMetres, 1.0)), (Pairs{{0, 2}, {1, 3}, {2, 4}, {3, 4}}));
  // 0.2 s: a stamp exactly 0.2 s later counts (0.1 → 0.3).
  EXPECT_EQ(AsPairs(RpePairs(poses, {0.0, 0.1, 0.25, 0.3, 0.6}, RpeDeltaUnit::kSeconds, 0.2)),
            (Pairs{{0, 2}, {1, 3}, {2, 4}, {3, 4}}));
  // The path, not the displacement: back and forth over 1 m covers 2 m at the third pose.
  EXPECT_EQ(AsPairs(RpePairs(AlongX({0.0, 1.0, 0.0, 1.0}), {}, RpeDeltaUnit::kMetres, 2.0)), (Pairs{{0, 2}, {1, 3}}));
  // The whole path is 3 m long, so nothing is 10 m apart. The function answers with an empty list,
  // and the program turns that case into an error, as the last test shows.
  EXPECT_TRUE(RpePairs(poses, {}, RpeDeltaUnit::kMetres, 10.0).empty());
  // Over the frame pairs, the error is RelativePoseErrorAt's.
  const PoseList moved = AlongX({0.0, 0.5, 1.1, 1.4, 3.3});
  const RelativePoseError at = RelativePoseErrorAt(moved, poses, 2);
  // The pairs are chosen on the reference poses, not on the moved ones. Over metres this matters,
  // because noise in an estimate would change its path length and with it the pairs.
  const RelativePoseError over = RelativePoseErrorOver(moved, poses, RpePairs(poses, {}, RpeDeltaUnit::kFrames, 2));
  EXPECT_EQ(at.translation_m, over.translation_m);
  EXPECT_EQ(at.rotation_deg, over.rotation_deg);
}

TEST(LabRpeDeltaUnit, PlanelabsFiguresRunOverThePairsOfTheUnit) {
  ScratchDir scratch;
  const std::vector<std::string> noisy = {"--rot-noise", "0.01", "--trans-noise", "0.05", "--meas-noise", "0.01",
                                          "--trials", "2", "--omit-timings"};
  // Metres: the figure of the saved estimate over RpePairs of the saved truth.
  std::vector<std::string> metres = {"--cameras", "15", "--planes", "8", "--rpe-delta", "0.8", "--rpe-delta-unit",
                                     "m", "--save-dir", scratch.File("saved"), "--json", scratch.File("m.json")};
  // Both parts of the test append the same noise options, so trial count and noise are set in one
  // place.
  metres.insert(metres.end(), noisy.begin(), noisy.end());
  const ProgramRun run = Planelab(metres, scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  relative pose error over 0.8 m of path (--rpe-delta)\n"), std::string::npos) << run.out;
  const json results = json::parse(ReadText(scratch.File("m.json")));
  EXPECT_EQ(results["config"]["rpe-delta"], 0.8);
  EXPECT_EQ(results["config"]["rpe-delta-unit"], "m");
  // A run without a sweep still saves under level0. The trial read here has to be the one whose
  // figures are taken from the JSON below, trial 0.
  const auto truth = ReadTrajectoryFile(scratch.File("saved/level0/trial0/groundtruth.tum"), TrajectoryFormat::kTum);
  const auto estimate = ReadTrajectoryFile(scratch.File("saved/level0/trial0/cp.tum"), TrajectoryFormat::kTum);
  ASSERT_TRUE(truth.ok() && estimate.ok());
  const RelativePoseError expected = RelativePoseErrorOver(
      estimate.value().poses, truth.value().poses, RpePairs(truth.value().poses, {}, RpeDeltaUnit::kMetres, 0.8));
  const json& after = results["runs"][0]["trials"][0]["methods"]["cp"]["after"];
  // Near rather than equal, because the poses have been through a text file while the JSON's
  // figures come from the run itself.
  EXPECT_NEAR(after["rpe_translation_m"].get<double>(), expected.translation_m, 1e-9);
  EXPECT_NEAR(after["rpe_rotation_deg"].get<double>(), expected.rotation_deg, 1e-7);

  // Seconds on a TUM file stamped 0, 1, 2, ...: 2.5 s pairs each pose with the third after it, as 3 frames do.
  SyntheticSceneOptions options;
  // With 12 poses one second apart, 2 s is too short and the third pose after is the first at
  // least 2.5 s away. Both units therefore give the 9 pairs (0, 3) to (8, 11).
  options.cameras = 12;
  const Scene scene = MakeSyntheticScene(options);
  std::ostringstream planes;
  WritePlanes(planes, scene.planes);
  planelab_test::WriteText(scratch.File("planes.txt"), planes.str());
  std::ostringstream tum;
  WriteTumTrajectory(tum, scene.poses, scene.stamps);
  planelab_test::WriteText(scratch.File("tum.txt"), tum.str());
  // Runs planelab on the two files and returns the second trial's figures. The return type is
  // deduced as a json value, so the element is copied out before the parsed document is destroyed.
  // EXPECT_EQ is used because ASSERT_EQ works only in functions returning void.
  auto figures = [&](const std::vector<std::string>& delta, const std::string& name) {
    std::vector<std::string> args = {"--trajectory", scratch.File("tum.txt"), "--plane-file",
                                     scratch.File("planes.txt"), "--json", scratch.File(name)};
    args.insert(args.end(), delta.begin(), delta.end());
    args.insert(args.end(), noisy.begin(), noisy.end());
    const ProgramRun files = Planelab(args, scratch);
    EXPECT_EQ(files.status, 0) << files.err;
    return json::parse(ReadText(scratch.File(name)))["runs"][0]["trials"][1]["methods"]["cp"]["after"];
  };
  const json seconds = figures({"--rpe-delta", "2.5", "--rpe-delta-unit", "s"}, "s.json");
  const json frames = figures({"--rpe-delta", "3"}, "f.json");
  // Exact equality is right here: the two runs differ only in how the distance is given, so the
  // same pairs of the same poses are averaged.
  EXPECT_EQ(seconds["rpe_translation_m"], frames["rpe_translation_m"]);
  EXPECT_EQ(seconds["rpe_rotation_deg"], frames["rpe_rotation_deg"]);
}

TEST(LabRpeDeltaUnit, AUnitTheSceneCannotMeasureIsAnError) {
  planelab_test::ExpectUsageErrors({
      {{"--rpe-delta", "1.5"}, "--rpe-delta: 1.5 frames: a frame distance is a whole number"},
      {{"--rpe-delta", "0"}, "--rpe-delta: '0' must be greater than 0"},
      {{"--rpe-delta-unit", "s"}, "--rpe-delta-unit s needs the poses' stamps: a TUM --trajectory"},
      {{"--rpe-delta-unit", "km"}, "--rpe-delta-unit: 'km' is not one of frames|m|s"},
  });
  ScratchDir scratch;
  // The options are well formed, and only the generated scene shows that its path is too short, so
  // the program stops with status 1 instead of reporting a figure over no pairs.
  const ProgramRun far = Planelab({"--cameras", "5", "--rpe-delta", "100", "--rpe-delta-unit", "m"}, scratch);
  EXPECT_EQ(far.status, 1);
  EXPECT_EQ(far.err, "planelab: --rpe-delta: no two poses are 100 m of path apart\n");
}

}  // namespace
}  // namespace planarkit::lab
