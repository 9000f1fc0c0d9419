#include "planarkit/lab/studies/study_merge.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <set>
#include <utility>

#include "planarkit/lab/config/config_json.h"
#include "planarkit/lab/config/exit_status.h"
#include "planarkit/lab/outputs/report.h"
#include "planarkit/lab/outputs/study_outputs.h"
#include "planarkit/lab/outputs/summary_table.h"
#include "planarkit/lab/studies/study_shards.h"
#include "planarkit/lab/studies/sweep.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

// The levels a shard ran: its sweep_level, or all of them.
std::vector<int> ShardLevels(const json& shard, int levels) {
  if (!shard["sweep_level"].is_null()) return {shard["sweep_level"].get<int>()};
  std::vector<int> all(static_cast<std::size_t>(levels));
  for (int p = 0; p < levels; ++p) all[static_cast<std::size_t>(p)] = p;
  return all;
}

// Whether a shard's runs hold exactly the trials and levels its "shard" object names.
bool RunsMatchShard(const json& results, int trials, int levels) {
  const json& shard = results["shard"];
  const int first = shard["trials"][0].get<int>();
  const int end = shard["trials"][1].get<int>();
  if (first < 0 || end <= first || end > trials) return false;
  const std::vector<int> shard_levels = ShardLevels(shard, levels);
  if (shard_levels.front() < 0 || shard_levels.front() >= levels) return false;
  const json& runs = results.at("runs");
  if (!runs.is_array() || runs.size() != shard_levels.size()) return false;
  for (const json& run : runs) {
    const json& run_trials = run.at("trials");
    if (!run_trials.is_array() || run_trials.size() != static_cast<std::size_t>(end - first)) return false;
    for (int t = first; t < end; ++t) {
      if (run_trials[static_cast<std::size_t>(t - first)].at("trial").get<int>() != t) return false;
    }
  }
  return true;
}

std::string LevelText(int level, int levels) { return levels > 1 ? " at sweep level " + std::to_string(level) : ""; }

// The trials no shard holds, as "A:B" ranges per level.
std::string MissingTrials(const std::vector<std::vector<int>>& owner) {
  const int levels = static_cast<int>(owner.size());
  std::string text;
  for (int p = 0; p < levels; ++p) {
    const std::vector<int>& trials = owner[static_cast<std::size_t>(p)];
    for (std::size_t t = 0; t < trials.size();) {
      if (trials[t] >= 0) {
        ++t;
        continue;
      }
      std::size_t end = t;
      while (end < trials.size() && trials[end] < 0) ++end;
      text += (text.empty() ? "" : ", ") + std::to_string(t) + ":" + std::to_string(end) + LevelText(p, levels);
      t = end;
    }
  }
  return text;
}

}  // namespace

ShardCoverage CoverShards(const std::vector<ShardFile>& shards, int trials, int levels) {
  ShardCoverage coverage;
  coverage.owner.assign(static_cast<std::size_t>(levels), std::vector<int>(static_cast<std::size_t>(trials), -1));
  std::set<std::pair<int, int>> overlapping;
  std::string overlaps;
  for (std::size_t s = 0; s < shards.size(); ++s) {
    const json& results = shards[s].results;
    if (!RunsMatchShard(results, trials, levels)) {
      coverage.error = shards[s].path +
                       ": its runs do not hold the trials and "
                       "levels its \"shard\" object names";
      return coverage;
    }
    const json& shard = results["shard"];
    const int first = shard["trials"][0].get<int>();
    const int end = shard["trials"][1].get<int>();
    for (const int p : ShardLevels(shard, levels)) {
      for (int t = first; t < end; ++t) {
        int& owner = coverage.owner[static_cast<std::size_t>(p)][static_cast<std::size_t>(t)];
        if (owner >= 0 && overlapping.insert({owner, static_cast<int>(s)}).second) {
          overlaps += (overlaps.empty() ? "" : "; ") + shards[static_cast<std::size_t>(owner)].path + " and " +
                      shards[s].path + " (trial " + std::to_string(t) + LevelText(p, levels) + ")";
        }
        if (owner < 0) owner = static_cast<int>(s);
      }
    }
  }
  if (!overlaps.empty()) {
    coverage.error = "overlapping shards, which hold the same trials: " + overlaps;
  } else if (const std::string missing = MissingTrials(coverage.owner); !missing.empty()) {
    coverage.error = "no shard holds trials " + missing;
  }
  if (coverage.error) coverage.owner.clear();
  return coverage;
}

namespace {

// A number of the results: JSON null is what a non-finite value became.
double NumberOf(const json& value) {
  return value.is_null() ? std::numeric_limits<double>::quiet_NaN() : value.get<double>();
}

// A figure the study does not report (a run on observations, observed_scene.h) is absent from its shards:
// it stays zero, and the merged results leave it out as each shard did.
ErrorFigures FiguresFromJson(const json& figures) {
  ErrorFigures values;
  for (const ErrorFigureInfo& info : ErrorFigureTable()) {
    const auto found = figures.find(info.key);
    if (found != figures.end()) values.*info.member = NumberOf(*found);
  }
  return values;
}

MethodTrial MethodTrialFromJson(const json& method) {
  MethodTrial trial;
  trial.after = FiguresFromJson(method.at("after"));
  trial.report.initial_cost = NumberOf(method.at("initial_cost"));
  trial.report.final_cost = NumberOf(method.at("final_cost"));
  trial.report.steps_taken = method.at("iterations").get<int>();
  trial.report.termination = method.at("termination").get<std::string>();
  trial.report.usable = method.at("usable").get<bool>();
  for (const json& cost : method.at("cost_per_iteration")) trial.report.cost_per_iteration.push_back(NumberOf(cost));
  if (method.contains("nees")) {
    const json& nees = method["nees"];
    TrialNees values;
    for (const json& value : nees.at("pose")) values.poses.push_back(NumberOf(value));
    for (const json& value : nees.at("plane")) values.planes.push_back(NumberOf(value));
    if (!nees.at("joint").is_null()) values.joint = NumberOf(nees["joint"]);
    if (method.contains("variance_factor")) values.variance_factor = NumberOf(method["variance_factor"]);
    trial.nees = std::move(values);
  }
  if (method.contains("timings")) {
    trial.report.solve_seconds = NumberOf(method["timings"].at("solve_seconds"));
    trial.total_seconds = NumberOf(method["timings"].at("total_seconds"));
  }
  return trial;
}

TrialResult TrialFromJson(const json& trial) {
  TrialResult result;
  result.trial = trial.at("trial").get<int>();
  result.outliers = trial.at("outliers").get<int>();
  result.before = FiguresFromJson(trial.at("before"));
  result.identifiability.unlocated_cameras = trial.at("unlocated_cameras").get<std::vector<int>>();
  result.identifiability.underobserved_planes = trial.at("underobserved_planes").get<std::vector<int>>();
  for (const auto& [key, method] : trial.at("methods").items()) result.methods[key] = MethodTrialFromJson(method);
  return result;
}

Expected<ShardFile> ReadShard(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return InputError{path, 0, "cannot open the shard"};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return InputError{path, 0, "cannot read the shard"};
  ShardFile shard{path, json::parse(text, nullptr, false)};
  if (shard.results.is_discarded()) return InputError{path, 0, "not a JSON results file"};
  const json& marker = shard.results.is_object() ? shard.results.value("shard", json()) : json();
  const bool well_formed = marker.is_object() && marker.value("study_hash", json()).is_string() &&
                           marker.value("trials", json()).is_array() && marker["trials"].size() == 2 &&
                           marker["trials"][0].is_number_integer() && marker["trials"][1].is_number_integer() &&
                           (marker.value("sweep_level", json(0.5)).is_null() ||
                            marker.value("sweep_level", json(0.5)).is_number_integer()) &&
                           marker.value("omit_timings", json()).is_boolean();
  if (!well_formed) {
    return InputError{path, 0,
                      "not a shard of a study (a results file of planelab "
                      "--trial-range or --sweep-level)"};
  }
  return shard;
}

// The shards not of the first one's study: another hash, or the timings kept where the first left them out.
std::string ForeignShards(const std::vector<ShardFile>& shards) {
  const json& first = shards.front().results["shard"];
  std::string foreign;
  for (const ShardFile& shard : shards) {
    const json& marker = shard.results["shard"];
    if (marker["study_hash"] == first["study_hash"] && marker["omit_timings"] == first["omit_timings"]) continue;
    foreign += (foreign.empty() ? "" : ", ") + shard.path;
  }
  return foreign;
}

// The study's provenance as the shards recorded it; the date and host are the merge's.
Provenance ShardProvenance(const json& provenance) {
  Provenance study;
  study.git_describe = provenance.at("git_describe").get<std::string>();
  study.build_type = provenance.at("build_type").get<std::string>();
  study.compiler = provenance.at("compiler").get<std::string>();
  study.ceres_version = provenance.at("ceres").get<std::string>();
  study.eigen_version = provenance.at("eigen").get<std::string>();
  study.date = UtcDateNow();
  study.host = HostName();
  study.threads = provenance.value("threads", 0);
  for (const json& input : provenance.at("inputs")) {
    study.inputs.push_back({input.at("option").get<std::string>(), input.at("path").get<std::string>(),
                            input.at("sha256").get<std::string>()});
  }
  return study;
}

// Each input file as the shards read it: an error names the one that changed since.
std::optional<std::string> ChangedInput(const Provenance& provenance) {
  for (const HashedInput& input : provenance.inputs) {
    const Expected<std::string> sha256 = Sha256OfFile(input.path);
    if (!sha256) return sha256.error().Text();
    if (sha256.value() != input.sha256) {
      return input.option + " " + input.path + ": the file changed since the shards ran (its SHA-256 differs)";
    }
  }
  return std::nullopt;
}

// The pooled NEES bands' variances depend on the scene and the level alone, as the bound does: those one
// shard recorded for level p serve the merged aggregate.
void ApplyShardNeesBands(const json& results, int p, Aggregate& aggregate) {
  const std::size_t r = results["shard"]["sweep_level"].is_null() ? static_cast<std::size_t>(p) : 0;
  const json& methods = results["runs"][r]["aggregate"]["methods"];
  for (auto& [key, method] : aggregate.methods) {
    if (!method.nees || !methods.contains(key) || !methods[key].contains("nees")) continue;
    const json& nees = methods[key]["nees"];
    const auto variance = [&nees](const char* kind) -> std::optional<double> {
      const json& value = nees.at(kind).value("pooled_variance", json());
      return value.is_number() ? std::optional<double>(value.get<double>()) : std::nullopt;
    };
    NeesBandVariances variances;
    variances.poses = static_cast<int>(method.nees->pose.block_means.size());
    variances.planes = static_cast<int>(method.nees->plane.block_means.size());
    variances.pose = variance("pose");
    variances.plane = variance("plane");
    ApplyPooledNeesBands(variances, *method.nees);
  }
}

// Level p's run, its trials in order, from the shards that hold them.
RunRecord MergedRun(const std::vector<ShardFile>& shards, const std::vector<int>& owner, int p,
                    TrialSelection selection) {
  RunRecord run;
  for (std::size_t t = 0; t < owner.size(); ++t) {
    const json& results = shards[static_cast<std::size_t>(owner[t])].results;
    const json& shard = results["shard"];
    const std::size_t r = shard["sweep_level"].is_null() ? static_cast<std::size_t>(p) : 0;
    const std::size_t k = t - shard["trials"][0].get<std::size_t>();
    if (t == 0) {
      run.sweep = results["runs"][r]["sweep"];
      // A sweep over the scene: the level's scene as its shards recorded it.
      if (results["runs"][r].contains("scene")) run.scene = results["runs"][r]["scene"];
      // The bound depends on the scene and the level alone: every shard of the level carries the same one.
      if (results["runs"][r].contains("bounds")) run.bounds = FigureBoundsFromJson(results["runs"][r]["bounds"]);
      if (results["runs"][r].contains("point_bounds")) {
        run.point_bounds = FigureBoundsFromJson(results["runs"][r]["point_bounds"]);
      }
    }
    run.trials.push_back(TrialFromJson(results["runs"][r]["trials"][k]));
  }
  run.aggregate = AggregateTrials(run.trials, selection);
  if (!owner.empty()) ApplyShardNeesBands(shards[static_cast<std::size_t>(owner.front())].results, p, run.aggregate);
  return run;
}

struct MergeCommand {
  OutputPaths outputs;
  std::vector<std::string> shards;
  std::vector<PlannedOutput> planned;
};

std::optional<int> ParseMerge(int argc, const char* const* argv, MergeCommand& command, std::ostream& out,
                              std::ostream& err) {
  CLI::App app(
      "planelab merge: the shards of one study (runs with "
      "--trial-range or --sweep-level) joined into the outputs "
      "a single run of the study writes, after checking that they are "
      "of one study and hold every trial at every "
      "level once.",
      "planelab merge");
  app.add_option("--json", command.outputs.json_file, "The study's JSON results.")->type_name("FILE");
  app.add_option("--csv", command.outputs.csv_file, "The per-trial CSV.")->type_name("FILE");
  app.add_option("--csv-aggregate", command.outputs.csv_aggregate_file, "The aggregate CSV.")->type_name("FILE");
  app.add_option("shards", command.shards, "The shards' JSON files, in any order.")
      ->type_name("SHARD.json")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitSuccess;
  } catch (const CLI::ParseError& error) {
    std::string message = error.what();
    std::replace(message.begin(), message.end(), '\n', ' ');
    err << "planelab merge: error: " << message << " (see planelab merge --help)\n";
    return kExitUsageError;
  }
  std::vector<InputFile> inputs;
  for (const std::string& shard : command.shards) inputs.push_back({"shard", shard});
  command.planned = RequestedOutputs(command.outputs);
  return ResolveOutputs(command.outputs, inputs, command.planned, err);
}

// The shards read and checked against each other: one line on `err` and false when they are not one whole study.
bool ReadStudyShards(const MergeCommand& command, std::vector<ShardFile>& shards, ExperimentConfig& config,
                     std::ostream& err) {
  for (const std::string& path : command.shards) {
    Expected<ShardFile> shard = ReadShard(path);
    if (!shard) {
      err << "planelab merge: " << shard.error().Text() << "\n";
      return false;
    }
    shards.push_back(std::move(shard.value()));
  }
  if (const std::string foreign = ForeignShards(shards); !foreign.empty()) {
    err << "planelab merge: error: not shards of the study of " << shards.front().path << ": " << foreign << "\n";
    return false;
  }
  const Expected<bool> applied = ApplyConfigJson(shards.front().results, config, shards.front().path);
  if (!applied) {
    err << "planelab merge: " << applied.error().Text() << "\n";
    return false;
  }
  return true;
}

int Merge(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  MergeCommand command;
  if (const std::optional<int> status = ParseMerge(argc, argv, command, out, err)) return *status;
  std::vector<ShardFile> shards;
  ExperimentConfig config;
  if (!ReadStudyShards(command, shards, config, err)) return kExitInputError;
  const int levels = config.sweep ? config.sweep->count : 1;
  const ShardCoverage coverage = CoverShards(shards, config.trials, levels);
  if (coverage.error) {
    err << "planelab merge: error: " << *coverage.error << "\n";
    return kExitInputError;
  }
  const json& first = shards.front().results;
  ReportInputs report;
  report.provenance = ShardProvenance(first["provenance"]);
  if (const std::optional<std::string> changed = ChangedInput(report.provenance)) {
    err << "planelab merge: error: " << *changed << "\n";
    return kExitInputError;
  }
  Expected<PreparedScene> prepared = PrepareScene(config);
  if (!prepared) {
    err << "planelab merge: " << prepared.error().Text() << "\n";
    return kExitInputError;
  }
  report.prepared = &prepared.value();
  report.experiment = &config;
  report.omit_timings = first["shard"]["omit_timings"].get<bool>();
  report.timings_known = !report.omit_timings;
  report.config = first["config"];
  report.command = first["command"].get<std::string>();
  report.method_keys = first["methods"].get<std::vector<std::string>>();
  for (int p = 0; p < levels; ++p) {
    report.runs.push_back(MergedRun(shards, coverage.owner[static_cast<std::size_t>(p)], p, SelectionOf(config)));
  }

  OutputFileSet files;
  if (!AddOutputs(command.planned, files, err)) return kExitInputError;
  const bool stdout_taken = std::any_of(command.planned.begin(), command.planned.end(), [](const PlannedOutput& o) {
    return o.target && o.target->IsStandardOutput();
  });
  std::ostream& table = stdout_taken ? err : out;
  WriteSummaryTable(table, report);
  table.flush();
  return WriteOutputs(command.planned, files, command.outputs, report, report.method_keys.front(), err)
             ? kExitSuccess
             : kExitInputError;
}

}  // namespace

int RunMerge(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  try {
    return Merge(argc, argv, out, err);
  } catch (const nlohmann::json::exception& error) {
    err << "planelab merge: error: a shard is malformed: " << error.what() << "\n";
    return kExitInputError;
  }
}

}  // namespace planarkit::lab
