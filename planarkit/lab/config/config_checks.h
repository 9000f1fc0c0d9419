// The checks of a study's configuration that need all of it at once: which scene source it names and
// what that source takes, the back-ends against the sensor, the relative pose error's unit, the window,
// a depth sequence's options. An error message in the words of the options, or nothing.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

// The checks above on `config`, whose options given on the command line (or in a --config file) are
// `given` by name without "--". Fills in what the checks settle: with --trajectory and --plane-file,
// --cameras and --planes not given mean all (0); with --rpe-delta-unit m or s, the frame distance is 1.
std::optional<std::string> ResolveScene(ExperimentConfig& config, const std::set<std::string>& given);

}  // namespace planarkit::lab
