// The Ceres set-ups of solver_paths_bench: a scene's parameter blocks as Ceres stores them, the residual
// block layouts it compares, and the cost functions and pose manifold that only the benchmark uses.
#pragma once

#include <ceres/ceres.h>

#include <array>
#include <memory>
#include <vector>

#include "planarkit/ba_scene_file.h"

namespace solver_paths {

// Parameter blocks of a scene as Ceres stores them: pose [qx qy qz qw tx ty tz], plane [vx vy vz].
struct CeresBlocks {
  std::vector<std::array<double, 7>> poses;
  std::vector<std::array<double, 3>> planes;

  explicit CeresBlocks(const planarkit::BAScene& scene);
};

// How the observations become residual blocks: one per observation with planarkit's EdgeSE3ProjectPlane
// cost function; one per observation with the tangent pose Jacobian (TangentPlaneObservationCost); one per
// pose holding all its observations.
enum class BlockLayout { kEdgePerObservation, kTangentPerObservation, kPerPose };

struct CeresSetup {
  BlockLayout layout = BlockLayout::kEdgePerObservation;
  ceres::LinearSolverType linear_solver = ceres::DENSE_SCHUR;
  ceres::PreconditionerType preconditioner = ceres::JACOBI;
  bool poses_first = true;         // poses in elimination group 0
  bool elimination_groups = true;  // false: no ordering given, Ceres chooses its own
};

// The pose manifold a layout's cost functions pair with: planarkit's SE3LeftManifold, or for
// kTangentPerObservation the same update with a Plus Jacobian of [I6; 0].
std::unique_ptr<ceres::Manifold> MakePoseManifold(BlockLayout layout);

// Every block of `blocks` into `problem`, the poses on `pose_manifold`; the first pose held constant (the gauge).
void AddParameterBlocks(CeresBlocks& blocks, ceres::Manifold* pose_manifold, ceres::Problem& problem);

// The scene's residual blocks in `layout`, on the parameter blocks of `blocks`.
void AddResidualBlocks(const planarkit::BAScene& scene, BlockLayout layout, CeresBlocks& blocks,
                       ceres::Problem& problem);

// Levenberg–Marquardt for exactly `iterations` iterations (tolerances 0), silent, with the set-up's linear
// solver, preconditioner and elimination ordering over `blocks`.
ceres::Solver::Options SolverOptionsFor(const CeresSetup& setup, CeresBlocks& blocks, int threads, int iterations);

}  // namespace solver_paths
