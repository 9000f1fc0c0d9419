#include "planarkit/lab/studies/study_run.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "planarkit/lab/config/command_line.h"
#include "planarkit/lab/config/config_json.h"
#include "planarkit/lab/config/exit_status.h"
#include "planarkit/lab/evaluation/figure_bounds.h"
#include "planarkit/lab/outputs/atomic_file.h"
#include "planarkit/lab/outputs/paper_table.h"
#include "planarkit/lab/outputs/plotting.h"
#include "planarkit/lab/outputs/progress.h"
#include "planarkit/lab/outputs/provenance.h"
#include "planarkit/lab/outputs/report.h"
#include "planarkit/lab/outputs/results_json.h"
#include "planarkit/lab/outputs/study_outputs.h"
#include "planarkit/lab/outputs/summary_table.h"
#include "planarkit/lab/studies/saved_trials.h"
#include "planarkit/lab/sequences/sequence_commands.h"
#include "planarkit/lab/studies/study_merge.h"
#include "planarkit/lab/studies/online_trials.h"
#include "planarkit/lab/studies/study_shards.h"
#include "planarkit/lab/studies/sweep.h"
#include "planarkit/lab/studies/sweep_scenes.h"

namespace planarkit::lab {
namespace {

// The provenance of a run: the build's, the date, host and thread count, and the SHA-256 of every input
// file given, as `inputs` read it for the scene (a file given but not read for the scene is read through
// it now). The --config file is not among them: what
// it sets is the configuration, which the results hold whole, so that a run reproduced from its own
// results file gives the same file.
Expected<Provenance> RunProvenance(const ExperimentConfig& config, const std::vector<InputFile>& inputs,
                                   InputStore& read) {
  Provenance provenance = BuildProvenance();
  provenance.date = UtcDateNow();
  provenance.host = HostName();
  provenance.threads = ResolveThreadCount(config.threads);
  for (const InputFile& input : inputs) {
    if (input.path.empty() || input.option == "--config") continue;
    const Expected<const InputContents*> contents = read.Read(input.path, "input file");
    if (!contents) return contents.error();
    provenance.inputs.push_back({input.option, input.path, contents.value()->sha256});
  }
  return provenance;
}

// Reports an input error (a file, the scene, an output, the memory) and returns its status.
int InputFailure(std::ostream& err, const std::string& text) {
  err << "planelab: " << text << "\n";
  return kExitInputError;
}

// The sweep levels a run covers: all of them, or the one of --sweep-level; a single point without a sweep.
struct StudyPoints {
  std::vector<double> levels;  // empty without a sweep
  std::size_t first = 0;
  std::size_t end = 1;
};

StudyPoints PointsOf(const CommandLine& command_line) {
  StudyPoints points;
  const ExperimentConfig& config = command_line.config;
  if (config.sweep) points.levels = SweepValues(*config.sweep);
  const std::size_t count = points.levels.empty() ? 1 : points.levels.size();
  points.first = command_line.sweep_level ? static_cast<std::size_t>(*command_line.sweep_level) : 0;
  points.end = command_line.sweep_level ? points.first + 1 : count;
  return points;
}

// What the report says of the study before any trial runs: the provenance, the configuration, its command
// line, the method keys and, for a shard, its object and its own command.
ReportInputs StudyReport(const ParsedCommandLine& parsed, const PreparedScene& prepared,
                         const std::vector<Method>& methods, Provenance provenance) {
  const ExperimentConfig& config = parsed.command_line.config;
  ReportInputs report;
  report.provenance = std::move(provenance);
  report.prepared = &prepared;
  report.experiment = &config;
  report.omit_timings = parsed.command_line.outputs.omit_timings;
  report.config = ConfigJson(config);
  if (report.omit_timings) report.config.erase("threads");
  report.command = EquivalentCommand(report.config);
  for (const Method& method : methods) report.method_keys.push_back(method.key);
  const std::optional<int> sweep_level = parsed.command_line.sweep_level;
  if (config.trial_range || sweep_level) {
    const TrialRange trials_run = config.trial_range.value_or(TrialRange{0, config.trials});
    const std::string study_hash = StudyHash(report.config, report.provenance);
    report.shard = ShardJson(trials_run, sweep_level, study_hash, report.omit_timings);
    report.shard_command = report.command + ShardOptionsText(trials_run, sweep_level);
  }
  return report;
}

// Each method's pooled NEES bands, from the bound of the model it solves (the point model for the point
// back-ends).
void ApplySceneNeesBands(const PreparedScene& prepared, const ExperimentConfig& config,
                         const std::vector<Method>& methods, Aggregate& aggregate) {
  std::optional<NeesBandVariances> plane_model;
  std::optional<NeesBandVariances> point_model;
  for (const Method& method : methods) {
    MethodAggregate& outcome = aggregate.methods.at(method.key);
    if (!outcome.nees) continue;
    std::optional<NeesBandVariances>& variances = method.backend == Backend::kFit ? plane_model : point_model;
    if (!variances) variances = SceneNeesBandVariances(prepared, config, method.backend != Backend::kFit);
    ApplyPooledNeesBands(*variances, *outcome.nees);
  }
}

// Sweep point p of the study (the only one without a sweep): the level's own scene when the level shapes
// it, the trials (on the workers' solvers, kept from the levels before), their aggregate and, with
// --bounds, the bounds. The exit status when it fails.
std::optional<int> RunPoint(const ExperimentConfig& config, const StudyPoints& points, std::size_t p,
                            const PreparedScene& prepared, const std::vector<Method>& methods, InputStore& inputs,
                            std::vector<FastSolverCache>& worker_solvers, ProgressBar& progress, RunRecord& run,
                            std::ostream& err) {
  const ExperimentConfig point = points.levels.empty() ? config : ConfigAtSweepPoint(config, points.levels[p]);
  if (!points.levels.empty()) run.sweep = {{"name", config.sweep->name}, {"value", points.levels[p]}};
  std::optional<PreparedScene> level_scene;
  if (LevelsShapeTheScene(config)) {
    Expected<PreparedScene> scene = PrepareLevelScene(config, p, inputs);
    if (!scene) {  // it was prepared before; only running out of memory could fail it now
      progress.Finish();
      return InputFailure(err, scene.error().Text());
    }
    level_scene = std::move(scene.value());
    run.scene = SceneSummaryJson(*level_scene, point);
  }
  try {
    run.trials = RunTrials(level_scene ? *level_scene : prepared, methods, point, worker_solvers,
                           [&progress] { progress.Advance(); });
  } catch (const std::bad_alloc&) {
    progress.Finish();
    return InputFailure(err, "error: out of memory while running the trials");
  } catch (const std::exception& failure) {
    progress.Finish();
    return InputFailure(err, std::string("error: a trial failed: ") + failure.what());
  }
  run.aggregate = AggregateTrials(run.trials, SelectionOf(config));
  // The NEES bands and the bound are the level's own scene's when the level shapes it (scene-scale, depth
  // noise), as the trials' are.
  const PreparedScene& scene = level_scene ? *level_scene : prepared;
  if (point.covariance) ApplySceneNeesBands(scene, point, methods, run.aggregate);
  if (point.bounds) run.bounds = SceneBounds(scene, point);
  if (point.bounds && scene.depth_sensor && NeedsPoints(point)) run.point_bounds = ScenePointBounds(scene, point);
  if (point.bounds && point.window > 0) run.online_bound = NewestPoseBound(prepared, point);
  return std::nullopt;
}

// --plot: the scene of trial --save-trial at the first level run, saved into DIR/scene/ for the scene views,
// then every figure.
void DrawStudyFigures(const CommandLine& command_line, const ReportInputs& report, InputStore& inputs,
                      std::ostream& err) {
  const OutputPaths& outputs = command_line.outputs;
  FigureRequest request;
  request.formats = command_line.config.plot_formats;
  const std::size_t first_level = static_cast<std::size_t>(command_line.sweep_level.value_or(0));
  const std::string scene_directory = (std::filesystem::path(outputs.plot_directory) / "scene").string();
  request.scene_index =
      WriteSceneTrial(report, first_level, outputs.saved_trial, scene_directory, inputs, err).value_or("");
  DrawFigures(ResultsFile(outputs), outputs.plot_directory, request, err);
}

// The table first, so that a failing output loses nothing else (on standard error when standard output
// carries an output file), then the files, then the figures.
int WriteStudy(ParsedCommandLine& parsed, OutputFileSet& files, const ReportInputs& report,
               const std::string& first_method, InputStore& inputs, std::ostream& out, std::ostream& err) {
  const OutputPaths& outputs = parsed.command_line.outputs;
  const bool stdout_taken = std::any_of(parsed.outputs.begin(), parsed.outputs.end(), [](const PlannedOutput& o) {
    return o.target && o.target->IsStandardOutput();
  });
  std::ostream& table = stdout_taken ? err : out;
  const TableStyle style = TableStyleFromName(outputs.table_style).value_or(TableStyle::kPlain);
  if (style == TableStyle::kPlain) {
    WriteSummaryTable(table, report);
  } else {
    WritePaperTable(table, report, style);
  }
  table.flush();
  if (!WriteOutputs(parsed.outputs, files, outputs, report, first_method, err)) return kExitInputError;
  if (!outputs.save_directory.empty() && !WriteSavedTrials(report, 0, outputs.save_directory, inputs, err)) {
    return kExitInputError;
  }
  // A figure that cannot be drawn is reported, and leaves the run's success alone.
  if (!outputs.plot_directory.empty()) DrawStudyFigures(parsed.command_line, report, inputs, err);
  return kExitSuccess;
}

// The usage error of an option that needs the truth a problem file without truth records lacks: the
// bound (at the true scene), the NEES (of the error against the truth) and the truth's outputs.
std::optional<std::string> TruthlessProblemError(const PreparedScene& prepared, const ExperimentConfig& config,
                                                 const OutputPaths& outputs) {
  if (prepared.truth_known) return std::nullopt;
  const char* option = config.bounds                              ? "--bounds"
                       : config.covariance                        ? "--covariance"
                       : !outputs.groundtruth_file.empty()        ? "--save-groundtruth"
                       : !outputs.groundtruth_planes_file.empty() ? "--save-groundtruth-planes"
                                                                  : nullptr;
  if (option == nullptr) return std::nullopt;
  return std::string(option) + " needs the truth, and " + config.problem_file +
         " has no GT_POSE and GT_PLANE records";
}

// A study: every check that can fail before the trials (the memory the results need, the outputs, the
// scene at every level, the provenance's input hashes), then the trials at each sweep point, then the
// outputs.
int RunStudy(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool err_is_terminal) {
  ParsedCommandLine parsed = ParseCommandLine(argc, argv, out, err);
  if (parsed.exit_status) return *parsed.exit_status;
  const ExperimentConfig& config = parsed.command_line.config;
  const OutputPaths& outputs = parsed.command_line.outputs;

  const StudyPoints points = PointsOf(parsed.command_line);
  const TrialRange trials_run = config.trial_range.value_or(TrialRange{0, config.trials});
  const int trial_count = trials_run.end - trials_run.begin;
  const bool rendered =
      !ResultsFile(outputs).empty() || !outputs.csv_file.empty() || !outputs.csv_aggregate_file.empty();
  if (const std::optional<std::string> error =
          ResultsMemoryError((points.end - points.first) * static_cast<std::size_t>(trial_count),
                             config.plane_params.size(), config.iterations, rendered)) {
    return InputFailure(err, "error: " + *error);
  }
  // Every temporary is made now: an output that cannot be created fails before the run.
  OutputFileSet files;
  if (!AddOutputs(parsed.outputs, files, err)) return kExitInputError;
  InputStore inputs;  // every input file, read once for the scene of every level and for the provenance
  Expected<PreparedScene> prepared = PrepareScene(config, inputs);
  if (!prepared) return InputFailure(err, prepared.error().Text());
  if (const std::optional<std::string> error = TruthlessProblemError(prepared.value(), config, outputs)) {
    err << "planelab: error: " << *error << "\n";
    return kExitUsageError;
  }
  if (const std::string& note = prepared.value().scene.trajectory_format_note; !note.empty()) {
    err << "planelab: warning: " << config.trajectory_file << ": " << note << "\n";
  }
  // Every level's scene is prepared once before any trial runs, so that a level without one fails first.
  if (const std::optional<InputError> error = CheckLevelScenes(config, points.first, points.end, inputs)) {
    return InputFailure(err, error->Text());
  }
  const std::vector<Method> methods = MakeMethods(config);
  // The window methods' records grow with the trajectory, whose length is known once the scene is.
  const WindowRecordCount window{
      static_cast<std::size_t>(std::count_if(methods.begin(), methods.end(),
                                             [](const Method& method) { return method.marginal.has_value(); })),
      prepared.value().truth.poses.size()};
  if (window.methods > 0) {
    if (const std::optional<std::string> error =
            ResultsMemoryError((points.end - points.first) * static_cast<std::size_t>(trial_count),
                               config.plane_params.size(), config.iterations, rendered, window)) {
      return InputFailure(err, "error: " + *error);
    }
  }
  Expected<Provenance> provenance = RunProvenance(config, parsed.inputs, inputs);
  if (!provenance) return InputFailure(err, provenance.error().Text());

  ReportInputs report = StudyReport(parsed, prepared.value(), methods, std::move(provenance.value()));
  ProgressBar progress(err, static_cast<int>(points.end - points.first) * trial_count, err_is_terminal);
  std::vector<FastSolverCache> worker_solvers;  // every level's trials reuse the set-ups of the levels before
  for (std::size_t p = points.first; p < points.end; ++p) {
    RunRecord run;
    if (const std::optional<int> status =
            RunPoint(config, points, p, prepared.value(), methods, inputs, worker_solvers, progress, run, err)) {
      return *status;
    }
    report.runs.push_back(std::move(run));
  }
  progress.Finish();
  return WriteStudy(parsed, files, report, methods.front().key, inputs, out, err);
}

}  // namespace

int RunPlanelab(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool err_is_terminal) {
  int status = kExitSuccess;
  try {
    const std::string subcommand = argc > 1 ? argv[1] : "";
    if (subcommand == "merge") {
      status = RunMerge(argc - 1, argv + 1, out, err);
    } else if (subcommand == "render") {
      status = RunRender(argc - 1, argv + 1, out, err);
    } else if (subcommand == "extract") {
      status = RunExtract(argc - 1, argv + 1, out, err);
    } else {
      status = RunStudy(argc, argv, out, err, err_is_terminal);
    }
  } catch (const std::bad_alloc&) {
    err << "planelab: error: out of memory\n";
    status = kExitInputError;
  }
  // Standard output is the program's contract: a table or help text that could not be written fails.
  out.flush();
  if (!out) {
    err << "planelab: error: cannot write to standard output\n";
    if (status == kExitSuccess) status = kExitInputError;
  }
  return status;
}

}  // namespace planarkit::lab
