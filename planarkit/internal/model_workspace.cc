/*
 * Prepares one solve by choosing between the dense and the sparse reduced system and resetting the
 * parts around it. The order matters: the structure supplies the thread count and sizes, so it is
 * built before the pool, the model, the evaluator and the system.
 */
#include "planarkit/internal/model_workspace.h"

namespace planarkit {
namespace internal {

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
  // Stays null for a single thread, even if an earlier call left a pool in the member.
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
    // The returned pointer refers to a member, so it is valid only while this workspace lives.
    return sparse.Reset(structure, chunk_pool, options.use_simd_kernels) ? &sparse : nullptr;
  }
  dense.Reset(structure, chunk_pool, options.use_simd_kernels);
  return &dense;
}

}  // namespace internal
}  // namespace planarkit
