// A bundle-adjustment scene (ba_scene_file.h) as the problem of each solver: the fast solver's
// PosePlaneProblem and the library's Ceres graph. Both start from the scene's initial estimates, hold
// pose 0 fixed (the gauge) and weigh each observation with its square-root information (the identity
// when the file gives none).
#pragma once

#include <string>

#include "planarkit/export.h"
#include "planarkit/ba_scene_file.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit {

// Observations in file order; pose i is poses[i], plane k planes[k].
PLANARKIT_EXPORT PosePlaneProblem MakePosePlaneProblem(const BAScene& scene);

// Pose vertex ids 0 .. C − 1 (id 0 fixed), plane vertex ids C .. C + P − 1 (plane k has id C + k), one
// edge per observation. False, with the graph's reason in *error (when not null), if the graph rejects
// a vertex or an edge (an id already taken).
PLANARKIT_EXPORT bool AddBASceneToGraph(const BAScene& scene, PlaneBAGraph& graph, std::string* error = nullptr);

}  // namespace planarkit
