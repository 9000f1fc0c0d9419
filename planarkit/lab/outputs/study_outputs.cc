/*
 * Takes a study's output options through four steps that have to run in order: list the requested
 * files, resolve and check their targets before any work, register them with the OutputFileSet,
 * and render and write them once the results exist. The vector of PlannedOutput carries the state
 * between the steps, each entry gaining first its target and then its index in the set. The JSON
 * of a plot directory that does not exist yet is the exception: it passes through the checks
 * without a target and catches up during writing. Problems before the run stop at the first one,
 * while a failed write is reported and the remaining outputs are still tried.
 */
#include "planarkit/lab/outputs/study_outputs.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>

#include "planarkit/lab/scenes/scene_files.h"
#include "planarkit/lab/config/exit_status.h"
#include "planarkit/lab/outputs/estimated_planes.h"
#include "planarkit/lab/outputs/exported_problem.h"
#include "planarkit/lab/outputs/results_csv.h"
#include "planarkit/lab/outputs/results_json.h"

namespace planarkit::lab {
namespace {

constexpr const char* kPlotResultsName = "planelab.json";  // --plot's JSON when --json is not given

// The plot directory: an existing writable directory, or one that can be made in an existing parent.
Expected<bool> CheckPlotDirectory(const std::string& directory) {
  // The error_code overload keeps a failing lookup from throwing. The code itself is not read,
  // because a status that could not be determined counts as not existing and goes to
  // CheckWritableTarget like a missing directory.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(directory, error);
  if (!std::filesystem::exists(status)) {
    // Trailing slashes go so that the last path component is the directory's own name:
    // "out/plots//" is checked as "out/plots". The size test keeps "/" itself.
    std::string made = directory;
    while (made.size() > 1 && made.back() == '/') made.pop_back();
    return CheckWritableTarget(made);
  }
  if (!std::filesystem::is_directory(status)) return InputError{directory, 0, "is not a directory"};
  if (::access(directory.c_str(), W_OK) != 0) return InputError{directory, 0, "is not writable"};
  return true;
}

// The writers know only streams and OutputFileSet::Write takes finished contents, so each output
// is built whole in memory first.
std::string Render(const std::function<void(std::ostream&)>& write) {
  std::ostringstream os;
  write(os);
  return os.str();
}

// Whose estimate --save-trajectory and --save-planes write: a method of the first run, and a trial.
struct SavedEstimate {
  std::string method;
  // Index into the first run's trials, and also the trial whose scene and problem the exports
  // rebuild.
  int trial = 0;
};

// The contents of output `option`.
std::string OutputContents(const std::string& option, const ReportInputs& report, const SavedEstimate& saved) {
  const PreparedScene& prepared = *report.prepared;
  if (option == "--json" || option == "--plot") return ResultsJson(report).dump(2) + "\n";
  if (option == "--csv") return Render([&](std::ostream& os) { WriteResultsCsv(os, report); });
  if (option == "--csv-aggregate") return Render([&](std::ostream& os) { WriteAggregateCsv(os, report); });
  // The true poses and planes come from the prepared scene itself, not from SceneOfTrial as the
  // estimates and the exports do.
  if (option == "--save-groundtruth") {
    return Render([&](std::ostream& os) { WriteTumTrajectory(os, prepared.truth.poses, prepared.scene.stamps); });
  }
  if (option == "--save-groundtruth-planes") {
    return Render([&](std::ostream& os) { WritePlanes(os, EstimatedPlanePatches(prepared, prepared.truth)); });
  }
  if (option == "--export-problem" || option == "--export-g2o") {
    const ExperimentConfig& config = *report.experiment;
    const PreparedScene& trial_scene = SceneOfTrial(prepared, saved.trial);
    // The problem is made anew from the scene, the configuration and the trial number, so an
    // export needs no kept estimate.
    const TrialProblem trial = MakeTrialProblem(trial_scene, config, saved.trial);
    // Exports the first method's form of the problem, whichever method `saved` names.
    const Method method = MakeMethods(config).front();
    const BAScene scene = ProblemScene(trial_scene, trial, method);
    const std::string header = ExportedProblemHeader(report, trial_scene, saved.trial, method.key);
    if (option == "--export-g2o") return header + G2oProblemText(scene);
    return header + Render([&](std::ostream& os) { WriteBAScene(os, scene); });
  }
  const std::size_t saved_trial = static_cast<std::size_t>(saved.trial);
  // Needs a first run that holds this trial and method, and an estimate kept for that trial. The
  // branches above return before this lookup, so the other outputs do not depend on a kept
  // estimate.
  const SceneEstimate& estimate = *report.runs.front().trials.at(saved_trial).methods.at(saved.method).estimate;
  const PreparedScene& trial_scene = SceneOfTrial(prepared, saved.trial);
  if (option == "--save-trajectory") {
    return Render([&](std::ostream& os) { WriteTumTrajectory(os, estimate.poses, trial_scene.scene.stamps); });
  }
  // Reached for --save-planes, the one requested option without a test of its own. An option added
  // to RequestedOutputs without a branch here would be written as planes.
  return Render([&](std::ostream& os) { WritePlanes(os, EstimatedPlanePatches(trial_scene, estimate)); });
}

// The outputs in the order they are written: the files (the plot directory's JSON among them) first,
// then descriptors and devices, and the FIFOs last, since each may wait for its reader; otherwise as
// asked for.
std::vector<PlannedOutput*> InWritingOrder(std::vector<PlannedOutput>& planned) {
  // Rank 0 also takes an entry without a target, the plot directory's JSON, which will become a
  // file.
  const auto rank = [](const PlannedOutput& output) {
    if (!output.target || output.target->kind == OutputKind::kReplaced) return 0;
    return output.target->kind == OutputKind::kFifo ? 2 : 1;
  };
  // Pointers are sorted, not entries: `planned` keeps its order, and WriteOutputs can still set
  // target and index in the entries themselves.
  std::vector<PlannedOutput*> order;
  for (PlannedOutput& output : planned) order.push_back(&output);
  // The sort must be stable to keep the requested order within a rank. With --json on a FIFO,
  // --csv on a file and --csv-aggregate on a device, the order becomes --csv, --csv-aggregate,
  // --json.
  std::stable_sort(order.begin(), order.end(),
                   [&rank](const PlannedOutput* a, const PlannedOutput* b) { return rank(*a) < rank(*b); });
  return order;
}

}  // namespace

std::string ResultsFile(const OutputPaths& outputs) {
  // With both options given --json's path wins, and with neither the result is the empty path,
  // which RequestedOutputs skips.
  if (!outputs.json_file.empty() || outputs.plot_directory.empty()) return outputs.json_file;
  return (std::filesystem::path(outputs.plot_directory) / kPlotResultsName).string();
}

std::vector<PlannedOutput> RequestedOutputs(const OutputPaths& outputs) {
  std::vector<PlannedOutput> planned;
  const auto add = [&planned](const std::string& option, const std::string& path) {
    if (!path.empty()) planned.push_back({option, path, std::nullopt, 0});
  };
  // The JSON has to stay first: ResolveOutputs takes entry 0 for the results file whenever a plot
  // directory is given.
  add(outputs.json_file.empty() ? "--plot" : "--json", ResultsFile(outputs));
  add("--csv", outputs.csv_file);
  add("--csv-aggregate", outputs.csv_aggregate_file);
  add("--save-trajectory", outputs.trajectory_file);
  add("--save-groundtruth", outputs.groundtruth_file);
  add("--save-planes", outputs.planes_file);
  add("--save-groundtruth-planes", outputs.groundtruth_planes_file);
  add("--export-problem", outputs.exported_problem_file);
  add("--export-g2o", outputs.exported_g2o_file);
  return planned;
}

std::optional<int> ResolveOutputs(const OutputPaths& outputs, const std::vector<InputFile>& inputs,
                                  std::vector<PlannedOutput>& planned, std::ostream& err) {
  if (!outputs.plot_directory.empty()) {
    const Expected<bool> usable = CheckPlotDirectory(outputs.plot_directory);
    if (!usable) {
      err << "planelab: " << usable.error().Text() << "\n";
      return kExitInputError;
    }
  }
  for (std::size_t i = 0; i < planned.size(); ++i) {
    PlannedOutput& output = planned[i];
    // A path inside a directory still to be made cannot be resolved yet. The entry keeps an empty
    // target, which the comparisons below, AddOutputs and InWritingOrder each allow for.
    if (output.option == "--plot" && !std::filesystem::exists(outputs.plot_directory)) continue;
    Expected<OutputTarget> target = ResolveOutput(output.path);
    if (!target) {
      err << "planelab: " << target.error().Text() << "\n";
      return kExitInputError;
    }
    // Looking back at the earlier entries alone compares each pair once.
    for (std::size_t j = 0; j < i; ++j) {
      const bool both_devices =
          planned[j].target && planned[j].target->kind == OutputKind::kDevice && target.value().kind == OutputKind::kDevice;
      if (planned[j].target && planned[j].target->identity == target.value().identity && !both_devices) {
        err << "planelab: error: the file '" << output.path << "' is given to two outputs (" << planned[j].option
            << " and " << output.option << ")\n";
        return kExitUsageError;
      }
    }
    for (const InputFile& input : inputs) {
      const std::optional<FileIdentity> read = ExistingFileIdentity(input.path);
      if (read && *read == target.value().identity) {
        err << "planelab: error: " << output.option << " '" << output.path << "' would overwrite the input "
            << input.option << " '" << input.path << "'\n";
        return kExitUsageError;
      }
    }
    // Entry 0 is the results JSON. Plotting reads it back after it is written, which a FIFO, a
    // descriptor or a device does not allow.
    if (!outputs.plot_directory.empty() && i == 0 && target.value().kind != OutputKind::kReplaced) {
      err << "planelab: error: --plot reads the results back from --json, which must then name a file\n";
      return kExitUsageError;
    }
    // Set after all checks, so a target in `planned` has passed them.
    output.target = std::move(target.value());
  }
  return std::nullopt;
}

bool AddOutputs(std::vector<PlannedOutput>& planned, OutputFileSet& files, std::ostream& err) {
  for (PlannedOutput& output : planned) {
    if (!output.target) continue;  // the plot directory's JSON, added once the directory is made
    const Expected<std::size_t> added = files.Add(*output.target);
    if (!added) {
      err << "planelab: " << added.error().Text() << "\n";
      return false;
    }
    // WriteOutputs addresses the file by this index, so it must be given the same OutputFileSet.
    output.index = added.value();
  }
  return true;
}

bool WriteOutputs(std::vector<PlannedOutput>& planned, OutputFileSet& files, const OutputPaths& outputs,
                  const ReportInputs& report, const std::string& saved_method, std::ostream& err) {
  const SavedEstimate saved{saved_method, outputs.saved_trial};
  bool all_written = true;
  for (PlannedOutput* const planned_output : InWritingOrder(planned)) {
    PlannedOutput& output = *planned_output;
    if (!output.target) {  // the plot directory's JSON: the directory is made first
      std::error_code error;
      // Makes one level, so the parent must exist, and a directory that has appeared since the
      // check is no error.
      std::filesystem::create_directory(outputs.plot_directory, error);
      if (error) {
        err << "planelab: " << outputs.plot_directory << ": cannot make the directory: " << error.message() << "\n";
        all_written = false;
        continue;
      }
      Expected<OutputTarget> target = ResolveOutput(output.path);
      // Passes a resolving error on as the adding error, so that one branch below reports either.
      Expected<std::size_t> added = target ? files.Add(target.value()) : Expected<std::size_t>(target.error());
      if (!added) {
        err << "planelab: " << added.error().Text() << "\n";
        all_written = false;
        continue;
      }
      output.target = std::move(target.value());
      output.index = added.value();
    }
    // Contents are rendered just before their own write, and a failure here leaves the loop
    // running.
    const Expected<bool> written = files.Write(output.index, OutputContents(output.option, report, saved));
    if (!written) {
      err << "planelab: " << written.error().Text() << "\n";
      all_written = false;
    }
  }
  return all_written;
}

}  // namespace planarkit::lab
