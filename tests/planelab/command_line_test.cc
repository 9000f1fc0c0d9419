// planelab's command line as a user meets it: the short and the full help, the version, mistyped and
// repeated options, and the warnings about options that do nothing or noise levels beyond their unit.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <set>

#include "ceres/version.h"
#include "lab_test_support.h"
#include "planarkit/lab/config/config_options.h"
#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/scenes/synthetic_scene.h"

namespace {

using planelab_test::CountLines;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ScratchDir;
using planelab_test::With;

// A run small enough to take no time.
const std::vector<std::string> kTinyRun = {"--cameras", "4", "--planes", "6", "--trials", "1"};

// One command line with the exit status and the complete standard error it must give. The text is
// compared whole, so a missing, extra or reordered line fails the case.
struct MessageCase {
  std::vector<std::string> args;
  int status;
  std::string err;  // standard error, exactly
};

// Runs each case through the program in turn, all in one scratch directory. The checks are
// EXPECTs, so a failing case does not keep the later ones from running, and the trace labels each
// failure with the message that was expected.
void ExpectMessages(const std::vector<MessageCase>& cases) {
  ScratchDir scratch;
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.err);
    const ProgramRun run = Planelab(c.args, scratch);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    // A refused command line must print nothing on standard output. What a successful run prints
    // there is not compared.
    if (c.status != 0) {
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST(LabCommandLine, MistypedAndRepeatedOptionsAreUsageErrorsThatNameThem) {
  // The first three names are a dropped or swapped letter away from a real option and get a
  // suggestion; --colour is close to none and is sent to --help-all. Repeats count by option name,
  // not by spelling or value: --json=a.json clashes with --json b.json, and two sweeps clash
  // although they vary different quantities. A usage error exits with 2.
  ExpectMessages({
      {{"--camras", "30"}, 2, "planelab: error: unknown option --camras; did you mean --cameras?\n"},
      {{"--meas-nosie", "0.1"}, 2, "planelab: error: unknown option --meas-nosie; did you mean --meas-noise?\n"},
      {{"--save-trail", "2"}, 2, "planelab: error: unknown option --save-trail; did you mean --save-trial?\n"},
      {{"--colour", "red"}, 2, "planelab: error: unknown option --colour (see --help-all)\n"},
      {{"--trials", "2", "--trials", "3"}, 2, "planelab: error: --trials given twice\n"},
      {{"--json=a.json", "--json", "b.json"}, 2, "planelab: error: --json given twice\n"},
      {{"--sweep", "meas-noise=0:0.1:3", "--sweep=rot-noise=0:0.1:3"}, 2, "planelab: error: --sweep given twice\n"},
      {{"--markdown"}, 2, "planelab: error: --markdown formats --help-all, which is not given\n"},
  });
}

TEST(LabCommandLine, AnOptionWithoutEffectOrAnImplausibleNoiseWarnsAndTheRunGoesOn) {
  // Each case expects status 0, since a warning must not stop the run. Where two options have no
  // effect, both lines are expected in the order shown. The degrees in the rotation messages are
  // rounded: 5·180/π = 286.48 gives 286, and 2·180/π = 114.59 gives 115. The bounds in metres
  // follow the scene scale: --meas-noise 2 warns at the default scale but is silent at
  // --scene-scale 4. The last three cases expect an empty standard error, which guards against
  // warning too readily.
  ExpectMessages({
      {With(kTinyRun, {"--sensor", "rgbd", "--meas-noise", "0.01"}), 0,
       "planelab: warning: --meas-noise has no effect with --sensor rgbd\n"},
      {With(kTinyRun, {"--sensor", "rgbd", "--visibility", "side"}), 0,
       "planelab: warning: --visibility has no effect with --sensor rgbd\n"},
      {With(kTinyRun, {"--sensor", "lidar", "--fov", "60", "--image", "64x48"}), 0,
       "planelab: warning: --fov has no effect with --sensor lidar\n"
       "planelab: warning: --image has no effect with --sensor lidar\n"},
      {With(kTinyRun, {"--sensor", "rgbd", "--lidar-rings", "8"}), 0,
       "planelab: warning: --lidar-rings has no effect with --sensor rgbd\n"},
      {With(kTinyRun, {"--depth-noise", "0.001,0.002", "--weighting", "identity"}), 0,
       "planelab: warning: --depth-noise has no effect with --sensor plane\n"
       "planelab: warning: --weighting has no effect with --sensor plane\n"},
      {With(kTinyRun, {"--visibility", "all", "--max-range", "5"}), 0,
       "planelab: warning: --max-range has no effect with --visibility all\n"},
      {With(kTinyRun, {"--save-trial", "0"}), 0,
       "planelab: warning: --save-trial has no effect without --save-trajectory, --save-planes, --export-problem, "
       "--save-dir or --plot\n"},
      {With(kTinyRun, {"--plot-format", "pdf"}), 0, "planelab: warning: --plot-format has no effect without --plot\n"},
      {With(kTinyRun, {"--robust-scale", "0.1"}), 0,
       "planelab: warning: --robust-scale has no effect with --robust none\n"},
      {With(kTinyRun, {"--sensor", "lidar", "--sweep", "meas-noise=0:0.1:2"}), 0,
       "planelab: warning: --sweep meas-noise has no effect with --sensor lidar\n"},
      // Radians taken for degrees: 5 rad is 286 degrees.
      {With(kTinyRun, {"--rot-noise", "5"}), 0,
       "planelab: warning: --rot-noise 5 is in radians (286 degrees), beyond the plausible 0 to 1 rad\n"},
      {With(kTinyRun, {"--sweep", "rot-noise=0:2:2"}), 0,
       "planelab: warning: --sweep rot-noise 2 is in radians (115 degrees), beyond the plausible 0 to 1 rad\n"},
      {With(kTinyRun, {"--meas-noise", "2"}), 0,
       "planelab: warning: --meas-noise 2 is in metres, beyond the plausible 0 to 1 m\n"},
      {With(kTinyRun, {"--trans-noise", "25", "--scene-scale", "2", "--max-range", "20"}), 0,
       "planelab: warning: --trans-noise 25 is in metres, beyond the plausible 0 to 20 m at --scene-scale 2\n"},
      // Within range, and options that do act, say nothing.
      {With(kTinyRun, {"--rot-noise", "0.5", "--meas-noise", "0.05", "--trans-noise", "0.1"}), 0, ""},
      {With(kTinyRun, {"--meas-noise", "2", "--scene-scale", "4", "--max-range", "40"}), 0, ""},
      {With(kTinyRun, {"--sensor", "rgbd", "--image", "64x48", "--fov", "70", "--robust", "huber",
                       "--robust-scale", "0.1"}),
       0, ""},
  });
}

// A small synthetic scene as files in `scratch`: planes.txt, and poses.txt in the project format with ids
// from `first_id` on.
void WriteProjectScene(const ScratchDir& scratch, std::int64_t first_id) {
  planarkit::lab::SyntheticSceneOptions options;
  options.cameras = 6;
  options.planes = 6;
  // Both files come from this one scene, so the poses and the planes belong together.
  const planarkit::lab::Scene scene = planarkit::lab::MakeSyntheticScene(options);
  std::ostringstream planes;
  planarkit::lab::WritePlanes(planes, scene.planes);
  planelab_test::WriteText(scratch.File("planes.txt"), planes.str());
  std::ostringstream poses;
  // 17 significant digits let a double survive the trip through text unchanged.
  poses.precision(17);
  for (std::size_t j = 0; j < scene.poses.size(); ++j) {
    const auto& pose = scene.poses[j];
    const Eigen::Quaterniond& q = pose.rotation();
    const Eigen::Vector3d& t = pose.translation();
    // One record per pose: id, translation, then the quaternion with its scalar part last. Ids are
    // consecutive, so six cameras starting at 1305031102 end at 1305031107, the largest id the
    // warning test expects to see quoted.
    poses << first_id + static_cast<std::int64_t>(j) << ' ' << t.x() << ' ' << t.y() << ' ' << t.z() << ' '
          << q.x() << ' ' << q.y() << ' ' << q.z() << ' ' << q.w() << '\n';
  }
  planelab_test::WriteText(scratch.File("poses.txt"), poses.str());
}

// A trajectory whose integer ids look like timestamps is read as ids, and standard error says so.
TEST(LabCommandLine, StampLikeIdsInAProjectTrajectoryWarn) {
  ScratchDir scratch;
  WriteProjectScene(scratch, 1305031102);
  // No format is named here, so the program has to choose one from the records themselves.
  const ProgramRun run =
      Planelab({"--trajectory", scratch.File("poses.txt"), "--plane-file", scratch.File("planes.txt")}, scratch);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "planelab: warning: " + scratch.File("poses.txt") +
                         ": read as the project format (id tx ty tz qx qy qz qw, world-to-camera) since every "
                         "record starts with an integer, but ids as large as 1305031107 look like timestamps: give "
                         "--trajectory-format tum if they are\n");
  // The same file with its format stated: nothing is left to infer, so the warning must disappear.
  const ProgramRun told = Planelab({"--trajectory", scratch.File("poses.txt"), "--plane-file",
                                    scratch.File("planes.txt"), "--trajectory-format", "project"},
                                   scratch);
  EXPECT_EQ(told.status, 0);
  EXPECT_EQ(told.err, "");
}

// A rerun from a results file whose input changed since warns, naming the file; the same inputs, or an
// input given anew on the command line, do not.
TEST(LabCommandLine, ARerunOnAnInputChangedSinceTheRecordedRunWarns) {
  ScratchDir scratch;
  // Small ids keep the timestamp warning out of standard error, which the checks below need to be
  // empty or exactly one line.
  WriteProjectScene(scratch, 0);
  const std::string planes = scratch.File("planes.txt");
  const ProgramRun first = Planelab({"--trajectory", scratch.File("poses.txt"), "--plane-file", planes, "--json",
                                     scratch.File("first.json")},
                                    scratch);
  // The reruns below all read first.json, so there is no point in going on if this run failed.
  ASSERT_EQ(first.status, 0) << first.err;
  const ProgramRun same = Planelab({"--config", scratch.File("first.json")}, scratch);
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.err, "");
  // The appended line changes the file's bytes, yet the file must still load, as the rerun is
  // expected to succeed.
  planelab_test::WriteText(planes, planelab_test::ReadText(planes) + "# edited\n");
  const ProgramRun changed = Planelab({"--config", scratch.File("first.json")}, scratch);
  EXPECT_EQ(changed.status, 0);
  // Searching from position 0 makes this a test of how the message starts; the digests that follow
  // are left out of the comparison.
  EXPECT_EQ(changed.err.rfind("planelab: warning: --plane-file " + planes + " has changed since the recorded run "
                              "(SHA-256 ",
                              0),
            0u)
      << changed.err;
  // A single line means that the untouched trajectory file is not reported along with the planes.
  EXPECT_EQ(CountLines(changed.err), 1) << changed.err;
  // The path is the recorded one and the content still differs, but naming the file on the command
  // line makes it a fresh choice, so no warning is due.
  const ProgramRun anew = Planelab({"--config", scratch.File("first.json"), "--plane-file", planes}, scratch);
  EXPECT_EQ(anew.status, 0);
  EXPECT_EQ(anew.err, "");
}

TEST(LabCommandLine, ShortHelpNamesTheCommonOptionsAndTheFullHelpEveryOption) {
  ScratchDir scratch;
  const ProgramRun help = Planelab({"--help"}, scratch);
  ASSERT_EQ(help.status, 0);
  EXPECT_LT(CountLines(help.out), 50);
  EXPECT_EQ(help.out.rfind("Usage: planelab [OPTIONS]", 0), 0u) << help.out;
  const ProgramRun all = Planelab({"--help-all"}, scratch);
  ASSERT_EQ(all.status, 0);
  // Every option the short help names is one of the full list, with the value name it has there.
  int named = 0;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) {
    // Only lines indented by exactly two spaces and starting with a dashed name count as option
    // entries.
    if (line.rfind("  --", 0) != 0) continue;
    // Takes the text from column 2 up to the next space: "  --trials N" would give "--trials".
    // Without a further space the rest of the line is taken.
    const std::string option = line.substr(2, line.find(' ', 2) - 2);
    EXPECT_NE(all.out.find(option), std::string::npos) << option;
    ++named;
  }
  // The exact count also catches a change of layout that would leave the loop above with nothing
  // to check.
  EXPECT_EQ(named, 10);
  // Two examples.
  std::size_t examples = 0;
  // The leading newline ties a match to the start of an indented line, so the "Usage: planelab"
  // line is not counted as an example.
  for (std::size_t at = help.out.find("\n  planelab "); at != std::string::npos;
       at = help.out.find("\n  planelab ", at + 1)) {
    ++examples;
  }
  EXPECT_EQ(examples, 2u);
  for (const planarkit::lab::ConfigOption& option : planarkit::lab::ConfigOptions()) {
    // The trailing space keeps a longer name from standing in for a shorter one: "--plot-format"
    // does not satisfy the search for "--plot ".
    EXPECT_NE(all.out.find("--" + option.name + " "), std::string::npos) << option.name;
  }
  EXPECT_NE(all.out.find("--help-all"), std::string::npos);
}

TEST(LabCommandLine, VersionNamesTheBuildAndTheLibrariesItWasCompiledAgainst) {
  ScratchDir scratch;
  const ProgramRun version = Planelab({"--version"}, scratch);
  ASSERT_EQ(version.status, 0);
  EXPECT_EQ(CountLines(version.out), 3) << version.out;
  EXPECT_EQ(version.out.rfind("planelab ", 0), 0u);
  EXPECT_NE(version.out.find("\ngit describe: "), std::string::npos) << version.out;
  // Built from the macros of the Eigen headers this test is compiled with, so the test and the
  // program must be built against the same Eigen and Ceres.
  const std::string eigen = std::to_string(EIGEN_WORLD_VERSION) + "." + std::to_string(EIGEN_MAJOR_VERSION) + "." +
                            std::to_string(EIGEN_MINOR_VERSION);
  // The text stops after "SuiteSparse ", so that library must be named but its version is not
  // pinned.
  EXPECT_NE(version.out.find(std::string("Ceres ") + CERES_VERSION_STRING + ", Eigen " + eigen + ", SuiteSparse "),
            std::string::npos)
      << version.out;
}

}  // namespace
