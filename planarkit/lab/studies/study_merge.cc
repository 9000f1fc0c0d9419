/*
 * Joins the shards of one study into the outputs of a single run. Merge takes the study from the
 * first shard: its configuration is applied, its inputs are hashed again and the scene is
 * prepared. ReadShardsRuns then reads the shards in turn and refuses one of another study, and
 * CoverShards works out which shard owns each trial at each level, failing on an overlap or a gap.
 * With that owner table MergedRun moves the trials together level by level and aggregates them
 * afresh. The spans, the runs and the owner table share one numbering, the order of the shards on
 * the command line.
 */
#include "planarkit/lab/studies/study_merge.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>
#include <set>
#include <utility>

#include "planarkit/lab/config/config_json.h"
#include "planarkit/lab/config/exit_status.h"
#include "planarkit/lab/config/subcommand_parse.h"
#include "planarkit/lab/outputs/report.h"
#include "planarkit/lab/outputs/study_outputs.h"
#include "planarkit/lab/outputs/summary_table.h"
#include "planarkit/lab/config/config_options.h"
#include "planarkit/lab/studies/shard_reader.h"
#include "planarkit/lab/studies/study_shards.h"
#include "planarkit/lab/studies/sweep.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

// The levels a shard ran: its sweep_level, or all of them.
std::vector<int> ShardLevels(const ShardSpan& shard, int levels) {
  if (shard.sweep_level) return {*shard.sweep_level};
  std::vector<int> all(static_cast<std::size_t>(levels));
  for (int p = 0; p < levels; ++p) all[static_cast<std::size_t>(p)] = p;
  return all;
}

// Empty for a study of one level, where naming level 0 would only confuse the message.
std::string LevelText(int level, int levels) { return levels > 1 ? " at sweep level " + std::to_string(level) : ""; }

// The trials no shard holds, as "A:B" ranges per level.
std::string MissingTrials(const std::vector<std::vector<int>>& owner) {
  const int levels = static_cast<int>(owner.size());
  std::string text;
  for (int p = 0; p < levels; ++p) {
    const std::vector<int>& trials = owner[static_cast<std::size_t>(p)];
    // The header has no increment, because each branch moves t itself: by one past a held trial,
    // or to the end of a gap. For owners 0, 0, -1, -1, 1 the gap starts at t = 2 and ends at 4,
    // which gives "2:4"; the scan resumes at 4.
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

// Builds owner[level][trial], the index in `shards` of the one that holds the trial. All spans are
// checked against the study first, because the loops after that use them as indices without a
// further test.
ShardCoverage CoverShards(const std::vector<ShardSpan>& shards, int trials, int levels) {
  ShardCoverage coverage;
  for (const ShardSpan& shard : shards) {
    const bool inside = shard.trials.begin >= 0 && shard.trials.begin < shard.trials.end &&
                        shard.trials.end <= trials &&
                        (!shard.sweep_level || (*shard.sweep_level >= 0 && *shard.sweep_level < levels));
    if (!inside) {
      coverage.error = shard.path + ": its \"shard\" object names trials or a level beyond the study";
      return coverage;
    }
  }
  // -1 marks a trial no shard has claimed yet; MissingTrials looks for negative entries.
  coverage.owner.assign(static_cast<std::size_t>(levels), std::vector<int>(static_cast<std::size_t>(trials), -1));
  // The pairs of shards already reported, so that two shards sharing many trials are named once.
  // Shards 0:10 and 5:15 share five trials but give one entry, at trial 5.
  std::set<std::pair<int, int>> overlapping;
  std::string overlaps;
  for (std::size_t s = 0; s < shards.size(); ++s) {
    const int first = shards[s].trials.begin;
    const int end = shards[s].trials.end;
    for (const int p : ShardLevels(shards[s], levels)) {
      for (int t = first; t < end; ++t) {
        int& owner = coverage.owner[static_cast<std::size_t>(p)][static_cast<std::size_t>(t)];
        if (owner >= 0 && overlapping.insert({owner, static_cast<int>(s)}).second) {
          overlaps += (overlaps.empty() ? "" : "; ") + shards[static_cast<std::size_t>(owner)].path + " and " +
                      shards[s].path + " (trial " + std::to_string(t) + LevelText(p, levels) + ")";
        }
        // The first holder stays the owner, so later shards are reported against it. A file listed
        // twice on the command line shows up this way, as overlapping itself.
        if (owner < 0) owner = static_cast<int>(s);
      }
    }
  }
  if (!overlaps.empty()) {
    coverage.error = "overlapping shards, which hold the same trials: " + overlaps;
  } else if (const std::string missing = MissingTrials(coverage.owner); !missing.empty()) {
    coverage.error = "no shard holds trials " + missing;
  }
  // On any error the table is emptied, so callers must test the error before they index it.
  if (coverage.error) coverage.owner.clear();
  return coverage;
}

namespace {

// Each input file as the shards read it: an error names the one that changed since, or that is not a
// regular file (a device or FIFO would never end or not give the same bytes twice).
std::optional<std::string> ChangedInput(const Provenance& provenance) {
  // Runs before PrepareScene reads the files again; otherwise the merge could report shard results
  // beside a scene built from different data. It stops at the first input that fails.
  for (const HashedInput& input : provenance.inputs) {
    const Expected<std::string> sha256 = Sha256OfRegularFile(input.path);
    if (!sha256) return input.option + " " + sha256.error().Text();
    if (sha256.value() != input.sha256) {
      return input.option + " " + input.path + ": the file changed since the shards ran (its SHA-256 differs)";
    }
  }
  return std::nullopt;
}

// What the command line asks for. ParseMerge fills it, and the planned outputs then go through
// ResolveOutputs, AddOutputs and WriteOutputs in turn.
struct MergeCommand {
  OutputPaths outputs;
  std::vector<std::string> shards;
  std::vector<PlannedOutput> planned;
};

// Returns an exit status when the command should stop at once, and nothing when the merge should
// go on.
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
  // Being required, the list has at least one entry, which Merge relies on when it takes
  // shards.front().
  app.add_option("shards", command.shards, "The shards' JSON files, in any order.")
      ->type_name("SHARD.json")
      ->required();
  if (const std::optional<int> status = ParseSubcommand(app, "planelab merge", argc, argv, out, err)) return status;
  // Has to follow the parse, because the options write into command.outputs only while it runs.
  command.planned = RequestedOutputs(command.outputs);
  return std::nullopt;
}

// Every file the study reads, which no output may replace: the shards, the inputs their provenance records
// and the files the configuration names (which PrepareScene reads again).
std::vector<InputFile> StudyInputs(const MergeCommand& command, const ShardHead& head,
                                   const ExperimentConfig& config) {
  std::vector<InputFile> inputs;
  for (const std::string& shard : command.shards) inputs.push_back({"shard", shard});
  for (const HashedInput& input : head.provenance.inputs) inputs.push_back({input.option, input.path});
  for (const ConfigOption& option : ConfigOptions()) {
    // An option of another type becomes a null value, which the string test below drops together
    // with file options left empty.
    const json value = option.type == "FILE" ? option.value(config) : json();
    if (value.is_string() && !value.get<std::string>().empty()) {
      inputs.push_back({"--" + option.name, value.get<std::string>()});
    }
  }
  return inputs;
}

// The study the first shard names: its configuration, which must give the shard's methods and fit in
// memory as a single run of it would.
std::optional<std::string> StudyOfShard(const ShardDocument& first, ExperimentConfig& config) {
  const Expected<bool> applied = ApplyConfigJson(first.head.config, config, first.path);
  if (!applied) return applied.error().Text();
  std::vector<std::string> keys;
  // The keys are compared as ordered lists, so the same methods in another order are refused too.
  for (const Method& method : MakeMethods(config)) keys.push_back(method.key);
  if (keys != first.head.method_keys) return first.path + ": methods: not the methods of the shard's configuration";
  const int levels = config.sweep ? config.sweep->count : 1;
  // Sized for the whole study and not for one shard, since the merge holds the trials of all
  // shards together: 4 levels of 100 trials count as 400 results.
  if (const std::optional<std::string> error =
          ResultsMemoryError(static_cast<std::size_t>(levels) * static_cast<std::size_t>(config.trials),
                             keys.size(), config.iterations, /*rendered=*/true)) {
    return first.path + ": " + *error;
  }
  return std::nullopt;
}

ShardStudy StudyShape(const ExperimentConfig& config, const ShardHead& head, const PreparedScene& prepared) {
  ShardStudy study;
  study.trials = config.trials;
  if (config.sweep) {
    // The order of SweepValues defines the level numbers. ReadRun compares each run's "sweep" with
    // these objects, so the two keys and the value must stay as the runs record them.
    for (const double value : SweepValues(*config.sweep)) {
      study.level_sweeps.push_back({{"name", config.sweep->name}, {"value", value}});
    }
  } else {
    // One empty object stands for the single level of a study without a sweep, so the vector's
    // size is the number of levels in both cases.
    study.level_sweeps.push_back(json::object());
  }
  study.bounds = config.bounds;
  study.shape.shown = ShownFigures(prepared);
  study.shape.method_keys = head.method_keys;
  study.shape.omit_timings = head.omit_timings;
  return study;
}

// Every shard's runs, read one shard at a time (its parsed document dropped before the next is read), the
// first shard's given. One line on `err` and false at the first that is malformed or of another study.
bool ReadShardsRuns(const MergeCommand& command, ShardDocument first, const ShardStudy& study,
                    std::vector<ShardSpan>& spans, std::vector<std::vector<ShardRun>>& runs, std::ostream& err) {
  // A copy, because `first` is moved away in the first pass of the loop while the later shards are
  // still compared with its head.
  const ShardHead head = first.head;
  for (std::size_t s = 0; s < command.shards.size(); ++s) {
    Expected<ShardDocument> shard = s == 0 ? Expected<ShardDocument>(std::move(first))
                                           : ReadShardDocument(command.shards[s]);
    if (!shard) {
      err << "planelab merge: " << shard.error().Text() << "\n";
      return false;
    }
    const ShardHead& own = shard.value().head;
    // The timings flag is compared as well as the hash: one report has a single omit_timings
    // setting, and the trial records are read by a shape that includes it.
    if (own.study_hash != head.study_hash || own.omit_timings != head.omit_timings) {
      err << "planelab merge: error: not shards of the study of " << command.shards.front() << ": "
          << command.shards[s] << "\n";
      return false;
    }
    Expected<std::vector<ShardRun>> read = ReadShardRuns(shard.value(), study);
    if (!read) {
      err << "planelab merge: " << read.error().Text() << "\n";
      return false;
    }
    // Both vectors grow in the same step, so runs[s] always belongs to spans[s]; the owner table
    // depends on this.
    spans.push_back({command.shards[s], own.trials, own.sweep_level});
    runs.push_back(std::move(read.value()));
  }
  return true;
}

// The pooled NEES bands' variances depend on the scene and the level alone, as the bound does: those one
// shard recorded for the level serve the merged aggregate.
void ApplyShardNeesBands(const ShardRun& level, Aggregate& aggregate) {
  for (auto& [key, method] : aggregate.methods) {
    const auto recorded = level.nees_variances.find(key);
    // Both sides are needed: a method whose merged aggregate has no NEES, or for which the shard
    // recorded no variances, is left as AggregateTrials made it.
    if (!method.nees || recorded == level.nees_variances.end()) continue;
    NeesBandVariances variances;
    // The counts come from the merged aggregate and only the variances from the shard.
    variances.poses = static_cast<int>(method.nees->pose.block_means.size());
    variances.planes = static_cast<int>(method.nees->plane.block_means.size());
    variances.pose = recorded->second.pose;
    variances.plane = recorded->second.plane;
    ApplyPooledNeesBands(variances, *method.nees);
  }
}

// Level p's run, its trials in order, moved from the shards that hold them.
RunRecord MergedRun(const std::vector<ShardSpan>& spans, std::vector<std::vector<ShardRun>>& runs,
                    const std::vector<int>& owner, const json& sweep, int p, TrialSelection selection) {
  RunRecord run;
  run.sweep = sweep;
  for (std::size_t t = 0; t < owner.size(); ++t) {
    // The owner is not negative here, because CoverShards reports an error if any trial is left at
    // -1 and Merge then stops.
    const std::size_t s = static_cast<std::size_t>(owner[t]);
    // A shard of one level keeps its run at index 0 whatever p is; a shard of every level keeps
    // level p at index p.
    ShardRun& level = runs[s][spans[s].sweep_level ? 0 : static_cast<std::size_t>(p)];
    if (t == 0) {
      // A sweep over the scene: the level's scene as its shards recorded it. The bound depends on the scene
      // and the level alone: every shard of the level carries the same one.
      run.scene = level.scene;
      run.bounds = level.bounds;
      run.point_bounds = level.point_bounds;
    }
    // The study's trial number becomes an index within its shard: trial 25 of a shard of 20:40 is
    // trials[5]. The result is moved out, so a level can be merged only once from the same runs.
    run.trials.push_back(std::move(level.trials[t - static_cast<std::size_t>(spans[s].trials.begin)]));
  }
  // Computed after the loop from all trials of the level, since the shards' own aggregates each
  // cover just a part of them.
  run.aggregate = AggregateTrials(run.trials, selection);
  if (!owner.empty()) {
    const std::size_t s = static_cast<std::size_t>(owner.front());
    // Still usable after the moves above, which emptied the trials but not the recorded variances.
    ApplyShardNeesBands(runs[s][spans[s].sweep_level ? 0 : static_cast<std::size_t>(p)], run.aggregate);
  }
  return run;
}

Provenance MergeProvenance(const ShardHead& head) {
  Provenance provenance = head.provenance;
  // Date and host describe the merge itself; the build, the thread count and the inputs stay those
  // of the first shard.
  provenance.date = UtcDateNow();
  provenance.host = HostName();
  return provenance;
}

int Merge(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  MergeCommand command;
  if (const std::optional<int> status = ParseMerge(argc, argv, command, out, err)) return *status;
  Expected<ShardDocument> first = ReadShardDocument(command.shards.front());
  if (!first) {
    err << "planelab merge: " << first.error().Text() << "\n";
    return kExitInputError;
  }
  ExperimentConfig config;
  if (const std::optional<std::string> error = StudyOfShard(first.value(), config)) {
    err << "planelab merge: " << *error << "\n";
    return kExitInputError;
  }
  // Settled before the inputs are hashed, the scene prepared and the other shards read, so an
  // unusable output ends the command early.
  if (const std::optional<int> status =
          ResolveOutputs(command.outputs, StudyInputs(command, first.value().head, config), command.planned, err)) {
    return *status;
  }
  ReportInputs report;
  report.provenance = MergeProvenance(first.value().head);
  if (const std::optional<std::string> changed = ChangedInput(report.provenance)) {
    err << "planelab merge: error: " << *changed << "\n";
    return kExitInputError;
  }
  Expected<PreparedScene> prepared = PrepareScene(config);
  if (!prepared) {
    err << "planelab merge: " << prepared.error().Text() << "\n";
    return kExitInputError;
  }
  // The report keeps pointers to the locals prepared and config, so neither may be moved or
  // replaced before WriteOutputs has returned.
  report.prepared = &prepared.value();
  report.experiment = &config;
  report.omit_timings = first.value().head.omit_timings;
  report.timings_known = !report.omit_timings;
  report.config = first.value().head.config;
  report.command = first.value().head.command;
  report.method_keys = first.value().head.method_keys;
  const ShardStudy study = StudyShape(config, first.value().head, prepared.value());

  std::vector<ShardSpan> spans;
  std::vector<std::vector<ShardRun>> runs;
  // Moves the first shard's document away, so whatever the report and the study take from its head
  // must be copied above this line.
  if (!ReadShardsRuns(command, std::move(first.value()), study, spans, runs, err)) return kExitInputError;
  const int levels = static_cast<int>(study.level_sweeps.size());
  const ShardCoverage coverage = CoverShards(spans, config.trials, levels);
  if (coverage.error) {
    err << "planelab merge: error: " << *coverage.error << "\n";
    return kExitInputError;
  }
  for (int p = 0; p < levels; ++p) {
    report.runs.push_back(MergedRun(spans, runs, coverage.owner[static_cast<std::size_t>(p)],
                                    study.level_sweeps[static_cast<std::size_t>(p)], p, SelectionOf(config)));
  }

  OutputFileSet files;
  if (!AddOutputs(command.planned, files, err)) return kExitInputError;
  // When an output is directed to standard output, the summary table goes to the error stream, so
  // that the two do not mix in one stream.
  const bool stdout_taken = std::any_of(command.planned.begin(), command.planned.end(), [](const PlannedOutput& o) {
    return o.target && o.target->IsStandardOutput();
  });
  std::ostream& table = stdout_taken ? err : out;
  WriteSummaryTable(table, report);
  // Flushed before the outputs are written, so that the table does not appear in the middle of or
  // after them.
  table.flush();
  return WriteOutputs(command.planned, files, command.outputs, report, report.method_keys.front(), err)
             ? kExitSuccess
             : kExitInputError;
}

}  // namespace

int RunMerge(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  return Merge(argc, argv, out, err);
}

}  // namespace planarkit::lab
