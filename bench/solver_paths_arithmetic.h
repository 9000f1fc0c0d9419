// The arithmetic of solver_paths_bench's fast paths: this core's fused multiply-add peak, measured by a
// loop of its own, and the floating-point operations of a step's elimination, counted from the problem's
// structure, so that the bench can print each path's rate and its share of the peak.
#pragma once

#include <string>

#include "planarkit/schur_plane_solver.h"

namespace solver_paths {

// The peak of one core in GFLOP/s (a fused multiply-add counted as two operations) on the widest vectors
// this CPU runs fused multiply-adds on, and their name ("AVX-512", "AVX2"; "none", 0, on other CPUs).
struct FmaPeak {
  std::string vectors = "none";
  double gflops = 0.0;
};
FmaPeak MeasureFmaPeak();

// Floating-point operations (two a multiply-add) of one step's products C − BᵀB of the reduced system
// with `side` eliminated: Σ 6·(3n)(3n + 1)/2 multiply-adds over the free poses, n the distinct free planes
// a pose sees, when the poses are; Σ 3·(6m)(6m + 1)/2 over the free planes, m the distinct free poses that
// see a plane, when the planes are. The rest of a step (the blocks' factors, the couplings, the right-hand
// side) is linear in the observations and left out.
double EliminationFlopsPerStep(const planarkit::PosePlaneProblem& problem, planarkit::SchurEliminationSide side);

}  // namespace solver_paths
