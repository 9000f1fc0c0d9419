// planelab's problems out and back: --export-problem writes a trial's problem in the scene-file format,
// --problem solves one read back, and the two solves agree; the files that --problem refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "lab_test_support.h"
#include "planarkit/ba_scene_file.h"
#include "planarkit/lab/studies/experiment.h"

namespace {

using nlohmann::json;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::WriteText;
using planelab_test::Planelab;
using planelab_test::With;

// Three trials from a fixed seed, with noise on planes, poses and measurements, so the solves
// start away from their optimum and leave a cost above zero to compare. The problem is drawn from
// these options alone, which makes each run repeatable.
const std::vector<std::string> kNoisyRun = {"--cameras",   "12",   "--planes",      "7",    "--plane-noise", "0.05",
                                            "--rot-noise", "0.02", "--trans-noise", "0.05", "--meas-noise",  "0.01",
                                            "--trials",    "3",    "--seed",        "4",    "--omit-timings"};

json ReadJson(const std::string& path) { return json::parse(ReadText(path)); }

// One way of drawing and solving a problem. The options are split by which run needs them: what
// shapes the data travels in the file, while what shapes the solve does not and has to be given
// again.
struct RoundTripCase {
  // Becomes the suffix of the gtest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  // Left out of the second run, which has to find their effect in the file.
  std::vector<std::string> drawn;   // options of the run that draws the problem
  std::vector<std::string> solver;  // the solver's options, given to both runs
  bool whitened = false;            // the exported measurements carry a square-root information
};

class LabProblemRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// The problem of trial 1 written out and solved again from the file: the same start, the same steps, the
// same final cost, to 1e-9 relative (the numbers are written with 17 significant digits, so in fact to
// the last bit).
TEST_P(LabProblemRoundTrip, TheExportedProblemSolvesToTheSameCost) {
  ScratchDir scratch;
  const RoundTripCase& c = GetParam();
  // Trials count from 0: --save-trial 1 is the second of the three, the one read below as
  // trials[1]. The solver options must be here as well as in the second run, or the two costs
  // would come from different methods.
  const ProgramRun drawn = Planelab(With(With(With(kNoisyRun, c.drawn), c.solver),
                                         {"--save-trial", "1", "--export-problem", scratch.File("problem.txt"),
                                          "--json", scratch.File("drawn.json")}),
                                    scratch);
  // Fatal, since all that follows reads the two files this run writes.
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  planarkit::BAScene scene;
  std::string error;
  ASSERT_TRUE(planarkit::LoadBAScene(scratch.File("problem.txt"), &scene, &error)) << error;
  // Without this the loop below would pass on a scene that holds no observations.
  ASSERT_FALSE(scene.observations.empty());
  for (const planarkit::BASceneObservation& observation : scene.observations) {
    EXPECT_EQ(observation.whitened, c.whitened);
  }

  // Neither kNoisyRun nor c.drawn is passed: seed, noise and sensor reach this run only through
  // the file. That is also why --omit-timings is spelled out again.
  const ProgramRun read = Planelab(
      With(c.solver, {"--problem", scratch.File("problem.txt"), "--json", scratch.File("read.json"), "--omit-timings"}),
      scratch);
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("problem from " + scratch.File("problem.txt")), std::string::npos) << read.out;
  // The chain of [] ends in a reference into a temporary document, so the trial is copied out
  // before that document is destroyed.
  const json drawn_trial = ReadJson(scratch.File("drawn.json"))["runs"][0]["trials"][1];
  const json results = ReadJson(scratch.File("read.json"));
  EXPECT_EQ(results["scene"]["source"], "problem");
  // A problem file gives a single trial, so trial 1 of the first run is compared with trial 0 of
  // this one.
  ASSERT_EQ(results["runs"][0]["trials"].size(), 1u);
  const json read_trial = results["runs"][0]["trials"][0];
  // The key of the method changes with the solver options, so the lookup takes the first entry
  // instead of naming one. That is unambiguous only while there is exactly one.
  ASSERT_EQ(drawn_trial["methods"].size(), 1u);
  const json& expected = drawn_trial["methods"].begin().value();
  const json& actual = read_trial["methods"].begin().value();
  const double cost = expected["final_cost"].get<double>();
  // The tolerance below is a fraction of this cost and would shrink to nothing at zero; two solves
  // that both reported 0 would also agree without showing anything.
  ASSERT_GT(cost, 0.0);
  EXPECT_NEAR(actual["final_cost"].get<double>(), cost, 1e-9 * cost);
  EXPECT_NEAR(actual["initial_cost"].get<double>(), expected["initial_cost"].get<double>(),
              1e-9 * expected["initial_cost"].get<double>());
  EXPECT_EQ(actual["iterations"], expected["iterations"]);
  // Equal counts could both be 0, which would say nothing about the steps being the same.
  EXPECT_GT(expected["iterations"].get<int>(), 0);
  // The pose figures compare the same poses; the plane figures at a patch need not, the file holds none.
  for (const char* figure : {"rotation_deg", "translation_m", "ate_m", "plane_normal_deg", "plane_distance_m"}) {
    const double value = expected["after"][figure].get<double>();
    // The relative part vanishes for a figure that is exactly 0; the added 1e-15 leaves room for
    // rounding there.
    EXPECT_NEAR(actual["after"][figure].get<double>(), value, 1e-9 * value + 1e-15) << figure;
  }
}

// The two rgbd cases differ only in --weighting: by default the exported observations carry a
// square-root information, with identity they do not. The other cases use no fitted planes and
// expect none.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabProblemRoundTrip,
    testing::Values(
        RoundTripCase{"closest_point", {}, {}, false},
        RoundTripCase{
            "hesse_huber_outliers", {"--outliers", "0.1"}, {"--plane-param", "hesse", "--robust", "huber"}, false},
        RoundTripCase{"anchored_dense", {}, {"--plane-param", "anchored", "--solver", "dense"}, false},
        RoundTripCase{"fitted_planes_whitened", {"--sensor", "rgbd"}, {}, true},
        RoundTripCase{"fitted_planes_identity", {"--sensor", "rgbd", "--weighting", "identity"}, {}, false}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// The drawn problem of a trial with fitted planes, written and read back through --problem's path, is the
// same problem to the last bit: initial guess, measurements and their square-root information.
TEST(LabProblemFile, AWrittenTrialProblemReadsBackBitForBit) {
  ScratchDir scratch;
  planarkit::lab::ExperimentConfig config;
  config.cameras = 10;
  config.planes = 7;
  config.seed = 6;
  config.noise.rotation_rad = 0.02;
  config.noise.translation_m = 0.05;
  config.noise.plane_m = 0.05;
  config.sensor.kind = planarkit::lab::SensorKind::kRgbd;
  const planarkit::lab::Expected<planarkit::lab::PreparedScene> drawn_scene = planarkit::lab::PrepareScene(config);
  ASSERT_TRUE(drawn_scene) << drawn_scene.error().Text();
  const planarkit::lab::TrialProblem drawn = planarkit::lab::MakeTrialProblem(drawn_scene.value(), config, 2);
  // The same method is passed to ProblemScene for writing and to MethodProblem for the expected
  // values, so both sides carry the same weighting.
  const planarkit::lab::Method method = planarkit::lab::MakeMethods(config).front();
  std::ostringstream text;
  ASSERT_TRUE(planarkit::WriteBAScene(text, planarkit::lab::ProblemScene(drawn_scene.value(), drawn, method)));
  WriteText(scratch.File("problem.txt"), text.str());

  // Apart from the file name this config keeps its defaults. The camera count, seed, noise and
  // sensor set above are not repeated, so a match can come only from the file.
  planarkit::lab::ExperimentConfig reading;
  reading.problem_file = scratch.File("problem.txt");
  const planarkit::lab::Expected<planarkit::lab::PreparedScene> read_scene = planarkit::lab::PrepareScene(reading);
  ASSERT_TRUE(read_scene) << read_scene.error().Text();
  // Trial 0 here stands against trial 2 of the drawing config, whose problem is the one in the
  // file.
  const planarkit::lab::TrialProblem read = planarkit::lab::MakeTrialProblem(read_scene.value(), reading, 0);
  ASSERT_EQ(read.initial.poses.size(), drawn.initial.poses.size());
  for (std::size_t i = 0; i < drawn.initial.poses.size(); ++i) {
    // Exact comparison of the coefficients, with no tolerance: a rotation that was renormalised or
    // had its sign flipped on the way would fail, even though it turns vectors the same way.
    EXPECT_EQ(read.initial.poses[i].rotation().coeffs(), drawn.initial.poses[i].rotation().coeffs()) << i;
    EXPECT_EQ(read.initial.poses[i].translation(), drawn.initial.poses[i].translation()) << i;
    EXPECT_EQ(read_scene.value().truth.poses[i].translation(), drawn_scene.value().truth.poses[i].translation()) << i;
  }
  EXPECT_EQ(read.initial.planes, drawn.initial.planes);
  EXPECT_EQ(read_scene.value().truth.planes, drawn_scene.value().truth.planes);
  // The expected measurements are those weighed for the method, as written to the file, and not
  // the ones in drawn.problem.
  const planarkit::lab::PlaneBAProblem weighed = planarkit::lab::MethodProblem(drawn_scene.value(), drawn, method);
  ASSERT_EQ(read.problem.measurements.size(), weighed.measurements.size());
  // Compared index by index, so the file has to keep the order of the measurements too.
  for (std::size_t m = 0; m < weighed.measurements.size(); ++m) {
    const planarkit::lab::PlaneMeasurement& expected = weighed.measurements[m];
    const planarkit::lab::PlaneMeasurement& actual = read.problem.measurements[m];
    EXPECT_EQ(actual.camera, expected.camera);
    EXPECT_EQ(actual.plane, expected.plane);
    EXPECT_EQ(actual.m_c, expected.m_c) << m;
    ASSERT_TRUE(actual.whitened);
    EXPECT_EQ(actual.sqrt_information, expected.sqrt_information) << m;
  }
}

// A hand-made problem: two cameras a metre apart facing one wall and two more planes, the initial plane of
// the wall 0.1 m off. The file is an input: hashed in the provenance, and no output may replace it.
std::string SmallProblem(const std::string& wall_observation) {
  return "SIZE 3 3\n"
         "GT_POSE 0 1 0 0 0 0 0 0\nGT_POSE 1 1 0 0 0 -1 0 0\nGT_POSE 2 1 0 0 0 0 -1 0\n"
         "INIT_POSE 0 1 0 0 0 0 0 0\nINIT_POSE 1 1 0 0 0 -1 0 0\nINIT_POSE 2 1 0 0 0 0 -1 0\n"
         "GT_PLANE 0 0 0 2\nGT_PLANE 1 3 0 0\nGT_PLANE 2 0 3 0\n"
         "INIT_PLANE 0 0 0 2.1\nINIT_PLANE 1 3 0 0\nINIT_PLANE 2 0 3 0\n" +
         wall_observation +
         "OBS 1 0 0 0 2\nOBS 2 0 0 0 2\n"
         "OBS 0 1 3 0 0\nOBS 1 1 2 0 0\nOBS 2 1 3 0 0\n"
         "OBS 0 2 0 3 0\nOBS 1 2 0 3 0\nOBS 2 2 0 2 0\n";
}

TEST(LabProblemFile, AProblemFileIsAnInputHashedAndProtected) {
  ScratchDir scratch;
  WriteText(scratch.File("small.txt"), SmallProblem("OBS 0 0 0 0 2\n"));
  const ProgramRun run =
      Planelab({"--problem", scratch.File("small.txt"), "--json", scratch.File("out.json")}, scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json results = ReadJson(scratch.File("out.json"));
  EXPECT_EQ(results["config"]["problem"], scratch.File("small.txt"));
  ASSERT_EQ(results["provenance"]["inputs"].size(), 1u);
  EXPECT_EQ(results["provenance"]["inputs"][0]["option"], "--problem");
  const ProgramRun sum =
      planelab_test::RunShell("sha256sum " + planelab_test::ShellQuote(scratch.File("small.txt")), scratch);
  ASSERT_EQ(sum.status, 0) << sum.err;
  // sha256sum gives an independent value; its output starts with the 64 hex digits, followed by
  // the file name, which is cut off.
  EXPECT_EQ(results["provenance"]["inputs"][0]["sha256"], sum.out.substr(0, 64));
  // The initial cost: the wall's three observations each 0.1 m off, ½·3·0.1².
  const json& method = results["runs"][0]["trials"][0]["methods"]["cp"];
  EXPECT_NEAR(method["initial_cost"].get<double>(), 0.015, 1e-15);
  // The observations agree with one another exactly, so the solve can bring the cost down to
  // practically zero.
  EXPECT_LT(method["final_cost"].get<double>(), 1e-12);

  // Input and output are the same path. The run must end with status 2, the one the refused cases
  // below expect for options that conflict.
  const ProgramRun clobber =
      Planelab({"--problem", scratch.File("small.txt"), "--export-problem", scratch.File("small.txt")}, scratch);
  EXPECT_EQ(clobber.status, 2);
  EXPECT_NE(clobber.err.find("would overwrite the input --problem"), std::string::npos) << clobber.err;
}

TEST(LabProblemFile, ASquareRootInformationInTheFileWeighsTheSolve) {
  ScratchDir scratch;
  // W = diag(1, 1, 3) on the first observation of the wall: ½·(2·0.1² + (3·0.1)²) = 0.055.
  WriteText(scratch.File("weighed.txt"), SmallProblem("OBS 0 0 0 0 2 1 0 0 0 1 0 0 0 3\n"));
  // Only this one observation carries a W; the other eight have none, so the file mixes weighed
  // and plain ones. Without W the cost would be the 0.015 of the test above, and the factor 3 adds
  // ½·(0.3² - 0.1²) = 0.04.
  const ProgramRun run =
      Planelab({"--problem", scratch.File("weighed.txt"), "--json", scratch.File("out.json")}, scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json method = ReadJson(scratch.File("out.json"))["runs"][0]["trials"][0]["methods"]["cp"];
  EXPECT_NEAR(method["initial_cost"].get<double>(), 0.055, 1e-15);
}

struct RefusedCase {
  std::string name;
  std::string file;                // the problem file's text; empty: none written
  std::vector<std::string> extra;  // further options
  // 1 where the content of the file is at fault, 2 where the options contradict each other.
  int status = 0;
  // May contain the word FILE, which stands for the path of the problem file; that path is known
  // only once the scratch directory exists.
  std::string error;  // a part of standard error
};

class LabProblemRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(LabProblemRefused, IsRefusedWithItsReason) {
  ScratchDir scratch;
  const RefusedCase& c = GetParam();
  const std::string path = scratch.File("problem.txt");
  WriteText(path, c.file);
  const ProgramRun run = Planelab(With({"--problem", path}, c.extra), scratch);
  EXPECT_EQ(run.status, c.status);
  std::string expected = c.error;
  // Only the first FILE is replaced: "FILE:14: OBS: ..." becomes the path followed by ":14: OBS:
  // ...". Messages about options have no FILE and are searched for unchanged; the match is
  // case-sensitive, so "--plane-file" is left alone.
  const std::size_t at = expected.find("FILE");
  if (at != std::string::npos) expected.replace(at, 4, path);
  EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
  // A refusal must leave standard output empty, with the reason on standard error only.
  EXPECT_TRUE(run.out.empty()) << run.out;
}

// The text with its line `number` (from 1) replaced by `line`.
std::string ReplacedLine(const std::string& text, int number, const std::string& line) {
  std::istringstream lines(text);
  std::string replaced;
  int at = 0;
  for (std::string original; std::getline(lines, original);) replaced += (++at == number ? line : original) + "\n";
  return replaced;
}

std::string WithoutGroundTruth() {
  std::istringstream lines(SmallProblem("OBS 0 0 0 0 2\n"));
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 tests the start of the line only. The three GT_POSE and three GT_PLANE
    // lines go, leaving 16 of 22; getline strips the newline, so it is put back.
    if (line.rfind("GT_", 0) != 0) kept += line + "\n";
  }
  return kept;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LabProblemRefused,
    testing::Values(RefusedCase{"malformed_line",
                                SmallProblem("OBS 0 0 0 0 two\n"),
                                {},
                                1,
                                "FILE:14: OBS: field 5 'two' is not a finite number"},
                    RefusedCase{"bounds_without_ground_truth",
                                WithoutGroundTruth(),
                                {"--bounds"},
                                2,
                                "--bounds needs the truth, and FILE has no GT_POSE and GT_PLANE records"},
                    RefusedCase{"covariance_without_ground_truth",
                                WithoutGroundTruth(),
                                {"--covariance"},
                                2,
                                "--covariance needs the truth, and FILE has no GT_POSE and GT_PLANE records"},
                    RefusedCase{"saved_truth_without_ground_truth",
                                WithoutGroundTruth(),
                                {"--save-groundtruth", "truth.tum"},
                                2,
                                "--save-groundtruth needs the truth, and FILE has no GT_POSE and GT_PLANE records"},
                    RefusedCase{"unknown_record",
                                SmallProblem("OBS 0 0 0 0 2\n") + "SIZE_IS_FIRST\n",
                                {},
                                1,
                                "FILE:23: unknown record 'SIZE_IS_FIRST'"},
                    RefusedCase{"with_a_trajectory",
                                SmallProblem("OBS 0 0 0 0 2\n"),
                                {"--trajectory", "t.txt", "--plane-file", "p.txt"},
                                2,
                                "--problem holds a whole problem: give it without --trajectory and --plane-file"},
                    RefusedCase{"with_a_sensor",
                                SmallProblem("OBS 0 0 0 0 2\n"),
                                {"--sensor", "lidar"},
                                2,
                                "--problem holds its measurements: it takes no --sensor"},
                    RefusedCase{"with_an_offset", SmallProblem("OBS 0 0 0 0 2\n"), {"--offset", "3"}, 2,
                    "--problem holds its scene as it is: it takes no --near-origin or --offset"},
        RefusedCase{"export_with_a_sweep",
                                SmallProblem("OBS 0 0 0 0 2\n"),
                                {"--sweep", "meas-noise=0:0.01:2", "--export-problem", "out.txt"},
                                2,
                                "--export-problem writes one problem, and each --sweep point has its own"},
                    // Numbers beyond the other readers' magnitude limit, whose cost would not be finite.
                    RefusedCase{"a_translation_beyond_the_magnitude_limit",
                                ReplacedLine(SmallProblem("OBS 0 0 0 0 2\n"), 6, "INIT_POSE 1 1 0 0 0 1e300 0 0"),
                                {},
                                1,
                                "FILE:6: INIT_POSE: field 6 '1e300' is beyond the largest magnitude, 1e+50"},
                    RefusedCase{"a_plane_beyond_the_magnitude_limit",
                                ReplacedLine(SmallProblem("OBS 0 0 0 0 2\n"), 12, "INIT_PLANE 1 3e51 0 0"),
                                {},
                                1,
                                "FILE:12: INIT_PLANE: field 2 '3e51' is beyond the largest magnitude, 1e+50"},
                    RefusedCase{"a_measurement_beyond_the_magnitude_limit",
                                SmallProblem("OBS 0 0 0 0 -1e300\n"),
                                {},
                                1,
                                "FILE:14: OBS: field 5 '-1e300' is beyond the largest magnitude, 1e+50"},
                    RefusedCase{"a_square_root_information_beyond_the_magnitude_limit",
                                SmallProblem("OBS 0 0 0 0 2 1e300 0 0 0 1e300 0 0 0 1e300\n"),
                                {},
                                1,
                                "FILE:14: OBS: field 6 '1e300' is beyond the largest magnitude, 1e+50"},
                    // What a line holds is named for what it is.
                    RefusedCase{"a_nul_byte", SmallProblem(std::string("OBS 0 0 0 0 2\0\n", 15)), {}, 1,
                                "FILE:14: NUL character in line"},
                    RefusedCase{"a_byte_order_mark", "\xEF\xBB\xBF" + SmallProblem("OBS 0 0 0 0 2\n"), {}, 1,
                                "FILE:1: the file starts with a UTF-8 byte-order mark, which the format does not "
                                "allow: save it without one"},
                    RefusedCase{"a_line_of_200_kB", SmallProblem("# " + std::string(200000, 'x') + "\n"), {}, 1,
                                "FILE:14: line too long (more than 65536 characters)"},
                    RefusedCase{"too_few_poses_for_the_rpe",
                                SmallProblem("OBS 0 0 0 0 2\n"),
                                {"--rpe-delta", "3"},
                                1,
                                "the problem has 3"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A plane that only one camera observes leaves the problem without a solution to compare.
TEST(LabProblemFile, APlaneObservedByOneCameraIsRefused) {
  ScratchDir scratch;
  std::string text = SmallProblem("OBS 0 0 0 0 2\n");
  // Leaves camera 0 as the only one that sees plane 0. Each string includes its newline, so no
  // blank line stays behind. If SmallProblem's text changes and a line is not found, erase throws
  // and the test fails instead of running on the full problem.
  for (const std::string gone : {"OBS 1 0 0 0 2\n", "OBS 2 0 0 0 2\n"}) text.erase(text.find(gone), gone.size());
  WriteText(scratch.File("once.txt"), text);
  const ProgramRun run = Planelab({"--problem", scratch.File("once.txt")}, scratch);
  // Status 1, as for other faults in the content: the file parses, and the refusal comes from
  // counting the cameras of each plane.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(scratch.File("once.txt") + ": plane 0 is observed by 1 camera; every plane needs two or more"),
            std::string::npos)
      << run.err;
}

// A problem exported from a run on observations carries no truth records; read back, it is solved as the
// observations were: the same costs and iterations, and no error figure, as without --groundtruth.
TEST(LabProblemFile, AProblemOfObservationsReadsBackToTheSameCostWithoutErrorFigures) {
  ScratchDir scratch;
  const std::string res = SHIPPED_RES;
  const ProgramRun observed = Planelab({"--observations", res + "/observations.txt", "--trajectory",
                                        res + "/trajectory_tum.txt", "--export-problem", scratch.File("problem.txt"),
                                        "--json", scratch.File("observed.json"), "--omit-timings"},
                                       scratch);
  ASSERT_EQ(observed.status, 0) << observed.err;
  planarkit::BAScene scene;
  std::string error;
  ASSERT_TRUE(planarkit::LoadBAScene(scratch.File("problem.txt"), &scene, &error)) << error;
  EXPECT_FALSE(scene.has_ground_truth);

  const ProgramRun read =
      Planelab({"--problem", scratch.File("problem.txt"), "--json", scratch.File("read.json"), "--omit-timings"},
               scratch);
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("no truth records: costs and iterations only"), std::string::npos) << read.out;
  const json results = ReadJson(scratch.File("read.json"));
  EXPECT_EQ(results["scene"]["source"], "problem");
  EXPECT_EQ(results["scene"]["evaluation"], "none");
  const json observed_results = ReadJson(scratch.File("observed.json"));
  const json& expected = observed_results["runs"][0]["trials"][0]["methods"].begin().value();
  const json& actual = results["runs"][0]["trials"][0]["methods"].begin().value();
  const double cost = expected["final_cost"].get<double>();
  ASSERT_GT(cost, 0.0);
  EXPECT_NEAR(actual["final_cost"].get<double>(), cost, 1e-9 * cost);
  EXPECT_EQ(actual["iterations"], expected["iterations"]);
  // No figure at all, as in the observations' own run: the legend and each trial hold none.
  EXPECT_EQ(actual["after"], expected["after"]);
  for (const char* figure : {"rotation_deg", "ate_m", "plane_normal_deg", "plane_at_patch_m"}) {
    EXPECT_FALSE(actual["after"].contains(figure)) << figure;
    EXPECT_FALSE(results["figures"].contains(figure)) << figure;
  }
}

// The lines of `text` that start with `prefix`, the prefix cut.
std::vector<std::string> LinesAfter(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// An exported problem names where its numbers came from: the inputs, and each pose's TUM stamp and each
// plane's id, in problem order; the plane seen from one frame only (id 8 in the shipped files) is not
// among them.
TEST(LabProblemFile, AnExportedProblemNamesItsInputsStampsAndPlaneIds) {
  ScratchDir scratch;
  const std::string res = SHIPPED_RES;
  const ProgramRun observed = Planelab({"--observations", res + "/observations.txt", "--trajectory",
                                        res + "/trajectory_tum.txt", "--export-problem", scratch.File("problem.txt")},
                                       scratch);
  ASSERT_EQ(observed.status, 0) << observed.err;
  const std::string text = ReadText(scratch.File("problem.txt"));
  EXPECT_EQ(LinesAfter(text, "# input --observations " + res + "/observations.txt sha256 ").size(), 1u) << text;
  EXPECT_EQ(LinesAfter(text, "# trial 0, method cp").size(), 1u) << text;
  // The trajectory's stamps: every pose of the shipped trajectory observes a kept plane.
  std::vector<std::string> stamps;
  for (const std::string& line : LinesAfter(ReadText(res + "/trajectory_tum.txt"), "")) {
    if (!line.empty() && line[0] != '#') stamps.push_back(line.substr(0, line.find(' ')));
  }
  const std::vector<std::string> poses = LinesAfter(text, "# pose ");
  ASSERT_EQ(poses.size(), stamps.size());
  for (std::size_t i = 0; i < poses.size(); ++i) EXPECT_EQ(poses[i], std::to_string(i) + " stamp " + stamps[i]);
  const std::vector<std::string> planes = LinesAfter(text, "# plane ");
  ASSERT_EQ(planes.size(), 7u);
  for (std::size_t k = 0; k < planes.size(); ++k) EXPECT_EQ(planes[k].rfind(std::to_string(k) + " id ", 0), 0u);
  EXPECT_EQ(std::find(planes.begin(), planes.end(), "6 id 8"), planes.end());
}

// A problem file holds no patches: the figure measured at a plane's patch is not reported, the others are.
TEST(LabProblemFile, APlaneAtItsPatchIsNotReportedForAProblemFile) {
  ScratchDir scratch;
  const ProgramRun drawn = Planelab(With(kNoisyRun, {"--export-problem", scratch.File("problem.txt")}), scratch);
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  const ProgramRun read =
      Planelab({"--problem", scratch.File("problem.txt"), "--json", scratch.File("read.json"), "--omit-timings"},
               scratch);
  ASSERT_EQ(read.status, 0) << read.err;
  const json results = ReadJson(scratch.File("read.json"));
  const json& after = results["runs"][0]["trials"][0]["methods"].begin().value()["after"];
  EXPECT_TRUE(after.contains("plane_distance_m")) << after.dump();
  EXPECT_FALSE(after.contains("plane_at_patch_m")) << after.dump();
  EXPECT_FALSE(results["figures"].contains("plane_at_patch_m"));
  EXPECT_EQ(read.out.find("plane distance at patch"), std::string::npos) << read.out;
}

// What a g2o text file holds of a problem, read back by its own rules: the camera-to-world poses and the
// planes' coefficients by vertex id, the fixed ids, and the observations' comment lines.
struct G2oFile {
  std::map<int, planarkit::SE3Pose> poses_wc;
  std::map<int, Eigen::Vector4d> planes;  // a b c d of a·x + b·y + c·z + d = 0
  std::vector<int> fixed;
  std::vector<std::vector<double>> observations;  // camera, plane vertex, m, then W row by row if given
};

G2oFile ReadG2o(const std::string& text) {
  G2oFile file;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "VERTEX_SE3:QUAT") {
      int id = 0;
      double x, y, z, qx, qy, qz, qw;
      fields >> id >> x >> y >> z >> qx >> qy >> qz >> qw;
      file.poses_wc[id] = planarkit::SE3Pose(Eigen::Quaterniond(qw, qx, qy, qz), Eigen::Vector3d(x, y, z));
    } else if (tag == "VERTEX_PLANE") {
      int id = 0;
      Eigen::Vector4d coefficients;
      fields >> id >> coefficients[0] >> coefficients[1] >> coefficients[2] >> coefficients[3];
      file.planes[id] = coefficients;
    } else if (tag == "FIX") {
      for (int id = 0; fields >> id;) file.fixed.push_back(id);
    } else if (tag == "#") {
      std::string record;
      fields >> record;
      if (record != "OBS") continue;
      std::vector<double> numbers;
      for (double value = 0.0; fields >> value;) numbers.push_back(value);
      file.observations.push_back(numbers);
    } else {
      EXPECT_TRUE(tag.empty()) << "unexpected record: " << line;
    }
  }
  return file;
}

// The g2o file of a trial holds the scene file's initial guess and measurements: each pose the inverse of
// the world-to-camera INIT_POSE, each plane n·x − d = 0 for INIT_PLANE v = n·d, each observation as written,
// its square-root information with it when the measurements are whitened.
TEST(LabProblemFile, TheG2oExportHoldsTheProblemOfTheSceneFile) {
  for (const bool whitened : {false, true}) {
    SCOPED_TRACE(whitened ? "fitted planes, whitened" : "measured planes");
    ScratchDir scratch;
    const ProgramRun drawn =
        Planelab(With(With(kNoisyRun, whitened ? std::vector<std::string>{"--sensor", "rgbd"}
                                               : std::vector<std::string>{}),
                      {"--save-trial", "2", "--export-problem", scratch.File("problem.txt"), "--export-g2o",
                       scratch.File("problem.g2o")}),
                 scratch);
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    planarkit::BAScene scene;
    std::string error;
    ASSERT_TRUE(planarkit::LoadBAScene(scratch.File("problem.txt"), &scene, &error)) << error;
    const G2oFile g2o = ReadG2o(ReadText(scratch.File("problem.g2o")));

    const int cameras = scene.num_cameras;
    ASSERT_EQ(g2o.poses_wc.size(), static_cast<std::size_t>(cameras));
    EXPECT_EQ(g2o.fixed, std::vector<int>{0});
    for (int i = 0; i < cameras; ++i) {
      const planarkit::SE3Pose& pose_cw = scene.initial_poses[static_cast<std::size_t>(i)];
      const planarkit::SE3Pose identity = g2o.poses_wc.at(i) * pose_cw;
      EXPECT_LT(identity.translation().norm(), 1e-12) << i;
      EXPECT_LT(identity.rotation().vec().norm(), 1e-12) << i;
    }
    ASSERT_EQ(g2o.planes.size(), static_cast<std::size_t>(scene.num_planes));
    for (int k = 0; k < scene.num_planes; ++k) {
      const Eigen::Vector4d& plane = g2o.planes.at(cameras + k);
      const Eigen::Vector3d& v_w = scene.initial_planes[static_cast<std::size_t>(k)];
      EXPECT_NEAR(plane.head<3>().norm(), 1.0, 1e-15) << k;
      EXPECT_LT((-plane[3] * plane.head<3>() - v_w).norm(), 1e-12 * v_w.norm()) << k;  // v = n·d, d = −a₄
      EXPECT_NEAR(plane.head<3>().dot(v_w) + plane[3], 0.0, 1e-12) << k;           // v lies on the plane
    }
    ASSERT_EQ(g2o.observations.size(), scene.observations.size());
    for (std::size_t o = 0; o < scene.observations.size(); ++o) {
      const planarkit::BASceneObservation& expected = scene.observations[o];
      const std::vector<double>& actual = g2o.observations[o];
      ASSERT_EQ(actual.size(), expected.whitened ? 14u : 5u) << o;
      EXPECT_EQ(expected.whitened, whitened);
      EXPECT_EQ(actual[0], expected.camera);
      EXPECT_EQ(actual[1], cameras + expected.plane);
      for (int r = 0; r < 3; ++r) EXPECT_EQ(actual[2 + static_cast<std::size_t>(r)], expected.m_c[r]) << o;
      for (std::size_t w = 0; w + 5 < actual.size(); ++w) {
        EXPECT_EQ(actual[5 + w], expected.sqrt_information(static_cast<int>(w / 3), static_cast<int>(w % 3))) << o;
      }
    }
  }
}

}  // namespace
