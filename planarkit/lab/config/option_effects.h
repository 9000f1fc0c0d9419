// Warnings about options that were given on the command line but cannot do what they say: an option
// that the chosen set-up never reads, and a noise level beyond what its unit makes plausible.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

// One line per option of `given` (names without "--", as the option table names them; "sweep" stands for
// the swept option) that has no effect in `config`, e.g. "--meas-noise has no effect with --sensor rgbd".
// `config` is the resolved configuration, every check of ResolveScene passed.
std::vector<std::string> NoEffectWarnings(const ExperimentConfig& config, const std::set<std::string>& given);

// One line per noise option of `given` (or the swept noise level) whose standard deviation lies beyond the
// plausible range of its unit: more than 1 rad for a rotation (the outputs show degrees, the option takes
// radians), more than 10 m (times --scene-scale) for a pose or plane perturbation, more than 1 m (times
// --scene-scale) for a measurement or a range.
std::vector<std::string> ImplausibleNoiseWarnings(const ExperimentConfig& config, const std::set<std::string>& given);

}  // namespace planarkit::lab
