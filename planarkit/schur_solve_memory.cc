/*
 * Predicts the bytes a Schur-complement solve needs from observation counts alone, without
 * building any matrix. The problem's observations are tallied per pose and per plane; the tallies
 * decide which kind of block is eliminated, and the blocks that remain fix the size of the reduced
 * system. Its bytes plus a fixed amount per observation make the total. Counts are carried as
 * doubles, so large products do not overflow an integer.
 */
#include "planarkit/schur_solve_memory.h"

#include <algorithm>

namespace planarkit {
namespace {

constexpr double kDoubleBytes = 8.0;
constexpr double kPlaneTangent = 3.0;
constexpr double kPoseTangent = 6.0;

// The system over `kept` blocks of `block_size` unknowns, the eliminated blocks having
// `eliminated_counts` observations each.
ReducedSystemMemory SideSystem(SchurEliminationSide side, const std::vector<int>& eliminated_counts, double kept,
                               double block_size, SchurLinearSolver storage, double copies) {
  double pairs = 0.0;
  // An eliminated block seen by m kept blocks couples them in m(m+1)/2 pairs, diagonal included.
  // Pairs shared between eliminated blocks are counted again, so the sum is an upper estimate:
  // counts {3, 2} over 3 kept blocks give 6 + 3 = 9, which the next line caps at the 6 that exist.
  for (const int count : eliminated_counts) pairs += 0.5 * count * (count + 1.0);
  pairs = std::min(pairs, 0.5 * kept * (kept + 1.0));
  const double size = block_size * kept;
  if (storage == SchurLinearSolver::kAutomatic) {
    const bool sparse = size > kDenseAlwaysSize && pairs <= kSparseMaxDensity * 0.5 * kept * (kept + 1.0);
    storage = sparse ? SchurLinearSolver::kSparse : SchurLinearSolver::kDense;
  }
  ReducedSystemMemory system;
  system.side = side;
  system.storage = storage;
  system.block_size = block_size;
  system.blocks = kept;
  system.block_pairs = pairs;
  system.copies = copies;
  // Sparse storage is charged for the block pairs alone, dense storage for the full square: 100
  // planes with 2 copies take 2·8·300² = 1,440,000 bytes.
  system.bytes = storage == SchurLinearSolver::kSparse ? copies * kDoubleBytes * block_size * block_size * pairs
                                                       : copies * kDoubleBytes * size * size;
  return system;
}

// The multiply-adds of building the reduced system with `per_block` observations per eliminated block:
// Σ factor·m² (SchurEliminationSide: 27 a pose, 54 a plane).
double BuildFlops(const std::vector<int>& per_block, double factor) {
  double flops = 0.0;
  for (const int count : per_block) flops += factor * count * count;
  return flops;
}

double DenseFactorFlops(double size) { return size * size * size / 3.0; }

}  // namespace

ReducedSystemMemory EstimateReducedSystemMemory(const std::vector<int>& observations_per_pose,
                                                const std::vector<int>& observations_per_plane,
                                                SchurEliminationSide side, SchurLinearSolver storage,
                                                int num_threads) {
  const double poses = static_cast<double>(observations_per_pose.size());
  const double planes = static_cast<double>(observations_per_plane.size());
  const double copies = num_threads > 1 ? num_threads + 1.0 : 2.0;
  const auto over_planes = [&] {
    return SideSystem(SchurEliminationSide::kPoses, observations_per_pose, planes, kPlaneTangent, storage, copies);
  };
  const auto over_poses = [&] {
    return SideSystem(SchurEliminationSide::kPlanes, observations_per_plane, poses, kPoseTangent, storage, copies);
  };
  if (side == SchurEliminationSide::kPoses) return over_planes();
  if (side == SchurEliminationSide::kPlanes) return over_poses();
  const double build_poses_eliminated = BuildFlops(observations_per_pose, 27.0);
  const double build_planes_eliminated = BuildFlops(observations_per_plane, 54.0);
  // A side wins outright when its build plus a dense factorisation costs no more than the other
  // side's build alone. With 1000 poses of 5 observations over 10 planes of 500, 675,000 + 9,000
  // is far below 135,000,000, so the planes are kept.
  if (build_poses_eliminated + DenseFactorFlops(kPlaneTangent * planes) <= build_planes_eliminated) {
    return over_planes();
  }
  if (build_planes_eliminated + DenseFactorFlops(kPoseTangent * poses) <= build_poses_eliminated) {
    return over_poses();
  }
  const ReducedSystemMemory planes_kept = over_planes();
  const ReducedSystemMemory poses_kept = over_poses();
  // Neither side won on cost, so the smaller system is reported; a tie keeps the planes.
  return poses_kept.bytes < planes_kept.bytes ? poses_kept : planes_kept;
}

FastSolveMemory EstimateFastSolveMemory(const PosePlaneProblem& problem, const SchurSolverOptions& options) {
  std::vector<int> per_pose(problem.poses.size(), 0);
  std::vector<int> per_plane(problem.planes.size(), 0);
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    // Both indices must already lie within the problem's poses and planes.
    ++per_pose[static_cast<std::size_t>(observation.pose)];
    ++per_plane[static_cast<std::size_t>(observation.plane)];
  }
  FastSolveMemory memory;
  memory.reduced_system =
      EstimateReducedSystemMemory(per_pose, per_plane, options.elimination_side, options.linear_solver,
                                  options.num_threads);
  memory.observation_bytes = kSolveBytesPerObservation * static_cast<double>(problem.observations.size());
  memory.bytes = memory.reduced_system.bytes + memory.observation_bytes;
  return memory;
}

}  // namespace planarkit
