/*
 * Prepares the scenes of a range of sweep levels and returns them together, in the order of the
 * levels. PrepareLevelScenes derives each level's configuration through ConfigAtSweepPoint and
 * stops at the first that cannot be prepared, returning its error in place of the scenes made so
 * far.
 */
#include "planarkit/lab/sweep_scenes.h"

#include <utility>

#include "planarkit/lab/config_options.h"
#include "planarkit/lab/number_text.h"
#include "planarkit/lab/sweep.h"

namespace planarkit::lab {

ExperimentConfig ConfigAtSweepPoint(const ExperimentConfig& config, double value) {
  ExperimentConfig point = config;
  // Every value was checked when the sweep was read; applying it again cannot fail.
  FindConfigOption(config.sweep->name)->apply(point, FormatDouble(value));
  return point;
}

Expected<std::vector<PreparedScene>> PrepareLevelScenes(const ExperimentConfig& config, std::size_t first,
                                                        std::size_t end) {
  std::vector<PreparedScene> scenes;
  // No sweep, or one that leaves the scene alone, gives an empty vector and not an error.
  if (!config.sweep || !SweepShapesScene(config.sweep->name)) return scenes;
  const std::vector<double> levels = SweepValues(*config.sweep);
  for (std::size_t p = first; p < end && p < levels.size(); ++p) {
    Expected<PreparedScene> prepared = PrepareScene(ConfigAtSweepPoint(config, levels[p]));
    if (!prepared) {
      const InputError& error = prepared.error();
      return InputError{error.source, error.line,
                        error.message + " (at " + config.sweep->name + " = " + FormatDouble(levels[p]) + ")"};
    }
    // Element i is the scene of level first + i, because a failed level has returned above.
    scenes.push_back(std::move(prepared.value()));
  }
  return scenes;
}

}  // namespace planarkit::lab
