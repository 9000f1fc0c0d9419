// The configuration and the scene at each level of a sweep.
//
// Most levels change only the draws of a trial (noise, outliers), and every level runs on the scene of
// the configuration itself. A level that shapes the scene (SweepShapesScene: its scale, or the depth
// camera's noise, which decides the point sets that fit a plane) has a scene of its own at each value,
// prepared from that value's configuration.
#pragma once

#include <cstddef>
#include <vector>

#include "planarkit/lab/expected.h"
#include "planarkit/lab/experiment.h"

namespace planarkit::lab {

// The configuration at one value of its sweep (config.sweep set; the value one it accepted).
ExperimentConfig ConfigAtSweepPoint(const ExperimentConfig& config, double value);

// The scenes of the sweep's levels first … end − 1, in order, each prepared from its level's configuration,
// when the sweep shapes the scene; none when it does not (or there is no sweep). An error names the level
// whose scene could not be prepared.
Expected<std::vector<PreparedScene>> PrepareLevelScenes(const ExperimentConfig& config, std::size_t first,
                                                        std::size_t end);

}  // namespace planarkit::lab
