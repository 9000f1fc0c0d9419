// The structure-exploiting solvers one worker thread keeps between the trials it runs, and between a
// sweep's levels, so that every solve of a pattern after the first takes that pattern's set-up
// (observation order, batches, side choice, sparse analysis; schur_plane_solver.h), with the bits a fresh
// solver gives. Owned by the worker's loop and handed down by reference, never shared between threads.
//
// A solver keeps the set-up of its last problem only, so the cache holds one for each pattern a trial
// solves in turn: one for the methods of a weighting (the plane forms leave the pattern alone, the planes'
// blocks being values in it, not its shape), another for the other weighting (a whitened observation
// makes another pattern). The covariances have solvers of their own: they run on one thread, and a
// solver asked for another thread count than its last solve's builds its structure again, which would
// undo the set-up of solves on more threads.
#pragma once

#include <map>
#include <utility>

#include "planarkit/lab/scenes/depth_observations.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit::lab {

class FastSolverCache {
 public:
  enum class Use { kSolve, kCovariance };

  // The solver for the problems a method of this weighting solves or takes covariances of; a fresh one on
  // the first call.
  SchurPlaneSolver& SolverFor(Weighting weighting, Use use) { return solvers_.try_emplace({weighting, use}).first->second; }

 private:
  std::map<std::pair<Weighting, Use>, SchurPlaneSolver> solvers_;
};

}  // namespace planarkit::lab
