// The fast solver's parts around one residual model of its own (the point-pair and the point-range
// models): the problem's structure, the evaluator and the reduced system, dense up to kDenseAlwaysSize
// reduced unknowns and sparse beyond (as the automatic choice of schur_plane_solver.h), the poses
// eliminated.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/dense_schur_system.h"
#include "planarkit/internal/pose_plane_evaluator.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/sparse_schur_system.h"

namespace planarkit {
namespace internal {

// The problem as the structure reads it: the poses, the planes' Hesse blocks, and one observation a model
// observation (anything with .pose and .plane), in order, its measurement unused.
template <typename ModelObservations>
PosePlaneProblem HesseStructureProblem(
    const std::vector<PosePlaneProblem::Pose, Eigen::aligned_allocator<PosePlaneProblem::Pose>>& poses,
    const std::vector<PosePlaneProblem::Plane, Eigen::aligned_allocator<PosePlaneProblem::Plane>>& planes,
    const ModelObservations& observations) {
  PosePlaneProblem mirror;
  mirror.plane_form = PosePlaneProblem::PlaneForm::kHesse;
  mirror.poses.assign(poses.begin(), poses.end());
  mirror.planes.assign(planes.begin(), planes.end());
  mirror.observations.reserve(observations.size());
  for (const auto& model_observation : observations) {
    PosePlaneProblem::Observation observation;
    observation.pose = model_observation.pose;
    observation.plane = model_observation.plane;
    mirror.observations.push_back(observation);
  }
  return mirror;
}

// The summary of a solve refused before it ran: kFailure, not usable, the reason as message.
SchurSolveSummary RejectedSolve(const std::string& message, std::chrono::steady_clock::time_point start);

struct ModelWorkspace {
  ProblemStructure structure;
  std::unique_ptr<ChunkPool> pool;
  PosePlaneEvaluator evaluator;
  DenseSchurSystem dense;
  SparseSchurSystem sparse;

  // The system to iterate on from the estimates of `mirror` (the problem's poses and planes, one
  // observation a model observation, its measurement unused), `model` configured for it and reset here;
  // null when the sparse analysis fails. `mirror` and `model` outlive the workspace's use.
  LinearSystem* Build(const PosePlaneProblem& mirror, PosePlaneModel& model, const SchurSolverOptions& options);
};

}  // namespace internal
}  // namespace planarkit
