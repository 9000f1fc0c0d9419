// planelab run as a process: the report, the files it writes, reproducibility and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "lab_test_support.h"
#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/scenes/synthetic_scene.h"
#include "planarkit/lab/evaluation/metrics.h"
#include "planarkit/lab/studies/experiment.h"

namespace {

using nlohmann::json;
using planelab_test::Exists;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::WriteText;
using planelab_test::Planelab;
using planelab_test::With;

// The shared noisy experiment; tests extend it with With(). Its numbers are written out again
// further down: six trials, 30 poses, 10 planes, trial 4 and the scene options with seed 1. A
// change here has to be made in those places too.
const std::vector<std::string> kNoisyRun = {"--cameras", "30", "--planes", "10", "--plane-noise", "0.05",
                                            "--rot-noise", "0.01", "--trans-noise", "0.05", "--meas-noise",
                                            "0.01", "--trials", "6", "--seed", "1"};

// The synthetic scene of `options` written as a plane file and a TUM trajectory into `scratch`:
// planes.txt and tum.txt.
void WriteSceneFiles(const planarkit::lab::SyntheticSceneOptions& options, const ScratchDir& scratch) {
  // Poses and planes are taken from one scene, so the two files belong together. The file names
  // are fixed because the callers look them up again under the same names.
  const planarkit::lab::Scene scene = planarkit::lab::MakeSyntheticScene(options);
  std::ostringstream planes;
  planarkit::lab::WritePlanes(planes, scene.planes);
  WriteText(scratch.File("planes.txt"), planes.str());
  std::ostringstream tum;
  planarkit::lab::WriteTumTrajectory(tum, scene.poses, scene.stamps);
  WriteText(scratch.File("tum.txt"), tum.str());
}

// json::parse throws on text that is not valid JSON, an empty file included, so a broken output
// ends the calling test with an exception instead of passing as a null value.
json ReadJson(const std::string& path) { return json::parse(ReadText(path)); }

// Checks the direction of the result, not its size: errors and cost after the adjustment are
// compared with those before it, figure by figure, in the same run's JSON.
TEST(LabProgram, ANoisyRunReportsEveryErrorSmallerAfterTheAdjustment) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(With(kNoisyRun, {"--json", scratch.File("out.json")}), scratch);
  // An assertion rather than an expectation: after a failed run there may be no JSON to read.
  // Streaming run.err puts the program's own message into the test's failure.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("before"), std::string::npos);
  EXPECT_NE(run.out.find("after"), std::string::npos);

  const json results = ReadJson(scratch.File("out.json"));
  // Without a sweep the run of interest is runs[0], and without --plane-param the single method is
  // "cp". The reference points into `results`, which therefore has to outlive it.
  const json& aggregate = results["runs"][0]["aggregate"];
  ASSERT_EQ(results["runs"][0]["trials"].size(), 6u);
  // The figure names come from the JSON's "before" part, so a figure added there is compared here
  // without a change to the test, provided "after" holds the same name.
  for (const auto& [figure, before] : aggregate["before"].items()) {
    SCOPED_TRACE(figure);
    const json& after = aggregate["methods"]["cp"]["after"][figure];
    // Both the mean and the 90th percentile have to shrink, so a good average cannot hide a tail
    // of trials that got worse.
    EXPECT_LT(after["mean"].get<double>(), before["mean"].get<double>());
    EXPECT_LT(after["p90"].get<double>(), before["p90"].get<double>());
  }
  EXPECT_LT(aggregate["methods"]["cp"]["final_cost"]["mean"].get<double>(),
            aggregate["methods"]["cp"]["initial_cost"]["mean"].get<double>());
  // Every trial records its cost per iteration, the initial cost first.
  for (const json& trial : results["runs"][0]["trials"]) {
    const json& cp = trial["methods"]["cp"];
    // Two entries are the least that show an iteration took place: the initial cost and one cost
    // after it.
    ASSERT_GE(cp["cost_per_iteration"].size(), 2u);
    // Compared exactly, with no tolerance: the first entry and "initial_cost" have to be the same
    // number in the file.
    EXPECT_EQ(cp["cost_per_iteration"][0], cp["initial_cost"]);
  }
}

// Runs one experiment with one and with four threads and compares the files byte for byte. This
// holds only if neither the draws nor the order of the output depends on which thread finishes
// first.
TEST(LabProgram, FilesAreIdenticalForOneThreadAndForFour) {
  ScratchDir scratch;
  for (const std::string threads : {"1", "4"}) {
    // --omit-timings is needed because measured times differ from run to run. The output names
    // differ as well (t1.json, t4.json), so the comparison below also requires that neither the
    // thread count nor the output paths are recorded in the files.
    const ProgramRun run = Planelab(With(kNoisyRun, {"--threads", threads, "--omit-timings", "--json",
                                                     scratch.File("t" + threads + ".json"), "--csv",
                                                     scratch.File("t" + threads + ".csv")}),
                                    scratch);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(ReadText(scratch.File("t1.json")), ReadText(scratch.File("t4.json")));
  EXPECT_EQ(ReadText(scratch.File("t1.csv")), ReadText(scratch.File("t4.csv")));
  // With timings omitted, no key with "seconds" in its name may remain, not even one with an empty
  // value. Looking at one file is enough, as the two were just found equal.
  EXPECT_EQ(ReadText(scratch.File("t1.json")).find("seconds"), std::string::npos);
}

// Three ways back from a result file: as --config unchanged, as --config with an option
// overridden, and through the command line it records.
TEST(LabProgram, ARunIsReproducedFromItsJson) {
  ScratchDir scratch;
  ASSERT_EQ(Planelab(With(kNoisyRun, {"--omit-timings", "--json", scratch.File("first.json")}), scratch).status, 0);
  // No option of the experiment is repeated here, only the output ones. Noise levels, trial count
  // and seed have to come from first.json, or the texts compared below would differ.
  const ProgramRun again =
      Planelab({"--config", scratch.File("first.json"), "--omit-timings", "--json", scratch.File("again.json")}, scratch);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadText(scratch.File("first.json")), ReadText(scratch.File("again.json")));

  // Options on the command line override the file's.
  ASSERT_EQ(Planelab({"--config", scratch.File("first.json"), "--trials", "2", "--json", scratch.File("two.json")}, scratch)
                .status,
            0);
  // Two trials instead of the file's six: the value on the command line wins over the one in the
  // configuration.
  EXPECT_EQ(ReadJson(scratch.File("two.json"))["runs"][0]["trials"].size(), 2u);

  // The recorded command line runs the same experiment as well.
  const std::string command = ReadJson(scratch.File("first.json"))["command"];
  // rfind with position 0 tests for a prefix. kNoisyRun gives --seed last, yet it is expected
  // right after --planes: the recorded command is written from the configuration in the program's
  // own option order, not copied from the words typed.
  EXPECT_EQ(command.rfind("planelab --cameras 30 --planes 10 --seed 1", 0), 0u) << command;
}

// Reads the saved files back and recomputes the error figures from them with the library.
// Agreement with the JSON ties three things together: the saved estimate, the true scene and the
// reported numbers.
TEST(LabProgram, SavedFilesHoldTrialZerosEstimateAndTheTruth) {
  ScratchDir scratch;
  const ProgramRun run =
      Planelab(With(kNoisyRun, {"--save-trajectory", scratch.File("est.txt"), "--save-groundtruth",
                                scratch.File("gt.txt"), "--save-planes", scratch.File("planes.txt"), "--json",
                                scratch.File("out.json")}),
               scratch);
  ASSERT_EQ(run.status, 0) << run.err;

  // The true poses are the synthetic scene's, as TUM camera-to-world records.
  planarkit::lab::SyntheticSceneOptions options;
  // These have to equal the values in kNoisyRun. The scene built here then is the one the program
  // built, as the same options and seed give the same scene; the noise options do not enter into
  // it.
  options.cameras = 30;
  options.planes = 10;
  options.seed = 1;
  const planarkit::lab::Scene scene = planarkit::lab::MakeSyntheticScene(options);
  // Read with the automatic format on purpose: the file the program writes has to be recognised as
  // TUM without being told.
  const auto truth = planarkit::lab::ReadTrajectoryFile(scratch.File("gt.txt"), planarkit::lab::TrajectoryFormat::kAuto);
  ASSERT_TRUE(truth.ok()) << truth.error().Text();
  EXPECT_EQ(truth.value().format, planarkit::lab::TrajectoryFormat::kTum);
  // Checked before the loop, which indexes 30 poses in both lists.
  ASSERT_EQ(truth.value().poses.size(), 30u);
  for (std::size_t j = 0; j < 30; ++j) {
    // isApprox is relative: the distance between the two centres is held against 1e-12 times the
    // smaller of their lengths. The file therefore has to keep nearly the full precision of a
    // double.
    EXPECT_TRUE(truth.value().poses[j].Centre().isApprox(scene.poses[j].Centre(), 1e-12));
    // The angle between the two rotations in radians. Comparing angles rather than quaternion
    // components avoids a false difference, since q and -q are the same rotation.
    EXPECT_NEAR(truth.value().poses[j].rotation().angularDistance(scene.poses[j].rotation()), 0.0, 1e-12);
  }

  // Trial 0's estimate: its errors match what the JSON reports for it.
  const auto estimate = planarkit::lab::ReadTrajectoryFile(scratch.File("est.txt"), planarkit::lab::TrajectoryFormat::kTum);
  ASSERT_TRUE(estimate.ok()) << estimate.error().Text();
  // Held by value: the document returned by ReadJson is a temporary, and a reference into it would
  // dangle after this statement. Without --save-trial the saved trial is number 0.
  const json trial0 = ReadJson(scratch.File("out.json"))["runs"][0]["trials"][0]["methods"]["cp"]["after"];
  // The figure leaves out the fixed pose, as the JSON's does.
  EXPECT_NEAR(
      planarkit::lab::CameraTranslationRmse(estimate.value().poses, scene.poses, planarkit::lab::kFixedPose),
      trial0["translation_m"].get<double>(), 1e-9);

  const auto planes = planarkit::lab::ReadPlaneFile(scratch.File("planes.txt"));
  ASSERT_TRUE(planes.ok()) << planes.error().Text();
  // All ten planes of the scene have to be in the file; a missing one would go unnoticed in the
  // error below, which covers just the planes read.
  EXPECT_EQ(planes.value().size(), 10u);
  planarkit::VecVector3d planes_est;
  planarkit::VecVector3d planes_true;
  for (const auto& plane : planes.value()) {
    planes_est.push_back(plane.v_w);
    // The id saved with a plane serves as its index into the scene's planes. The pairs are
    // therefore matched by id, and the order of the records in the file does not matter.
    planes_true.push_back(scene.planes[plane.id].v_w);
  }
  EXPECT_NEAR(planarkit::lab::PlaneNormalRmseDeg(planes_est, planes_true), trial0["plane_normal_deg"].get<double>(),
              1e-6);
}

// Trial 4 lies neither first nor last among the six (0 to 5), so a choice that fell back on either
// end would show.
TEST(LabProgram, SaveTrialPicksTheTrialWhoseEstimateIsSavedBesideTheTruePlanes) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(
      With(kNoisyRun, {"--save-trial", "4", "--save-trajectory", scratch.File("est.txt"), "--save-planes",
                       scratch.File("planes.txt"), "--save-groundtruth-planes", scratch.File("true_planes.txt"),
                       "--json", scratch.File("out.json")}),
      scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  // The truth does not depend on the trial: trials differ in their noise, while cameras and planes
  // come from these options alone. One scene therefore serves for trial 4 as for trial 0.
  planarkit::lab::SyntheticSceneOptions options;
  options.cameras = 30;
  options.planes = 10;
  options.seed = 1;
  const planarkit::lab::Scene scene = planarkit::lab::MakeSyntheticScene(options);
  // A copy of the trials array, since the parsed document is a temporary that ends with this
  // statement.
  const json trials = ReadJson(scratch.File("out.json"))["runs"][0]["trials"];

  // The saved poses' error is trial 4's, not trial 0's.
  const auto estimate =
      planarkit::lab::ReadTrajectoryFile(scratch.File("est.txt"), planarkit::lab::TrajectoryFormat::kTum);
  ASSERT_TRUE(estimate.ok()) << estimate.error().Text();
  const double translation =
      planarkit::lab::CameraTranslationRmse(estimate.value().poses, scene.poses, planarkit::lab::kFixedPose);
  // The error recomputed from the saved poses has to be the one reported for index 4. The fixed
  // pose is left out in the computation just above, as it is in the reported figure.
  EXPECT_NEAR(translation, trials[4]["methods"]["cp"]["after"]["translation_m"].get<double>(), 1e-9);
  // Guards the check above: if trials 0 and 4 had nearly equal errors, a match with trial 4 would
  // not show which of them was saved.
  EXPECT_GT(std::abs(translation - trials[0]["methods"]["cp"]["after"]["translation_m"].get<double>()), 1e-6);

  // The true planes come in the saved estimate's order, each the scene's plane of its id.
  const auto planes = planarkit::lab::ReadPlaneFile(scratch.File("planes.txt"));
  const auto true_planes = planarkit::lab::ReadPlaneFile(scratch.File("true_planes.txt"));
  ASSERT_TRUE(planes.ok()) << planes.error().Text();
  ASSERT_TRUE(true_planes.ok()) << true_planes.error().Text();
  // The loop indexes both lists with one counter, so their sizes have to agree first.
  ASSERT_EQ(true_planes.value().size(), planes.value().size());
  planarkit::VecVector3d planes_est;
  planarkit::VecVector3d planes_true;
  for (std::size_t k = 0; k < planes.value().size(); ++k) {
    const planarkit::lab::ScenePlane& truth = true_planes.value()[k];
    // Equal ids at equal positions are what lets a reader of the two files pair them line by line,
    // without a lookup.
    EXPECT_EQ(truth.id, planes.value()[k].id) << k;
    // Checks the written truth against the scene itself. Without this, two files that were both
    // written from the estimate would agree with each other and pass.
    EXPECT_LT((truth.v_w - scene.planes[truth.id].v_w).norm(), 1e-12) << k;
    planes_est.push_back(planes.value()[k].v_w);
    planes_true.push_back(truth.v_w);
  }
  // The two lists are paired by position, which the id check in the loop has established. The
  // tolerance is in degrees.
  EXPECT_NEAR(planarkit::lab::PlaneNormalRmseDeg(planes_est, planes_true),
              trials[4]["methods"]["cp"]["after"]["plane_normal_deg"].get<double>(), 1e-6);
}

// A trial is counted from zero, so with --trials 3 the number 3 is already one too many. Each
// refusal has to come before anything is written.
TEST(LabProgram, SaveTrialMustNameATrialOfTheRun) {
  ScratchDir scratch;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Four ways to be wrong: one past the end, past the end of the default single trial (0 to 0),
  // negative, and not a number. The first two depend on --trials; the last two are refused for the
  // value alone, with the option's own message.
  const std::vector<Case> cases = {
      {{"--trials", "3", "--save-trial", "3"}, "--save-trial: trial 3 is not run: the trials are 0 to 2 (--trials 3)"},
      {{"--save-trial", "1"}, "the trials are 0 to 0 (--trials 1)"},
      {{"--trials", "3", "--save-trial", "-1"}, "--save-trial: '-1' is out of range"},
      {{"--trials", "3", "--save-trial", "one"}, "--save-trial: not an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // An output file is asked for so that a run that went ahead in spite of the bad trial would
    // leave a trace, which the last check in this loop looks for.
    const ProgramRun run = Planelab(With(c.args, {"--save-planes", scratch.File("planes.txt")}), scratch);
    // Status 2 is the status of a command line that cannot be used; one line on the error stream
    // explains it and the report stays empty.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(scratch.File("planes.txt")));
  }
  // The last trial of a configuration read back from a file.
  ASSERT_EQ(Planelab({"--trials", "3", "--cameras", "8", "--json", scratch.File("three.json")}, scratch).status, 0);
  // The trial count of 3 comes from the configuration file and is not repeated here. Trial 2 is
  // accepted only if the check runs after the file was read; held against the default of one trial
  // it would be refused.
  const ProgramRun last = Planelab(
      {"--config", scratch.File("three.json"), "--save-trial", "2", "--save-planes", scratch.File("planes.txt")},
      scratch);
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_TRUE(Exists(scratch.File("planes.txt")));
}

// A distance d over n cameras leaves n - d pairs. With four cameras, 4 leaves none and is refused,
// while 3 leaves one and runs.
TEST(LabProgram, ARelativePoseErrorNeedsMoreCamerasThanItsFrameDistance) {
  ScratchDir scratch;
  const ProgramRun too_far = Planelab({"--cameras", "4", "--rpe-delta", "4"}, scratch);
  // Status 1, not 2: a distance of 4 is a proper value for the option and fails only against this
  // scene's number of cameras.
  EXPECT_EQ(too_far.status, 1);
  // The whole error stream is compared, line end included, so a second message or other wording
  // fails too.
  EXPECT_EQ(too_far.err, "planelab: --rpe-delta: a frame distance of 4 needs more than 4 poses; the scene has 4\n");
  // Zero is refused for itself, whatever the scene, hence the status of a bad command line.
  EXPECT_EQ(Planelab({"--rpe-delta", "0"}, scratch).status, 2);
  // The largest distance leaves one pair: the first and the last camera.
  const ProgramRun one_pair = Planelab({"--cameras", "4", "--rpe-delta", "3", "--json", scratch.File("out.json")},
                                       scratch);
  ASSERT_EQ(one_pair.status, 0) << one_pair.err;
  EXPECT_EQ(ReadJson(scratch.File("out.json"))["config"]["rpe-delta"], 3);
  // The line ends on both sides make this match a whole line of the report, not a part of a longer
  // one.
  EXPECT_NE(one_pair.out.find("\n  relative pose error over 3 frames (--rpe-delta)\n"), std::string::npos)
      << one_pair.out;
}

// An input that can be read only once (a process substitution, a named FIFO with its writer) is loaded
// and hashed from the same read: its digest is the file's own, and the run does not wait at a second open.
TEST(LabProgram, AnInputThatCanBeReadOnceIsHashedAsRead) {
  ScratchDir scratch;
  planarkit::lab::SyntheticSceneOptions options;
  options.cameras = 8;
  options.planes = 8;
  WriteSceneFiles(options, scratch);
  // The digest to compare with comes from a tool outside the program, taken from the ordinary file
  // that both cases below feed in.
  const ProgramRun sum = planelab_test::RunShell("sha256sum " + planelab_test::ShellQuote(scratch.File("tum.txt")), scratch);
  ASSERT_EQ(sum.status, 0) << sum.err;
  // Quoted once here as a word for the inner command. The complete command is quoted a second time
  // below, when it is handed to bash -c as one argument.
  const std::string tum = planelab_test::ShellQuote(scratch.File("tum.txt"));
  const std::string fifo = planelab_test::ShellQuote(scratch.File("tum.fifo"));
  struct Case {
    std::string name;
    std::string before;      // shell commands run first
    std::string trajectory;  // the --trajectory word, unquoted
  };
  // In the FIFO case cat runs in the background, since opening a FIFO to write blocks until a
  // reader opens it; in the foreground the program would never start. Once cat has ended, a second
  // open for reading would find no writer and wait.
  const std::vector<Case> cases = {
      {"process substitution", "", "<(cat " + tum + ")"},
      {"named FIFO", "mkfifo " + fifo + " && { cat " + tum + " > " + fifo + " & } && ", fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The timeout turns such a wait into a failure: after 120 seconds it ends the program with a
    // nonzero status, where the test would otherwise hang.
    const std::string planelab =
        "timeout 120 " + planelab_test::ShellQuote(PLANELAB_BIN) + " --trials 1 --trajectory " + c.trajectory +
        " --plane-file " + planelab_test::ShellQuote(scratch.File("planes.txt")) + " --json " +
        planelab_test::ShellQuote(scratch.File("once.json"));
    // Run through bash explicitly, because <( ) is not part of the plain POSIX shell language.
    const ProgramRun run =
        planelab_test::RunShell("bash -c " + planelab_test::ShellQuote(c.before + planelab), scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    // The trajectory is the first of the recorded inputs, the plane file the second. Both cases
    // write once.json, and each reads it before the next run replaces it.
    const json input = ReadJson(scratch.File("once.json"))["provenance"]["inputs"][0];
    EXPECT_EQ(input["option"], "--trajectory");
    // sha256sum prints 64 hexadecimal digits followed by the file name, so the first 64 characters
    // are the digest.
    EXPECT_EQ(input["sha256"], sum.out.substr(0, 64));
  }
}

// The provenance of a run on files: the inputs' digests as sha256sum computes them, the run's own part,
// and with --omit-timings the build's part and the inputs alone.
TEST(LabProgram, TheProvenanceNamesEveryInputFileWithItsDigest) {
  ScratchDir scratch;
  planarkit::lab::SyntheticSceneOptions options;
  options.cameras = 8;
  options.planes = 8;
  WriteSceneFiles(options, scratch);
  // Three threads are asked for so that the count found in the provenance can be recognised as the
  // one given. The same words serve for both runs below, which makes their provenance comparable.
  const std::vector<std::string> files = {"--trajectory", scratch.File("tum.txt"), "--plane-file",
                                          scratch.File("planes.txt"), "--threads", "3"};

  ASSERT_EQ(Planelab(With(files, {"--json", scratch.File("out.json")}), scratch).status, 0);
  const json provenance = ReadJson(scratch.File("out.json"))["provenance"];
  // Fixes the size before the loop reads entries 0 and 1.
  ASSERT_EQ(provenance["inputs"].size(), 2u);
  // The order is part of what is tested: position i of the recorded inputs is held against
  // position i of these two arrays.
  const char* const options_in_order[] = {"--trajectory", "--plane-file"};
  const char* const names[] = {"tum.txt", "planes.txt"};
  for (int i = 0; i < 2; ++i) {
    const json& input = provenance["inputs"][i];
    EXPECT_EQ(input["option"], options_in_order[i]);
    // The path is recorded in full, as it was given to the option, not shortened to the file name.
    EXPECT_EQ(input["path"], scratch.File(names[i]));
    const ProgramRun sum =
        planelab_test::RunShell("sha256sum " + planelab_test::ShellQuote(scratch.File(names[i])), scratch);
    ASSERT_EQ(sum.status, 0) << sum.err;
    EXPECT_EQ(input["sha256"], sum.out.substr(0, 64)) << names[i];
  }
  EXPECT_EQ(provenance["threads"], 3);
  // Host and date differ between machines and runs, so only their type can be checked; the same
  // goes for the build's entries below.
  EXPECT_TRUE(provenance["host"].is_string());
  EXPECT_TRUE(provenance["date"].is_string());
  for (const char* key : {"git_describe", "build_type", "compiler", "ceres", "eigen"}) {
    EXPECT_TRUE(provenance[key].is_string()) << key;
  }

  ASSERT_EQ(Planelab(With(files, {"--omit-timings", "--json", scratch.File("omitted.json")}), scratch).status, 0);
  json omitted = ReadJson(scratch.File("omitted.json"))["provenance"];
  // What --omit-timings should leave is derived from the first run: a copy of its provenance with
  // three entries taken out. Comparing the whole objects then finds an entry too many as well as
  // one missing.
  json expected = provenance;
  for (const char* key : {"date", "host", "threads"}) expected.erase(key);
  EXPECT_EQ(omitted, expected);
}

// Runs one experiment twice, with the scene generated inside the program and with the scene read
// from files, and compares the mean figures after the adjustment.
TEST(LabProgram, ASceneFromFilesGivesTheResultsOfTheSameSyntheticScene) {
  ScratchDir scratch;
  planarkit::lab::SyntheticSceneOptions options;
  options.cameras = 30;
  options.planes = 10;
  options.seed = 1;
  WriteSceneFiles(options, scratch);

  ASSERT_EQ(Planelab(With(kNoisyRun, {"--json", scratch.File("synthetic.json")}), scratch).status, 0);
  // The noise options, trial count and seed repeat kNoisyRun by hand, without --cameras and
  // --planes, whose part the files take over. The seed is still needed: with another one the noise
  // added to the scene would differ, and so would the figures.
  const ProgramRun from_files = Planelab(
      {"--trajectory", scratch.File("tum.txt"), "--plane-file", scratch.File("planes.txt"), "--plane-noise", "0.05",
       "--rot-noise", "0.01", "--trans-noise", "0.05", "--meas-noise", "0.01", "--trials", "6", "--seed", "1",
       "--json", scratch.File("files.json")},
      scratch);
  ASSERT_EQ(from_files.status, 0) << from_files.err;

  const json a = ReadJson(scratch.File("synthetic.json"))["runs"][0]["aggregate"]["methods"]["cp"]["after"];
  const json b = ReadJson(scratch.File("files.json"))["runs"][0]["aggregate"]["methods"]["cp"]["after"];
  for (const auto& [figure, spread] : a.items()) {
    SCOPED_TRACE(figure);
    // The tolerance is relative, one millionth of the synthetic run's mean. Exact equality is not
    // asked for, as the scene went through text and back.
    EXPECT_NEAR(spread["mean"].get<double>(), b[figure]["mean"].get<double>(),
                1e-6 * std::abs(spread["mean"].get<double>()));
  }
}

TEST(LabProgram, HelpAllListsEveryOptionAndVersionPrintsTheVersion) {
  ScratchDir scratch;
  const ProgramRun help = Planelab({"--help-all"}, scratch);
  ASSERT_EQ(help.status, 0);
  // A new option has to be added to this list by hand to be covered. The last entry is a
  // subcommand, not an option.
  for (const char* option :
       {"--trajectory", "--trajectory-format", "--plane-file", "--cameras", "--planes", "--seed", "--visibility",
        "--fov", "--max-range", "--plane-noise", "--rot-noise", "--trans-noise", "--meas-noise", "--iterations",
        "--solver", "--trials", "--threads", "--json", "--csv", "--save-trajectory", "--save-groundtruth",
        "--save-planes", "--omit-timings", "--config", "--version", "--plane-param", "--robust", "--robust-scale",
        "--outliers", "--near-origin", "--offset", "--rpe-delta", "--save-trial", "--save-groundtruth-planes",
        "--trial-range", "--sweep-level", "planelab merge"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // Samples of what the help says beside the names: defaults in brackets, units, the pose
  // convention and the accepted values of two options.
  for (const char* detail : {"[10]", "[auto]", "[0: all cores]", "radians", "metres", "camera-to-world",
                             "cp|hesse|quat|anchored|all", "none|huber|cauchy"}) {
    EXPECT_NE(help.out.find(detail), std::string::npos) << detail;
  }
  const ProgramRun version = Planelab({"--version"}, scratch);
  EXPECT_EQ(version.status, 0);
  // Only the prefix is fixed, so a new version number does not break the test.
  EXPECT_EQ(version.out.rfind("planelab ", 0), 0u);
}

// With --plane-param all, one run solves its trials once per form. The test follows this through
// the table, the JSON and both CSV files.
TEST(LabProgram, EveryPlaneParametrisationSolvesTheSameTrialsSideBySide) {
  ScratchDir scratch;
  const ProgramRun run =
      Planelab(With(kNoisyRun, {"--plane-param", "all", "--outliers", "0.05", "--robust", "cauchy", "--json",
                                scratch.File("out.json"), "--csv", scratch.File("out.csv"), "--csv-aggregate",
                                scratch.File("aggregate.csv")}),
               scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  // The order counts: it is compared with the JSON's "methods" array as a whole and is the order
  // of the columns in the table.
  const std::vector<std::string> keys = {"cp", "hesse", "quat", "anchored"};
  // One column per form in each block of the table.
  EXPECT_NE(run.out.find("mean of per-trial RMSE           before         cp      hesse       quat   anchored"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("p90 of per-trial RMSE"), std::string::npos);
  EXPECT_NE(run.out.find("not converged trials"), std::string::npos);
  for (const std::string& key : keys) EXPECT_NE(run.out.find("terminations (" + key + "):"), std::string::npos);

  const json results = ReadJson(scratch.File("out.json"));
  // The version of the JSON layout; a change of that number has to be made here as well.
  EXPECT_EQ(results["format_version"], 3);
  EXPECT_EQ(results["methods"], json(keys));
  EXPECT_EQ(results["config"]["plane-param"], "all");
  // There is one "before" part for the run and an "after" part per method, because the forms start
  // from the same noisy values.
  const json& aggregate = results["runs"][0]["aggregate"];
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const json& method = aggregate["methods"][key];
    EXPECT_EQ(method["failed"], 0);
    // The number itself is left open: a trial may stop at the iteration limit without that being a
    // failure, while "failed" has to be 0.
    EXPECT_TRUE(method["not_converged"].is_number_integer());
    for (const auto& [figure, before] : aggregate["before"].items()) {
      EXPECT_LT(method["after"][figure]["mean"].get<double>(), before["mean"].get<double>()) << figure;
    }
  }
  // The very same draws: each trial's initial cost and outliers are shared by the four forms.
  for (const json& trial : results["runs"][0]["trials"]) {
    // With a rate of 0.05 some measurements of each trial have to be replaced; a count of zero
    // would mean that --outliers had no effect.
    EXPECT_GT(trial["outliers"].get<int>(), 0);
    const double initial = trial["methods"]["cp"]["initial_cost"];
    for (const std::string& key : keys) {
      // A relative tolerance rather than equality: the forms describe the same starting planes in
      // different numbers, so rounding may differ in the last digits.
      EXPECT_NEAR(trial["methods"][key]["initial_cost"].get<double>(), initial, 1e-9 * initial) << key;
    }
  }
  // Before and after rows for each form and trial; in the aggregate file, for each form and statistic
  // (mean, median, p90, sd and the interval's two ends). Each file's header: program, command,
  // configuration and the provenance's eight entries (no input file), then the column names.
  const std::string csv = ReadText(scratch.File("out.csv"));
  // Looks for trial 0's "after" row of each form; the row count below takes care of the rest.
  for (const std::string& key : keys) EXPECT_NE(csv.find(",0," + key + ",after,"), std::string::npos) << key;
  // 12 header lines (3 + 8 + 1) and 4 forms x 6 trials x 2 rows, before and after, = 48 rows: 60
  // lines.
  EXPECT_EQ(planelab_test::CountLines(csv), 3 + 8 + 1 + 4 * 6 * 2);
  const std::string aggregate_csv = ReadText(scratch.File("aggregate.csv"));
  for (const std::string& key : keys) {
    EXPECT_NE(aggregate_csv.find(",median," + key + ",after,"), std::string::npos) << key;
  }
  // The same sum by coincidence: here the 6 counts the statistics, not the trials. A change of
  // --trials alters the number of lines in the other file but not in this one.
  EXPECT_EQ(planelab_test::CountLines(aggregate_csv), 3 + 8 + 1 + 4 * 6 * 2);
}

// Takes options through the round trip to the JSON, to the recorded command and back through
// --config. They include a flag without a value, which the two forms have to write differently.
TEST(LabProgram, TheNewOptionsReadBackFromTheJsonAndItsCommandLine) {
  ScratchDir scratch;
  const std::vector<std::string> args = {"--cameras", "12", "--planes", "8", "--near-origin", "--offset", "5",
                                         "--outliers", "0.1", "--robust", "huber", "--robust-scale", "0.2",
                                         "--plane-param", "hesse", "--meas-noise", "0.01", "--trials", "2",
                                         "--omit-timings"};
  ASSERT_EQ(Planelab(With(args, {"--json", scratch.File("first.json")}), scratch).status, 0);
  const json first = ReadJson(scratch.File("first.json"));
  // In the JSON the flag is a boolean, true, not a string or a number.
  EXPECT_EQ(first["config"]["near-origin"], true);
  EXPECT_EQ(first["config"]["plane-param"], "hesse");
  // A single method is still written as an array, so a reader of the file needs no special case.
  EXPECT_EQ(first["methods"], json::array({"hesse"}));
  // The flag takes no value on the command line it is written back as.
  const std::string command = first["command"];
  // The space after the flag followed directly by --offset shows that no "true" was put between
  // them; such a word would not be accepted on the command line as part of the flag.
  EXPECT_NE(command.find(" --near-origin --offset 5 "), std::string::npos) << command;
  EXPECT_NE(command.find(" --robust huber --robust-scale 0.2"), std::string::npos) << command;

  const ProgramRun again = Planelab(
      {"--config", scratch.File("first.json"), "--omit-timings", "--json", scratch.File("again.json")}, scratch);
  ASSERT_EQ(again.status, 0) << again.err;
  // Byte equality covers the options not looked at one by one above, as a lost one would change
  // the configuration or the results.
  EXPECT_EQ(ReadText(scratch.File("first.json")), ReadText(scratch.File("again.json")));
}

// The same three trials are aggregated twice: by default over those that converged, here none, and
// then over all of them with --include-unconverged.
TEST(LabProgram, AggregatesRunOverTheConvergedTrialsUnlessAllAreAsked) {
  ScratchDir scratch;
  // One iteration from a noisy start stops every trial at the limit.
  const std::vector<std::string> args = {"--cameras", "10",    "--planes",     "7",    "--rot-noise", "0.02",
                                         "--trans-noise", "0.05", "--meas-noise", "0.01", "--iterations", "1",
                                         "--trials", "3", "--omit-timings"};
  const ProgramRun converged = Planelab(With(args, {"--json", scratch.File("converged.json")}), scratch);
  // Trials that stop at the iteration limit do not make the run fail; it reports them and ends
  // with status 0.
  ASSERT_EQ(converged.status, 0) << converged.err;
  const json none = ReadJson(scratch.File("converged.json"))["runs"][0]["aggregate"];
  EXPECT_EQ(none["aggregated_over"], "converged");
  EXPECT_EQ(none["methods"]["cp"]["not_converged"], 3);
  EXPECT_EQ(none["methods"]["cp"]["converged"], 0);
  // "aggregated" is the number of trials behind the statistics. By default it follows "converged",
  // so both are 0 while "not_converged" is 3.
  EXPECT_EQ(none["methods"]["cp"]["aggregated"], 0);
  EXPECT_TRUE(none["methods"]["cp"]["after"]["rotation_deg"]["mean"].is_null());  // NaN: no trial to average
  // The errors before the adjustment do not depend on convergence, so they have a mean even when
  // no trial is left for "after".
  EXPECT_FALSE(none["before"]["rotation_deg"]["mean"].is_null());
  EXPECT_NE(converged.out.find("statistics over 0"), std::string::npos) << converged.out;
  EXPECT_NE(converged.out.find("after: over each method's converged trials"), std::string::npos);

  // The arguments are otherwise the same, so the trials are too, and the differences below come
  // from the choice of trials alone.
  const ProgramRun all =
      Planelab(With(args, {"--include-unconverged", "--json", scratch.File("all.json")}), scratch);
  ASSERT_EQ(all.status, 0) << all.err;
  const json results = ReadJson(scratch.File("all.json"));
  EXPECT_EQ(results["config"]["include-unconverged"], true);
  EXPECT_NE(results["command"].get<std::string>().find(" --include-unconverged"), std::string::npos);
  const json& every = results["runs"][0]["aggregate"];
  EXPECT_EQ(every["aggregated_over"], "all");
  EXPECT_EQ(every["methods"]["cp"]["aggregated"], 3);
  // get<double> throws on a null, so this line also shows that the mean, null in the first run, is
  // now a number.
  EXPECT_GT(every["methods"]["cp"]["after"]["rotation_deg"]["mean"].get<double>(), 0.0);
  EXPECT_NE(all.out.find("after: over all trials (--include-unconverged)"), std::string::npos) << all.out;
}

TEST(LabProgram, TrialsLeftUnidentifiableByTheirOutliersAreCountedPerSweepPoint) {
  // "outliers=0:1:2" stands for 2 points from 0 to 1, which are the rates 0 and 1. Each point
  // gives an entry of "runs", in that order.
  ScratchDir scratch;
  // No outlier at the first point, every measurement replaced at the last.
  const ProgramRun run = Planelab({"--cameras", "10", "--planes", "7", "--meas-noise", "0.01", "--trials", "2",
                                   "--sweep", "outliers=0:1:2", "--omit-timings", "--json", scratch.File("out.json")},
                                  scratch);
  // Trials that cannot be identified are counted and reported; they do not turn the run into a
  // failure.
  ASSERT_EQ(run.status, 0) << run.err;
  const json results = ReadJson(scratch.File("out.json"));
  const json& runs = results["runs"];
  ASSERT_EQ(runs.size(), 2u);
  const json& last_trial = runs[1]["trials"][0];
  EXPECT_EQ(runs[1]["unidentifiable_trials"], 2);
  // Nine of ten cameras: the fixed one keeps its pose whatever the measurements are, so it is not
  // listed.
  EXPECT_EQ(last_trial["unlocated_cameras"].size(), 9u);
  // With no true measurement left, the list has to hold as many planes as the scene. That count is
  // taken from the report's own scene part.
  EXPECT_EQ(last_trial["underobserved_planes"].size(), results["scene"]["planes"].get<std::size_t>());
  // Without outliers the trials are as the scene is: its weak cameras but the fixed one.
  EXPECT_EQ(runs[0]["unidentifiable_trials"].get<int>() == 0, results["scene"]["weak_cameras"].size() <= 1);
  EXPECT_NE(run.out.find("identifiability: 2 of 2 trial(s) leave a camera"), std::string::npos) << run.out;
}

// Every row of a CSV file (its comment lines aside) has as many fields as its header; no field here is quoted.
void ExpectEveryRowHasTheHeadersColumns(const std::string& csv) {
  // Walks the text line by line; the first line that is neither empty nor a comment is taken as
  // the header and sets the count for the rest. A text without such a line makes no check here, so
  // the callers look for particular rows themselves.
  std::istringstream rows(csv);
  std::string line;
  std::size_t header_fields = 0;
  while (std::getline(rows, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Fields are the commas plus one: "a,b,c" has two commas and three fields. An empty field
    // between two commas counts like a filled one, so rows may leave columns blank but not drop
    // them.
    const std::size_t fields = static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
    // A line has at least one field, so a count of 0 can only mean that no header has been seen
    // yet.
    if (header_fields == 0) header_fields = fields;
    EXPECT_EQ(fields, header_fields) << line;
  }
}

// --covariance: every method of the fast path reports its NEES against the bands in the table, the JSON
// (per trial, and aggregated per method with mean and band) and the aggregate CSV; the anchored form, which
// has no covariance, says so; the option reads back from the JSON.
TEST(LabProgram, CovarianceReportsTheNeesAndItsBandsInEveryOutput) {
  ScratchDir scratch;
  // Every camera sees every plane: with frustum visibility this small scene is not determined.
  const std::vector<std::string> args = {"--cameras", "8",        "--planes", "5",     "--visibility",
                                         "all",       "--meas-noise", "0.01", "--trials", "4",
                                         "--covariance", "--plane-param", "all", "--omit-timings"};
  // Four trials and four forms in one run; the three checked in the loop below have a covariance,
  // and the anchored one has to be reported as having none.
  const ProgramRun run = Planelab(With(args, {"--json", scratch.File("first.json"), "--csv-aggregate",
                                              scratch.File("aggregate.csv")}),
                                  scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* key : {"cp", "hesse", "quat"}) {
    EXPECT_NE(run.out.find(std::string("NEES (") + key + "): average over 4 trial(s); pose (6 dof) "), std::string::npos)
        << run.out;
  }
  EXPECT_NE(run.out.find("NEES (anchored): no covariance"), std::string::npos) << run.out;

  const json first = ReadJson(scratch.File("first.json"));
  EXPECT_EQ(first["config"]["covariance"], true);
  const json& trial = first["runs"][0]["trials"][0]["methods"]["cp"]["nees"];
  // Eight cameras less the fixed one leave seven values, while none of the five planes is fixed.
  EXPECT_EQ(trial["pose"].size(), 7u);  // the fixed pose has none
  EXPECT_EQ(trial["plane"].size(), 5u);
  EXPECT_TRUE(trial["joint"].is_number());
  const json& nees = first["runs"][0]["aggregate"]["methods"]["cp"]["nees"];
  for (const char* block : {"pose", "plane", "joint"}) {
    SCOPED_TRACE(block);
    // The lower end of the band has to lie strictly below the upper one. The mean is not required
    // to lie inside, as four trials may well fall outside by chance.
    EXPECT_LT(nees[block]["band_low"].get<double>(), nees[block]["band_high"].get<double>());
    EXPECT_TRUE(nees[block]["mean"].is_number());
    EXPECT_TRUE(nees[block]["inside"].is_number());
  }
  // Six degrees of freedom for each of 7 free poses and three for each of 5 planes: 42 + 15 = 57.
  EXPECT_EQ(nees["joint"]["dof"], 6 * 7 + 3 * 5);
  // The key is left out altogether for a form without a covariance; it is not there with a null
  // value.
  EXPECT_FALSE(first["runs"][0]["aggregate"]["methods"]["anchored"].contains("nees"));

  const std::string csv = ReadText(scratch.File("aggregate.csv"));
  // The line end in the pattern requires these four to be the last columns of the header.
  EXPECT_NE(csv.find(",nees_pose,nees_plane,nees_joint,variance_factor\n"), std::string::npos);
  EXPECT_NE(csv.find(",band_low,cp,after,"), std::string::npos);
  EXPECT_NE(csv.find(",inside,quat,after,"), std::string::npos);
  // The NEES columns have to be present in the rows of the other statistics too, blank where they
  // do not apply, or the columns would shift.
  ExpectEveryRowHasTheHeadersColumns(csv);

  const ProgramRun again = Planelab(
      {"--config", scratch.File("first.json"), "--omit-timings", "--json", scratch.File("again.json")}, scratch);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadText(scratch.File("first.json")), ReadText(scratch.File("again.json")));
}

// Gives each test a fresh directory with one good trajectory, one good plane file and several
// variants that are each wrong in one respect. The good ones let a test pair a bad file with a
// sound partner, so that only the intended error can be reported.
class LabBadInput : public testing::Test {
 protected:
  void SetUp() override {
    // Three poses with whole first fields 0, 1 and 2, eight fields to a record. Under the
    // automatic format this reads as the project's format, which a test below relies on.
    WriteText(scratch_.File("good_traj.txt"), "0 0 0 0 0 0 0 1\n1 0 0 -1 0 0 0 1\n2 1 0 -1 0 0 0 1\n");
    // One plane in 13 fields. After the first field the numbers read in threes are the corners of
    // a square, with 5 as the third coordinate.
    WriteText(scratch_.File("good_planes.txt"), "1 1 1 5 -1 1 5 -1 -1 5 1 -1 5\n");
    WriteText(scratch_.File("bad_traj.txt"), "0 0 0 0 0 0 0 1\n1 0 0 -1 0 0 0 1\n2 1 0 -1 0 0 one 1\n");
    WriteText(scratch_.File("one_pose.txt"), "0 0 0 0 0 0 0 1\n");
    // The good plane with its last number left off, so 12 fields instead of 13.
    WriteText(scratch_.File("bad_planes.txt"), "1 1 1 5 -1 1 5 -1 -1 5 1 -1\n");
    // The good plane with its third coordinates turned to -5. The file is well formed, so it
    // passes the reader and fails only when the scene is put together.
    WriteText(scratch_.File("unseen_planes.txt"), "1 1 1 -5 -1 1 -5 -1 -1 -5 1 -1 -5\n");
    WriteText(scratch_.File("not_json.json"), "{ cameras: 3 ");
  }
  ScratchDir scratch_;
};

TEST_F(LabBadInput, EachCaseGivesOneLineItsExitStatusAndNoOutputFile) {
  const std::string traj = scratch_.File("good_traj.txt");
  const std::string planes = scratch_.File("good_planes.txt");
  // `message` is a part of the expected error line, often just the option's name, so the wording
  // around it may change.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The status tells two kinds of error apart: 2 for a command line that is wrong in itself, 1 for
  // a file or directory it names that cannot be used. A missing trajectory gives 1, a trajectory
  // without its plane file gives 2.
  const std::vector<Case> cases = {
      {{"--frobnicate"}, 2, "--frobnicate"},
      {{"extra"}, 2, "extra"},
      {{"--cameras", "abc"}, 2, "--cameras: not an integer: 'abc'"},
      {{"--cameras", "12x"}, 2, "--cameras: not an integer"},
      {{"--cameras", "1"}, 2, "--cameras"},
      {{"--cameras", "99999999999999999999"}, 2, "--cameras: integer out of range"},
      {{"--planes", "0"}, 2, "--planes"},
      {{"--plane-noise", "-0.1"}, 2, "--plane-noise: '-0.1' is out of range"},
      {{"--meas-noise", "nan"}, 2, "--meas-noise: not a number"},
      {{"--rot-noise", "inf"}, 2, "--rot-noise: not a number"},
      {{"--seed", "4294967296"}, 2, "--seed"},
      {{"--seed", "-1"}, 2, "--seed"},
      {{"--trials", "0"}, 2, "--trials"},
      {{"--iterations"}, 2, "--iterations"},
      {{"--fov", "180"}, 2, "--fov"},
      {{"--solver", "magic"}, 2, "--solver: 'magic' is not one of"},
      {{"--visibility", "some"}, 2, "--visibility"},
      {{"--plane-param", "plucker"}, 2, "--plane-param: 'plucker' is not one of cp|hesse|quat|anchored|all"},
      {{"--robust", "tukey"}, 2, "--robust: 'tukey' is not one of none|huber|cauchy"},
      {{"--robust-scale", "0"}, 2, "--robust-scale: '0' must be greater than 0"},
      {{"--outliers", "1.5"}, 2, "--outliers: '1.5' is out of range"},
      {{"--offset", "-1"}, 2, "--offset"},
      {{"--near-origin", "--planes", "6"}, 2, "--near-origin moves the random planes"},
      {{"--near-origin", "--trajectory", traj, "--plane-file", planes}, 2, "--near-origin moves the planes of a synthetic"},
      {{"--trajectory", traj}, 2, "--trajectory and --plane-file go together"},
      {{"--trajectory", scratch_.File("missing.txt"), "--plane-file", planes}, 1,
       scratch_.File("missing.txt") + ": cannot open the trajectory file"},
      {{"--trajectory", scratch_.File("bad_traj.txt"), "--plane-file", planes}, 1,
       scratch_.File("bad_traj.txt") + ":3: field 7: not a number: 'one'"},
      {{"--trajectory", scratch_.File("one_pose.txt"), "--plane-file", planes}, 1, "too few poses: 1"},
      {{"--trajectory", traj, "--plane-file", scratch_.File("bad_planes.txt")}, 1,
       scratch_.File("bad_planes.txt") + ":1: expected 13 fields"},
      {{"--trajectory", traj, "--plane-file", scratch_.File("unseen_planes.txt")}, 1,
       "no plane is seen by two cameras or more"},
      {{"--config", scratch_.File("not_json.json")}, 1, "not valid JSON"},
      {{"--csv", scratch_.File("no_such_dir/out.csv")}, 1, "its directory does not exist"},
      {{"--csv", scratch_.File("out.json")}, 2, "given to two outputs"},
  };
  // Taken once, after SetUp has written its files and before the first run. A file left over by
  // one case would also show in the cases after it.
  const std::vector<std::string> before = scratch_.Entries();
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    // Each case asks for a JSON file, so that there is an output that could be written too early.
    // The last case depends on it: its --csv names the same out.json.
    const ProgramRun run = Planelab(With({"--json", scratch_.File("out.json")}, c.args), scratch_);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
    // The line has to start with the program's name, which tells its message apart from others in
    // a script's output.
    EXPECT_EQ(run.err.rfind("planelab: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Nothing written: no output, no temporary left next to it.
    EXPECT_EQ(scratch_.Entries(), before);
  }
}

TEST_F(LabBadInput, AGoodSceneFromFilesRuns) {
  // A scene may be weakly determined and still run: the condition is reported in the output and
  // the status stays 0.
  const ProgramRun run = Planelab({"--trajectory", scratch_.File("good_traj.txt"), "--plane-file",
                                   scratch_.File("good_planes.txt"), "--visibility", "side"},
                                  scratch_);
  EXPECT_EQ(run.status, 0) << run.err;
  // One plane leaves every camera unconstrained along it; the report says so.
  EXPECT_NE(run.out.find("fewer than three independent normals"), std::string::npos);
}

// Under the automatic format the records' first fields decide, never a comment line; the report's scene
// line and the JSON say which format was read.
TEST_F(LabBadInput, TheReportAndTheJsonSayWhichTrajectoryFormatWasRead) {
  // `format` holds additional arguments. Left empty, it leaves the choice to the automatic
  // detection; `expected` is the name used both in the report and in the JSON.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> format;
    const char* expected;
  };
  // The first and last cases have the same records, with whole numbers 0, 1, 2 in front. Detection
  // takes them for the project's format, so TUM stamps of this kind need the format named. The
  // fractional 0.5, 1.5 and 2.5 of the second case are recognised as TUM without help.
  const Case cases[] = {
      {"project, with a comment", "# id tx ty tz qx qy qz qw\n" + ReadText(scratch_.File("good_traj.txt")), {},
       "project"},
      {"TUM stamps", "0.5 0 0 0 0 0 0 1\n1.5 0 0 -1 0 0 0 1\n2.5 1 0 -1 0 0 0 1\n", {}, "tum"},
      {"integer TUM stamps, named", "# timestamp tx ty tz qx qy qz qw\n" + ReadText(scratch_.File("good_traj.txt")),
       {"--trajectory-format", "tum"}, "tum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trajectory = scratch_.File("trajectory.txt");
    // The same path is written again for each case, so the report's line differs between cases
    // only in the format.
    WriteText(trajectory, c.text);
    const ProgramRun run = Planelab(With({"--trajectory", trajectory, "--plane-file", scratch_.File("good_planes.txt"),
                                          "--visibility", "side", "--json", scratch_.File("out.json")},
                                         c.format),
                                    scratch_);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("scene from " + trajectory + " (" + c.expected + " format) and "), std::string::npos)
        << run.out;
    EXPECT_EQ(ReadJson(scratch_.File("out.json"))["scene"]["trajectory_format"], c.expected);
  }
}

// A configuration names its inputs as seen from its own directory: run from elsewhere, it reads them there,
// and its results hold the absolute paths; an absolute path stays as it is.
TEST_F(LabBadInput, AConfigurationsRelativeInputsAreFoundBesideIt) {
  std::filesystem::create_directories(scratch_.File("study/inputs"));
  std::filesystem::copy_file(scratch_.File("good_traj.txt"), scratch_.File("study/inputs/traj.txt"));
  // One input is relative and one absolute, so that a single run shows both rules: the first is
  // completed from the configuration's directory, the second is taken as it is.
  WriteText(scratch_.File("study/config.json"),
            json{{"trajectory", "inputs/traj.txt"}, {"plane-file", scratch_.File("good_planes.txt")},
                 {"visibility", "side"}, {"trials", 1}}
                .dump());
  // Both scratch directories lie side by side in the temporary directory.
  planelab_test::ScratchDir elsewhere;
  // The name of the scratch directory alone: File("x") gives a path inside it, whose parent is the
  // directory and whose last part is the name.
  const std::string scratch_name = std::filesystem::path(scratch_.File("x")).parent_path().filename();
  const std::string config_from_elsewhere = "../" + scratch_name + "/study/config.json";
  // The program starts in `elsewhere`, where there is no inputs/traj.txt. The run can therefore
  // succeed only if the path is looked up beside the configuration and not in the working
  // directory.
  const ProgramRun run = planelab_test::RunShell(
      "cd " + planelab_test::ShellQuote(elsewhere.File(".")) + " && " +
          planelab_test::ShellCommand(PLANELAB_BIN,
                                      {"--config", config_from_elsewhere, "--json", scratch_.File("out.json")}),
      scratch_);
  ASSERT_EQ(run.status, 0) << run.err;
  const json config = ReadJson(scratch_.File("out.json"))["config"];
  EXPECT_EQ(config["trajectory"], scratch_.File("study/inputs/traj.txt"));
  EXPECT_EQ(config["plane-file"], scratch_.File("good_planes.txt"));
}

// Read through a link to its directory, a configuration's "../" is its real directory's parent, not the
// link's: far/deep/config.json names ../traj.txt, which is far/traj.txt however the file is reached. A
// traj.txt beside the link, not a trajectory at all, is never read.
TEST_F(LabBadInput, AConfigurationsRelativeInputsAreFoundFromItsRealDirectory) {
  std::filesystem::create_directories(scratch_.File("far/deep"));
  std::filesystem::copy_file(scratch_.File("good_traj.txt"), scratch_.File("far/traj.txt"));
  // The decoy. Shortening near/../traj.txt as text gives this file, and the run would then fail on
  // its content.
  WriteText(scratch_.File("traj.txt"), "not a trajectory\n");
  WriteText(scratch_.File("far/deep/config.json"),
            json{{"trajectory", "../traj.txt"}, {"plane-file", scratch_.File("good_planes.txt")},
                 {"visibility", "side"}, {"trials", 1}}
                .dump());
  // `near` stands beside the decoy and points to far/deep, so the configuration has two paths with
  // different textual parents.
  std::filesystem::create_directory_symlink(scratch_.File("far/deep"), scratch_.File("near"));
  const ProgramRun run =
      Planelab({"--config", scratch_.File("near/config.json"), "--json", scratch_.File("out.json")}, scratch_);
  ASSERT_EQ(run.status, 0) << run.err;
  // The temporary directory may itself be reached through a link. The expected path is therefore
  // resolved in the same way as the program's, or the comparison could fail on the leading part.
  const std::string real_far = std::filesystem::canonical(scratch_.File("far")).string();
  EXPECT_EQ(ReadJson(scratch_.File("out.json"))["config"]["trajectory"], real_far + "/traj.txt");
}

}  // namespace

namespace {

// The pooled RMS of one method's figure written out from the trials of the JSON: sqrt(mean of squares).
double PooledFromTrials(const json& run, const std::string& method, const std::string& figure) {
  // Squares are pooled before the root is taken: errors of 3 and 4 give sqrt((9 + 16) / 2), about
  // 3.54, where their mean is 3.5. The sum runs over the run's trials without looking at
  // convergence, so it matches the program's figure only when none was left out of the aggregate.
  double sum = 0.0;
  for (const json& trial : run["trials"]) {
    const double value = trial["methods"][method]["after"][figure].get<double>();
    sum += value * value;
  }
  return std::sqrt(sum / static_cast<double>(run["trials"].size()));
}

// Checks the figures against each other inside one JSON: the pooled RMS against the single trials,
// the bound against the "bounds" part, and the ratio against the two.
TEST(LabProgramBounds, EachBoundedFigureCarriesItsBoundPooledRmsAndRatio) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(
      With(kNoisyRun, {"--bounds", "--json", scratch.File("b.json"), "--csv-aggregate", scratch.File("a.csv")}),
      scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Cramer-Rao bound (first order)"), std::string::npos) << run.out;
  const json results = ReadJson(scratch.File("b.json"));
  EXPECT_EQ(results["config"]["bounds"], true);
  const json& bounds = results["runs"][0]["bounds"];
  // The "rms" values read below are expected only for a scene that could be bounded, so another
  // status stops the test here and prints the whole part.
  ASSERT_EQ(bounds["status"], "bounded") << bounds.dump();
  const json& after = results["runs"][0]["aggregate"]["methods"]["cp"]["after"];
  for (const char* figure :
       {"plane_normal_deg", "plane_distance_m", "plane_at_patch_m", "rotation_deg", "translation_m", "ate_m"}) {
    SCOPED_TRACE(figure);
    const double bound = bounds["rms"][figure].get<double>();
    const double pooled = after[figure]["pooled_rms"].get<double>();
    EXPECT_GT(bound, 0.0);
    // EXPECT_DOUBLE_EQ allows a difference of four units in the last place, enough for rounding in
    // the sum but not for a different formula or a shortened number in the file.
    EXPECT_DOUBLE_EQ(pooled, PooledFromTrials(results["runs"][0], "cp", figure));
    EXPECT_GT(after[figure]["pooled_rms_se"].get<double>(), 0.0);
    // Exact equality: the bound is one number shown in two places of the file, not computed twice.
    EXPECT_EQ(after[figure]["bound_rms"].get<double>(), bound);
    // A ratio above 1 means errors larger than the bound. Its size is not tested, since six trials
    // scatter around the expected value.
    EXPECT_DOUBLE_EQ(after[figure]["mc_over_bound"].get<double>(), pooled / bound);
  }
  // The relative pose errors and the structure error have no bound.
  EXPECT_TRUE(after["structure"]["bound_rms"].is_null());
  // With --bounds a figure without a bound keeps both keys and holds null in them. Without the
  // option the keys are missing, as the next test checks.
  EXPECT_TRUE(after["structure"]["mc_over_bound"].is_null());
  const std::string csv = ReadText(scratch.File("a.csv"));
  for (const char* statistic :
       {",pooled_rms,cp,after,", ",pooled_rms_se,cp,after,", ",bound_rms,cp,after,", ",mc_over_bound,cp,after,"}) {
    EXPECT_NE(csv.find(statistic), std::string::npos) << statistic;
  }
  ExpectEveryRowHasTheHeadersColumns(csv);
}

// The pooled RMS needs nothing but the trials and is reported in each case; bound and ratio may
// not appear even as null.
TEST(LabProgramBounds, WithoutTheOptionOnlyThePooledRmsIsReported) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(With(kNoisyRun, {"--json", scratch.File("p.json")}), scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("Cramer-Rao"), std::string::npos);
  const json results = ReadJson(scratch.File("p.json"));
  EXPECT_FALSE(results["runs"][0].contains("bounds"));
  const json& ate = results["runs"][0]["aggregate"]["methods"]["cp"]["after"]["ate_m"];
  EXPECT_TRUE(ate.contains("pooled_rms"));
  EXPECT_FALSE(ate.contains("bound_rms"));
  EXPECT_FALSE(ate.contains("mc_over_bound"));
}

// One scene that cannot be bounded: `scene` holds its arguments, `reason` the text expected in the
// table and `poses` the cameras expected in the JSON.
struct UnidentifiedRun {
  const char* name;
  std::vector<std::string> scene;
  const char* reason;  // the start of the table's line after "unidentifiable: "
  std::vector<int> poses;
};

// Eight cameras and four planes leave cameras 6 and 7 with two plane normals each (the first camera is fixed,
// and named by no bound); ten cameras and five planes of seed 2 leave no camera with fewer than three
// normals, yet a direction shared by six cameras and a plane is not fixed.
TEST(LabProgramBounds, AnUnidentifiableSceneNamesItsParametersInsteadOfBounds) {
  // The first case can be seen camera by camera, by counting normals. The second cannot, as it
  // appears only when poses and planes are taken together, which is why its reason names both.
  const UnidentifiedRun cases[] = {
      {"two normals", {"--cameras", "8", "--planes", "4"}, "the planes seen by pose(s) 6 7", {6, 7}},
      {"joint direction",
       {"--cameras", "10", "--planes", "5", "--seed", "2"},
       "the observations leave a direction of pose(s) 3 4 5 6 7 8 and plane(s) 3",
       {3, 4, 5, 6, 7, 8}},
  };
  for (const UnidentifiedRun& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so each case gets its own directory and cannot read the u.json of
    // the case before.
    ScratchDir scratch;
    const ProgramRun run =
        Planelab(With(c.scene, {"--meas-noise", "0.01", "--bounds", "--json", scratch.File("u.json")}), scratch);
    // The missing bound is a result, not an error: the trials still run and the status is 0.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(std::string("Cramer-Rao bound: unidentifiable: ") + c.reason), std::string::npos) << run.out;
    const json results = ReadJson(scratch.File("u.json"));
    const json& bounds = results["runs"][0]["bounds"];
    EXPECT_EQ(bounds["status"], "unidentifiable");
    // Compares the complete list in its order, so a camera too many fails as well as one missing.
    EXPECT_EQ(bounds["unidentifiable_poses"].get<std::vector<int>>(), c.poses);
    // The key is there because --bounds was given, and null because there is no bound to put into
    // it.
    EXPECT_TRUE(results["runs"][0]["aggregate"]["methods"]["cp"]["after"]["ate_m"]["bound_rms"].is_null());
  }
}

}  // namespace
