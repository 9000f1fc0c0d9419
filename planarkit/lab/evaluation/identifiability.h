// Whether a trial's measurements can fix its unknowns at all: the necessary conditions the structure of
// the observations sets, before any solve.
//
// A camera's six degrees of freedom are fixed by its planes only when their normals span space (three
// independent ones: with two, the translation along their common perpendicular is free), and a plane's
// three only when two cameras or more see it. A trial's check counts the observations it keeps once its
// outliers are set aside: a replaced measurement says nothing true about the scene. The pose that fixes
// the gauge needs no planes of its own.
#pragma once

#include <vector>

#include "planarkit/lab/scenes/scene.h"
#include "planarkit/lab/methods/solver.h"
#include "planarkit/lab/scenes/visibility.h"

namespace planarkit::lab {

// The smallest eigenvalue of Σ n·nᵀ over a camera's observed normals that counts as spanning space (1 for
// three orthogonal normals).
constexpr double kMinNormalSpread = 1e-2;

// The cameras (indices into truth.poses, ascending) whose observed true planes' normals do not span
// space: the smallest eigenvalue of Σ n·nᵀ is below kMinNormalSpread. A camera seeing no plane is one.
std::vector<int> WeakCameras(const SceneEstimate& truth, const std::vector<Observation>& observations);

// The planes (indices into truth.planes, ascending) that fewer than two distinct cameras observe.
std::vector<int> UnderobservedPlanes(const SceneEstimate& truth, const std::vector<Observation>& observations);

// The (plane, camera) pairs of the measurements not listed in `replaced` (indices into
// problem.measurements), in measurement order.
std::vector<Observation> KeptObservations(const PlaneBAProblem& problem, const std::vector<int>& replaced);

// What a trial's kept observations leave unfixed: the cameras WeakCameras names but fixed_pose, and the
// planes UnderobservedPlanes names. Both empty: the trial passes the check.
struct TrialIdentifiability {
  std::vector<int> unlocated_cameras;
  std::vector<int> underobserved_planes;

  bool Identifiable() const { return unlocated_cameras.empty() && underobserved_planes.empty(); }
};
TrialIdentifiability CheckIdentifiability(const SceneEstimate& truth, const std::vector<Observation>& kept,
                                          int fixed_pose);

}  // namespace planarkit::lab
