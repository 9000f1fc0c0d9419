// planelab --plot as a process: the formats it asks the plotting script for (--plot-format), and the
// files of the scene views beside the figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lab_test_support.h"

namespace {

using nlohmann::json;
using planelab_test::Exists;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::kSmallRun;
using planelab_test::With;

std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// What follows "planelab: to draw them again: " on standard error.
std::string RedrawCommand(const std::string& err) {
  const std::string prefix = "planelab: to draw them again: ";
  const std::size_t at = err.find(prefix);
  if (at == std::string::npos) return "";
  return err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size());
}

// The figures of a run without a sweep, each in every format, beside the results and the scene's files.
std::vector<std::string> ExpectedFiles(const std::vector<std::string>& formats) {
  std::vector<std::string> names = {"planelab.json", "scene"};
  for (const char* stem : {"cost_per_iteration", "errors_before_after", "scene_top_view", "scene_3d_view"}) {
    for (const std::string& format : formats) names.push_back(std::string(stem) + "." + format);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each --plot-format value gives the figures in its formats alone, the command that draws them again asks
// for the same, and the configuration records a value other than the default (and reruns with it).
TEST(LabPlotFormats, EachValueGivesTheFiguresInItsFormatsAndTheConfigurationKeepsIt) {
  ScratchDir scratch;
  struct Case {
    std::vector<std::string> option;  // --plot-format and its value, or nothing
    std::vector<std::string> formats;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {{}, {"svg", "png"}, false},
      {{"--plot-format", "svg"}, {"svg"}, true},
      {{"--plot-format", "png"}, {"png"}, true},
      {{"--plot-format", "pdf"}, {"pdf"}, true},
      {{"--plot-format", "pdf,svg"}, {"pdf", "svg"}, true},
      {{"--plot-format", "svg,png"}, {"svg", "png"}, false},  // the default, as the default is recorded
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string list;
    for (const std::string& format : c.formats) list += (list.empty() ? "" : ",") + format;
    SCOPED_TRACE(list);
    const std::string figures = scratch.File("figures" + std::to_string(i));
    const ProgramRun run = Planelab(With(With(kSmallRun, c.option), {"--plot", figures}), scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(FilesIn(figures), ExpectedFiles(c.formats));
    EXPECT_NE(RedrawCommand(run.err).find(" --formats " + list + " --scene " + figures + "/scene/index.json " +
                                          figures + "/planelab.json " + figures),
              std::string::npos)
        << run.err;
    const json results = json::parse(ReadText(figures + "/planelab.json"));
    EXPECT_EQ(results["config"].contains("plot-format"), c.recorded) << results["config"].dump();
    if (c.recorded) {
      EXPECT_EQ(results["config"]["plot-format"], list);
      EXPECT_NE(results["command"].get<std::string>().find(" --plot-format " + list), std::string::npos);
    }
  }
  // The recorded formats run again from the configuration.
  const std::string again = scratch.File("again");
  const ProgramRun rerun = Planelab({"--config", scratch.File("figures4/planelab.json"), "--plot", again}, scratch);
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(FilesIn(again), ExpectedFiles({"pdf", "svg"}));
}

TEST(LabPlotFormats, AValueOutsideTheFormatsIsAUsageErrorThatNamesTheOption) {
  planelab_test::ExpectUsageErrors({
      {{"--plot-format", "gif"}, "planelab: error: --plot-format: 'gif' is not a list of svg|png|pdf (e.g. svg,pdf)"},
      {{"--plot-format", "SVG"}, "--plot-format: 'SVG' is not a list of svg|png|pdf"},
      {{"--plot-format", "svg,"}, "--plot-format: 'svg,' is not a list of svg|png|pdf"},
      {{"--plot-format", ",pdf"}, "--plot-format: ',pdf' is not a list of svg|png|pdf"},
      {{"--plot-format", ""}, "--plot-format: '' is not a list of svg|png|pdf"},
      {{"--plot-format", "svg svg"}, "--plot-format: 'svg svg' is not a list of svg|png|pdf"},
      {{"--plot-format", "pdf,svg,pdf"}, "--plot-format: 'pdf' is listed twice in 'pdf,svg,pdf'"},
  });
}

// The scene views draw trial --save-trial from files written beside the figures as --save-dir writes
// them: the same files that --save-groundtruth and --save-trajectory write for that trial.
TEST(LabPlotScene, TheSceneIsTheSavedTrialsAsTheSaveOptionsWriteIt) {
  ScratchDir scratch;
  const std::string figures = scratch.File("figures");
  const ProgramRun run =
      Planelab(With(kSmallRun, {"--save-trial", "2", "--plot", figures, "--plot-format", "svg", "--save-groundtruth",
                                scratch.File("truth.tum"), "--save-trajectory", scratch.File("estimate.tum")}),
               scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json index = json::parse(ReadText(figures + "/scene/index.json"));
  EXPECT_EQ(index["format"], "planelab saved trials 1");
  EXPECT_EQ(index["patches"], true);
  ASSERT_EQ(index["trials"].size(), 1u);
  const json& trial = index["trials"][0];
  EXPECT_EQ(trial["trial"], 2);
  EXPECT_EQ(trial["level"], 0);
  EXPECT_EQ(ReadText(figures + "/scene/" + trial["groundtruth"]["trajectory"].get<std::string>()),
            ReadText(scratch.File("truth.tum")));
  EXPECT_EQ(ReadText(figures + "/scene/" + trial["methods"]["cp"]["trajectory"].get<std::string>()),
            ReadText(scratch.File("estimate.tum")));
  EXPECT_TRUE(Exists(figures + "/scene_top_view.svg"));
  EXPECT_TRUE(Exists(figures + "/scene_3d_view.svg"));

  // A problem file holds no patches: the index says so, and the script on standard error.
  ASSERT_EQ(Planelab(With(kSmallRun, {"--export-problem", scratch.File("problem.txt")}), scratch).status, 0);
  const std::string from_problem = scratch.File("from_problem");
  const ProgramRun problem = Planelab({"--problem", scratch.File("problem.txt"), "--trials", "2", "--plot",
                                       from_problem, "--plot-format", "svg"},
                                      scratch);
  ASSERT_EQ(problem.status, 0) << problem.err;
  EXPECT_EQ(json::parse(ReadText(from_problem + "/scene/index.json"))["patches"], false);
  EXPECT_NE(problem.err.find("the scene views draw no plane patches"), std::string::npos) << problem.err;
  EXPECT_TRUE(Exists(from_problem + "/scene_top_view.svg"));

  // A shard without the trial draws no scene, and says why.
  const std::string shard = scratch.File("shard");
  const ProgramRun part = Planelab(
      With(kSmallRun, {"--trial-range", "0:2", "--save-trial", "2", "--plot", shard, "--plot-format", "svg"}), scratch);
  ASSERT_EQ(part.status, 0) << part.err;
  EXPECT_NE(part.err.find("planelab: no scene views: trial 2 (--save-trial) is not among the trials run"),
            std::string::npos)
      << part.err;
  EXPECT_FALSE(Exists(shard + "/scene_top_view.svg"));
  EXPECT_EQ(RedrawCommand(part.err).find("--scene"), std::string::npos) << part.err;
}

}  // namespace
