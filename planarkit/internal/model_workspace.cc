#include "planarkit/internal/model_workspace.h"

#include "planarkit/internal/levenberg_marquardt.h"

namespace planarkit {
namespace internal {

int AppendPose(const SE3Pose& T_cw, bool fixed, ModelPoses& poses) {
  PosePlaneProblem::Pose pose;
  pose.T_cw = T_cw;
  pose.fixed = fixed;
  poses.push_back(pose);
  return static_cast<int>(poses.size()) - 1;
}

int AppendPlane(const Eigen::Vector3d& n_w, double d_w, bool fixed, ModelPlanes& planes) {
  PosePlaneProblem::Plane plane;
  plane.block << n_w.normalized(), d_w;
  plane.fixed = fixed;
  planes.push_back(plane);
  return static_cast<int>(planes.size()) - 1;
}

bool CheckModelEstimates(const ModelPoses& poses, const ModelPlanes& planes, std::string* error) {
  std::string message;
  for (std::size_t i = 0; i < poses.size() && message.empty(); ++i) {
    const SE3Pose& T = poses[i].T_cw;
    if (!T.translation().allFinite() || !T.rotation().coeffs().allFinite()) {
      message = "pose " + std::to_string(i) + ": a non-finite value";
    }
  }
  for (std::size_t k = 0; k < planes.size() && message.empty(); ++k) {
    const Eigen::Vector4d& block = planes[k].block;
    if (!block.allFinite()) {
      message = "plane " + std::to_string(k) + ": a non-finite value";
    } else if (block.head<3>().squaredNorm() == 0.0) {
      message = "plane " + std::to_string(k) + ": a zero normal";
    }
  }
  if (!message.empty() && error != nullptr) *error = message;
  return message.empty();
}

SchurSolveSummary RejectedSolve(const std::string& message, std::chrono::steady_clock::time_point start) {
  SchurSolveSummary summary;
  summary.termination = SchurTermination::kFailure;
  summary.usable = false;
  summary.message = message;
  summary.solve_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return summary;
}

LinearSystem* ModelWorkspace::Build(const PosePlaneProblem& mirror, PosePlaneModel& model,
                                    const SchurSolverOptions& options) {
  BuildProblemStructure(mirror, options.num_threads, structure);
  ChunkPool* chunk_pool = nullptr;
  if (structure.num_threads_used > 1) {
    pool = std::make_unique<ChunkPool>(structure.num_threads_used);
    chunk_pool = pool.get();
  }
  model.Reset(structure);
  const bool use_dense =
      options.linear_solver == SchurLinearSolver::kDense ||
      (options.linear_solver == SchurLinearSolver::kAutomatic && 3 * structure.num_free_planes <= kDenseAlwaysSize);
  evaluator.Reset(mirror, structure, model, chunk_pool);
  if (!use_dense) {
    return sparse.Reset(structure, chunk_pool, options.use_simd_kernels) ? &sparse : nullptr;
  }
  dense.Reset(structure, chunk_pool, options.use_simd_kernels);
  return &dense;
}

SchurSolveSummary RunModelSolve(const SchurSolverOptions& options, LinearSystem* system,
                                std::chrono::steady_clock::time_point start, ModelWorkspace& workspace,
                                PosePlaneProblem& mirror, ModelPoses& poses, ModelPlanes& planes) {
  using Clock = std::chrono::steady_clock;
  if (system == nullptr) return RejectedSolve("the sparse analysis of the reduced plane system failed", start);
  SchurSolveSummary summary;
  summary.timings.setup = std::chrono::duration<double>(Clock::now() - start).count();
  summary.linear_solver = system == &workspace.dense ? SchurLinearSolver::kDense : SchurLinearSolver::kSparse;
  LevenbergMarquardt(options).Run(workspace.evaluator, *system, start, summary);
  workspace.evaluator.CopyIterateTo(mirror);
  for (std::size_t i = 0; i < poses.size(); ++i) poses[i].T_cw = mirror.poses[i].T_cw;
  for (std::size_t k = 0; k < planes.size(); ++k) planes[k].block = mirror.planes[k].block;
  summary.solve_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return summary;
}

}  // namespace internal
}  // namespace planarkit
