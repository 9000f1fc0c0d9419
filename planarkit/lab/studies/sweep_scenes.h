// The configuration and the scene at each level of a sweep.
//
// Most levels change only the draws of a trial (noise, outliers), and every level runs on the scene of
// the configuration itself. A level that shapes the scene (SweepShapesScene: its scale, or the depth
// camera's noise, which decides the point sets that fit a plane) has a scene of its own at each value,
// prepared from that value's configuration. Only one level's scene is held at a time: a depth sensor's
// rays and a plan are as large for each level as for the whole run.
#pragma once

#include <cstddef>
#include <optional>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/config/input_store.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

// The configuration at one value of its sweep (config.sweep set; the value one it accepted).
ExperimentConfig ConfigAtSweepPoint(const ExperimentConfig& config, double value);

// Whether the configuration's sweep shapes the scene (false without a sweep).
bool LevelsShapeTheScene(const ExperimentConfig& config);

// The scene of level `level` of the sweep, prepared from that level's configuration; an error names the
// level. Its input files are those of the configuration, read once through `inputs` for every level.
// Precondition: LevelsShapeTheScene(config) and level < config.sweep->count.
Expected<PreparedScene> PrepareLevelScene(const ExperimentConfig& config, std::size_t level, InputStore& inputs);

// The first error of the scenes of levels first … end − 1, each prepared and let go in turn; none when
// every one can be prepared, or when the sweep does not shape the scene.
std::optional<InputError> CheckLevelScenes(const ExperimentConfig& config, std::size_t first, std::size_t end,
                                           InputStore& inputs);

}  // namespace planarkit::lab
