// What every linear system that eliminates the free poses shares (block_elimination.h for what all
// systems share): the poses' 6×6 Cholesky factors and the back substitution.
//
// With L_i L_iᵀ = U_i + D_i (one 6×6 Cholesky factor per free pose), B_o = L_i⁻¹W_o and b_i = L_i⁻¹g_i
// for the observations o of pose i, the reduced system over the free planes is
//
//   (V + D_l − Σ_i B_iᵀB_i) δl = −g_l + Σ_i B_iᵀ b_i,
//
// then δp_i = −L_i⁻ᵀ L_i⁻¹ (g_i + Σ_o W_o δl_k(o)).
//
// How the reduced system is stored and factored is the derived class's.
#pragma once

#include <Eigen/Core>
#include <functional>
#include <vector>

#include "planarkit/internal/block_elimination.h"
#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/pose_plane_model.h"
#include "planarkit/internal/problem_structure.h"

namespace planarkit {
namespace internal {

class PoseEliminationSystem : public BlockEliminationSystem {
 public:
  double BackSubstitute(const Linearization& at, PosePlaneStep& step) override;

 protected:
  // Sizes the shared buffers; the arguments outlive every later call (as for the derived Reset).
  void ResetPoseElimination(const ProblemStructure& structure, ChunkPool* pool);
  // L_i⁻¹ of free pose p from its damped U_i into pose_factor_; false when it is not positive definite.
  bool FactorPose(const NormalBlocks& blocks, int free_pose);
  // Runs eliminate_chunk(chunk, thread) for every chunk on the pool; false when any chunk returns false.
  bool EliminateChunks(const std::function<bool(int chunk, int thread)>& eliminate_chunk);

  AlignedVector<Matrix6d> pose_factor_;  // L_i⁻¹

 private:
  // gᵀδ + ½δᵀHδ over the free poses of one chunk (the pose–pose and pose–plane parts of H), with their
  // steps from the planes' step.
  double BackSubstituteChunk(const Linearization& at, int chunk, PosePlaneStep& step);

  std::vector<double> model_partial_;  // per chunk: gᵀδ + ½δᵀHδ over its poses
};

}  // namespace internal
}  // namespace planarkit
