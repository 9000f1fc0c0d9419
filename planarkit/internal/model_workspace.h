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

// The estimates of a problem with a residual model of its own (PointPlaneProblem, PointRangeProblem).
using ModelPoses = std::vector<PosePlaneProblem::Pose, Eigen::aligned_allocator<PosePlaneProblem::Pose>>;
using ModelPlanes = std::vector<PosePlaneProblem::Plane, Eigen::aligned_allocator<PosePlaneProblem::Plane>>;

// Appends a pose, or a plane with its normal normalised (n·x = d in the world), and returns its index.
int AppendPose(const SE3Pose& T_cw, bool fixed, ModelPoses& poses);
int AppendPlane(const Eigen::Vector3d& n_w, double d_w, bool fixed, ModelPlanes& planes);

// True when every pose and plane is finite and no normal is zero; otherwise false and, when error is not
// null, one sentence naming the first that is not.
bool CheckModelEstimates(const ModelPoses& poses, const ModelPlanes& planes, std::string* error);

// The problem as the structure reads it: the poses, the planes' Hesse blocks, and one observation a model
// observation (anything with .pose and .plane), in order, its measurement unused.
template <typename ModelObservations>
PosePlaneProblem HesseStructureProblem(const ModelPoses& poses, const ModelPlanes& planes,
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

// Iterates on `system` (what `workspace.Build` returned for `mirror`) from `start` and writes the estimates
// back into `mirror`, `poses` and `planes`; a null system gives the rejected solve of a failed sparse analysis.
SchurSolveSummary RunModelSolve(const SchurSolverOptions& options, LinearSystem* system,
                                std::chrono::steady_clock::time_point start, ModelWorkspace& workspace,
                                PosePlaneProblem& mirror, ModelPoses& poses, ModelPlanes& planes);

}  // namespace internal
}  // namespace planarkit
