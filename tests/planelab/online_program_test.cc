// planelab with --window run as a process: its usage errors, its methods and online figures in the JSON,
// batch methods left as they are, and a window as long as the trajectory agreeing with the batch.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lab_test_support.h"

namespace {

using nlohmann::json;
using planelab_test::ExpectUsageErrors;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::With;

const std::vector<std::string> kNoisyRoom = {"--cameras", "10", "--trials", "3", "--meas-noise", "0.01",
                                             "--rot-noise", "0.02", "--trans-noise", "0.05", "--plane-noise",
                                             "0.05", "--omit-timings"};

// The results of a run, each run in a file of its own (planelab refuses to overwrite one).
json RunJson(const std::vector<std::string>& args, const ScratchDir& scratch) {
  static int runs = 0;
  const std::string file = scratch.File("results" + std::to_string(runs++) + ".json");
  const ProgramRun run = Planelab(With(args, {"--json", file}), scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  return json::parse(ReadText(file));
}

TEST(OnlineProgram, BadWindowOptionsAreUsageErrors) {
  ExpectUsageErrors({
      {{"--window", "1"}, "--window: 1 would hold the held pose alone"},
      {{"--window", "-2"}, "--window:"},
      {{"--window", "5", "--solver", "dense"}, "it takes --solver auto only"},
      {{"--window", "5", "--solver", "sparse-schur"}, "it takes --solver auto only"},
      {{"--marginal", "fej"}, "--marginal says what a sliding window does with a pose that leaves: it needs --window"},
      {{"--window-iterations", "3"}, "--window-iterations sets the steps of each frame's solve: it needs --window"},
      {{"--window", "5", "--marginal", "kalman"}, "'kalman' is not one of drop|schur|fej|all"},
      {{"--window", "5", "--window-iterations", "0"}, "--window-iterations:"},
      {{"--window", "5", "--plane-param", "anchored"}, "--window covers cp, hesse and quat"},
      {{"--window", "5", "--sensor", "rgbd", "--weighting", "identity"}, "--window covers cp, hesse and quat"},
      {{"--window", "5", "--trials", "4", "--trial-range", "0:2"}, "run a --window study whole"},
  });
}

TEST(OnlineProgram, WindowMethodsCarryTheirOnlineFiguresAndLeaveTheBatchMethodAsItIs) {
  ScratchDir scratch;
  const json batch = RunJson(With(kNoisyRoom, {"--bounds"}), scratch);
  const json online = RunJson(With(kNoisyRoom, {"--window", "4", "--marginal", "all", "--bounds"}), scratch);
  const json& methods = online["runs"][0]["aggregate"]["methods"];
  EXPECT_EQ(online["methods"], json({"cp", "cp/window-drop", "cp/window-schur", "cp/window-fej"}));
  // The batch method sees the same draws and solves them as without a window.
  EXPECT_EQ(methods["cp"], batch["runs"][0]["aggregate"]["methods"]["cp"]);
  for (const std::string key : {"cp/window-drop", "cp/window-schur", "cp/window-fej"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(methods.contains(key));
    const json& figures = methods[key]["online"];
    for (const std::string figure : {"rotation_deg", "translation_m"}) {
      EXPECT_GT(figures["filter_after"][figure]["mean"].get<double>(), 0.0);
      EXPECT_GT(figures["filter_after"][figure]["bound_rms"].get<double>(), 0.0);
    }
    const json& nees = figures["newest_nees"];
    EXPECT_LT(nees["band_low"].get<double>(), 6.0);
    EXPECT_GT(nees["band_high"].get<double>(), 6.0);
    EXPECT_EQ(nees["frames"].get<int>(), 9);  // the free frames
    EXPECT_FALSE(figures.contains("frame_ms"));  // a timing, omitted
    EXPECT_GT(figures["peak_state_bytes"].get<double>(), 0.0);
  }
  // Dropping forgets the information of the poses that left: its newest pose is overconfident.
  EXPECT_GT(methods["cp/window-drop"]["online"]["newest_nees"]["mean"].get<double>(),
            methods["cp/window-schur"]["online"]["newest_nees"]["mean"].get<double>());
  // With the timings kept, the time per frame is there.
  const json timed = RunJson({"--cameras", "6", "--window", "3"}, scratch);
  const json& frame_ms = timed["runs"][0]["aggregate"]["methods"]["cp/window-schur"]["online"]["frame_ms"];
  EXPECT_GT(frame_ms["median"].get<double>(), 0.0);
  EXPECT_GE(frame_ms["p90"].get<double>(), frame_ms["median"].get<double>());
}

TEST(OnlineProgram, WindowAsLongAsTheTrajectoryReachesTheBatchEstimates) {
  ScratchDir scratch;
  for (const std::string form : {"cp", "hesse", "quat"}) {
    SCOPED_TRACE(form);
    const json results = RunJson(With(kNoisyRoom, {"--plane-param", form, "--window", "10", "--window-iterations",
                                                   "30", "--iterations", "30", "--marginal", "all"}),
                                 scratch);
    const json& methods = results["runs"][0]["aggregate"]["methods"];
    for (const std::string marginal : {"drop", "schur", "fej"}) {
      const json& window = methods[form + "/window-" + marginal]["after"];
      for (const auto& [figure, spread] : methods[form]["after"].items()) {
        const double expected = spread["mean"].get<double>();
        // To the stopping precision of the library's tolerances.
        EXPECT_NEAR(window[figure]["mean"].get<double>(), expected, 1e-3 * std::max(expected, 1e-3))
            << marginal << " " << figure;
      }
    }
  }
}

}  // namespace
