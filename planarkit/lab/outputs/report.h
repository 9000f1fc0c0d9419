// What planelab's reports read, and what the table (summary_table.h), the JSON file (results_json.h) and the
// CSV files (results_csv.h) share: the study's runs and configuration as ReportInputs, the figures a report
// shows, each method's cost unit and the statistics of a spread in their order.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/evaluation/figure_bounds.h"
#include "planarkit/lab/outputs/provenance.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

struct RunRecord {
  nlohmann::json sweep = nlohmann::json::object();  // the sweep point; empty without a sweep
  // The level's own scene when the sweep shapes it (sweep_scenes.h), as SceneSummaryJson gives it: the JSON
  // run's "scene", and a line under the level's heading in the table; null when the run is on
  // ReportInputs::prepared.
  nlohmann::json scene;
  std::vector<TrialResult> trials;
  Aggregate aggregate;
  std::optional<FigureBounds> bounds;  // with --bounds
  // With --bounds and a point back-end: the point model's bound (figure_bounds.h), the JSON run's
  // "point_bounds", each method's point_bound_rms and mc_over_point_bound beside bound_rms.
  std::optional<FigureBounds> point_bounds;
  // With --bounds and --window: the newest pose's bound (online_records.h), each window method's
  // filter_after bound_rms and mc_over_bound.
  std::optional<OnlineBound> online_bound;
};

struct ReportInputs {
  std::string command;  // the equivalent command line
  nlohmann::json config;  // the configuration as the option table writes it
  const PreparedScene* prepared = nullptr;
  const ExperimentConfig* experiment = nullptr;
  std::vector<std::string> method_keys;
  std::vector<RunRecord> runs;
  Provenance provenance;
  bool omit_timings = false;
  // Whether the trials' timings were measured: false for shards merged from files that omitted them,
  // whose table shows "-" for the times.
  bool timings_known = true;
  // A shard's: the "shard" object and its own command line (study_shards.h); null and empty otherwise.
  nlohmann::json shard;
  std::string shard_command;
};

// Ids listed in the table, and observation lines in the JSON's scene, before the list is cut.
constexpr std::size_t kMaxListed = 10;

// The figures a report shows, by their index in ErrorFigureTable(): all of them, or those ReportsFigure
// keeps for a run on observations; none without a truth, and not the plane at its patch where the patches
// are invented (PreparedScene::truth_known, patches_known). The others are absent from the table, the JSON
// and the CSV.
using FigureIndices = std::vector<std::size_t>;
FigureIndices ShownFigures(const PreparedScene& prepared);

// The unit of each method's cost, by method key.
using CostUnits = std::map<std::string, CostUnit>;
CostUnits MethodCostUnits(const ReportInputs& inputs);
// The unit of the method `key`; square metres for a key not in `units`.
CostUnit UnitOf(const CostUnits& units, const std::string& key);

// The statistics of a Spread, in the order the JSON and the CSV's aggregate rows give them.
struct Statistic {
  const char* name;
  double Spread::*member;
};
inline constexpr Statistic kStatistics[] = {{"mean", &Spread::mean},         {"median", &Spread::median},
                                            {"p90", &Spread::p90},           {"sd", &Spread::sd},
                                            {"ci95_low", &Spread::ci95_low}, {"ci95_high", &Spread::ci95_high}};

// Figure f's prediction of a bound, none for a figure without one.
std::optional<double> BoundOf(const FigureBounds& bounds, std::size_t f);

// The configuration as the JSON's "config" and the CSV's "# config:" line give it: without the thread
// count when timings are omitted.
nlohmann::json ConfigForOutput(const ReportInputs& inputs);

}  // namespace planarkit::lab
