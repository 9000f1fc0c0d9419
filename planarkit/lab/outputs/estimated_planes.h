// The saved estimate's planes (--save-planes, --save-groundtruth-planes), as plane-file records.
#pragma once

#include <vector>

#include "planarkit/lab/scenes/scene.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

// The optimised planes as plane-file records: each problem plane's true patch projected onto its
// estimated plane, its corners ordered so that the cameras observing it pass the side test against the
// estimated plane and poses (the orientation most of them pass when they disagree).
std::vector<ScenePlane> EstimatedPlanePatches(const PreparedScene& prepared, const SceneEstimate& estimate);

}  // namespace planarkit::lab
