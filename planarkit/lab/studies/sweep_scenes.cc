/*
 * Turns one level of a sweep into its own configuration and, where the swept option shapes the
 * scene, into a prepared scene. CheckLevelScenes runs the same PrepareLevelScene as a real run
 * would, so both report the same error, already extended with the swept option and its value; each
 * scene it prepares is dropped before the next.
 */
#include "planarkit/lab/studies/sweep_scenes.h"

#include <vector>

#include "planarkit/lab/config/config_options.h"
#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/studies/sweep.h"

namespace planarkit::lab {

ExperimentConfig ConfigAtSweepPoint(const ExperimentConfig& config, double value) {
  ExperimentConfig point = config;
  // Every value was checked when the sweep was read; applying it again cannot fail.
  FindConfigOption(config.sweep->name)->apply(point, FormatDouble(value));
  return point;
}

bool LevelsShapeTheScene(const ExperimentConfig& config) {
  return config.sweep.has_value() && SweepShapesScene(config.sweep->name);
}

Expected<PreparedScene> PrepareLevelScene(const ExperimentConfig& config, std::size_t level, InputStore& inputs) {
  // The sweep must be set, as it is dereferenced here; a level past its last value makes at()
  // throw.
  const double value = SweepValues(*config.sweep).at(level);
  Expected<PreparedScene> prepared = PrepareScene(ConfigAtSweepPoint(config, value), inputs);
  if (prepared) return prepared;
  const InputError& error = prepared.error();
  return InputError{error.source, error.line,
                    error.message + " (at " + config.sweep->name + " = " + FormatDouble(value) + ")"};
}

std::optional<InputError> CheckLevelScenes(const ExperimentConfig& config, std::size_t first, std::size_t end,
                                           InputStore& inputs) {
  if (!LevelsShapeTheScene(config)) return std::nullopt;
  const std::size_t levels = static_cast<std::size_t>(config.sweep->count);
  // `end` may lie past the last level, and first >= end checks nothing.
  for (std::size_t p = first; p < end && p < levels; ++p) {
    const Expected<PreparedScene> prepared = PrepareLevelScene(config, p, inputs);
    if (!prepared) return prepared.error();
  }
  return std::nullopt;
}

}  // namespace planarkit::lab
