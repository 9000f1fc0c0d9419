// planelab render, extract and --sequence run as processes: their refusals, their errors on bad sequences,
// and one rendered room taken through every path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lab_test_support.h"
#include "png_bytes_support.h"

namespace planarkit::lab {
namespace {

using planelab_test::CountLines;
using planelab_test::ExpectUsageErrors;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::WriteText;
using testing_support::MakeGrey16Png;
using testing_support::MakePng;

// Runs planelab as a separate process and judges it by its exit status, its printed output, the
// JSON report and the files it leaves. The first two tests cover refusals and bad input, where a
// failing run must leave no output directory. The others share one rendered room and one altered
// trajectory, made once by the fixture, and write their own results to a local ScratchDir so that
// they do not disturb each other. They check that the optimisation reduces the trajectory error,
// that the printed text agrees with the JSON, and that one command and the extract-then-fit path
// reach the same cost.
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream os(path, std::ios::binary);
  os.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(RenderProgram, RefusesWhatItCannotWrite) {
  ScratchDir scratch;
  const std::string full = scratch.File("full");
  std::filesystem::create_directories(full);
  WriteText(full + "/keep.txt", "x");
  const std::string out = scratch.File("new");
  // Apart from the one on the full directory, the cases with --out name the same new directory,
  // which works because a refused command creates nothing; one check after the list confirms that
  // for all of them. The image options are refused even with well-formed values.
  ExpectUsageErrors({
      {{"render", "--out", out, "--image", "320x240"}, "every pixel of a 640x480 image is cast"},
      {{"render", "--out", out, "--fov", "60"}, "every pixel of a 640x480 image is cast"},
      {{"render", "--out", out, "--pixel-stride", "1"}, "every pixel of a 640x480 image is cast"},
      {{"render", "--out", full}, "exists and is not empty"},
      {{"render", "--out", out, "--depth-noise", "-1,0"}, "--depth-noise"},
      {{"render", "--out", out, "--intrinsics", "fr9"}, "--intrinsics"},
      {{"render", "--out", out, "--cameras", "1"}, "--cameras"},
      {{"render"}, "--out"},
      {{"extract", "--out", out}, "--sequence"},
  });
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(ReadText(full + "/keep.txt"), "x");
}

// A sequence of three 4 × 3 frames, then one fault at a time.
TEST(ExtractProgram, BadSequencesNameTheFileAndLine) {
  const std::vector<std::uint16_t> values(12, 5000);
  const std::vector<std::uint8_t> good = MakeGrey16Png(4, 3, values);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> second;  // frame 2's bytes (depth.txt line 3)
    std::string depth_list;            // empty: the usual three records
    std::string message;
  };
  // The size case has 12 pixels like the sound image, 3 × 4 in place of 4 × 3, so comparing only
  // the number of pixels would let it through. The 1 × 1 image in channels also has the wrong
  // size, yet the message must name its format. Cutting 16 bytes removes the 12-byte IEND chunk
  // and the 4-byte checksum before it.
  const std::vector<Case> cases = {
      {"bit_depth", MakePng(4, 3, 8, 0, std::vector<std::vector<std::uint8_t>>(3, std::vector<std::uint8_t>(4, 9))), "",
       "8-bit grey"},
      {"channels", MakePng(1, 1, 16, 2, {{0, 1, 0, 2, 0, 3}}), "", "16-bit RGB"},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 16), "", "bad PNG"},
      {"size", MakeGrey16Png(3, 4, values), "", "the image is 3 × 4 pixels, the first frame's 4 × 3"},
      {"missing", {}, "", "missing file"},
      {"stamps", good, "# depth\n2.0 depth/1.png\n1.0 depth/2.png\n3.0 depth/3.png\n", "does not increase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string dir = scratch.File("seq");
    std::filesystem::create_directories(dir + "/depth");
    WriteText(dir + "/depth.txt", c.depth_list.empty() ? "# depth\n1.0 depth/1.png\n2.0 depth/2.png\n3.0 depth/3.png\n"
                                                       : c.depth_list);
    WriteText(dir + "/groundtruth.txt", "1.0 0 0 0 0 0 0 1\n2.0 0 0 0 0 0 0 1\n3.0 0 0 0 0 0 0 1\n");
    WriteBytes(dir + "/depth/1.png", good);
    // Writing no bytes would still create an empty file, which is a different error from an absent
    // one.
    if (c.name != "missing") WriteBytes(dir + "/depth/2.png", c.second);
    WriteBytes(dir + "/depth/3.png", good);
    const ProgramRun run = Planelab({"extract", "--sequence", dir, "--out", scratch.File("obs")}, scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(dir + "/depth.txt:3"), std::string::npos) << run.err;
    // The stamps fault lies in the list itself and shows without opening an image, so there is no
    // PNG to name.
    if (c.name != "stamps") {
      EXPECT_NE(run.err.find(dir + "/depth/2.png"), std::string::npos) << run.err;
    }
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // A fault in the second of three frames must not leave partial output behind.
    EXPECT_FALSE(std::filesystem::exists(scratch.File("obs")));
  }
}

nlohmann::json ReadJson(const std::string& path) { return nlohmann::json::parse(ReadText(path)); }

// Takes the mean that the first run reports. The method must be a key in the report: operator[] on
// a const json neither inserts a missing key nor reports it as an error.
double FinalCost(const nlohmann::json& results, const std::string& method) {
  return results["runs"][0]["aggregate"]["methods"][method]["final_cost"]["mean"].get<double>();
}

// The default room rendered once (its quantisation alone as noise, and the default depth noise), and a
// trajectory other than its ground truth: every second camera moved 2 cm along x.
class RenderedRoomProgram : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. scratch_ has to be set first, because Room() and
  // Trajectory() read it. Stamps are copied as text, so the times in the two trajectory files
  // match exactly.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    const ProgramRun run = Planelab({"render", "--out", Room()}, *scratch_);
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream groundtruth(ReadText(Room() + "/groundtruth.txt"));
    std::ostringstream moved;
    std::string line;
    int k = 0;
    while (std::getline(groundtruth, line)) {
      // Comments and blank lines are skipped before k advances, so it counts cameras rather than
      // lines.
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string stamp;
      double values[7];
      fields >> stamp;
      for (double& value : values) fields >> value;
      // values[0] is the x position. k++ % 2 is 0 for the first camera and 1 for the second, so
      // cameras 1, 3, 5 and so on, counted from 0, gain 0.02 m and the others stay where they
      // were.
      values[0] += (k++ % 2) * 0.02;
      // 17 significant digits restore a double exactly; the stream's default of 6 could move the
      // unshifted cameras too.
      moved.precision(17);
      moved << stamp;
      for (const double value : values) moved << ' ' << value;
      moved << '\n';
    }
    WriteText(Trajectory(), moved.str());
  }
  static void TearDownTestSuite() { delete scratch_; }
  static std::string Room() { return scratch_->File("room"); }
  static std::string Trajectory() { return scratch_->File("odometry.txt"); }

  static ScratchDir* scratch_;
};

ScratchDir* RenderedRoomProgram::scratch_ = nullptr;

TEST_F(RenderedRoomProgram, OneCommandImprovesOnTheInitialGuessWithEveryBackend) {
  ScratchDir scratch;
  // Noise small enough beside the association's limits (0.1 m, 10°) that each trial's association holds.
  const ProgramRun run = Planelab({"--sequence", Room(), "--backend", "all", "--trials", "2", "--rot-noise", "0.003",
                                   "--trans-noise", "0.02", "--iterations", "30", "--json", scratch.File("r.json"),
                                   "--omit-timings"},
                                  scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("sequence " + Room() + ": 30 frames"), std::string::npos) << run.out;
  const nlohmann::json results = ReadJson(scratch.File("r.json"));
  const nlohmann::json& aggregate = results["runs"][0]["aggregate"];
  const double before = aggregate["before"]["ate_m"]["mean"].get<double>();
  ASSERT_EQ(aggregate["methods"].size(), 3u);
  for (const auto& [key, method] : aggregate["methods"].items()) {
    // The mean error must fall below a tenth of the initial guess's, for example from 0.03 m to
    // under 0.003 m, with every method.
    EXPECT_LT(method["after"]["ate_m"]["mean"].get<double>(), 0.1 * before) << key;
    EXPECT_EQ(method["converged"].get<int>(), 2) << key;
  }
  const nlohmann::json& scene = results["scene"];
  EXPECT_EQ(scene["source"], "sequence");
  EXPECT_EQ(scene["sequence"]["frames"], 30);
  // Scored against the labels (the scores' targets are checked at zero depth noise, by the library's tests).
  EXPECT_GT(scene["association"]["precision"].get<double>(), 0.0);
  EXPECT_GT(scene["association"]["recall"].get<double>(), 0.0);
  EXPECT_FALSE(scene["extraction"].contains("ms_per_frame"));
  EXPECT_EQ(scene["extraction"]["planes_per_frame"]["min"].get<int>() > 0, true);
}

// What the report says the trials start from and associate through, and what it kept: per trial the
// perturbed ground truth, or the trajectory given; the plane figures through the labels either way.
TEST_F(RenderedRoomProgram, TheReportStatesTheInitialGuessAndWhatWasKept) {
  // associations is how often the planes are associated: the three perturbed trials start from
  // different poses and need one each, while a given trajectory is the same for all trials and is
  // associated through once.
  struct Case {
    std::vector<std::string> options;
    std::string initial_guess;
    bool perturbed;
    int associations;
  };
  const Case cases[] = {
      {{"--rot-noise", "0.003", "--trans-noise", "0.02"},
       "initial guess: per trial, " + Room() + "/groundtruth.txt perturbed",
       true,
       3},
      {{"--trajectory", Trajectory()}, "initial guess: the trajectory " + Trajectory(), false, 1},
  };
  for (const Case& test : cases) {
    ScratchDir scratch;
    std::vector<std::string> arguments = {"--sequence", Room(), "--trials", "3", "--weighting", "all",
                                          "--json", scratch.File("r.json"), "--omit-timings"};
    arguments.insert(arguments.end(), test.options.begin(), test.options.end());
    const ProgramRun run = Planelab(arguments, scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(test.initial_guess), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("initial guess: the trajectory, each plane"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("plane figures over the"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("methods fit/identity, fit/fitted"), std::string::npos) << run.out;
    const nlohmann::json results = ReadJson(scratch.File("r.json"));
    const nlohmann::json& scene = results["scene"];
    EXPECT_EQ(scene["sequence"]["perturbed_per_trial"].get<bool>(), test.perturbed);
    EXPECT_EQ(scene["association"]["associations"].get<int>(), test.associations);
    const int planes = scene["extraction"]["planes"].get<int>();
    const int kept = scene["extraction"]["observations_kept"].get<int>();
    // Kept and dropped planes must add up to the planes extracted: with 100 extracted and 90 kept,
    // 10 are dropped. The same counts are then looked for in the first printed line, which ties
    // the text to the JSON.
    EXPECT_EQ(scene["extraction"]["planes_dropped"].get<int>(), planes - kept);
    const std::string first_line = run.out.substr(0, run.out.find('\n'));
    EXPECT_NE(first_line.find(std::to_string(planes) + " planes extracted, " + std::to_string(kept) + " kept"),
              std::string::npos)
        << first_line;
    EXPECT_NE(first_line.find(std::to_string(planes - kept) + " dropped"), std::string::npos) << first_line;
    EXPECT_NE(first_line.find(std::to_string(scene["sequence"]["frames_used"].get<int>()) + " used"),
              std::string::npos)
        << first_line;
    // The plane figures are reported, for the initial guess and each method.
    const nlohmann::json& aggregate = results["runs"][0]["aggregate"];
    EXPECT_TRUE(aggregate["before"].contains("plane_normal_deg"));
    EXPECT_TRUE(aggregate["methods"]["fit/identity"]["after"].contains("plane_at_patch_m"));
    EXPECT_GT(scene["association"]["landmarks_matched"].get<int>(), 0);
  }
}

// The one command and the two-step path (extract, then --observations and --points) solve one problem.
TEST_F(RenderedRoomProgram, TheExtractedFilesGiveTheOneCommandsCosts) {
  ScratchDir scratch;
  // The same trajectory is passed to every run below, so they start from the same poses.
  const ProgramRun direct = Planelab({"--sequence", Room(), "--trajectory", Trajectory(), "--backend", "all",
                                      "--json", scratch.File("direct.json")},
                                     scratch);
  ASSERT_EQ(direct.status, 0) << direct.err;
  const ProgramRun extract = Planelab({"extract", "--sequence", Room(), "--trajectory", Trajectory(), "--out",
                                       scratch.File("obs"), "--points-out", scratch.File("moments")},
                                      scratch);
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_NE(extract.out.find("associated through " + Trajectory()), std::string::npos) << extract.out;
  const ProgramRun fit = Planelab({"--observations", scratch.File("obs"), "--trajectory", Trajectory(),
                                   "--groundtruth", Room() + "/groundtruth.txt", "--json", scratch.File("fit.json")},
                                  scratch);
  ASSERT_EQ(fit.status, 0) << fit.err;
  const ProgramRun points = Planelab({"--observations", scratch.File("obs"), "--points", scratch.File("moments"),
                                      "--trajectory", Trajectory(), "--backend", "pa", "--json",
                                      scratch.File("pa.json")},
                                     scratch);
  ASSERT_EQ(points.status, 0) << points.err;
  const nlohmann::json one = ReadJson(scratch.File("direct.json"));
  // There is no tolerance: a digit lost in a file, or a different order of summation, could show
  // in the last bit of the cost. The method called fit/fitted in the direct run is named cp in the
  // run on observations, while pa keeps its name.
  EXPECT_EQ(FinalCost(one, "fit/fitted"), FinalCost(ReadJson(scratch.File("fit.json")), "cp"));
  EXPECT_EQ(FinalCost(one, "pa"), FinalCost(ReadJson(scratch.File("pa.json")), "pa"));
  // Through a trajectory of its own, the initial guess is that trajectory: noise options are refused.
  ExpectUsageErrors({{{"--sequence", Room(), "--trajectory", Trajectory(), "--rot-noise", "0.01"}, "--rot-noise"},
                     {{"--observations", scratch.File("obs"), "--trajectory", Trajectory(), "--points",
                       scratch.File("moments"), "--sequence", Room()},
                      "--sequence"},
                     {{"--points", scratch.File("moments")}, "--points goes with --observations"}});
}

}  // namespace
}  // namespace planarkit::lab
