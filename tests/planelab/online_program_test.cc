// planelab with --window run as a process: its usage errors, its methods and online figures in the JSON,
// batch methods left as they are, and a window as long as the trajectory agreeing with the batch.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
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

// A CSV file's rows after its '#' lines, each keyed by the header's column names (a quoted field may hold
// commas and doubled quotes; no field holds a line break).
std::vector<std::map<std::string, std::string>> CsvRows(const std::string& text) {
  auto fields = [](const std::string& line) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        cells.emplace_back();
      } else {
        cells.back() += c;
      }
    }
    return cells;
  };
  std::vector<std::map<std::string, std::string>> rows;
  std::vector<std::string> header;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string> cells = fields(line);
    if (header.empty()) {
      header = cells;
      continue;
    }
    EXPECT_EQ(cells.size(), header.size()) << line;
    std::map<std::string, std::string>& row = rows.emplace_back();
    for (std::size_t c = 0; c < std::min(cells.size(), header.size()); ++c) row[header[c]] = cells[c];
  }
  return rows;
}

// A cell read back as the JSON's number: equal to the shortest round-trip text's precision.
void ExpectCell(const std::string& cell, const json& value, const std::string& what) {
  ASSERT_FALSE(cell.empty()) << what;
  EXPECT_DOUBLE_EQ(std::stod(cell), value.get<double>()) << what;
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

// The CSV files carry the online figures of the JSON: per trial on each window method's after row, in the
// aggregate on the rows of the statistic they are; empty on a batch method's rows and on the before rows.
TEST(OnlineProgram, TheCsvFilesHoldTheJsonsOnlineFigures) {
  ScratchDir scratch;
  const std::string json_file = scratch.File("r.json"), csv = scratch.File("r.csv"), aggregate = scratch.File("a.csv");
  const ProgramRun run = Planelab(With(kNoisyRoom, {"--window", "4", "--marginal", "all", "--bounds", "--json",
                                                    json_file, "--csv", csv, "--csv-aggregate", aggregate}),
                                  scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json results = json::parse(ReadText(json_file));
  const json& trials = results["runs"][0]["trials"];
  const json& methods = results["runs"][0]["aggregate"]["methods"];

  int window_rows = 0;
  for (const auto& row : CsvRows(ReadText(csv))) {
    const std::string& key = row.at("method");
    ASSERT_EQ(row.count("frame_ms_median"), 0u);  // a timing, omitted
    const json& trial_method = trials[std::stoi(row.at("trial"))]["methods"][key];
    if (row.at("phase") == "before" || !trial_method.contains("online")) {
      for (const std::string column : {"filter_rotation_deg", "filter_translation_m", "newest_nees_mean"}) {
        EXPECT_EQ(row.at(column), "") << key << " " << column;
      }
      continue;
    }
    ++window_rows;
    const json& online = trial_method["online"];
    ExpectCell(row.at("filter_rotation_deg"), online["filter_after"]["rotation_deg"], key);
    ExpectCell(row.at("filter_translation_m"), online["filter_after"]["translation_m"], key);
    ExpectCell(row.at("newest_nees_mean"), online["newest_nees_mean"], key);
  }
  EXPECT_EQ(window_rows, 3 * 3);  // three marginalisations, three trials

  std::map<std::string, int> statistics_seen;
  for (const auto& row : CsvRows(ReadText(aggregate))) {
    const std::string& key = row.at("method");
    const std::string& statistic = row.at("statistic");
    if (!methods[key].contains("online") || row.at("phase") == "before") {
      for (const std::string column : {"filter_rotation_deg", "filter_translation_m", "newest_nees"}) {
        EXPECT_EQ(row.at(column), "") << key << " " << statistic << " " << column;
      }
      continue;
    }
    ++statistics_seen[statistic];
    const json& online = methods[key]["online"];
    for (const std::string figure : {"rotation_deg", "translation_m"}) {
      const json& spread = online["filter_after"][figure];
      const std::string& cell = row.at("filter_" + figure);
      if (spread.contains(statistic)) {
        ExpectCell(cell, spread[statistic], key + " " + statistic);
      } else {
        EXPECT_EQ(cell, "") << key << " " << statistic;
      }
    }
    const json& nees = online["newest_nees"];
    if (nees.contains(statistic)) {
      ExpectCell(row.at("newest_nees"), nees[statistic], key + " " + statistic);
    } else {
      EXPECT_EQ(row.at("newest_nees"), "") << key << " " << statistic;
    }
  }
  // Each window method's rows: the six statistics, the four pooled ones of --bounds, and the band's three
  // without --covariance.
  for (const std::string statistic : {"mean", "median", "p90", "sd", "ci95_low", "ci95_high", "pooled_rms",
                                      "pooled_rms_se", "bound_rms", "mc_over_bound", "band_low", "band_high",
                                      "inside"}) {
    EXPECT_EQ(statistics_seen[statistic], 3) << statistic;
  }
  EXPECT_EQ(statistics_seen.size(), 13u);
}

// With the timings kept, the trial's and the aggregate's time per frame are in their columns.
TEST(OnlineProgram, TheCsvFilesHoldTheTimePerFrameWithTheTimings) {
  ScratchDir scratch;
  const std::string json_file = scratch.File("r.json"), csv = scratch.File("r.csv"), aggregate = scratch.File("a.csv");
  const ProgramRun run = Planelab(
      {"--cameras", "6", "--window", "3", "--json", json_file, "--csv", csv, "--csv-aggregate", aggregate}, scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json results = json::parse(ReadText(json_file));
  const std::string key = "cp/window-schur";
  const json& trial_timings = results["runs"][0]["trials"][0]["methods"][key]["online"]["timings"]["frame_ms"];
  int trial_rows = 0;
  for (const auto& row : CsvRows(ReadText(csv))) {
    if (row.at("method") != key || row.at("phase") != "after") continue;
    ++trial_rows;
    ExpectCell(row.at("frame_ms_median"), trial_timings["median"], "median");
    ExpectCell(row.at("frame_ms_p90"), trial_timings["p90"], "p90");
  }
  EXPECT_EQ(trial_rows, 1);  // one trial
  const json& frame_ms = results["runs"][0]["aggregate"]["methods"][key]["online"]["frame_ms"];
  int filled = 0;
  for (const auto& row : CsvRows(ReadText(aggregate))) {
    if (row.at("method") != key || row.at("phase") != "after") continue;
    const std::string& statistic = row.at("statistic");
    if (frame_ms.contains(statistic)) {
      ++filled;
      ExpectCell(row.at("frame_ms"), frame_ms[statistic], statistic);
    } else {
      EXPECT_EQ(row.at("frame_ms"), "") << statistic;
    }
  }
  EXPECT_EQ(filled, 2);  // the median and p90 rows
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
