/*
 * Writes chosen trials of a finished report to a directory as trajectory and plane files, with a
 * JSON index of them. Both public writers go through WriteTrials and differ only in the test that
 * picks trials. For each run with a picked trial, it works out the sweep level, settles on that
 * level's settings and scene, and has SaveTrial write the truth where there is one, the initial
 * guess and the estimates. File paths come back as JSON entries, and the index is written last.
 * The first failure stops the work with a message on the error stream and leaves earlier files in
 * place.
 */
#include "planarkit/lab/studies/saved_trials.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>

#include "planarkit/lab/outputs/estimated_planes.h"
#include "planarkit/lab/studies/sweep.h"
#include "planarkit/lab/studies/sweep_scenes.h"

namespace planarkit::lab {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kIndexFormat = "planelab saved trials 1";

// Writes `text` to `path`; false, with a message on `err`, when it cannot.
bool WriteFile(const fs::path& path, const std::string& text, std::ostream& err) {
  // Binary mode keeps line ends as they are in the text on every platform.
  std::ofstream os(path, std::ios::binary);
  os << text;
  // Closing first flushes what is still buffered, so the one test below covers opening, writing
  // and the final flush, for instance on a full disk.
  os.close();
  if (!os) {
    err << "planelab: " << path.string() << ": cannot write the file: " << std::strerror(errno) << "\n";
    return false;
  }
  return true;
}

std::string TumText(const SceneEstimate& estimate, const PreparedScene& prepared) {
  std::ostringstream os;
  // Pose i is written with stamp i, so the estimate and the prepared scene must be of the same
  // sweep level and pose count.
  WriteTumTrajectory(os, estimate.poses, prepared.scene.stamps);
  return os.str();
}

std::string PlanesText(const SceneEstimate& estimate, const PreparedScene& prepared) {
  std::ostringstream os;
  WritePlanes(os, EstimatedPlanePatches(prepared, estimate));
  return os.str();
}

// One estimate's two files in `trial_dir`, named `name`; their paths relative to the directory saved
// into, for the index.
struct SavedPair {
  std::string trajectory;
  std::string planes;
};

std::optional<SavedPair> SaveEstimate(const fs::path& root, const fs::path& trial_dir, const std::string& name,
                                      const SceneEstimate& estimate, const PreparedScene& prepared, std::ostream& err) {
  // Kept relative to root: root is put in front for writing only, so the index holds paths that
  // stay valid when the whole directory is moved.
  const fs::path trajectory = trial_dir / (name + ".tum");
  const fs::path planes = trial_dir / (name + ".planes.txt");
  if (!WriteFile(root / trajectory, TumText(estimate, prepared), err)) return std::nullopt;
  if (!WriteFile(root / planes, PlanesText(estimate, prepared), err)) return std::nullopt;
  // The generic form uses '/' on every platform, so the index reads the same everywhere.
  return SavedPair{trajectory.generic_string(), planes.generic_string()};
}

json PairJson(const SavedPair& pair) { return {{"trajectory", pair.trajectory}, {"planes", pair.planes}}; }

// One trial of one level: its directory, the truth, the initial guess and every method's estimate.
std::optional<json> SaveTrial(const fs::path& root, std::size_t level, const TrialResult& trial,
                              const PreparedScene& prepared, const ExperimentConfig& point, std::ostream& err) {
  const fs::path trial_dir = fs::path("level" + std::to_string(level)) / ("trial" + std::to_string(trial.trial));
  std::error_code error;
  // A directory that is already there is no error, so saving into the same place again overwrites
  // the files of the same names.
  fs::create_directories(root / trial_dir, error);
  if (error) {
    err << "planelab: " << (root / trial_dir).string() << ": cannot make the directory: " << error.message() << "\n";
    return std::nullopt;
  }
  json entry = {{"level", level}, {"trial", trial.trial}, {"groundtruth", nullptr}};
  // For observations, and for a problem file without truth records, prepared.truth is just the
  // initial guess. Writing it as ground truth would mislead, so the entry stays null.
  if (!point.FromObservations() && prepared.truth_known) {
    const std::optional<SavedPair> truth = SaveEstimate(root, trial_dir, "groundtruth", prepared.truth, prepared, err);
    if (!truth) return std::nullopt;
    entry["groundtruth"] = PairJson(*truth);
  }
  // The initial guess is made here from the scene, the level's settings and the trial number, so
  // all of these must be the ones the trial was run with.
  const TrialProblem drawn = MakeTrialProblem(prepared, point, trial.trial);
  const std::optional<SavedPair> initial = SaveEstimate(root, trial_dir, "initial", drawn.initial, prepared, err);
  if (!initial) return std::nullopt;
  entry["initial"] = PairJson(*initial);
  entry["methods"] = json::object();
  for (const auto& [key, method] : trial.methods) {
    // A method that gave no estimate gets no files and no entry in the index.
    if (!method.estimate) continue;
    const std::optional<SavedPair> saved =
        SaveEstimate(root, trial_dir, MethodFileName(key), *method.estimate, prepared, err);
    if (!saved) return std::nullopt;
    // The index keeps the method's key with its '/', and only the file names use the changed form.
    entry["methods"][key] = PairJson(*saved);
  }
  return entry;
}

// Whether the prepared scene's patches are its own rather than squares standing in for the patches its
// files lack (a problem file, observations and the depth sequences observed like them).
bool PatchesAreTheScenes(const PreparedScene& prepared) { return prepared.patches_known && !prepared.observed; }

// Writes the trials of `report` that `saves` (run index, trial number) picks, and their index. The number
// of trials written, or nothing after an error (said on `err`).
std::optional<std::size_t> WriteTrials(const ReportInputs& report, std::size_t first_level,
                                       const std::string& directory, InputStore& inputs, std::ostream& err,
                                       const std::function<bool(std::size_t, int)>& saves) {
  const ExperimentConfig& config = *report.experiment;
  const fs::path root(directory);
  std::error_code error;
  fs::create_directories(root, error);
  if (error) {
    err << "planelab: " << directory << ": cannot make the directory: " << error.message() << "\n";
    return std::nullopt;
  }
  // Empty without a sweep; the code below tests for that before it looks up a level.
  const std::vector<double> levels = config.sweep ? SweepValues(*config.sweep) : std::vector<double>{};
  json index = {{"format", kIndexFormat},
                {"sweep", config.sweep ? json(config.sweep->name) : json()},
                {"patches", PatchesAreTheScenes(*report.prepared)},
                {"trials", json::array()}};
  for (std::size_t r = 0; r < report.runs.size(); ++r) {
    const std::vector<TrialResult>& trials = report.runs[r].trials;
    // A run without a picked trial is passed over before its scene is prepared, which spares
    // reading and planning a level that would write nothing.
    if (std::none_of(trials.begin(), trials.end(), [&](const TrialResult& t) { return saves(r, t.trial); })) continue;
    // Levels are counted over the whole sweep, not over this report: when the first run is level
    // 4, the second is level 5, takes levels[5] and writes below level5.
    const std::size_t level = first_level + r;
    const ExperimentConfig point = levels.empty() ? config : ConfigAtSweepPoint(config, levels[level]);
    std::optional<PreparedScene> level_scene;
    // When the sweep changes the scene itself, the report's one prepared scene does not fit every
    // level, so this level's is prepared again. Otherwise the report's scene serves them all.
    if (LevelsShapeTheScene(config)) {
      Expected<PreparedScene> scene = PrepareLevelScene(config, level, inputs);
      if (!scene) {
        err << "planelab: " << scene.error().Text() << "\n";
        return std::nullopt;
      }
      level_scene = std::move(scene.value());
    }
    const PreparedScene& prepared = level_scene ? *level_scene : *report.prepared;
    for (const TrialResult& trial : trials) {
      if (!saves(r, trial.trial)) continue;
      std::optional<json> entry = SaveTrial(root, level, trial, prepared, point, err);
      if (!entry) return std::nullopt;
      if (!levels.empty()) (*entry)["value"] = levels[level];
      index["trials"].push_back(std::move(*entry));
    }
  }
  // Written after all the files it names, so a failure on the way leaves no new index that points
  // to missing files.
  if (!WriteFile(root / "index.json", index.dump(2) + "\n", err)) return std::nullopt;
  return index["trials"].size();
}

}  // namespace

std::string MethodFileName(const std::string& key) {
  std::string name = key;
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

// Success means that nothing failed, not that something was saved: with no trial picked, an index
// with an empty list is written and the result is still true.
bool WriteSavedTrials(const ReportInputs& report, std::size_t first_level, const std::string& directory,
                      InputStore& inputs, std::ostream& err) {
  const ExperimentConfig& config = *report.experiment;
  return WriteTrials(report, first_level, directory, inputs, err,
                     [&config](std::size_t, int trial) { return config.SavesTrial(trial); })
      .has_value();
}

std::optional<std::string> WriteSceneTrial(const ReportInputs& report, std::size_t first_level, int trial,
                                           const std::string& directory, InputStore& inputs, std::ostream& err) {
  // Looked up before anything is written, so a missing trial leaves the directory untouched.
  const bool run = !report.runs.empty() &&
                   std::any_of(report.runs.front().trials.begin(), report.runs.front().trials.end(),
                               [trial](const TrialResult& result) { return result.trial == trial; });
  if (!run) {
    err << "planelab: no scene views: trial " << trial << " (--save-trial) is not among the trials run\n";
    return std::nullopt;
  }
  // The trial number can occur at every level, so the test also asks for run 0 to get a single
  // trial.
  const std::optional<std::size_t> written =
      WriteTrials(report, first_level, directory, inputs, err,
                  [trial](std::size_t run_index, int number) { return run_index == 0 && number == trial; });
  if (!written) return std::nullopt;
  return (fs::path(directory) / "index.json").string();
}

}  // namespace planarkit::lab
