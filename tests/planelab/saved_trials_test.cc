// planelab --save-dir: the saved trials' trajectories and planes read back, each against the figures the
// JSON reports for it, and the index that lists them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "lab_test_support.h"
#include "planarkit/lab/evaluation/metrics.h"
#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/scenes/synthetic_scene.h"
#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/studies/saved_trials.h"

namespace {

using nlohmann::json;
using planarkit::lab::TrajectoryFormat;
using planelab_test::Exists;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;

// Returns a value, so it cannot use ASSERT_TRUE. A failed read is recorded and gives an empty
// list, which the caller's size check on the true trajectory then catches.
planarkit::lab::PoseList ReadTum(const std::string& path) {
  const auto read = planarkit::lab::ReadTrajectoryFile(path, TrajectoryFormat::kTum);
  EXPECT_TRUE(read.ok()) << read.error().Text();
  return read.ok() ? read.value().poses : planarkit::lab::PoseList{};
}

TEST(LabSavedTrials, EveryAskedTrialAndLevelIsSavedWithItsTruthInitialGuessAndEstimates) {
  ScratchDir scratch;
  const std::string dir = scratch.File("saved");
  const ProgramRun run =
      Planelab({"--cameras", "12", "--planes", "8", "--seed", "3", "--plane-noise", "0.02", "--rot-noise", "0.01",
                "--trans-noise", "0.05", "--trials", "4", "--plane-param", "all", "--sweep", "meas-noise=0:0.01:2",
                "--save-dir", dir, "--save-trials", "1,3", "--omit-timings", "--json", scratch.File("out.json")},
               scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json results = json::parse(ReadText(scratch.File("out.json")));
  const json index = json::parse(ReadText(dir + "/index.json"));
  EXPECT_EQ(index["format"], "planelab saved trials 1");
  EXPECT_EQ(index["sweep"], "meas-noise");
  EXPECT_EQ(index["patches"], true);  // a synthetic scene's own
  // The sweep 0:0.01:2 has the two levels 0 and 0.01, and trials 1 and 3 are asked for at each.
  // The assertion also protects the indexing in the loop.
  ASSERT_EQ(index["trials"].size(), 4u);  // two levels, two trials each

  // Rebuilds the scene the program generated. The three values have to match --cameras, --planes
  // and --seed above, and the other options stay at their defaults on both sides; otherwise the
  // saved truth would be compared with a different scene.
  planarkit::lab::SyntheticSceneOptions options;
  options.cameras = 12;
  options.planes = 8;
  options.seed = 3;
  const planarkit::lab::Scene scene = planarkit::lab::MakeSyntheticScene(options);
  // The keys that --plane-param all stands for, each of which has to have files in every saved
  // trial.
  const std::set<std::string> keys = {"cp", "hesse", "quat", "anchored"};
  for (std::size_t e = 0; e < 4; ++e) {
    const json& entry = index["trials"][e];
    // Entries are listed level by level, with the trials ascending inside a level: e = 2 is level
    // 1, trial 1, and e = 3 is level 1, trial 3.
    const int level = static_cast<int>(e / 2);
    const int trial = e % 2 == 0 ? 1 : 3;
    SCOPED_TRACE("level " + std::to_string(level) + " trial " + std::to_string(trial));
    EXPECT_EQ(entry["level"], level);
    EXPECT_EQ(entry["trial"], trial);
    EXPECT_EQ(entry["value"], level == 0 ? 0.0 : 0.01);
    // The index gives paths relative to the save directory, so dir is put in front only when a
    // file is opened.
    const std::string trial_dir = "level" + std::to_string(level) + "/trial" + std::to_string(trial);
    EXPECT_EQ(entry["groundtruth"]["trajectory"], trial_dir + "/groundtruth.tum");
    EXPECT_EQ(entry["initial"]["trajectory"], trial_dir + "/initial.tum");

    const planarkit::lab::PoseList truth = ReadTum(dir + "/" + trial_dir + "/groundtruth.tum");
    ASSERT_EQ(truth.size(), scene.poses.size());
    for (std::size_t j = 0; j < truth.size(); ++j) {
      // Only the camera centres are compared, with Eigen's relative tolerance; rotations are not
      // checked here.
      EXPECT_TRUE(truth[j].Centre().isApprox(scene.poses[j].Centre(), 1e-12));
    }
    // Every figure the JSON gives the trial is the one of the saved files.
    const json& reported = results["runs"][level]["trials"][trial];
    // The JSON holds all four trials of a level while the index lists only the saved ones, so the
    // reported figures are picked by trial number and not by e.
    const planarkit::lab::PoseList initial = ReadTum(dir + "/" + entry["initial"]["trajectory"].get<std::string>());
    EXPECT_NEAR(planarkit::lab::AbsoluteTrajectoryError(initial, truth), reported["before"]["ate_m"].get<double>(),
                1e-9);
    // Collects the keys found so that the comparison after the loop catches a missing method as
    // well as an unexpected one.
    std::set<std::string> saved;
    for (const auto& [key, files] : entry["methods"].items()) {
      saved.insert(key);
      EXPECT_EQ(files["trajectory"], trial_dir + "/" + key + ".tum");
      const planarkit::lab::PoseList estimate = ReadTum(dir + "/" + files["trajectory"].get<std::string>());
      const json& after = reported["methods"][key]["after"];
      // The fixed pose is left out, as in the JSON's translation figure; counting it in would
      // change the mean. The trajectory error below takes no such argument and runs over the whole
      // trajectory.
      EXPECT_NEAR(planarkit::lab::CameraTranslationRmse(estimate, truth, planarkit::lab::kFixedPose),
                  after["translation_m"].get<double>(), 1e-9)
          << key;
      EXPECT_NEAR(planarkit::lab::AbsoluteTrajectoryError(estimate, truth), after["ate_m"].get<double>(), 1e-9)
          << key;
      const auto planes = planarkit::lab::ReadPlaneFile(dir + "/" + files["planes"].get<std::string>());
      ASSERT_TRUE(planes.ok()) << planes.error().Text();
      EXPECT_EQ(planes.value().size(), 8u);
    }
    EXPECT_EQ(saved, keys);
  }
  // Trials not asked for are not saved.
  EXPECT_FALSE(Exists(dir + "/level0/trial0"));
  // Trials 0 and 2 were not asked for, and one is looked up at each level.
  EXPECT_FALSE(Exists(dir + "/level1/trial2"));
}

TEST(LabSavedTrials, AMethodKeysSlashBecomesAnUnderscoreAndAllSavesEveryTrial) {
  // A slash left in the name would make the file land in subdirectories. Other characters, such as
  // the hyphen, stay as they are.
  EXPECT_EQ(planarkit::lab::MethodFileName("cp/fit/fitted"), "cp_fit_fitted");
  EXPECT_EQ(planarkit::lab::MethodFileName("pa-elim"), "pa-elim");
  ScratchDir scratch;
  const std::string dir = scratch.File("saved");
  const ProgramRun run = Planelab({"--cameras", "6", "--planes", "6", "--sensor", "rgbd", "--image", "64x48",
                                   "--weighting", "all", "--trials", "2", "--save-dir", dir, "--save-trials", "all"},
                                  scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  // A sample over both trials, both weightings and the three kinds of file: initial guess,
  // estimate and planes.
  for (const char* file : {"level0/trial0/fit_identity.tum", "level0/trial0/fit_fitted.tum",
                           "level0/trial1/fit_fitted.planes.txt", "level0/trial1/initial.tum"}) {
    EXPECT_TRUE(Exists(dir + "/" + file)) << file;
  }
  // Without --save-trials, --save-trial's trial is saved.
  const ProgramRun one =
      Planelab({"--cameras", "6", "--planes", "6", "--trials", "3", "--save-trial", "2", "--save-dir", dir + "2"},
               scratch);
  // This run saves into a directory of its own, so files left by the run above cannot satisfy or
  // spoil the two checks below.
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(Exists(dir + "2/level0/trial2/cp.tum"));
  EXPECT_FALSE(Exists(dir + "2/level0/trial0"));
}

TEST(LabSavedTrials, TheTrialsListIsCheckedAgainstTheRun) {
  // Trials count from 0, so with 3 trials the last valid number is 2 and 3 is refused. A trailing
  // comma leaves an empty entry and is refused too. --save-trials has no meaning without
  // --save-dir, and a run limited by --trial-range cannot be combined with saving.
  planelab_test::ExpectUsageErrors({
      {{"--trials", "3", "--save-dir", "d", "--save-trials", "3"}, "--save-trials: '3' is out of range"},
      {{"--trials", "3", "--save-dir", "d", "--save-trials", "0,"}, "is not a list of trials"},
      {{"--trials", "3", "--save-trials", "1"}, "--save-trials picks the trials that --save-dir saves"},
      {{"--trials", "3", "--save-dir", "d", "--trial-range", "0:1"}, "a shard saves no estimate"},
      {{"--save-dir", ""}, "--save-dir: empty file name"},
  });
}

}  // namespace
