// The memory a fast solve (schur_plane_solver.h) will need, estimated from the problem's observation
// pattern before anything is built, so that a caller can refuse a problem too large for the machine with a
// clear message instead of failing in an allocation (planelab and the Python package do, at
// kDefaultSolveMemoryLimit unless told otherwise).
//
// What dominates is the reduced system of a step. A step eliminates one kind of block and keeps B blocks
// of b unknowns each, n = b·B (SchurEliminationSide):
//   poses eliminated   the system over the planes, b = 3, B = P;
//   planes eliminated  the system over the poses,  b = 6, B = C.
// Its storage, in doubles (SchurLinearSolver):
//   dense   n²;
//   sparse  b² for every pair of kept blocks that share an eliminated one, diagonal included: at most
//           Σ m(m + 1)/2 over the eliminated blocks, m the observations of each, and at most B(B + 1)/2.
// The matrix and its factor are both held: two copies, or T + 1 with T > 1 threads inside the solve (each
// thread's share of the matrix and their sum).
// With kAutomatic storage the estimate takes sparse when n > kDenseAlwaysSize and the pair bound is at most
// kSparseMaxDensity of B(B + 1)/2, the solver's first test; its second, on the sparse factor's flops,
// needs the sparse analysis, which the estimate does not run. With the kAutomatic side it takes the side
// the solver takes at once from the build and dense-factor flops (SchurEliminationSide), and otherwise the
// side of the smaller system.
// Every pose and plane is counted, fixed or free: where some are held the estimate is an upper bound.
#pragma once

#include <vector>

#include "planarkit/export.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit {

// The limit planelab and the Python package apply by default to all solves running at once: 4 GiB.
inline constexpr double kDefaultSolveMemoryLimit = 4.0 * 1024 * 1024 * 1024;

// Besides the reduced system, an allowance for every observation, rounded up rather than counted: its
// record in the problem and the copies a solve makes, its residual and Jacobian blocks, and what a caller
// builds around it (planelab's graph and Ceres problem, a sparse Jacobian's rows).
inline constexpr double kSolveBytesPerObservation = 1024.0;

// One reduced system: the side and storage estimated (never kAutomatic), its blocks and its bytes.
struct ReducedSystemMemory {
  SchurEliminationSide side = SchurEliminationSide::kPoses;
  SchurLinearSolver storage = SchurLinearSolver::kDense;
  double block_size = 0.0;   // b: 3 (over the planes) or 6 (over the poses)
  double blocks = 0.0;       // B
  double block_pairs = 0.0;  // the sparse storage's bound on its blocks (as computed, also when dense)
  double copies = 0.0;       // the matrix, its factor and the threads' shares
  double bytes = 0.0;
};

// The reduced system of a problem whose pose i has observations_per_pose[i] observations and plane k
// observations_per_plane[k], eliminating `side` and stored as `storage` (either kAutomatic: the rules
// above), with `num_threads` threads inside the solve.
PLANARKIT_EXPORT ReducedSystemMemory EstimateReducedSystemMemory(const std::vector<int>& observations_per_pose,
                                                                 const std::vector<int>& observations_per_plane,
                                                                 SchurEliminationSide side, SchurLinearSolver storage,
                                                                 int num_threads);

// A whole fast solve: the reduced system and kSolveBytesPerObservation for each observation.
struct FastSolveMemory {
  ReducedSystemMemory reduced_system;
  double observation_bytes = 0.0;
  double bytes = 0.0;  // the sum
};

// The solve of `problem` with `options` (its elimination_side, linear_solver and num_threads). The
// observations' indices must be in range (CheckPosePlaneProblem).
PLANARKIT_EXPORT FastSolveMemory EstimateFastSolveMemory(const PosePlaneProblem& problem,
                                                         const SchurSolverOptions& options);

}  // namespace planarkit
