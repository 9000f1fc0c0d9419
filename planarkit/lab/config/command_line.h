// planelab's command line: the option table, parsing into an ExperimentConfig, and the whole program.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitInputError = 1;  // a missing or malformed input file, an unusable scene, an output failure
constexpr int kExitUsageError = 2;  // an unknown option, a malformed or out-of-range value

struct OutputPaths {
  std::string json_file;
  std::string csv_file;            // one row per trial, method and phase
  std::string csv_aggregate_file;  // one row per statistic, method and phase
  std::string trajectory_file;     // trial saved_trial's optimised poses, TUM
  std::string groundtruth_file;  // the true poses, TUM
  std::string planes_file;       // trial saved_trial's optimised planes, plane file
  std::string groundtruth_planes_file;  // the problem's true planes, plane file
  std::string exported_problem_file;  // trial saved_trial's problem, scene-file format (ba_scene_file.h)
  int saved_trial = 0;  // --save-trial: the trial whose estimate trajectory_file and planes_file get
  std::string plot_directory;    // --plot: the figures, and the JSON when json_file is empty
  bool omit_timings = false;
};

struct CommandLine {
  ExperimentConfig config;
  OutputPaths outputs;
  std::string config_file;  // --config, already applied
  // --sweep-level: the one sweep level a shard runs (config.trial_range holds its trials); none: every level.
  std::optional<int> sweep_level;
};

// The configuration as JSON keyed by option name (what --config reads), and as an equivalent command line.
nlohmann::json ConfigJson(const ExperimentConfig& config);
std::string EquivalentCommand(const nlohmann::json& config);  // from ConfigJson's form

// Applies a JSON configuration (ConfigJson's form, or a whole results file holding one under "config").
Expected<bool> ApplyConfigJson(const nlohmann::json& json, ExperimentConfig& config, const std::string& source);

// The whole program: parses argv, runs, reports. Standard output gets the table, standard error one line
// per diagnostic; when `err_is_terminal`, standard error also shows a progress bar while the trials run.
// Returns the exit status.
int RunPlanelab(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                bool err_is_terminal = false);

}  // namespace planarkit::lab
