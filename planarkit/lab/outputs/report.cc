#include "planarkit/lab/outputs/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <limits>
#include <ostream>
#include <sstream>
#include <type_traits>

#include "planarkit/lab/config/number_text.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

constexpr int kFormatVersion = 3;
constexpr std::size_t kMaxListed = 10;  // ids listed in the table before "..."

// The unit of each method's cost, by method key.
using CostUnits = std::map<std::string, CostUnit>;

CostUnits MethodCostUnits(const ReportInputs& inputs) {
  CostUnits units;
  for (const Method& method : MakeMethods(*inputs.experiment)) {
    units[method.key] = MethodCostUnit(*inputs.prepared, method);
  }
  return units;
}

CostUnit UnitOf(const CostUnits& units, const std::string& key) {
  const auto found = units.find(key);
  return found != units.end() ? found->second : CostUnit::kSquareMetres;
}

// The unit's name in the JSON's cost_units.
const char* CostUnitKey(CostUnit unit) {
  return unit == CostUnit::kNone ? "1" : unit == CostUnit::kMixed ? "mixed" : "m^2";
}

// The figures a report shows, by their index in ErrorFigureTable(): all of them, or those ReportsFigure
// keeps for a run on observations. The others are absent from the table, the JSON and the CSV.
using FigureIndices = std::vector<std::size_t>;

FigureIndices ShownFigures(const PreparedScene& prepared) {
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  const ObservedScene* observed = prepared.observed ? &*prepared.observed : nullptr;
  FigureIndices shown;
  for (std::size_t f = 0; f < table.size(); ++f) {
    if (ReportsFigure(observed, table[f])) shown.push_back(f);
  }
  return shown;
}

json FiguresJson(const ErrorFigures& figures, const FigureIndices& shown) {
  json j = json::object();
  for (const std::size_t f : shown) j[ErrorFigureTable()[f].key] = figures.*ErrorFigureTable()[f].member;
  return j;
}

// The statistics of a Spread, in the order the JSON and the CSV's aggregate rows give them.
struct Statistic {
  const char* name;
  double Spread::*member;
};
constexpr Statistic kStatistics[] = {{"mean", &Spread::mean},         {"median", &Spread::median},
                                     {"p90", &Spread::p90},           {"sd", &Spread::sd},
                                     {"ci95_low", &Spread::ci95_low}, {"ci95_high", &Spread::ci95_high}};

json SpreadJson(const Spread& spread) {
  json j = json::object();
  for (const Statistic& statistic : kStatistics) j[statistic.name] = spread.*statistic.member;
  return j;
}

json SpreadsJson(const std::vector<Spread>& spreads, const FigureIndices& shown) {
  json j = json::object();
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  for (const std::size_t f : shown) {
    if (f < spreads.size()) j[table[f].key] = SpreadJson(spreads[f]);
  }
  return j;
}

// What a run on observations dropped, and what it is evaluated against, as keys of the JSON's scene.
json ObservedSceneJson(const ObservedScene& observed) {
  const std::vector<int>& lines = observed.unknown_frame_lines;
  json j{{"unknown_frame_observations", lines.size()},
         {"unknown_frame_lines", std::vector<int>(lines.begin(), lines.begin() + std::min(lines.size(), kMaxListed))},
         {"single_frame_planes", observed.single_frame_planes.size()},
         {"single_frame_plane_ids", observed.single_frame_planes},
         {"poses_without_planes", observed.unused_pose_stamps.size()},
         {"evaluation", observed.groundtruth ? "groundtruth, SE(3) aligned" : "none"}};
  if (observed.groundtruth) {
    j["groundtruth_poses"] = observed.groundtruth->poses.size();
    j["poses_without_groundtruth"] = observed.groundtruth->unmatched_stamps.size();
  }
  return j;
}

json SceneJson(const PreparedScene& prepared, const ExperimentConfig& config) {
  json dropped = json::array();
  for (const DroppedPlane& plane : prepared.plan.dropped) {
    dropped.push_back({{"index", plane.scene_index}, {"id", plane.id}, {"seen_by", plane.seen_by}});
  }
  const char* const source = config.FromObservations()     ? "observations"
                             : !config.problem_file.empty() ? "problem"
                             : config.FromFiles()           ? "files"
                                                            : "synthetic";
  json scene{{"source", source},
             {"cameras", prepared.truth.poses.size()},
             {"planes", prepared.truth.planes.size()},
             {"scene_planes", prepared.scene.planes.size()},
             {"observations", prepared.plan.observations.size()},
             {"dropped_planes", dropped},
             {"weak_cameras", prepared.weak_cameras}};
  if (!prepared.scene.trajectory_format.empty()) scene["trajectory_format"] = prepared.scene.trajectory_format;
  if (prepared.observed) scene.update(ObservedSceneJson(*prepared.observed));
  if (prepared.depth_sensor) {
    const PointCounts counts = SummarisePointCounts(prepared.points_per_observation);
    scene["points_per_observation"] = {{"min", counts.min}, {"median", counts.median}, {"max", counts.max}};
  }
  return scene;
}

// Every error figure's description (from the figures table), then the other numbers of a trial.
json FigureLegend(const FigureIndices& shown) {
  json legend = json::object();
  for (const std::size_t f : shown) legend[ErrorFigureTable()[f].key] = ErrorFigureTable()[f].description;
  legend.update(json{
      {"cost",
       "1/2 sum of rho(squared closest-point residual norm), square metres; rho is the robust loss, or the "
       "identity without one"},
      {"failed", "trials where the solver found no usable solution or an error figure is not finite"},
      {"not_converged", "trials stopped by the iteration limit (termination NO_CONVERGENCE)"},
      {"converged", "trials neither failed nor stopped by the iteration limit"},
      {"aggregated",
       "aggregate: the trials a method's statistics run over: its converged trials, or all of them with "
       "config include-unconverged (aggregated_over says which); before runs over all trials"},
      {"aggregated_over", "aggregate: converged (each method's converged trials) or all (include-unconverged)"},
      {"mean",
       "aggregate: mean over the trials of each per-trial figure: for the RMSE figures the mean of per-trial "
       "RMSE (not the RMSE pooled over trials); median and p90 likewise"},
      {"unlocated_cameras",
       "trial: the free cameras whose observations, the outliers set aside, hold fewer than three "
       "independent plane normals, so that their poses are not fixed"},
      {"underobserved_planes", "trial: the planes seen by fewer than two cameras once the outliers are set aside"},
      {"unidentifiable_trials", "run: trials with an unlocated camera or an underobserved plane"},
      {"iterations", "Levenberg-Marquardt steps taken; cost_per_iteration holds one more entry, the initial cost"},
      {"sd", "aggregate: sample standard deviation over the trials (n - 1 in the denominator); null for one trial"},
      {"ci95_low",
       "aggregate: lower end of the 95% confidence interval of the mean, mean - t sd / sqrt(n), t the 0.975 "
       "quantile of Student's t with n - 1 degrees of freedom; null for one trial"},
      {"ci95_high", "aggregate: upper end of that interval, mean + t sd / sqrt(n)"},
      {"pooled_rms",
       "aggregate: sqrt of the mean over the trials of the squared per-trial figure (each an RMSE over planes "
       "or poses; camera figures over all poses, the fixed one with its error of 0 included): what a "
       "first-order bound predicts"},
      {"pooled_rms_se",
       "aggregate: standard error of pooled_rms by the delta method on the mean of squares, "
       "sd(x^2) / (2 pooled_rms sqrt(n)); null for one trial"},
      {"bound_rms",
       "aggregate, with --bounds: the Cramer-Rao bound's first-order prediction of pooled_rms, from the Fisher "
       "information of the plane observations at the true scene, first pose fixed (run.bounds); null for a "
       "figure without one"},
      {"mc_over_bound", "aggregate, with --bounds: pooled_rms / bound_rms, 1 for an efficient estimator"},
  });
  return legend;
}

// The point bound's entries of the legend, with --bounds and a point back-end.
json PointBoundLegend() {
  return json{
      {"point_bound_rms",
       "aggregate, with --bounds and a point back-end: the Cramer-Rao bound's first-order prediction of "
       "pooled_rms from the Fisher information of all the depth points (each a range along its ray with the "
       "sensor's deviation, exactly weighted), first pose fixed (run.point_bounds): a bound on every method, "
       "and that of pa and pa-elim's own model; null for a figure without one"},
      {"mc_over_point_bound", "aggregate, with --bounds and a point back-end: pooled_rms / point_bound_rms"},
  };
}

// The NEES entries of the legend, with --covariance.
json NeesLegend() {
  return json{
      {"nees",
       "normalised estimation error squared e' Sigma^-1 e, e the error against the truth in the solver's tangent "
       "coordinates (pose: Log(T_est T_true^-1), left update; plane: the form's Minus(est, true)) and Sigma the "
       "solve's covariance at its solution; per trial: each free pose's (6 dof), each plane's (3 dof) and the "
       "joint one of the whole state (null above 3000 unknowns); aggregate over the trials that did not fail: "
       "pose and plane: mean of the blocks' averages over the trials, band_low and band_high the two-sided 95% "
       "band chi2(K d)/K of one block's average over K trials, inside the fraction of blocks in it; joint: the "
       "average over the trials and its band"},
      {"variance_factor",
       "a-posteriori variance factor s^2 = 2 cost / (m - n), m residual components, n free unknowns, which "
       "scales the covariance of identity-weighted fitted planes"}};
}

// What a plot shows of each error figure, in table order.
json FigureLabels(const FigureIndices& shown) {
  json labels = json::array();
  for (const std::size_t f : shown) {
    const ErrorFigureInfo& info = ErrorFigureTable()[f];
    labels.push_back({{"key", info.key}, {"title", info.title}, {"label", info.axis_label}, {"unit", info.unit}});
  }
  return labels;
}

// A trial's NEES: each free pose's and plane's and the joint one (null when the state was too large).
json TrialNeesJson(const TrialNees& nees) {
  json j{{"pose", nees.poses}, {"plane", nees.planes}, {"joint", nees.joint ? json(*nees.joint) : json()}};
  return j;
}

json NeesSummaryJson(const NeesSummary& summary) {
  return json{{"mean", summary.mean},       {"band_low", summary.band_low}, {"band_high", summary.band_high},
              {"inside", summary.inside},   {"dof", summary.dof},           {"trials", summary.trials},
              {"block_means", summary.block_means}};
}

json NeesAggregateJson(const NeesAggregate& nees, int without_nees) {
  json j{{"pose", NeesSummaryJson(nees.pose)},
         {"plane", NeesSummaryJson(nees.plane)},
         {"joint", nees.joint ? NeesSummaryJson(*nees.joint) : json()},
         {"trials_without", without_nees}};
  if (nees.variance_factor_mean) j["variance_factor_mean"] = *nees.variance_factor_mean;
  return j;
}

json MethodTrialJson(const MethodTrial& method, const FigureIndices& shown, bool omit_timings) {
  json j{{"after", FiguresJson(method.after, shown)},
         {"initial_cost", method.report.initial_cost},
         {"final_cost", method.report.final_cost},
         {"iterations", method.report.steps_taken},
         {"termination", method.report.termination},
         {"usable", method.report.usable},
         {"cost_per_iteration", method.report.cost_per_iteration}};
  if (method.nees) {
    j["nees"] = TrialNeesJson(*method.nees);
    if (method.nees->variance_factor) j["variance_factor"] = *method.nees->variance_factor;
  }
  if (!omit_timings) {
    j["timings"] = {{"solve_seconds", method.report.solve_seconds}, {"total_seconds", method.total_seconds}};
  }
  return j;
}

// Figure f's prediction of a bound, none for a figure without one.
std::optional<double> BoundOf(const FigureBounds& bounds, std::size_t f) {
  return f < bounds.rms.size() ? bounds.rms[f] : std::nullopt;
}

// The after figures' spreads, each with its pooled RMS and, with a bound, the bound and the ratio (and with
// the point model's bound, that bound and its ratio too).
json AfterJson(const MethodAggregate& method, const FigureIndices& shown, const RunRecord& run) {
  json j = SpreadsJson(method.after, shown);
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  for (const std::size_t f : shown) {
    if (f >= method.after_pooled.size()) continue;
    json& figure = j[table[f].key];
    figure["pooled_rms"] = method.after_pooled[f].rms;
    figure["pooled_rms_se"] = method.after_pooled[f].se;
    if (run.bounds) {
      const std::optional<double> bound = BoundOf(*run.bounds, f);
      figure["bound_rms"] = bound ? json(*bound) : json();
      figure["mc_over_bound"] = McOverBound(method.after_pooled[f].rms, bound);
    }
    if (run.point_bounds) {
      const std::optional<double> bound = BoundOf(*run.point_bounds, f);
      figure["point_bound_rms"] = bound ? json(*bound) : json();
      figure["mc_over_point_bound"] = McOverBound(method.after_pooled[f].rms, bound);
    }
  }
  return j;
}

json MethodAggregateJson(const MethodAggregate& method, const FigureIndices& shown, const RunRecord& run,
                         bool omit_timings) {
  json j{{"after", AfterJson(method, shown, run)},
         {"initial_cost", SpreadJson(method.initial_cost)},
         {"final_cost", SpreadJson(method.final_cost)},
         {"iterations", SpreadJson(method.iterations)},
         {"terminations", method.terminations},
         {"failed", method.failed},
         {"not_converged", method.not_converged},
         {"converged", method.converged},
         {"aggregated", method.aggregated}};
  if (method.nees) j["nees"] = NeesAggregateJson(*method.nees, method.without_nees);
  if (!omit_timings) {
    j["timings"] = {{"solve_seconds", SpreadJson(method.solve_seconds)},
                    {"total_seconds", SpreadJson(method.total_seconds)}};
  }
  return j;
}

json RunJson(const RunRecord& run, const FigureIndices& shown, bool omit_timings) {
  json trials = json::array();
  for (const TrialResult& trial : run.trials) {
    json methods = json::object();
    for (const auto& [key, method] : trial.methods) methods[key] = MethodTrialJson(method, shown, omit_timings);
    trials.push_back({{"trial", trial.trial},
                      {"outliers", trial.outliers},
                      {"unlocated_cameras", trial.identifiability.unlocated_cameras},
                      {"underobserved_planes", trial.identifiability.underobserved_planes},
                      {"before", FiguresJson(trial.before, shown)},
                      {"methods", methods}});
  }
  json methods = json::object();
  for (const auto& [key, method] : run.aggregate.methods) {
    methods[key] = MethodAggregateJson(method, shown, run, omit_timings);
  }
  const char* const over = run.aggregate.selection == TrialSelection::kAll ? "all" : "converged";
  json j{{"sweep", run.sweep},
         {"unidentifiable_trials", run.aggregate.unidentifiable_trials},
         {"trials", trials},
         {"aggregate",
          {{"before", SpreadsJson(run.aggregate.before, shown)}, {"methods", methods}, {"aggregated_over", over}}}};
  if (!run.scene.is_null()) j["scene"] = run.scene;
  if (run.bounds) j["bounds"] = FigureBoundsJson(*run.bounds);
  if (run.point_bounds) j["point_bounds"] = FigureBoundsJson(*run.point_bounds);
  return j;
}

// The provenance as the JSON's "provenance" object, with omit_timings without what changes from run to run.
json ProvenanceJson(const Provenance& provenance, bool omit_timings) {
  json j{{"git_describe", provenance.git_describe},
         {"build_type", provenance.build_type},
         {"compiler", provenance.compiler},
         {"ceres", provenance.ceres_version},
         {"eigen", provenance.eigen_version}};
  if (!omit_timings) {
    j["date"] = provenance.date;
    j["host"] = provenance.host;
    j["threads"] = provenance.threads;
  }
  json inputs = json::array();
  for (const HashedInput& input : provenance.inputs) {
    inputs.push_back({{"option", input.option}, {"path", input.path}, {"sha256", input.sha256}});
  }
  j["inputs"] = inputs;
  return j;
}

json ConfigForOutput(const ReportInputs& inputs) {
  json config = inputs.config;
  if (inputs.omit_timings && config.is_object()) config.erase("threads");
  return config;
}

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string Number(double value) { return FormatDouble(value); }

bool IsSweep(const ReportInputs& inputs) {
  return !inputs.runs.empty() && inputs.runs.front().sweep.contains("name");
}

// The '#' lines both CSV files open with, and the first columns of their header: the run's index and,
// with a sweep, the swept option's level under the option's own name (no other column has such a name).
void WriteCsvPreamble(std::ostream& os, const ReportInputs& inputs) {
  os << "# planelab " << PLANARKIT_VERSION << "\n";
  os << "# command: " << inputs.command << "\n";
  os << "# config: " << ConfigForOutput(inputs).dump() << "\n";
  // One line per entry, the inputs last; the values as JSON, so that no path breaks a line.
  const json provenance = ProvenanceJson(inputs.provenance, inputs.omit_timings);
  for (const auto& [key, value] : provenance.items()) {
    if (key == "inputs") continue;
    os << "# " << key << ": " << value.dump() << "\n";
  }
  for (const HashedInput& input : inputs.provenance.inputs) {
    os << "# input: " << json{{"option", input.option}, {"path", input.path}, {"sha256", input.sha256}}.dump()
       << "\n";
  }
  os << "run";
  if (IsSweep(inputs)) os << ',' << CsvField(inputs.runs.front().sweep["name"].get<std::string>());
}

// The first cells of run r's rows, matching WriteCsvPreamble's columns.
std::string RunCells(const ReportInputs& inputs, std::size_t r) {
  const RunRecord& run = inputs.runs[r];
  return std::to_string(r) + (IsSweep(inputs) ? "," + Number(run.sweep["value"].get<double>()) : "");
}

std::string Cell(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%11.4g", value);
  return buffer;
}

std::string Cell(const char* text) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%11s", text);
  // A text as wide as the cell or wider (a long method key) keeps a space before it.
  return buffer[0] == ' ' ? std::string(buffer) : " " + std::string(text);
}

std::string Label(const std::string& text) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%-28s", text.c_str());
  return buffer;
}

// A heading over three cells: "  ------- text -------".
std::string Span(const std::string& text) {
  constexpr int kWidth = 31;  // three cells of 11, less two spaces of margin
  const std::string inner = " " + text + " ";
  const int dashes = std::max(kWidth - static_cast<int>(inner.size()), 2);
  return "  " + std::string(dashes / 2, '-') + inner + std::string(dashes - dashes / 2, '-');
}

std::string SpreadCells(const Spread& spread) { return Cell(spread.mean) + Cell(spread.median) + Cell(spread.p90); }

std::string EmptyCells() { return Cell("-") + Cell("-") + Cell("-"); }

template <typename List, typename Text>
std::string ListText(const List& list, Text text) {
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == kMaxListed) {
      joined += ", ...";
      break;
    }
    if (i > 0) joined += ", ";
    joined += text(list[i]);
  }
  return joined;
}

std::string LossText(const LossOptions& loss) {
  switch (loss.kind) {
    case RobustLoss::kHuber:
      return "huber, scale " + Number(loss.scale_m) + " m";
    case RobustLoss::kCauchy:
      return "cauchy, scale " + Number(loss.scale_m) + " m";
    case RobustLoss::kNone:
      break;
  }
  return "none";
}

// The cost's row label in the table, for a method whose cost is in `unit`.
std::string CostLabel(CostUnit unit) {
  switch (unit) {
    case CostUnit::kNone:
      return "cost (whitened, no unit)";
    case CostUnit::kMixed:
      return "cost (m^2 and whitened)";
    case CostUnit::kSquareMetres:
      break;
  }
  return "cost (m^2)";
}

// The units of the methods' costs, in the order of `keys`, each once.
std::vector<CostUnit> DistinctUnits(const CostUnits& units, const std::vector<std::string>& keys) {
  std::vector<CostUnit> distinct;
  for (const std::string& key : keys) {
    const CostUnit unit = UnitOf(units, key);
    if (std::find(distinct.begin(), distinct.end(), unit) == distinct.end()) distinct.push_back(unit);
  }
  return distinct;
}

// One method: before and after, each with mean, median and p90.
void WriteBeforeAndAfter(std::ostream& os, const RunRecord& run, const std::vector<std::string>& keys,
                         const FigureIndices& shown, const CostUnits& units) {
  os << Label("") << Span("before");
  for (const std::string& key : keys) os << Span("after (" + key + ")");
  os << "\n" << Label("figure (per-trial RMSE)") << Cell("mean") << Cell("median") << Cell("p90");
  for (std::size_t m = 0; m < keys.size(); ++m) os << Cell("mean") << Cell("median") << Cell("p90");
  os << "\n";

  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  for (const std::size_t f : shown) {
    os << Label(figures[f].label) << SpreadCells(run.aggregate.before[f]);
    for (const std::string& key : keys) os << SpreadCells(run.aggregate.methods.at(key).after[f]);
    os << "\n";
  }
  if (keys.empty()) return;
  auto method_row = [&](const std::string& label, const Spread* before, auto after) {
    os << Label(label) << (before != nullptr ? SpreadCells(*before) : EmptyCells());
    for (const std::string& key : keys) os << SpreadCells(after(run.aggregate.methods.at(key)));
    os << "\n";
  };
  const MethodAggregate& first = run.aggregate.methods.at(keys.front());
  method_row(CostLabel(UnitOf(units, keys.front())), &first.initial_cost,
             [](const MethodAggregate& a) { return a.final_cost; });
  method_row("iterations", nullptr, [](const MethodAggregate& a) { return a.iterations; });
  method_row("solve time (s)", nullptr, [](const MethodAggregate& a) { return a.solve_seconds; });
  method_row("time with set-up (s)", nullptr, [](const MethodAggregate& a) { return a.total_seconds; });
}

// Several methods side by side: one block per statistic, a column for the initial guess and one per
// method; the counts of failed and unconverged trials close the first block.
void WriteSideBySide(std::ostream& os, const RunRecord& run, const std::vector<std::string>& keys,
                     const FigureIndices& shown, const CostUnits& units) {
  // The table shows the first three statistics; the standard deviation and the interval are in the files.
  const Statistic statistics[] = {kStatistics[0], kStatistics[1], kStatistics[2]};
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  for (const Statistic& statistic : statistics) {
    os << Label(std::string(statistic.name) + " of per-trial RMSE") << Cell("before");
    for (const std::string& key : keys) os << Cell(key.c_str());
    os << "\n";
    for (const std::size_t f : shown) {
      os << Label(figures[f].label) << Cell(run.aggregate.before[f].*statistic.member);
      for (const std::string& key : keys) os << Cell(run.aggregate.methods.at(key).after[f].*statistic.member);
      os << "\n";
    }
    auto method_row = [&](const std::string& label, const Spread* before, auto after) {
      os << Label(label) << (before != nullptr ? Cell(before->*statistic.member) : Cell("-"));
      for (const std::string& key : keys) os << Cell(after(run.aggregate.methods.at(key)).*statistic.member);
      os << "\n";
    };
    // A row per unit of the cost, each method's cost in the row of its own unit and "-" in the others; the
    // initial guess's is that of the row's first method.
    for (const CostUnit unit : DistinctUnits(units, keys)) {
      const std::string* first = nullptr;
      for (const std::string& key : keys) {
        if (first == nullptr && UnitOf(units, key) == unit) first = &key;
      }
      os << Label(CostLabel(unit)) << Cell(run.aggregate.methods.at(*first).initial_cost.*statistic.member);
      for (const std::string& key : keys) {
        os << (UnitOf(units, key) == unit ? Cell(run.aggregate.methods.at(key).final_cost.*statistic.member)
                                          : Cell("-"));
      }
      os << "\n";
    }
    method_row("iterations", nullptr, [](const MethodAggregate& a) { return a.iterations; });
    method_row("solve time (s)", nullptr, [](const MethodAggregate& a) { return a.solve_seconds; });
    method_row("time with set-up (s)", nullptr, [](const MethodAggregate& a) { return a.total_seconds; });
    if (statistic.member == &Spread::mean) {
      auto count_row = [&](const std::string& label, int MethodAggregate::*count) {
        os << Label(label) << Cell("-");
        for (const std::string& key : keys) os << Cell(static_cast<double>(run.aggregate.methods.at(key).*count));
        os << "\n";
      };
      count_row("failed trials", &MethodAggregate::failed);
      count_row("not converged trials", &MethodAggregate::not_converged);
      count_row("converged trials", &MethodAggregate::converged);
    }
    os << "\n";
  }
}

// With --bounds: a bound beside each method's pooled RMS and their ratio, one row per bounded figure, under
// `title`.
void WriteBounds(std::ostream& os, const std::string& title, const FigureBounds& bounds, const RunRecord& run,
                 const std::vector<std::string>& keys) {
  if (bounds.status != FigureBounds::Status::kBounded) {
    os << title << ": "
       << (bounds.status == FigureBounds::Status::kUnidentifiable ? "unidentifiable: " : "not available: ")
       << bounds.reason << "\n";
    return;
  }
  os << title
     << " (first order) against pooled RMS = sqrt(mean over trials of squared per-trial RMSE), "
        "standard error by the delta method\n";
  os << Label("figure") << Cell("bound");
  for (const std::string& key : keys) {
    os << Cell(("pooled " + key).c_str()) << Cell(("se " + key).c_str()) << Cell(("ratio " + key).c_str());
  }
  os << "\n";
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  for (std::size_t f = 0; f < figures.size() && f < bounds.rms.size(); ++f) {
    if (!bounds.rms[f]) continue;
    os << Label(figures[f].label) << Cell(*bounds.rms[f]);
    for (const std::string& key : keys) {
      const PooledRms& pooled = run.aggregate.methods.at(key).after_pooled[f];
      os << Cell(pooled.rms) << Cell(pooled.se) << Cell(McOverBound(pooled.rms, bounds.rms[f]));
    }
    os << "\n";
  }
}

// A NEES value in the table, four significant digits.
std::string NeesNumber(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.4g", value);
  return buffer;
}

std::string NeesBandText(const NeesSummary& summary) {
  return NeesNumber(summary.mean) + " in [" + NeesNumber(summary.band_low) + ", " + NeesNumber(summary.band_high) + "]";
}

// One block's NEES in the table: "6.02 in [5.89, 6.15], 28 of 29 inside".
std::string NeesText(const NeesSummary& summary) {
  const auto blocks = summary.block_means.size();
  const auto inside = static_cast<long>(std::lround(summary.inside * static_cast<double>(blocks)));
  return NeesBandText(summary) + ", " + std::to_string(inside) + " of " + std::to_string(blocks) + " inside";
}

// With --covariance: each method's average NEES against its 95% band, and the variance factor's mean.
void WriteNeesLines(std::ostream& os, const RunRecord& run, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const MethodAggregate& method = run.aggregate.methods.at(key);
    os << "NEES (" << key << "): ";
    if (!method.nees) {
      os << "no covariance (anchored form, zero measurement noise, or every solve failed or undetermined)\n";
      continue;
    }
    const NeesAggregate& nees = *method.nees;
    os << "average over " << nees.pose.trials << " trial(s); pose (6 dof) " << NeesText(nees.pose) << "; plane (3 dof) "
       << NeesText(nees.plane) << "; joint ("
       << (nees.joint ? std::to_string(nees.joint->dof) + " dof) " + NeesBandText(*nees.joint)
                      : std::string("more than ") + std::to_string(kMaxJointNeesUnknowns) + " unknowns) not computed");
    if (nees.variance_factor_mean) os << "; variance factor s^2 mean " << NeesNumber(*nees.variance_factor_mean);
    if (method.without_nees > 0) os << "; " << method.without_nees << " trial(s) without";
    os << "\n";
  }
}

// The depth sensor of the run in words.
std::string SensorText(const ExperimentConfig& config) {
  const SensorConfig& sensor = config.sensor;
  if (sensor.kind == SensorKind::kLidar) {
    return "lidar, " + std::to_string(sensor.lidar.rings) + " rings over " + Number(sensor.lidar.vertical_fov_deg) +
           " deg, azimuth step " + Number(sensor.lidar.horizontal_step_deg) + " deg, range noise " +
           Number(sensor.lidar.range_noise_m) + " m, range " + Number(config.camera.max_range_m) + " m, at least " +
           std::to_string(sensor.min_points) + " points a plane";
  }
  return "rgbd " + std::to_string(sensor.rgbd.width_px) + "x" + std::to_string(sensor.rgbd.height_px) +
         ", pixel stride " + std::to_string(sensor.rgbd.pixel_stride) + ", fov " +
         Number(config.camera.horizontal_fov_deg) + " deg, depth noise " + Number(sensor.rgbd.depth_noise_a_m) +
         " + " + Number(sensor.rgbd.depth_noise_b_per_m) + " z^2 m, depth " + Number(config.camera.max_range_m) +
         " m, at least " + std::to_string(sensor.min_points) + " points a plane";
}

// Where the scene was put, in words: its random planes near the world origin, scaled, moved; "" when it
// is as generated or read.
std::string PlacementText(const ExperimentConfig& config) {
  std::vector<std::string> placed;
  if (config.near_origin) placed.push_back("random planes near the world origin");
  if (config.scene_scale != 1.0) {
    placed.push_back("scaled by " + Number(config.scene_scale) + " about the world origin");
  }
  if (config.offset_m != 0.0) placed.push_back("moved " + Number(config.offset_m) + " m from the world origin");
  return ListText(placed, [](const std::string& part) { return part; });
}

// A sweep level's own scene (SceneSummaryJson's object), in one line under the level's heading.
void WriteLevelScene(std::ostream& os, const json& scene) {
  os << "  this level's scene: " << scene["planes"].get<std::size_t>() << " of "
     << scene["scene_planes"].get<std::size_t>() << " planes, " << scene["observations"].get<std::size_t>()
     << " observations";
  if (scene.contains("points_per_observation")) {
    const json& counts = scene["points_per_observation"];
    os << ", points per observation min " << counts["min"].get<int>() << ", median "
       << Number(counts["median"].get<double>()) << ", max " << counts["max"].get<int>();
  }
  if (!scene["dropped_planes"].empty()) os << ", " << scene["dropped_planes"].size() << " plane(s) dropped";
  if (!scene["weak_cameras"].empty()) {
    os << ", " << scene["weak_cameras"].size() << " camera(s) with fewer than three independent normals";
  }
  os << "\n";
}

// The first line of the summary, naming the scene's source.
std::string SourceText(const PreparedScene& prepared, const ExperimentConfig& config) {
  if (config.FromObservations()) {
    return "observations from " + config.observations_file + " on " + config.trajectory_file + " (" +
           prepared.scene.trajectory_format + " format)" +
           (config.groundtruth_file.empty() ? std::string(", no ground truth")
                                            : ", evaluated against " + config.groundtruth_file);
  }
  if (!config.problem_file.empty()) return "problem from " + config.problem_file;
  if (config.FromFiles()) {
    return "scene from " + config.trajectory_file + " (" + prepared.scene.trajectory_format + " format) and " +
           config.plane_file;
  }
  return "synthetic scene, seed " + std::to_string(config.seed);
}

// What a run on observations dropped, and what its figures compare with.
void WriteObservedFacts(std::ostream& os, const ObservedScene& observed, const ExperimentConfig& config) {
  const auto text = [](const auto& item) {
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
      return item;
    } else {
      return std::to_string(item);
    }
  };
  if (!observed.unknown_frame_lines.empty()) {
    os << "  dropped " << observed.unknown_frame_lines.size()
       << " observation(s) of frames the trajectory does not hold, lines "
       << ListText(observed.unknown_frame_lines, text) << "\n";
  }
  if (!observed.single_frame_planes.empty()) {
    os << "  dropped " << observed.single_frame_planes.size() << " plane(s) seen from one frame only, ids "
       << ListText(observed.single_frame_planes, text) << "\n";
  }
  if (!observed.unused_pose_stamps.empty()) {
    os << "  left out " << observed.unused_pose_stamps.size() << " trajectory pose(s) observing no kept plane, "
       << ListText(observed.unused_pose_stamps, text) << "\n";
  }
  os << "  initial guess: the trajectory, each plane as its first observing frame measured it; the "
        "measurements as the front end gave them, in every trial\n";
  if (!observed.groundtruth) {
    os << "  no ground truth: no error figures, only costs, iterations and times\n";
    return;
  }
  const GroundTruthMatch& match = *observed.groundtruth;
  os << "  camera figures against the ground truth after rigid alignment (Umeyama, no scale) of "
     << match.poses.size() << " matched pose(s); no plane truth, no plane figures\n";
  if (!match.unmatched_stamps.empty()) {
    os << "  " << match.unmatched_stamps.size() << " pose(s) without a ground-truth pose within "
       << Number(config.max_time_diff_s) << " s, not compared: " << ListText(match.unmatched_stamps, text) << "\n";
  }
}

}  // namespace

json SceneSummaryJson(const PreparedScene& prepared, const ExperimentConfig& config) {
  return SceneJson(prepared, config);
}

json ResultsJson(const ReportInputs& inputs) {
  const FigureIndices shown = ShownFigures(*inputs.prepared);
  json runs = json::array();
  for (const RunRecord& run : inputs.runs) runs.push_back(RunJson(run, shown, inputs.omit_timings));
  json results{{"program", {{"name", "planelab"}, {"version", PLANARKIT_VERSION}}},
              {"format_version", kFormatVersion},
              {"provenance", ProvenanceJson(inputs.provenance, inputs.omit_timings)},
              {"command", inputs.command},
              {"config", ConfigForOutput(inputs)},
              {"scene", SceneJson(*inputs.prepared, *inputs.experiment)},
              {"methods", inputs.method_keys},
              {"figures", FigureLegend(shown)},
              {"figure_labels", FigureLabels(shown)},
              {"runs", runs}};
  // Square metres is the cost's unit unless a method whitens its residuals: then the legend says so and
  // cost_units gives each method's.
  const CostUnits units = MethodCostUnits(inputs);
  const bool whitened = std::any_of(units.begin(), units.end(),
                                    [](const auto& entry) { return entry.second != CostUnit::kSquareMetres; });
  if (whitened) {
    results["figures"]["cost"] =
        results["figures"]["cost"].get<std::string>() +
        "; a method whose residuals are whitened (its cost_units entry 1: fit/fitted, or a problem file's "
        "observations with a square-root information) counts them in standard deviations, and its cost has no "
        "unit ('mixed': some whitened, some in metres)";
    json by_method = json::object();
    for (const auto& [key, unit] : units) by_method[key] = CostUnitKey(unit);
    results["cost_units"] = by_method;
  }
  if (inputs.experiment->covariance) results["figures"].update(NeesLegend());
  if (std::any_of(inputs.runs.begin(), inputs.runs.end(),
                  [](const RunRecord& run) { return run.point_bounds.has_value(); })) {
    results["figures"].update(PointBoundLegend());
  }
  if (!inputs.shard.is_null()) {
    results["shard"] = inputs.shard;
    results["shard_command"] = inputs.shard_command;
  }
  return results;
}

namespace {

// A trial's NEES cells: the averages over its poses and planes, the joint NEES and s² (empty where absent).
std::string TrialNeesCells(const std::optional<TrialNees>& nees) {
  if (!nees) return ",,,,";
  auto average = [](const std::vector<double>& values) {
    double sum = 0.0;
    for (const double value : values) sum += value;
    return values.empty() ? std::string() : Number(sum / static_cast<double>(values.size()));
  };
  return "," + average(nees->poses) + "," + average(nees->planes) + "," + (nees->joint ? Number(*nees->joint) : "") +
         "," + (nees->variance_factor ? Number(*nees->variance_factor) : "");
}

// The aggregate's NEES cells for one statistic of NeesSummary (none: empty cells).
std::string AggregateNeesCells(const std::optional<NeesAggregate>& nees, double NeesSummary::*member) {
  if (!nees || member == nullptr) return ",,,,";
  const bool mean = member == &NeesSummary::mean;
  return "," + Number(nees->pose.*member) + "," + Number(nees->plane.*member) + "," +
         (nees->joint ? Number(*nees->joint.*member) : "") + "," +
         (mean && nees->variance_factor_mean ? Number(*nees->variance_factor_mean) : "");
}

// The NEES bands and the fraction of blocks inside, as rows of their own (statistics band_low, band_high,
// inside), the figure cells empty.
void WriteNeesBandRows(std::ostream& os, const ReportInputs& inputs, const std::string& run_cells,
                       const std::string& key, const MethodAggregate& method, const FigureIndices& shown) {
  const std::pair<const char*, double NeesSummary::*> rows[] = {
      {"band_low", &NeesSummary::band_low}, {"band_high", &NeesSummary::band_high}, {"inside", &NeesSummary::inside}};
  // The figures, cost, iterations and aggregated (and the timings) empty.
  const std::string empty(shown.size() + 3 + (inputs.omit_timings ? 0 : 2), ',');
  for (const auto& [name, member] : rows) {
    os << run_cells << ',' << name << ',' << CsvField(key) << ",after" << empty << AggregateNeesCells(method.nees, member)
       << "\n";
  }
}

}  // namespace

void WriteResultsCsv(std::ostream& os, const ReportInputs& inputs) {
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  std::vector<ErrorFigureInfo> figures;
  for (const std::size_t f : ShownFigures(*inputs.prepared)) figures.push_back(table[f]);
  WriteCsvPreamble(os, inputs);
  os << ",trial,method,phase";
  for (const ErrorFigureInfo& figure : figures) os << ',' << figure.key;
  os << ",cost,iterations,termination,usable,outlier_count,identifiable";
  if (!inputs.omit_timings) os << ",solve_seconds,total_seconds";
  const bool nees = inputs.experiment->covariance;
  if (nees) os << ",nees_pose_mean,nees_plane_mean,nees_joint,variance_factor";
  os << "\n";

  for (std::size_t r = 0; r < inputs.runs.size(); ++r) {
    const RunRecord& run = inputs.runs[r];
    const std::string run_cells = RunCells(inputs, r);
    for (const TrialResult& trial : run.trials) {
      for (const auto& [key, method] : trial.methods) {
        os << run_cells << ',' << trial.trial << ',' << CsvField(key) << ",before";
        for (const ErrorFigureInfo& figure : figures) os << ',' << Number(trial.before.*figure.member);
        const char* const identifiable = trial.identifiability.Identifiable() ? "true" : "false";
        os << ',' << Number(method.report.initial_cost) << ",0,,," << trial.outliers << ',' << identifiable;
        if (!inputs.omit_timings) os << ",,";
        if (nees) os << ",,,,";
        os << "\n";
        os << run_cells << ',' << trial.trial << ',' << CsvField(key) << ",after";
        for (const ErrorFigureInfo& figure : figures) os << ',' << Number(method.after.*figure.member);
        os << ',' << Number(method.report.final_cost) << ',' << method.report.steps_taken << ','
           << CsvField(method.report.termination) << ',' << (method.report.usable ? "true" : "false") << ','
           << trial.outliers << ',' << identifiable;
        if (!inputs.omit_timings) os << ',' << Number(method.report.solve_seconds) << ',' << Number(method.total_seconds);
        if (nees) os << TrialNeesCells(method.nees);
        os << "\n";
      }
    }
  }
}

namespace {

// With --bounds, the aggregate CSV's rows of the pooled RMS, its standard error, the bound and the ratio:
// phase after, the figure columns only (no cost, iterations or timings). Without, the file keeps its six
// statistics.
void WritePooledRows(std::ostream& os, const RunRecord& run, const std::string& run_cells, const std::string& key,
                     const MethodAggregate& method, const FigureIndices& shown, bool omit_timings, bool nees) {
  // The figure columns filled; cost, iterations and aggregated (and the timings and NEES) left empty.
  auto row = [&](const char* statistic, auto value_of) {
    os << run_cells << ',' << statistic << ',' << CsvField(key) << ",after";
    for (const std::size_t f : shown) os << ',' << Number(value_of(f));
    os << ",,," << (omit_timings ? "" : ",,") << (nees ? ",,,," : "") << "\n";
  };
  if (!run.bounds) return;
  const auto bound_of = [&](std::size_t f) { return BoundOf(*run.bounds, f); };
  row("pooled_rms", [&](std::size_t f) { return method.after_pooled[f].rms; });
  row("pooled_rms_se", [&](std::size_t f) { return method.after_pooled[f].se; });
  row("bound_rms", [&](std::size_t f) { return bound_of(f).value_or(std::numeric_limits<double>::quiet_NaN()); });
  row("mc_over_bound", [&](std::size_t f) { return McOverBound(method.after_pooled[f].rms, bound_of(f)); });
  if (!run.point_bounds) return;
  const auto point_bound_of = [&](std::size_t f) { return BoundOf(*run.point_bounds, f); };
  row("point_bound_rms",
      [&](std::size_t f) { return point_bound_of(f).value_or(std::numeric_limits<double>::quiet_NaN()); });
  row("mc_over_point_bound",
      [&](std::size_t f) { return McOverBound(method.after_pooled[f].rms, point_bound_of(f)); });
}

}  // namespace

void WriteAggregateCsv(std::ostream& os, const ReportInputs& inputs) {
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  const FigureIndices shown = ShownFigures(*inputs.prepared);
  WriteCsvPreamble(os, inputs);
  os << ",statistic,method,phase";
  for (const std::size_t f : shown) os << ',' << figures[f].key;
  os << ",cost,iterations,aggregated";
  if (!inputs.omit_timings) os << ",solve_seconds,total_seconds";
  const bool nees = inputs.experiment->covariance;
  if (nees) os << ",nees_pose,nees_plane,nees_joint,variance_factor";
  os << "\n";

  for (std::size_t r = 0; r < inputs.runs.size(); ++r) {
    const RunRecord& run = inputs.runs[r];
    const std::string run_cells = RunCells(inputs, r);
    for (const auto& [key, method] : run.aggregate.methods) {
      for (const Statistic& statistic : kStatistics) {
        auto pick = [&statistic](const Spread& spread) { return spread.*statistic.member; };
        os << run_cells << ',' << statistic.name << ',' << CsvField(key) << ",before";
        for (const std::size_t f : shown) os << ',' << Number(pick(run.aggregate.before[f]));
        os << ',' << Number(pick(method.initial_cost)) << ",0," << run.trials.size();
        if (!inputs.omit_timings) os << ",,";
        if (nees) os << ",,,,";
        os << "\n";
        os << run_cells << ',' << statistic.name << ',' << CsvField(key) << ",after";
        for (const std::size_t f : shown) os << ',' << Number(pick(method.after[f]));
        os << ',' << Number(pick(method.final_cost)) << ',' << Number(pick(method.iterations)) << ','
           << method.aggregated;
        if (!inputs.omit_timings) {
          os << ',' << Number(pick(method.solve_seconds)) << ',' << Number(pick(method.total_seconds));
        }
        if (nees) os << AggregateNeesCells(method.nees, statistic.member == &Spread::mean ? &NeesSummary::mean : nullptr);
        os << "\n";
      }
      WritePooledRows(os, run, run_cells, key, method, shown, inputs.omit_timings, nees);
      if (nees) WriteNeesBandRows(os, inputs, run_cells, key, method, shown);
    }
  }
}

// What a run's statistics are over, which methods' converged trials are a selection, and the trials'
// identifiability when outliers were drawn (or when the check fails without them).
void WriteRunNotes(std::ostream& os, const ReportInputs& inputs, const RunRecord& run) {
  const bool all = run.aggregate.selection == TrialSelection::kAll;
  os << "mean: mean of per-trial RMSE (structure error: of per-trial means), median and p90 likewise;\n"
     << "  after: " << (all ? "over all trials (--include-unconverged)" : "over each method's converged trials")
     << ", before: over all;\n";
  if (inputs.prepared->observed) {
    if (inputs.prepared->observed->groundtruth) {
      os << "  camera rotation and translation: over every matched pose, after the rigid alignment\n";
    }
  } else {
    os << "  camera rotation and translation: over the " << inputs.prepared->truth.poses.size() - 1
       << " free poses (pose " << kFixedPose << " is fixed)\n";
  }
  std::string stopped;
  for (const std::string& key : inputs.method_keys) {
    const int count = run.aggregate.methods.at(key).not_converged;
    if (count > 0) stopped += (stopped.empty() ? " " : ", ") + key + " " + std::to_string(count);
  }
  if (!all && !stopped.empty()) {
    // Which trials converge within the limit depends on their draws: the others are no random sample.
    os << "stopped at the iteration limit, of " << run.trials.size() << " trial(s):" << stopped
       << ";\n  the converged trials are a selection of the draws: raise --iterations until none stops before "
          "comparing\n  with a bound\n";
  }
  const bool outliers = inputs.experiment->outlier_fraction > 0.0 && !inputs.prepared->given_problem;
  if (!outliers && run.aggregate.unidentifiable_trials == 0) return;
  os << "identifiability: " << run.aggregate.unidentifiable_trials << " of " << run.trials.size()
     << " trial(s) leave a camera with fewer than three independent plane normals, or a\n  plane seen by "
        "fewer than two cameras, once their outliers are set aside (kept in the statistics)\n";
}

void WriteSummaryTable(std::ostream& os, const ReportInputs& inputs) {
  const PreparedScene& prepared = *inputs.prepared;
  const FigureIndices shown = ShownFigures(prepared);
  const ExperimentConfig& config = *inputs.experiment;
  const char* const visibility = config.visibility == Visibility::kAll    ? "all"
                                 : config.visibility == Visibility::kSide ? "side"
                                                                          : "frustum";
  os << "planelab " << PLANARKIT_VERSION << ": " << SourceText(prepared, config) << "\n";
  os << "  " << prepared.truth.poses.size() << " cameras, " << prepared.truth.planes.size() << " of "
     << prepared.scene.planes.size() << " planes, " << prepared.plan.observations.size() << " observations ("
     << (prepared.observed       ? std::string("as the observation file lists them")
         : prepared.given_problem ? std::string("as the problem file lists them")
         : prepared.depth_sensor ? std::string("visibility by the sensor's rays")
                                 : "visibility " + std::string(visibility))
     << ")\n";
  if (prepared.depth_sensor) {
    const PointCounts counts = SummarisePointCounts(prepared.points_per_observation);
    os << "  sensor " << SensorText(config) << "; points per observation: min " << counts.min << ", median "
       << Number(counts.median) << ", max " << counts.max << "\n";
  }
  if (!prepared.plan.dropped.empty()) {
    os << "  dropped " << prepared.plan.dropped.size() << " plane(s) seen by fewer than two cameras: "
       << ListText(prepared.plan.dropped,
                   [](const DroppedPlane& p) {
                     return "id " + std::to_string(p.id) + " (" + std::to_string(p.seen_by) + ")";
                   })
       << "\n";
  }
  if (!prepared.weak_cameras.empty()) {
    os << "  " << prepared.weak_cameras.size() << " camera(s) see planes with fewer than three independent normals: "
       << ListText(prepared.weak_cameras, [](int j) { return std::to_string(j); }) << "\n";
  }
  if (prepared.observed) {
    WriteObservedFacts(os, *prepared.observed, config);
  } else if (prepared.given_problem) {
    os << "  initial guess and measurements as the problem file gives them, in every trial\n";
  } else {
    os << "  noise: planes " << Number(config.noise.plane_m) << " m, rotation " << Number(config.noise.rotation_rad)
       << " rad, translation " << Number(config.noise.translation_m) << " m, measurements "
       << Number(config.noise.measurement_m) << " m\n";
  }
  if (config.outlier_fraction > 0.0 && !prepared.given_problem) {
    os << "  outliers: " << Number(config.outlier_fraction) << " of the measurements replaced with wrong ones\n";
  }
  if (const std::string placed = PlacementText(config); !placed.empty()) os << "  scene: " << placed << "\n";
  if (config.rpe_delta != 1) {
    os << "  relative pose error over " << config.rpe_delta << " frames (--rpe-delta)\n";
  }
  os << "  " << config.trials << " trial(s), solver " << config.solver << ", at most " << config.iterations
     << " iterations, loss " << LossText(config.loss) << "\n";
  os << (prepared.depth_sensor ? "  method" : "  plane parametrisation") << (inputs.method_keys.size() > 1 ? "s " : " ")
     << ListText(inputs.method_keys, [](const std::string& key) { return key; }) << "\n";
  if (config.sweep) {
    os << "  sweep over " << config.sweep->name << ": " << config.sweep->count << " value(s) from "
       << Number(config.sweep->from) << " to " << Number(config.sweep->to) << ", a table each\n";
  }
  os << "\n";

  const CostUnits units = MethodCostUnits(inputs);
  for (const RunRecord& run : inputs.runs) {
    if (run.sweep.contains("name")) {
      os << run.sweep["name"].get<std::string>() << " = " << Number(run.sweep["value"].get<double>()) << "\n";
    }
    if (!run.scene.is_null()) WriteLevelScene(os, run.scene);
    if (inputs.method_keys.size() > 1) {
      WriteSideBySide(os, run, inputs.method_keys, shown, units);
    } else {
      WriteBeforeAndAfter(os, run, inputs.method_keys, shown, units);
    }
    for (const std::string& key : inputs.method_keys) {
      const MethodAggregate& method = run.aggregate.methods.at(key);
      os << "terminations (" << key << "):";
      for (const auto& [type, count] : method.terminations) os << ' ' << type << ' ' << count;
      os << "; " << method.failed << " failed, " << method.not_converged << " not converged of " << run.trials.size()
         << " trial(s); statistics over " << method.aggregated << "\n";
    }
    WriteRunNotes(os, inputs, run);
    if (run.bounds) WriteBounds(os, "Cramer-Rao bound", *run.bounds, run, inputs.method_keys);
    if (run.point_bounds) {
      WriteBounds(os, "Cramer-Rao bound of the point model", *run.point_bounds, run, inputs.method_keys);
    }
    if (config.covariance) WriteNeesLines(os, run, inputs.method_keys);
  }
}

std::vector<ScenePlane> EstimatedPlanePatches(const PreparedScene& prepared, const SceneEstimate& estimate) {
  std::vector<int> passing(estimate.planes.size(), 0);  // observers passing with n = v / |v|, minus failing
  for (const Observation& observation : prepared.plan.observations) {
    const Eigen::Vector3d& v = estimate.planes[observation.plane];
    const Eigen::Vector3d n = v.normalized();
    const double margin = v.norm() - n.dot(estimate.poses[observation.camera].Centre());
    passing[observation.plane] += margin >= 0.0 ? 1 : -1;
  }

  std::vector<ScenePlane> planes;
  for (std::size_t k = 0; k < estimate.planes.size(); ++k) {
    const ScenePlane& source = prepared.scene.planes[prepared.plan.scene_plane[k]];
    const Eigen::Vector3d& v = estimate.planes[k];
    const Eigen::Vector3d n = v.normalized();
    const double d = v.norm();
    const Eigen::Vector3d wanted_normal = passing[k] >= 0 ? n : Eigen::Vector3d(-n);

    ScenePlane plane;
    plane.id = source.id;
    plane.v_w = v;
    for (int c = 0; c < 4; ++c) {
      const Eigen::Vector3d& p = source.patch.corners_w[c];
      plane.patch.corners_w[c] = p - (n.dot(p) - d) * n;
    }
    if (plane.patch.OrientedNormal().dot(wanted_normal) < 0.0) {
      std::swap(plane.patch.corners_w[1], plane.patch.corners_w[3]);  // the same patch, walked the other way
    }
    planes.push_back(plane);
  }
  return planes;
}

}  // namespace planarkit::lab
