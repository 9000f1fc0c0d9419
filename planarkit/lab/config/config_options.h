// planelab's configuration options: the one table of the settings that shape the results, shared by the
// JSON configuration (config_json.h: ConfigJson, ApplyConfigJson, --config) and the command-line parser
// (command_line.h).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

// An option that shapes the results: parsed from its text, written back as JSON (null: left out).
struct ConfigOption {
  std::string name;  // the long option name without "--", and the key in the JSON configuration
  std::string type;  // the value's name in --help
  std::string group;
  std::string help;
  std::function<std::optional<std::string>(ExperimentConfig&, const std::string&)> apply;  // error text
  std::function<nlohmann::json(const ExperimentConfig&)> value;
  bool flag = false;  // takes no value on the command line: given is "true"; JSON true or false
};

// Every option, in the order of --help and of the JSON configuration.
const std::vector<ConfigOption>& ConfigOptions();
// The option of that name (without "--"); nullptr when there is none.
const ConfigOption* FindConfigOption(const std::string& name);

// Whether a sweep over the option `name` changes the scene itself, rather than only the draws of its trials:
// scene-scale (its distances) and depth-noise-a, depth-noise-b (which point sets fit a plane). Such a sweep
// prepares the scene at each of its levels.
bool SweepShapesScene(const std::string& name);

}  // namespace planarkit::lab
