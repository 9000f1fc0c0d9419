// planelab --align: the absolute trajectory error of each trial under each alignment, against what the
// fixed first pose makes of it, and the option recorded in the configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "lab_test_support.h"

namespace {

using nlohmann::json;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::With;

constexpr int kCameras = 20;
const std::vector<std::string> kRun = {"--cameras", "20", "--planes", "9", "--rot-noise", "0.01",
                                       "--trans-noise", "0.05", "--meas-noise", "0.01", "--plane-noise", "0.02",
                                       "--trials", "4", "--omit-timings"};

json RunWith(const std::vector<std::string>& more, const ScratchDir& scratch, const std::string& name) {
  const ProgramRun run = Planelab(With(kRun, With(more, {"--json", scratch.File(name)})), scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  return json::parse(ReadText(scratch.File(name)));
}

TEST(LabAlignment, EachAlignmentGivesTheTrajectoryErrorItDefines) {
  ScratchDir scratch;
  const json se3 = RunWith({}, scratch, "se3.json");
  const json none = RunWith({"--align", "none"}, scratch, "none.json");
  const json origin = RunWith({"--align", "origin"}, scratch, "origin.json");
  const json sim3 = RunWith({"--align", "sim3"}, scratch, "sim3.json");
  EXPECT_FALSE(se3["config"].contains("align"));  // the default, left out as before
  EXPECT_EQ(none["config"]["align"], "none");
  EXPECT_NE(none["command"].get<std::string>().find(" --align none"), std::string::npos);
  for (std::size_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    for (const char* phase : {"before", "after"}) {
      auto figure = [&](const json& results, const char* key) {
        const json& trial = results["runs"][0]["trials"][t];
        return (std::string(phase) == "before" ? trial["before"] : trial["methods"]["cp"]["after"])[key].get<double>();
      };
      // Unaligned, every pose counts and the fixed one has no error: the free poses' RMSE times
      // sqrt((N - 1)/N). The first pose is the truth's, so origin aligns nothing.
      const double free_rmse = figure(none, "translation_m");
      EXPECT_NEAR(figure(none, "ate_m"), free_rmse * std::sqrt((kCameras - 1.0) / kCameras), 1e-12) << phase;
      EXPECT_NEAR(figure(origin, "ate_m"), figure(none, "ate_m"), 1e-9) << phase;
      // The best rigid alignment does at least as well as none, the best similarity at least as well as it.
      EXPECT_LE(figure(se3, "ate_m"), figure(none, "ate_m") + 1e-12) << phase;
      EXPECT_LE(figure(sim3, "ate_m"), figure(se3, "ate_m") + 1e-12) << phase;
      // Only the trajectory error changes.
      EXPECT_EQ(figure(sim3, "rpe_translation_m"), figure(se3, "rpe_translation_m")) << phase;
    }
  }
  // A run's configuration with its alignment runs again to the same file.
  const ProgramRun again = Planelab({"--config", scratch.File("sim3.json"), "--omit-timings", "--json",
                                     scratch.File("again.json")},
                                    scratch);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadText(scratch.File("again.json")), ReadText(scratch.File("sim3.json")));
}

TEST(LabAlignment, AnUnknownAlignmentIsAUsageError) {
  planelab_test::ExpectUsageErrors({{{"--align", "affine"}, "--align: 'affine' is not one of se3|sim3|origin|none"}});
}

}  // namespace
