/*
 * Runs a small two-trial experiment on a synthetic scene and checks what the report writers make
 * of it: the JSON, the two CSV tables, the text summary and the saved plane patches. The fixture
 * prepares the scene, runs and aggregates the trials and gathers everything in inputs_, which its
 * tests hand to a writer; they then read the output back and compare it with the records in memory
 * or with values worked out by hand. Some tests change inputs_ before writing, which stays local
 * because GoogleTest builds a new fixture object for each test. The last test needs no run and
 * builds a one-plane scene itself.
 */
#include "planarkit/lab/outputs/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "planarkit/lab/config/config_json.h"
#include "planarkit/lab/outputs/estimated_planes.h"
#include "planarkit/lab/outputs/results_csv.h"
#include "planarkit/lab/outputs/results_json.h"
#include "planarkit/lab/outputs/summary_table.h"
#include "planarkit/lab/scenes/scene_files.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

// A small run: a synthetic scene, two trials, everything a report needs.
class LabSmallRun : public testing::Test {
 protected:
  // A fatal failure here returns before the missing value is read, and GoogleTest then skips the
  // test body, so tests may rely on a complete inputs_.
  void SetUp() override {
    config_.cameras = 12;
    config_.planes = 9;
    config_.trials = 2;
    config_.noise = {0.05, 0.01, 0.05, 0.01};
    Expected<PreparedScene> prepared = PrepareScene(config_);
    ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
    prepared_ = std::move(prepared.value());
    // This key is the one the tests look up in methods.at("cp"), in the JSON and in the CSV
    // prefixes, so it has to change in all of them together.
    const std::vector<Method> methods = {{"cp", std::shared_ptr<const PlaneBASolver>(MakeSolver(config_.solver))}};
    RunRecord run;
    run.trials = RunTrials(prepared_, methods, config_);
    // Only converged trials enter the statistics. The JSON test relies on this choice when it
    // expects "aggregated" to equal the converged count.
    run.aggregate = AggregateTrials(run.trials, TrialSelection::kConverged);
    // inputs_ keeps the addresses of prepared_ and config_, not copies, so both have to live as
    // long as inputs_ is used. As members declared before it, they are destroyed after it.
    inputs_.prepared = &prepared_;
    inputs_.experiment = &config_;
    inputs_.config = ConfigJson(config_);
    // The command is derived from the JSON configuration, so inputs_.config has to be filled
    // first.
    inputs_.command = EquivalentCommand(inputs_.config);
    inputs_.method_keys = {"cp"};
    inputs_.runs.push_back(std::move(run));
  }

  ExperimentConfig config_;
  PreparedScene prepared_;
  ReportInputs inputs_;
};

TEST_F(LabSmallRun, JsonHoldsEveryTrialTheAggregateAndTheConfiguration) {
  const json j = ResultsJson(inputs_);
  EXPECT_EQ(j["program"]["name"], "planelab");
  EXPECT_EQ(j["format_version"], 3);
  EXPECT_EQ(j["config"]["cameras"], 12);
  EXPECT_EQ(j["config"]["plane-noise"], 0.05);
  EXPECT_EQ(j["config"]["solver"], "auto");
  EXPECT_EQ(j["methods"], json::array({"cp"}));
  EXPECT_EQ(j["scene"]["cameras"], 12);
  // The count comes from the truth of the prepared problem, whose planes map to scene planes
  // through plan.scene_plane, and not from the 9 asked for.
  EXPECT_EQ(j["scene"]["planes"], prepared_.truth.planes.size());

  // The sizes are asserted before indexing because operator[] on a const json does not check its
  // bounds.
  ASSERT_EQ(j["runs"].size(), 1u);
  const json& run = j["runs"][0];
  EXPECT_TRUE(run["sweep"].empty());
  ASSERT_EQ(run["trials"].size(), 2u);
  // The second trial is used because its number, 1, differs from a zero default and from the first
  // index.
  const json& trial = run["trials"][1];
  EXPECT_EQ(trial["trial"], 1);
  const MethodTrial& cp = inputs_.runs[0].trials[1].methods.at("cp");
  // The table gives both the JSON key and the pointer to the matching member, so a figure added to
  // it is checked here without a new line. Equality is exact: the JSON has to hold the very
  // doubles of the record, not rounded ones.
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
    EXPECT_EQ(trial["before"][figure.key], inputs_.runs[0].trials[1].before.*figure.member);
    EXPECT_EQ(trial["methods"]["cp"]["after"][figure.key], cp.after.*figure.member);
    EXPECT_TRUE(run["aggregate"]["before"][figure.key].contains("p90"));
    EXPECT_TRUE(run["aggregate"]["methods"]["cp"]["after"][figure.key].contains("median"));
  }
  EXPECT_EQ(trial["outliers"], 0);
  EXPECT_EQ(run["aggregate"]["methods"]["cp"]["failed"], 0);
  EXPECT_EQ(run["aggregate"]["methods"]["cp"]["not_converged"], inputs_.runs[0].aggregate.methods.at("cp").not_converged);
  // The counts beside the statistics, what they run over, and each trial's identifiability.
  const MethodAggregate& cp_aggregate = inputs_.runs[0].aggregate.methods.at("cp");
  EXPECT_EQ(run["aggregate"]["methods"]["cp"]["converged"], cp_aggregate.converged);
  // The two counts agree only because SetUp aggregated with kConverged; with another selection
  // this expectation would have to change.
  EXPECT_EQ(run["aggregate"]["methods"]["cp"]["aggregated"], cp_aggregate.converged);
  EXPECT_EQ(run["aggregate"]["aggregated_over"], "converged");
  EXPECT_EQ(run["unidentifiable_trials"], inputs_.runs[0].aggregate.unidentifiable_trials);
  EXPECT_EQ(trial["unlocated_cameras"], json(inputs_.runs[0].trials[1].identifiability.unlocated_cameras));
  EXPECT_TRUE(trial["underobserved_planes"].is_array());
  // The list starts with the cost before the first step, so it is one longer than the steps taken:
  // 4 steps give 5 costs.
  const json& costs = trial["methods"]["cp"]["cost_per_iteration"];
  ASSERT_EQ(costs.size(), cp.report.cost_per_iteration.size());
  EXPECT_EQ(costs.front(), cp.report.initial_cost);
  EXPECT_EQ(costs.size(), static_cast<std::size_t>(cp.report.steps_taken) + 1);
  EXPECT_TRUE(trial["methods"]["cp"].contains("timings"));
  EXPECT_TRUE(j["config"].contains("threads"));

  // The checks just above show that timings and threads are there by default, which gives their
  // absence here a meaning. Searching the dumped text covers keys at any depth. With its quotes,
  // "threads" matches a whole key or string, not the word inside a longer text.
  inputs_.omit_timings = true;
  const std::string text = ResultsJson(inputs_).dump();
  EXPECT_EQ(text.find("timings"), std::string::npos);
  EXPECT_EQ(text.find("seconds"), std::string::npos);
  EXPECT_EQ(text.find("\"threads\""), std::string::npos);
}

// What a plot shows of each error figure, written out here by hand: the unit follows the key's suffix.
TEST_F(LabSmallRun, JsonNamesEveryFiguresTitleLabelAndUnitInTheTablesOrder) {
  struct FigureLabel {
    const char* key;
    const char* title;
    const char* label;
    const char* unit;
  };
  // Order matters, since entry f is compared with entry f of the table and of the JSON. A figure
  // added to ErrorFigureTable needs a row here too, or the size checks stop the test. The key
  // "structure" has no unit suffix; its unit is rad.
  const std::vector<FigureLabel> expected = {
      {"plane_normal_deg", "Plane normal", "normal angle error, RMSE", "deg"},
      {"plane_distance_m", "Plane distance", "distance error, RMSE", "m"},
      {"plane_at_patch_m", "Plane at its patch", "patch centre off the plane, RMSE", "m"},
      {"rotation_deg", "Camera rotation", "rotation error, RMSE", "deg"},
      {"translation_m", "Camera translation", "centre error, RMSE", "m"},
      {"ate_m", "Absolute trajectory error", "ATE after rigid alignment", "m"},
      {"rpe_translation_m", "Relative pose error, translation", "RPE translation, RMSE", "m"},
      {"rpe_rotation_deg", "Relative pose error, rotation", "RPE rotation, RMSE", "deg"},
      {"structure", "Structure", "mean rotation-vector error", "rad"},
  };
  const json j = ResultsJson(inputs_);
  const json& labels = j["figure_labels"];
  ASSERT_TRUE(labels.is_array());
  ASSERT_EQ(labels.size(), expected.size());
  ASSERT_EQ(ErrorFigureTable().size(), expected.size());
  for (std::size_t f = 0; f < expected.size(); ++f) {
    SCOPED_TRACE(expected[f].key);
    // Whole objects are compared, so an extra key in a label fails as well as a wrong value.
    EXPECT_EQ(labels[f], json({{"key", expected[f].key},
                               {"title", expected[f].title},
                               {"label", expected[f].label},
                               {"unit", expected[f].unit}}));
    // The order of the CSV columns and the summary table rows.
    EXPECT_EQ(std::string(ErrorFigureTable()[f].key), expected[f].key);
    // Every figure of a trial is labelled, and described in the legend.
    EXPECT_TRUE(j["runs"][0]["trials"][0]["before"].contains(expected[f].key));
    EXPECT_TRUE(j["figures"][expected[f].key].is_string());
  }
  // Together with the contains checks in the loop, the equal size means the trial has these
  // figures and no others.
  EXPECT_EQ(j["runs"][0]["trials"][0]["before"].size(), expected.size());
}

TEST_F(LabSmallRun, TheJsonConfigurationReadsBackIntoTheSameConfiguration) {
  ExperimentConfig read;
  // The whole results document is passed, not just its "config" part, so a results file can itself
  // serve as a configuration. The calls below pass a bare object of options instead.
  const Expected<bool> applied = ApplyConfigJson(ResultsJson(inputs_), read, "results.json");
  ASSERT_TRUE(applied.ok()) << applied.error().Text();
  // The comparison goes through ConfigJson, so it covers the options that ConfigJson writes.
  EXPECT_EQ(ConfigJson(read), ConfigJson(config_));

  ExperimentConfig rejected;
  // A misspelled key has to be refused by name, after the source name given as the third argument,
  // rather than skipped.
  const Expected<bool> unknown = ApplyConfigJson(json{{"cammeras", 3}}, rejected, "c.json");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(), "c.json: unknown configuration key 'cammeras'");
  // Here the key is known but its value is out of range, and the message has to name the option.
  const Expected<bool> bad = ApplyConfigJson(json{{"trials", 0}}, rejected, "c.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("trials:"), std::string::npos);
}

TEST_F(LabSmallRun, CsvRowsAllHaveTheHeadersColumns) {
  std::ostringstream os;
  WriteResultsCsv(os, inputs_);
  std::istringstream lines(os.str());
  std::string line;
  std::size_t columns = 0;
  int rows = 0;
  while (std::getline(lines, line)) {
    if (line.front() == '#') continue;
    // No field here is quoted: the terminations hold no comma.
    const std::size_t fields = static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
    // Zero means that the header has not been seen yet. A line has at least one field, so the
    // first line that is not a comment sets the width for all the rows after it.
    if (columns == 0) {
      columns = fields;
      EXPECT_EQ(line.rfind("run,trial,method,phase,plane_normal_deg", 0), 0u);
      continue;
    }
    EXPECT_EQ(fields, columns) << line;
    ++rows;
  }
  // Two trials × before/after.
  EXPECT_EQ(rows, 2 * 2);
}

// Two values a and b: mean (a + b)/2, sample standard deviation |a − b|/√2, and with one degree of
// freedom (the Cauchy quantile tan(0.475π)) the interval mean ± tan(0.475π)·|a − b|/2.
TEST_F(LabSmallRun, TheAggregateGivesTheStandardDeviationAndIntervalOfTwoTrials) {
  const json j = ResultsJson(inputs_);
  const json& run = j["runs"][0];
  // About 12.706. For a = 1 and b = 3 the mean is 2, the standard deviation 2/√2 ≈ 1.414 and the
  // half width 12.706·1.414/√2 ≈ 12.706, so the interval runs from about −10.706 to 14.706.
  const double t = std::tan(0.475 * 3.14159265358979323846);
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
    SCOPED_TRACE(figure.key);
    // The two-value formulas hold only when both trials converged, since the aggregate leaves the
    // others out.
    const double a = run["trials"][0]["methods"]["cp"]["after"][figure.key].get<double>();
    const double b = run["trials"][1]["methods"]["cp"]["after"][figure.key].get<double>();
    const json& spread = run["aggregate"]["methods"]["cp"]["after"][figure.key];
    // Makes the tolerances relative to the larger value. The interval gets a wider one than the
    // standard deviation because it multiplies the difference by t. If both values are 0 the
    // tolerance is 0 as well, which EXPECT_NEAR accepts for equal numbers.
    const double scale = std::max(std::abs(a), std::abs(b));
    EXPECT_NEAR(spread["sd"].get<double>(), std::abs(a - b) / std::sqrt(2.0), 1e-14 * scale);
    EXPECT_NEAR(spread["ci95_low"].get<double>(), (a + b) / 2.0 - t * std::abs(a - b) / 2.0, 1e-12 * scale);
    EXPECT_NEAR(spread["ci95_high"].get<double>(), (a + b) / 2.0 + t * std::abs(a - b) / 2.0, 1e-12 * scale);
  }

  // The aggregate CSV's sd row holds the same values.
  std::ostringstream os;
  WriteAggregateCsv(os, inputs_);
  std::istringstream lines(os.str());
  std::string line;
  // Without this flag a missing sd row would pass unnoticed, as the loop would then compare
  // nothing.
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.rfind("0,sd,cp,after,", 0) != 0) continue;
    found = true;
    // The prefix covers run, statistic, method and phase, so the next field is the first figure,
    // plane_normal_deg. stod stops at the comma after it. The exact comparison below needs the CSV
    // to print enough digits to give back the same double.
    const double sd = std::stod(line.substr(std::string("0,sd,cp,after,").size()));
    EXPECT_EQ(sd, run["aggregate"]["methods"]["cp"]["after"]["plane_normal_deg"]["sd"].get<double>());
  }
  EXPECT_TRUE(found) << os.str();
}

// The fields of one CSV line, by RFC 4180's quoting (what Python's csv module reads).
std::vector<std::string> CsvFields(const std::string& line) {
  // Starts with one empty field, so an empty line gives one field and "a,,b" gives three, the
  // middle one empty.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Inside quotes a doubled quote stands for one quote character, and the second is skipped so
    // that it does not close the field. The line "a""b",c gives the fields a"b and c.
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      // The enclosing quotes only switch the state and are not stored; while it is on, a comma
      // belongs to the field.
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A CSV file as a reader keyed by column name sees it: its header and its rows, '#' lines skipped.
struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// The first line kept becomes the header. CsvFields returns at least one field, so the header is
// no longer empty after that and each later line is appended as a row. The text is split into
// lines before quotes are read, so a field must not contain a line break.
CsvTable ReadCsvTable(const std::string& text) {
  CsvTable table;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() == '#') continue;
    (table.header.empty() ? table.header : table.rows.emplace_back()) = CsvFields(line);
  }
  return table;
}

bool IsInteger(const std::string& text) {
  // Digits only: an empty field, a sign or a decimal point makes it false.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Each file is one table: unique column names (a reader keyed by name keeps every column, the swept
// fraction of a sweep over outliers beside the trial's outlier count), every row as wide as the header,
// and one kind of row, so that its key column holds one type.
TEST_F(LabSmallRun, EachCsvIsOneTableWithUniqueColumnNamesAndOneKindOfRow) {
  // The fixture's run has no sweep, so one is put in by hand; the trials are not run again. The
  // name "outliers" is the one that could clash with a column for the trial's own outlier count.
  inputs_.runs.front().sweep = json{{"name", "outliers"}, {"value", 0.1}};
  struct Case {
    const char* name;
    void (*write)(std::ostream&, const ReportInputs&);
    const char* key_column;
    bool (*key_is_valid)(const std::string&);
    std::size_t rows;
  };
  // Expected rows: 2 trials times before and after is 4, and 6 statistics times before and after
  // is 12. There is one method; a second would add rows.
  const Case cases[] = {
      {"trials", WriteResultsCsv, "trial", IsInteger, 2 * 2},
      {"aggregate", WriteAggregateCsv, "statistic",
       [](const std::string& key) {
         return std::set<std::string>{"mean", "median", "p90", "sd", "ci95_low", "ci95_high"}.count(key) == 1;
       },
       6 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream os;
    c.write(os, inputs_);
    const CsvTable table = ReadCsvTable(os.str());
    // A set drops duplicates, so equal sizes mean that no column name occurs twice.
    const std::set<std::string> names(table.header.begin(), table.header.end());
    EXPECT_EQ(names.size(), table.header.size()) << os.str();
    ASSERT_GE(table.header.size(), 3u);
    EXPECT_EQ(table.header[0], "run");
    EXPECT_EQ(table.header[1], "outliers");  // the swept level, under the option's name
    const auto key = std::find(table.header.begin(), table.header.end(), c.key_column);
    ASSERT_NE(key, table.header.end());
    EXPECT_EQ(table.rows.size(), c.rows);
    for (const std::vector<std::string>& row : table.rows) {
      // Asserted before indexing, since a short row would otherwise be read past its end.
      ASSERT_EQ(row.size(), table.header.size());
      EXPECT_EQ(row[1], "0.1");
      EXPECT_TRUE(c.key_is_valid(row[static_cast<std::size_t>(key - table.header.begin())]))
          << row[static_cast<std::size_t>(key - table.header.begin())];
    }
  }
  // The trial's own count of replaced observations and its identifiability have names of their own, and
  // each aggregate row says how many trials it runs over.
  std::ostringstream os;
  WriteResultsCsv(os, inputs_);
  const std::vector<std::string> header = ReadCsvTable(os.str()).header;
  EXPECT_NE(std::find(header.begin(), header.end(), "outlier_count"), header.end());
  EXPECT_NE(std::find(header.begin(), header.end(), "identifiable"), header.end());
  std::ostringstream aggregate;
  WriteAggregateCsv(aggregate, inputs_);
  const CsvTable rows = ReadCsvTable(aggregate.str());
  const auto column = std::find(rows.header.begin(), rows.header.end(), "aggregated");
  ASSERT_NE(column, rows.header.end());
  const std::size_t at = static_cast<std::size_t>(column - rows.header.begin());
  for (const std::vector<std::string>& row : rows.rows) {
    EXPECT_EQ(row[at], std::to_string(inputs_.runs[0].aggregate.methods.at("cp").aggregated));
  }
}

TEST_F(LabSmallRun, SummaryTableShowsEveryFigureBeforeAndAfter) {
  std::ostringstream os;
  WriteSummaryTable(os, inputs_);
  const std::string table = os.str();
  // The table shows the label, not the key. Only the presence of the text is checked, not its
  // layout or numbers.
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) EXPECT_NE(table.find(figure.label), std::string::npos);
  EXPECT_NE(table.find("12 cameras"), std::string::npos);
  EXPECT_NE(table.find("terminations (cp):"), std::string::npos);
}

TEST_F(LabSmallRun, SavedPlanesLieOnTheEstimateAndTheirObserversPassTheSideTest) {
  // Refers into inputs_, so the runs must not be changed while it is in use.
  const SceneEstimate& estimate = *inputs_.runs[0].trials[0].methods.at("cp").estimate;
  const std::vector<ScenePlane> planes = EstimatedPlanePatches(prepared_, estimate);
  ASSERT_EQ(planes.size(), estimate.planes.size());

  // Through the plane file and back, as a user of --save-planes reads them.
  std::ostringstream os;
  WritePlanes(os, planes);
  std::istringstream is(os.str());
  const Expected<std::vector<ScenePlane>> read = ReadPlanes(is, "saved");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  for (std::size_t k = 0; k < planes.size(); ++k) {
    EXPECT_TRUE(read.value()[k].v_w.isApprox(estimate.planes[k], 1e-9));
    // Plane k of the estimate is not necessarily plane k of the scene; plan.scene_plane gives the
    // scene's index, and the id has to follow it.
    EXPECT_EQ(read.value()[k].id, prepared_.scene.planes[prepared_.plan.scene_plane[k]].id);
  }
  // An observation's plane index counts the planes of the problem, as the saved patches do, so it
  // needs no mapping here.
  for (const Observation& o : prepared_.plan.observations) {
    EXPECT_TRUE(PassesSideTest(read.value()[o.plane].patch, estimate.poses[o.camera]))
        << "plane " << o.plane << ", camera " << o.camera;
  }
}

TEST(LabEstimatedPlanePatches, TurnsAPatchWhoseObserversLieOnItsNormalSide) {
  // One plane z = 2 whose patch normal points down, towards the two cameras below it (seen under kAll).
  PreparedScene prepared;
  prepared.scene.poses = {SE3Pose(), SE3Pose::FromCameraToWorld(Eigen::Quaterniond::Identity(), {1, 0, 0})};
  ScenePlane plane;
  // By the right-hand rule the first two edges, (0, −2, 0) and (−2, 0, 0), have the cross product
  // (0, 0, −4), so the normal points down. Reversing the corner order would leave nothing to turn,
  // which the assertion below guards against.
  plane.patch.corners_w = {Eigen::Vector3d(1, 1, 2), Eigen::Vector3d(1, -1, 2), Eigen::Vector3d(-1, -1, 2),
                           Eigen::Vector3d(-1, 1, 2)};
  ASSERT_LT(plane.patch.OrientedNormal().z(), 0.0);
  // The plane z = 2 as its unit normal times its distance from the origin, (0, 0, 1)·2.
  plane.v_w = Eigen::Vector3d(0, 0, 2);
  prepared.scene.planes = {plane};
  prepared.plan = PlanObservations(prepared.scene, Visibility::kAll, CameraModel());
  prepared.truth = ProblemTruth(prepared.scene, prepared.plan);

  // The truth serves as the estimate, so the plane itself stays put and only the patch's
  // orientation is at stake.
  const std::vector<ScenePlane> saved = EstimatedPlanePatches(prepared, prepared.truth);
  ASSERT_EQ(saved.size(), 1u);
  // Both cameras are at z = 0, so an upward normal points away from them, which is the side the
  // test below asks for.
  EXPECT_GT(saved[0].patch.OrientedNormal().z(), 0.0);
  for (const SE3Pose& pose : prepared.scene.poses) EXPECT_TRUE(PassesSideTest(saved[0].patch, pose));
}

}  // namespace
}  // namespace planarkit::lab
