#include "planarkit/lab/outputs/results_csv.h"

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/outputs/online_outputs.h"
#include "planarkit/lab/outputs/results_json.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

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

// A run with sliding-window methods: only its files have the online columns (online_outputs.h).
bool HasOnlineColumns(const ReportInputs& inputs) { return inputs.experiment->window > 0; }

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
// the pooled mean's band, block_band_low, block_band_high, one block's, and inside), the figure cells
// empty. With --covariance for every method; without, for a window method alone, whose newest-pose NEES
// has its band_low, band_high and inside.
void WriteNeesBandRows(std::ostream& os, const ReportInputs& inputs, const RunRecord& run, const std::string& run_cells,
                       const std::string& key, const MethodAggregate& method, const FigureIndices& shown) {
  const bool nees = inputs.experiment->covariance;
  const bool online = HasOnlineColumns(inputs);
  if (!nees && !method.online) return;
  const std::pair<const char*, double NeesSummary::*> rows[] = {
      {"band_low", &NeesSummary::band_low},
      {"band_high", &NeesSummary::band_high},
      {"block_band_low", &NeesSummary::block_band_low},
      {"block_band_high", &NeesSummary::block_band_high},
      {"inside", &NeesSummary::inside}};
  // The figures, cost, iterations and aggregated (and the timings) empty.
  const std::string empty(shown.size() + 3 + (inputs.omit_timings ? 0 : 2), ',');
  for (const auto& [name, member] : rows) {
    const std::string statistic = name;
    if (!nees && statistic.rfind("block_", 0) == 0) continue;
    os << run_cells << ',' << name << ',' << CsvField(key) << ",after" << empty
       << (nees ? AggregateNeesCells(method.nees, member) : "");
    if (online) os << OnlineAggregateCsvCells(method.online, run.online_bound, statistic, inputs.omit_timings);
    os << "\n";
  }
}

// With --bounds, the aggregate CSV's rows of the pooled RMS, its standard error, the bound and the ratio:
// phase after, the figure columns only (no cost, iterations or timings). Without, the file keeps its six
// statistics.
void WritePooledRows(std::ostream& os, const RunRecord& run, const std::string& run_cells, const std::string& key,
                     const MethodAggregate& method, const FigureIndices& shown, bool omit_timings, bool nees,
                     bool online) {
  // The figure columns filled (and a window method's filtering error); cost, iterations and aggregated
  // (and the timings and NEES) left empty.
  auto row = [&](const char* statistic, auto value_of) {
    os << run_cells << ',' << statistic << ',' << CsvField(key) << ",after";
    for (const std::size_t f : shown) os << ',' << Number(value_of(f));
    os << ",,," << (omit_timings ? "" : ",,") << (nees ? ",,,," : "");
    if (online) os << OnlineAggregateCsvCells(method.online, run.online_bound, statistic, omit_timings);
    os << "\n";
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
  const bool online = HasOnlineColumns(inputs);
  if (online) os << OnlineTrialCsvHeader(inputs.omit_timings);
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
        if (online) os << OnlineTrialCsvCells(std::nullopt, inputs.omit_timings);
        os << "\n";
        os << run_cells << ',' << trial.trial << ',' << CsvField(key) << ",after";
        for (const ErrorFigureInfo& figure : figures) os << ',' << Number(method.after.*figure.member);
        os << ',' << Number(method.report.final_cost) << ',' << method.report.steps_taken << ','
           << CsvField(method.report.termination) << ',' << (method.report.usable ? "true" : "false") << ','
           << trial.outliers << ',' << identifiable;
        if (!inputs.omit_timings) os << ',' << Number(method.report.solve_seconds) << ',' << Number(method.total_seconds);
        if (nees) os << TrialNeesCells(method.nees);
        if (online) os << OnlineTrialCsvCells(method.online, inputs.omit_timings);
        os << "\n";
      }
    }
  }
}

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
  const bool online = HasOnlineColumns(inputs);
  if (online) os << OnlineAggregateCsvHeader(inputs.omit_timings);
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
        if (online) os << OnlineAggregateCsvCells(std::nullopt, std::nullopt, statistic.name, inputs.omit_timings);
        os << "\n";
        os << run_cells << ',' << statistic.name << ',' << CsvField(key) << ",after";
        for (const std::size_t f : shown) os << ',' << Number(pick(method.after[f]));
        os << ',' << Number(pick(method.final_cost)) << ',' << Number(pick(method.iterations)) << ','
           << method.aggregated;
        if (!inputs.omit_timings) {
          os << ',' << Number(pick(method.solve_seconds)) << ',' << Number(pick(method.total_seconds));
        }
        if (nees) os << AggregateNeesCells(method.nees, statistic.member == &Spread::mean ? &NeesSummary::mean : nullptr);
        if (online) os << OnlineAggregateCsvCells(method.online, run.online_bound, statistic.name, inputs.omit_timings);
        os << "\n";
      }
      WritePooledRows(os, run, run_cells, key, method, shown, inputs.omit_timings, nees, online);
      WriteNeesBandRows(os, inputs, run, run_cells, key, method, shown);
    }
  }
}

}  // namespace planarkit::lab
