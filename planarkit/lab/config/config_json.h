// The study's configuration as JSON keyed by option name (the --json file's "config", what --config reads
// back) and as an equivalent command line, both written and read through the one option table of
// config_options.h.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

// Every option that shapes the results, keyed by its name; an option whose value is null is left out.
nlohmann::json ConfigJson(const ExperimentConfig& config);
// "planelab" and the options of ConfigJson's form, each value quoted so that a shell reads it back.
std::string EquivalentCommand(const nlohmann::json& config);

// Applies a JSON configuration (ConfigJson's form, or a whole results file holding one under "config").
Expected<bool> ApplyConfigJson(const nlohmann::json& json, ExperimentConfig& config, const std::string& source);

// Applies the JSON configuration file at `path` (ApplyConfigJson's forms) and adds its keys to `given`.
// A relative input path in the file (an option of type FILE) is taken relative to the file's directory
// and stored absolute.
Expected<bool> LoadConfigFile(const std::string& path, ExperimentConfig& config, std::set<std::string>& given);

}  // namespace planarkit::lab
