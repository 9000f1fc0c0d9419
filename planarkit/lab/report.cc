/*
 * Turns the finished runs of a study into its outputs: one JSON document, a CSV of single trials,
 * a CSV of aggregates, a text table for the terminal, and the estimated planes as four-cornered
 * patches. Two tables steer the first four: ErrorFigureTable gives the error figures and
 * kStatistics the statistics, so headers, rows and JSON keys follow the same order or names. The
 * functions only read ReportInputs and keep no state between calls, so they can be called in any
 * order. With omit_timings, the JSON and CSV writers drop timings, date, host and thread count;
 * the text table keeps its time rows.
 */
#include "planarkit/lab/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "planarkit/lab/number_text.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

constexpr int kFormatVersion = 2;
constexpr std::size_t kMaxListed = 10;  // ids listed in the table before "..."

// Walks the figures table and reads each figure through its member pointer, so a figure added to
// the table appears here without a change. A figure that is not finite stays a number in memory
// and becomes null only when the JSON is dumped.
json FiguresJson(const ErrorFigures& figures) {
  json j = json::object();
  for (const ErrorFigureInfo& info : ErrorFigureTable()) j[info.key] = figures.*info.member;
  return j;
}

// The statistics of a Spread, in the order the JSON and the CSV's aggregate rows give them.
struct Statistic {
  // Serves as the JSON key, as the CSV's "statistic" cell and as the heading of a block in
  // WriteSideBySide.
  const char* name;
  // Picks the value out of any Spread, so one loop over kStatistics serves errors, costs,
  // iterations and times alike.
  double Spread::*member;
};
// The order matters beyond the files: WriteSideBySide takes the first three entries for its
// blocks, and mean, median and p90 have to stay in front for the table to show them.
constexpr Statistic kStatistics[] = {{"mean", &Spread::mean},         {"median", &Spread::median},
                                     {"p90", &Spread::p90},           {"sd", &Spread::sd},
                                     {"ci95_low", &Spread::ci95_low}, {"ci95_high", &Spread::ci95_high}};

json SpreadJson(const Spread& spread) {
  json j = json::object();
  for (const Statistic& statistic : kStatistics) j[statistic.name] = spread.*statistic.member;
  return j;
}

// Pairs spreads with figures by position, so the vector must be in table order. The loop ends at
// the shorter of the two: an empty vector gives {}, and three spreads give the first three keys.
json SpreadsJson(const std::vector<Spread>& spreads) {
  json j = json::object();
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  for (std::size_t i = 0; i < table.size() && i < spreads.size(); ++i) j[table[i].key] = SpreadJson(spreads[i]);
  return j;
}

// Collects what was actually solved beside what the scene held: "planes" counts the planes of the
// problem, "scene_planes" those of the whole scene. Both inputs.prepared and inputs.experiment are
// dereferenced without a check and must be set.
json SceneJson(const ReportInputs& inputs) {
  const PreparedScene& prepared = *inputs.prepared;
  json dropped = json::array();
  for (const DroppedPlane& plane : prepared.plan.dropped) {
    dropped.push_back({{"index", plane.scene_index}, {"id", plane.id}, {"seen_by", plane.seen_by}});
  }
  // The problem file is tested first, so it wins if scene files are set as well. WriteSummaryTable
  // decides its first line in the same order, and the two have to agree.
  const char* const source = !inputs.experiment->problem_file.empty() ? "problem"
                             : inputs.experiment->FromFiles()         ? "files"
                                                                      : "synthetic";
  // nlohmann reads a braced list as an object only when each element is a pair that starts with a
  // string. An element of another form would turn the whole scene into an array.
  json scene{{"source", source},
             {"cameras", prepared.truth.poses.size()},
             {"planes", prepared.truth.planes.size()},
             {"scene_planes", prepared.scene.planes.size()},
             {"observations", prepared.plan.observations.size()},
             {"dropped_planes", dropped},
             {"weak_cameras", prepared.weak_cameras}};
  // This key and "points_per_observation" below are there only when they apply, so a reader has to
  // treat both as optional.
  if (!prepared.scene.trajectory_format.empty()) scene["trajectory_format"] = prepared.scene.trajectory_format;
  if (prepared.depth_sensor) {
    const PointCounts counts = SummarisePointCounts(prepared.points_per_observation);
    scene["points_per_observation"] = {{"min", counts.min}, {"median", counts.median}, {"max", counts.max}};
  }
  return scene;
}

// Every error figure's description (from the figures table), then the other numbers of a trial.
json FigureLegend() {
  json legend = json::object();
  for (const ErrorFigureInfo& info : ErrorFigureTable()) legend[info.key] = info.description;
  // update() overwrites keys that exist, so an entry here would replace the description of an
  // error figure with the same key, such as "cost".
  legend.update(json{
      {"cost",
       "1/2 sum of rho(squared closest-point residual norm), square metres; rho is the robust loss, or the "
       "identity without one"},
      {"failed", "trials where the solver found no usable solution or an error figure is not finite"},
      {"not_converged", "trials stopped by the iteration limit (termination NO_CONVERGENCE)"},
      {"iterations", "Levenberg-Marquardt steps taken; cost_per_iteration holds one more entry, the initial cost"},
      {"sd", "aggregate: sample standard deviation over the trials (n - 1 in the denominator); null for one trial"},
      {"ci95_low",
       "aggregate: lower end of the 95% confidence interval of the mean, mean - t sd / sqrt(n), t the 0.975 "
       "quantile of Student's t with n - 1 degrees of freedom; null for one trial"},
      {"ci95_high", "aggregate: upper end of that interval, mean + t sd / sqrt(n)"},
  });
  return legend;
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
json FigureLabels() {
  // An array and not an object, because nlohmann::json sorts an object's keys and the table's
  // order would be lost.
  json labels = json::array();
  for (const ErrorFigureInfo& info : ErrorFigureTable()) {
    labels.push_back({{"key", info.key}, {"title", info.title}, {"label", info.axis_label}, {"unit", info.unit}});
  }
  return labels;
}

// A trial's NEES: each free pose's and plane's and the joint one (null when the state was too large).
json TrialNeesJson(const TrialNees& nees) {
  // Both branches of the conditional must have one type, hence json(...) around the number; json()
  // is null. The variance factor is not written here: MethodTrialJson puts it beside "nees".
  json j{{"pose", nees.poses}, {"plane", nees.planes}, {"joint", nees.joint ? json(*nees.joint) : json()}};
  return j;
}

// "inside" is a fraction from 0 to 1, not a count; NeesText turns it back into a count with the
// number of block_means.
json NeesSummaryJson(const NeesSummary& summary) {
  return json{{"mean", summary.mean},       {"band_low", summary.band_low}, {"band_high", summary.band_high},
              {"inside", summary.inside},   {"dof", summary.dof},           {"trials", summary.trials},
              {"block_means", summary.block_means}};
}

// The count of trials without NEES comes as an argument because it is kept in MethodAggregate. A
// missing joint value is written as null, while a missing variance factor leaves its key out, so a
// reader has to handle both forms of absence.
json NeesAggregateJson(const NeesAggregate& nees, int without_nees) {
  json j{{"pose", NeesSummaryJson(nees.pose)},
         {"plane", NeesSummaryJson(nees.plane)},
         {"joint", nees.joint ? NeesSummaryJson(*nees.joint) : json()},
         {"trials_without", without_nees}};
  if (nees.variance_factor_mean) j["variance_factor_mean"] = *nees.variance_factor_mean;
  return j;
}

// Writes one method's result in one trial. "nees" and "timings" are optional keys, and
// "variance_factor" can appear only together with "nees", since it is read from the same optional.
json MethodTrialJson(const MethodTrial& method, bool omit_timings) {
  json j{{"after", FiguresJson(method.after)},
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

// Uses the keys of MethodTrialJson where it can, but each value is now a Spread over the trials.
// The exceptions are "terminations", "failed" and "not_converged", which are counts. The number of
// trials without NEES goes out only inside "nees", thus only when the aggregate has one.
json MethodAggregateJson(const MethodAggregate& method, bool omit_timings) {
  json j{{"after", SpreadsJson(method.after)},
         {"initial_cost", SpreadJson(method.initial_cost)},
         {"final_cost", SpreadJson(method.final_cost)},
         {"iterations", SpreadJson(method.iterations)},
         {"terminations", method.terminations},
         {"failed", method.failed},
         {"not_converged", method.not_converged}};
  if (method.nees) j["nees"] = NeesAggregateJson(*method.nees, method.without_nees);
  if (!omit_timings) {
    j["timings"] = {{"solve_seconds", SpreadJson(method.solve_seconds)},
                    {"total_seconds", SpreadJson(method.total_seconds)}};
  }
  return j;
}

// Builds one entry of "runs": the sweep's level, the single trials and their aggregate. The
// methods are keyed objects, which nlohmann::json sorts by key; the order in which the study lists
// them is kept by the top-level "methods" array of ResultsJson.
json RunJson(const RunRecord& run, bool omit_timings) {
  json trials = json::array();
  for (const TrialResult& trial : run.trials) {
    json methods = json::object();
    for (const auto& [key, method] : trial.methods) methods[key] = MethodTrialJson(method, omit_timings);
    trials.push_back({{"trial", trial.trial},
                      {"outliers", trial.outliers},
                      {"before", FiguresJson(trial.before)},
                      {"methods", methods}});
  }
  json methods = json::object();
  for (const auto& [key, method] : run.aggregate.methods) methods[key] = MethodAggregateJson(method, omit_timings);
  return json{{"sweep", run.sweep},
              {"trials", trials},
              {"aggregate", {{"before", SpreadsJson(run.aggregate.before)}, {"methods", methods}}}};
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
  // Written even when there are no input files, then as an empty array, so the key is always
  // present. WriteCsvPreamble skips it and gives each input a line of its own.
  json inputs = json::array();
  for (const HashedInput& input : provenance.inputs) {
    inputs.push_back({{"option", input.option}, {"path", input.path}, {"sha256", input.sha256}});
  }
  j["inputs"] = inputs;
  return j;
}

// Erases from a copy, so the caller's config keeps its "threads". The is_object() test is needed
// because erase with a key throws on any other JSON type; a key that is not there is simply
// ignored. The thread count has to go here as well as in ProvenanceJson, or it would still show in
// the output.
json ConfigForOutput(const ReportInputs& inputs) {
  json config = inputs.config;
  if (inputs.omit_timings && config.is_object()) config.erase("threads");
  return config;
}

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string CsvField(const std::string& text) {
  // The usual field needs no quotes and is returned as it is.
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    // A quote inside a quoted field is doubled, as CSV readers expect: a"b,c becomes "a""b,c".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The number format for CSV cells and for the settings in the summary's text. The table's cells
// use Cell instead, which rounds to four significant digits.
std::string Number(double value) { return FormatDouble(value); }

// Only the first run is asked, so the runs must either all belong to a sweep or none of them. A
// run whose sweep is null counts as no sweep, because contains() is false for anything but an
// object. RunCells relies on the answer and then reads "value" from every run.
bool IsSweep(const ReportInputs& inputs) {
  return !inputs.runs.empty() && inputs.runs.front().sweep.contains("name");
}

// The '#' lines both CSV files open with, and the first columns of their header: the run's index and,
// with a sweep, the swept option's level under the option's own name (no other column has such a name).
void WriteCsvPreamble(std::ostream& os, const ReportInputs& inputs) {
  os << "# planelab " << PLANARKIT_VERSION << "\n";
  os << "# command: " << inputs.command << "\n";
  // dump() without an indent gives a single line and escapes line breaks inside strings, so the
  // config stays within its '#' line.
  os << "# config: " << ConfigForOutput(inputs).dump() << "\n";
  // One line per entry, the inputs last; the values as JSON, so that no path breaks a line.
  const json provenance = ProvenanceJson(inputs.provenance, inputs.omit_timings);
  for (const auto& [key, value] : provenance.items()) {
    // The inputs follow below, one line each, instead of as one long array.
    if (key == "inputs") continue;
    os << "# " << key << ": " << value.dump() << "\n";
  }
  for (const HashedInput& input : inputs.provenance.inputs) {
    os << "# input: " << json{{"option", input.option}, {"path", input.path}, {"sha256", input.sha256}}.dump()
       << "\n";
  }
  // The header line is left open: the caller appends its own columns, starting with a comma, and
  // then the line break.
  os << "run";
  if (IsSweep(inputs)) os << ',' << CsvField(inputs.runs.front().sweep["name"].get<std::string>());
}

// The first cells of run r's rows, matching WriteCsvPreamble's columns.
std::string RunCells(const ReportInputs& inputs, std::size_t r) {
  // Returns the cells without a comma at either end. Run 2 of a sweep gives "2," and its level;
  // without a sweep it gives "2". The sweep test must be the same as in WriteCsvPreamble, or the
  // rows would be one cell off the header.
  const RunRecord& run = inputs.runs[r];
  return std::to_string(r) + (IsSweep(inputs) ? "," + Number(run.sweep["value"].get<double>()) : "");
}

// A right-aligned table cell of 11 characters with four significant digits: 12345.678 is printed
// as "  1.235e+04". A value that is not finite is printed as nan or inf.
std::string Cell(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%11.4g", value);
  return buffer;
}

// Right-aligns a heading over the number cells. The formatted buffer is used only when padding is
// left in front, that is for up to 10 characters; a longer text is taken whole from the argument,
// so the buffer's size does not cut it. A 14-character method key gives a cell of 15 and moves the
// rest of its row to the right.
std::string Cell(const char* text) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%11s", text);
  // A text as wide as the cell or wider (a long method key) keeps a space before it.
  return buffer[0] == ' ' ? std::string(buffer) : " " + std::string(text);
}

// Left-aligns a row's name in 28 characters. A longer name is not cut at 28 but pushes its cells
// to the right; the buffer cuts it after 63.
std::string Label(const std::string& text) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%-28s", text.c_str());
  return buffer;
}

// A heading over three cells: "  ------- text -------".
std::string Span(const std::string& text) {
  constexpr int kWidth = 31;  // three cells of 11, less two spaces of margin
  const std::string inner = " " + text + " ";
  // For "before", inner has 8 characters and 23 dashes remain, split 11 and 12; with the two
  // leading spaces that makes 33, the width of three cells. The lower limit of 2 keeps a dash on
  // each side of a long text, which then makes the heading wider than its cells.
  const int dashes = std::max(kWidth - static_cast<int>(inner.size()), 2);
  return "  " + std::string(dashes / 2, '-') + inner + std::string(dashes - dashes / 2, '-');
}

// The order has to match the "mean", "median", "p90" headings that WriteBeforeAndAfter prints
// above these cells.
std::string SpreadCells(const Spread& spread) { return Cell(spread.mean) + Cell(spread.median) + Cell(spread.p90); }

// Fills the "before" columns of a row that has no initial value, so the method columns after it
// stay aligned.
std::string EmptyCells() { return Cell("-") + Cell("-") + Cell("-"); }

// Joins the items with commas, each turned into words by the text function, and stops after
// kMaxListed. Twelve items give ten and then ", ..."; exactly ten give no dots, because the limit
// is tested only when an eleventh item exists. An empty list gives an empty string.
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

// There is no default label, so a compiler that checks switches over enums can point out a new
// RobustLoss kind. Until it gets a case, such a kind would be printed as "none".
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

// One method: before and after, each with mean, median and p90.
void WriteBeforeAndAfter(std::ostream& os, const RunRecord& run, const std::vector<std::string>& keys) {
  os << Label("") << Span("before");
  for (const std::string& key : keys) os << Span("after (" + key + ")");
  os << "\n" << Label("figure") << Cell("mean") << Cell("median") << Cell("p90");
  for (std::size_t m = 0; m < keys.size(); ++m) os << Cell("mean") << Cell("median") << Cell("p90");
  os << "\n";

  // before[f] and after[f] are found by position without a size check, so the aggregate must hold
  // one Spread per figure, in table order.
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  for (std::size_t f = 0; f < figures.size(); ++f) {
    os << Label(figures[f].label) << SpreadCells(run.aggregate.before[f]);
    for (const std::string& key : keys) os << SpreadCells(run.aggregate.methods.at(key).after[f]);
    os << "\n";
  }
  // Without methods only the "before" column is printed; keys.front() below must not be reached
  // with an empty list.
  if (keys.empty()) return;
  // A null before pointer means that the quantity has no value ahead of the solve, and dashes are
  // printed. The after argument picks the Spread to show from each method's aggregate.
  auto method_row = [&](const std::string& label, const Spread* before, auto after) {
    os << Label(label) << (before != nullptr ? SpreadCells(*before) : EmptyCells());
    for (const std::string& key : keys) os << SpreadCells(after(run.aggregate.methods.at(key)));
    os << "\n";
  };
  // The "before" column has room for one cost, so it shows the first method's initial cost. The
  // JSON and the CSV files give each method its own.
  const MethodAggregate& first = run.aggregate.methods.at(keys.front());
  method_row("cost (m^2)", &first.initial_cost, [](const MethodAggregate& a) { return a.final_cost; });
  method_row("iterations", nullptr, [](const MethodAggregate& a) { return a.iterations; });
  method_row("solve time (s)", nullptr, [](const MethodAggregate& a) { return a.solve_seconds; });
  method_row("time with set-up (s)", nullptr, [](const MethodAggregate& a) { return a.total_seconds; });
}

// Several methods side by side: one block per statistic, a column for the initial guess and one per
// method; the counts of failed and unconverged trials close the first block.
void WriteSideBySide(std::ostream& os, const RunRecord& run, const std::vector<std::string>& keys) {
  // The table shows the first three statistics; the standard deviation and the interval are in the files.
  const Statistic statistics[] = {kStatistics[0], kStatistics[1], kStatistics[2]};
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  // Each pass prints a full block for one statistic, reading it from every Spread through the same
  // member pointer.
  for (const Statistic& statistic : statistics) {
    os << Label(std::string(statistic.name) + " over trials") << Cell("before");
    for (const std::string& key : keys) os << Cell(key.c_str());
    os << "\n";
    for (std::size_t f = 0; f < figures.size(); ++f) {
      os << Label(figures[f].label) << Cell(run.aggregate.before[f].*statistic.member);
      for (const std::string& key : keys) os << Cell(run.aggregate.methods.at(key).after[f].*statistic.member);
      os << "\n";
    }
    // Defined inside the loop because it captures the current statistic. Unlike the helper of the
    // same name in WriteBeforeAndAfter, it prints one cell per column instead of three.
    auto method_row = [&](const std::string& label, const Spread* before, auto after) {
      os << Label(label) << (before != nullptr ? Cell(before->*statistic.member) : Cell("-"));
      for (const std::string& key : keys) os << Cell(after(run.aggregate.methods.at(key)).*statistic.member);
      os << "\n";
    };
    // Needs at least one key. WriteSummaryTable comes here only with two or more.
    const MethodAggregate& first = run.aggregate.methods.at(keys.front());
    method_row("cost (m^2)", &first.initial_cost, [](const MethodAggregate& a) { return a.final_cost; });
    method_row("iterations", nullptr, [](const MethodAggregate& a) { return a.iterations; });
    method_row("solve time (s)", nullptr, [](const MethodAggregate& a) { return a.solve_seconds; });
    method_row("time with set-up (s)", nullptr, [](const MethodAggregate& a) { return a.total_seconds; });
    // The counts are plain numbers, not spreads over trials, and would be the same in each block,
    // so only the first one, the mean's, shows them.
    if (statistic.member == &Spread::mean) {
      auto count_row = [&](const std::string& label, int MethodAggregate::*count) {
        os << Label(label) << Cell("-");
        // Goes through the numeric Cell, so a count of 10000 is printed as 1e+04.
        for (const std::string& key : keys) os << Cell(static_cast<double>(run.aggregate.methods.at(key).*count));
        os << "\n";
      };
      count_row("failed trials", &MethodAggregate::failed);
      count_row("not converged trials", &MethodAggregate::not_converged);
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

// Used alone for the joint NEES, which is a single block and so needs no count of blocks inside;
// NeesText adds that count for poses and planes.
std::string NeesBandText(const NeesSummary& summary) {
  return NeesNumber(summary.mean) + " in [" + NeesNumber(summary.band_low) + ", " + NeesNumber(summary.band_high) + "]";
}

// One block's NEES in the table: "6.02 in [5.89, 6.15], 28 of 29 inside".
std::string NeesText(const NeesSummary& summary) {
  const auto blocks = summary.block_means.size();
  // The product can fall just short of the whole number, and a plain cast would then lose one.
  // With 28 of 29 blocks inside, 28/29 times 29 may come out a hair under 28; rounding still gives
  // 28.
  const auto inside = static_cast<long>(std::lround(summary.inside * static_cast<double>(blocks)));
  return NeesBandText(summary) + ", " + std::to_string(inside) + " of " + std::to_string(blocks) + " inside";
}

// With --covariance: each method's average NEES against its 95% band, and the variance factor's mean.
void WriteNeesLines(std::ostream& os, const RunRecord& run, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const MethodAggregate& method = run.aggregate.methods.at(key);
    os << "NEES (" << key << "): ";
    // The method still gets its line, which lists the possible reasons, so that no method seems to
    // be left out of the table.
    if (!method.nees) {
      os << "no covariance (anchored form, zero measurement noise, or every solve failed or undetermined)\n";
      continue;
    }
    const NeesAggregate& nees = *method.nees;
    // The trial count is the pose summary's and stands for the whole line. Both branches for the
    // joint value close the bracket opened after "joint", one after the degrees of freedom and the
    // other after the limit on unknowns.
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
  // Every kind other than lidar is described as rgbd. The range limit, and for rgbd the field of
  // view, come from config.camera and not from the sensor's own settings. The depth noise reads as
  // a + b z^2: with a = 0.001 and b = 0.002, a depth of 2 m gives 0.009 m.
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

}  // namespace

// Assembles the whole results document from the helpers above. Numbers that are not finite are
// still in it as such and become null when the caller dumps it. The optional parts, the NEES
// legend and the shard's keys, are added after the fixed ones.
json ResultsJson(const ReportInputs& inputs) {
  json runs = json::array();
  for (const RunRecord& run : inputs.runs) runs.push_back(RunJson(run, inputs.omit_timings));
  json results{{"program", {{"name", "planelab"}, {"version", PLANARKIT_VERSION}}},
              {"format_version", kFormatVersion},
              {"provenance", ProvenanceJson(inputs.provenance, inputs.omit_timings)},
              {"command", inputs.command},
              {"config", ConfigForOutput(inputs)},
              {"scene", SceneJson(inputs)},
              {"methods", inputs.method_keys},
              {"figures", FigureLegend()},
              {"figure_labels", FigureLabels()},
              {"runs", runs}};
  if (inputs.experiment->covariance) results["figures"].update(NeesLegend());
  // A null shard means that the study was run whole; then neither key is written, and their
  // presence is what marks a shard's file.
  if (!inputs.shard.is_null()) {
    results["shard"] = inputs.shard;
    results["shard_command"] = inputs.shard_command;
  }
  return results;
}

namespace {

// A trial's NEES cells: the averages over its poses and planes, the joint NEES and s² (empty where absent).
std::string TrialNeesCells(const std::optional<TrialNees>& nees) {
  // Each cell brings its own leading comma, so four commas are four empty cells and the row keeps
  // the header's width.
  if (!nees) return ",,,,";
  auto average = [](const std::vector<double>& values) {
    double sum = 0.0;
    for (const double value : values) sum += value;
    // An empty list gives an empty cell instead of 0/0. The values 5 and 7 give 6.
    return values.empty() ? std::string() : Number(sum / static_cast<double>(values.size()));
  };
  return "," + average(nees->poses) + "," + average(nees->planes) + "," + (nees->joint ? Number(*nees->joint) : "") +
         "," + (nees->variance_factor ? Number(*nees->variance_factor) : "");
}

// The aggregate's NEES cells for one statistic of NeesSummary (none: empty cells).
std::string AggregateNeesCells(const std::optional<NeesAggregate>& nees, double NeesSummary::*member) {
  // A null member stands for a statistic that NeesSummary does not have, such as the median. The
  // row still needs its four cells.
  if (!nees || member == nullptr) return ",,,,";
  // The variance factor has only a mean, so its cell stays empty in the band_low, band_high and
  // inside rows.
  const bool mean = member == &NeesSummary::mean;
  return "," + Number(nees->pose.*member) + "," + Number(nees->plane.*member) + "," +
         (nees->joint ? Number(*nees->joint.*member) : "") + "," +
         (mean && nees->variance_factor_mean ? Number(*nees->variance_factor_mean) : "");
}

// The NEES bands and the fraction of blocks inside, as rows of their own (statistics band_low, band_high,
// inside), the figure cells empty.
void WriteNeesBandRows(std::ostream& os, const ReportInputs& inputs, const std::string& run_cells,
                       const std::string& key, const MethodAggregate& method) {
  const std::pair<const char*, double NeesSummary::*> rows[] = {
      {"band_low", &NeesSummary::band_low}, {"band_high", &NeesSummary::band_high}, {"inside", &NeesSummary::inside}};
  // Covers the columns between "phase" and the NEES cells: the figures, cost and iterations, and
  // the two times if they are kept. Eight figures with times give 12 commas, without times 10. The
  // sum has to follow the header of WriteAggregateCsv whenever a column is added there.
  const std::string empty(ErrorFigureTable().size() + 2 + (inputs.omit_timings ? 0 : 2), ',');
  for (const auto& [name, member] : rows) {
    os << run_cells << ',' << name << ',' << CsvField(key) << ",after" << empty << AggregateNeesCells(method.nees, member)
       << "\n";
  }
}

}  // namespace

// Writes two rows for each method of each trial, "before" and "after", so 100 trials of 3 methods
// make 600 rows a run. The "before" errors are the trial's and repeat for each method, while the
// initial cost is the method's own. The optional columns are governed by the same two flags in the
// header and in both rows; a new column has to be added in all three places.
void WriteResultsCsv(std::ostream& os, const ReportInputs& inputs) {
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  WriteCsvPreamble(os, inputs);
  os << ",trial,method,phase";
  for (const ErrorFigureInfo& figure : figures) os << ',' << figure.key;
  os << ",cost,iterations,termination,usable,outlier_count";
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
        // The fixed text holds 0 iterations and then empty termination and usable cells, as
        // nothing has been solved yet. The outlier count belongs to the trial and is given in both
        // rows.
        os << ',' << Number(method.report.initial_cost) << ",0,,," << trial.outliers;
        if (!inputs.omit_timings) os << ",,";
        if (nees) os << ",,,,";
        os << "\n";
        os << run_cells << ',' << trial.trial << ',' << CsvField(key) << ",after";
        for (const ErrorFigureInfo& figure : figures) os << ',' << Number(method.after.*figure.member);
        os << ',' << Number(method.report.final_cost) << ',' << method.report.steps_taken << ','
           << CsvField(method.report.termination) << ',' << (method.report.usable ? "true" : "false") << ','
           << trial.outliers;
        if (!inputs.omit_timings) os << ',' << Number(method.report.solve_seconds) << ',' << Number(method.total_seconds);
        if (nees) os << TrialNeesCells(method.nees);
        os << "\n";
      }
    }
  }
}

// Writes 12 rows per method and run, six statistics with a "before" and an "after" row each, and
// three more for the NEES bands with covariance. As in WriteResultsCsv, the header and both kinds
// of row must change together. WriteNeesBandRows counts these columns too.
void WriteAggregateCsv(std::ostream& os, const ReportInputs& inputs) {
  const std::vector<ErrorFigureInfo>& figures = ErrorFigureTable();
  WriteCsvPreamble(os, inputs);
  os << ",statistic,method,phase";
  for (const ErrorFigureInfo& figure : figures) os << ',' << figure.key;
  os << ",cost,iterations";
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
        for (std::size_t f = 0; f < figures.size(); ++f) os << ',' << Number(pick(run.aggregate.before[f]));
        // The initial guess has taken no steps, so its iterations are 0 in every statistic, the
        // standard deviation and the interval included.
        os << ',' << Number(pick(method.initial_cost)) << ",0";
        if (!inputs.omit_timings) os << ",,";
        if (nees) os << ",,,,";
        os << "\n";
        os << run_cells << ',' << statistic.name << ',' << CsvField(key) << ",after";
        for (std::size_t f = 0; f < figures.size(); ++f) os << ',' << Number(pick(method.after[f]));
        os << ',' << Number(pick(method.final_cost)) << ',' << Number(pick(method.iterations));
        if (!inputs.omit_timings) {
          os << ',' << Number(pick(method.solve_seconds)) << ',' << Number(pick(method.total_seconds));
        }
        // Only the mean has a counterpart among the NEES values; the other five statistics pass
        // null and get empty cells.
        if (nees) os << AggregateNeesCells(method.nees, statistic.member == &Spread::mean ? &NeesSummary::mean : nullptr);
        os << "\n";
      }
      // Stands outside the statistics loop, so the bands come once per method, after its twelve
      // rows.
      if (nees) WriteNeesBandRows(os, inputs, run_cells, key, method);
    }
  }
}

// Prints the settings first and then a table for each run. Lines on dropped planes, weak cameras,
// outliers, scene changes and the sweep appear only when there is something to say. Every key in
// method_keys must be present in each run's aggregate, because the tables look it up with at().
void WriteSummaryTable(std::ostream& os, const ReportInputs& inputs) {
  const PreparedScene& prepared = *inputs.prepared;
  const ExperimentConfig& config = *inputs.experiment;
  const char* const visibility = config.visibility == Visibility::kAll    ? "all"
                                 : config.visibility == Visibility::kSide ? "side"
                                                                          : "frustum";
  os << "planelab " << PLANARKIT_VERSION << ": "
     << (!config.problem_file.empty() ? "problem from " + config.problem_file
         : config.FromFiles() ? "scene from " + config.trajectory_file + " (" + prepared.scene.trajectory_format +
                                  " format) and " + config.plane_file
                            : "synthetic scene, seed " + std::to_string(config.seed))
     << "\n";
  // A given problem is tested before the sensor, since its observations are listed in the file;
  // the visibility option is named only when neither of the two applies.
  os << "  " << prepared.truth.poses.size() << " cameras, " << prepared.truth.planes.size() << " of "
     << prepared.scene.planes.size() << " planes, " << prepared.plan.observations.size() << " observations ("
     << (prepared.given_problem  ? std::string("as the problem file lists them")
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
  // The noise settings are left out for a given problem, whose measurements and initial guess come
  // from the file. The outlier line below is held back for the same reason.
  if (prepared.given_problem) {
    os << "  initial guess and measurements as the problem file gives them, in every trial\n";
  } else {
    os << "  noise: planes " << Number(config.noise.plane_m) << " m, rotation " << Number(config.noise.rotation_rad)
       << " rad, translation " << Number(config.noise.translation_m) << " m, measurements "
       << Number(config.noise.measurement_m) << " m\n";
  }
  if (config.outlier_fraction > 0.0 && !prepared.given_problem) {
    os << "  outliers: " << Number(config.outlier_fraction) << " of the measurements replaced with wrong ones\n";
  }
  // Either setting alone brings up the line, and with both a comma joins them: "random planes near
  // the world origin, moved 50 m from the world origin".
  if (config.near_origin || config.offset_m != 0.0) {
    os << "  scene:" << (config.near_origin ? " random planes near the world origin" : "")
       << (config.near_origin && config.offset_m != 0.0 ? "," : "")
       << (config.offset_m != 0.0 ? " moved " + Number(config.offset_m) + " m from the world origin" : "") << "\n";
  }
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

  for (const RunRecord& run : inputs.runs) {
    if (run.sweep.contains("name")) {
      os << run.sweep["name"].get<std::string>() << " = " << Number(run.sweep["value"].get<double>()) << "\n";
    }
    // The layout depends on the number of methods because of the width. One method takes 28 + 33 +
    // 33 = 94 characters; three would take 160 that way, but only 28 + 4 * 11 = 72 side by side.
    if (inputs.method_keys.size() > 1) {
      WriteSideBySide(os, run, inputs.method_keys);
    } else {
      WriteBeforeAndAfter(os, run, inputs.method_keys);
    }
    for (const std::string& key : inputs.method_keys) {
      const MethodAggregate& method = run.aggregate.methods.at(key);
      os << "terminations (" << key << "):";
      for (const auto& [type, count] : method.terminations) os << ' ' << type << ' ' << count;
      os << "; " << method.failed << " failed, " << method.not_converged << " not converged of " << run.trials.size()
         << " trial(s)\n";
    }
    if (config.covariance) WriteNeesLines(os, run, inputs.method_keys);
  }
}

// Moves each true patch onto its estimated plane and orients it by the cameras that observe it. A
// plane is given by v, its point closest to the world origin, so n = v / |v| is a normal and |v|
// the distance; v must not be zero. A first pass collects votes on the side of the observers, a
// second builds the patches. The result has one patch per estimated plane, in the same order, with
// the scene's id.
std::vector<ScenePlane> EstimatedPlanePatches(const PreparedScene& prepared, const SceneEstimate& estimate) {
  std::vector<int> passing(estimate.planes.size(), 0);  // observers passing with n = v / |v|, minus failing
  for (const Observation& observation : prepared.plan.observations) {
    const Eigen::Vector3d& v = estimate.planes[observation.plane];
    const Eigen::Vector3d n = v.normalized();
    // Positive when the camera lies on the origin's side of the plane. For v = (0, 0, 2), a camera
    // at the origin gives 2 and one at (0, 0, 5) gives -3.
    const double margin = v.norm() - n.dot(estimate.poses[observation.camera].Centre());
    passing[observation.plane] += margin >= 0.0 ? 1 : -1;
  }

  std::vector<ScenePlane> planes;
  for (std::size_t k = 0; k < estimate.planes.size(); ++k) {
    // k counts the planes of the problem, while the scene also holds the dropped ones, so
    // scene_plane has to translate the index.
    const ScenePlane& source = prepared.scene.planes[prepared.plan.scene_plane[k]];
    const Eigen::Vector3d& v = estimate.planes[k];
    const Eigen::Vector3d n = v.normalized();
    const double d = v.norm();
    // Points away from the majority of the observing cameras. A tie, or a plane without
    // observations, keeps n.
    const Eigen::Vector3d wanted_normal = passing[k] >= 0 ? n : Eigen::Vector3d(-n);

    ScenePlane plane;
    plane.id = source.id;
    // Stays as estimated even if the normal is turned; the orientation is carried by the order of
    // the corners alone.
    plane.v_w = v;
    for (int c = 0; c < 4; ++c) {
      const Eigen::Vector3d& p = source.patch.corners_w[c];
      // Projects the corner along the normal. With n = (0, 0, 1) and d = 2, the corner (1, 0, 2.5)
      // moves to (1, 0, 2).
      plane.patch.corners_w[c] = p - (n.dot(p) - d) * n;
    }
    // Has to wait until all four corners are projected, since the normal is that of the moved
    // patch. Swapping corners 1 and 3 turns the order 0, 1, 2, 3 into 0, 3, 2, 1.
    if (plane.patch.OrientedNormal().dot(wanted_normal) < 0.0) {
      std::swap(plane.patch.corners_w[1], plane.patch.corners_w[3]);  // the same patch, walked the other way
    }
    planes.push_back(plane);
  }
  return planes;
}

}  // namespace planarkit::lab
