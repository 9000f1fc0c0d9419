// What every linear system that eliminates the free PLANES shares (block_elimination.h for what all
// systems share, pose_elimination.h for the other side): the planes' 3×3 Cholesky factors, the right-hand
// side of the reduced system and the back substitution. How the reduced system is stored and factored is
// the derived class's: DensePlaneSchurSystem (dense_plane_schur_system.h) or SparsePlaneSchurSystem
// (sparse_plane_schur_system.h).
//
// With L_k L_kᵀ = V_k + D_k (one 3×3 Cholesky factor per free plane), M_k = L_k⁻¹, Y_o = W_o M_kᵀ and z_k =
// M_k g_k for the observations o of plane k (W_o summed over the observations of one pose–plane pair), the
// reduced system over the free poses is
//
//   (U + D_p − Σ_k Y_kY_kᵀ) δp = −g_p + Σ_k Y_k z_k,   then  δl_k = −M_kᵀ M_k (g_k + Σ_o W_oᵀ δp_i(o)),
//
// with Y_k the 6C × 3 column of plane k's Y_o. Its 6×6 block (i, j) is non-zero only when some free plane
// is seen by both free poses i and j (the camera co-visibility pattern, covisibility.h).
//
// Work is split into chunks of consecutive free planes (as many chunks as the structure has); each chunk
// sums into a reduced system of its own, and the chunks' systems are added in chunk order, so results
// depend on the chunk count only.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "planarkit/internal/block_elimination.h"

namespace planarkit {
namespace internal {

class PlaneEliminationSystem : public BlockEliminationSystem {
 public:
  bool Eliminate(const Linearization& at) override;
  bool SolveReduced(PosePlaneStep& step) override;
  double BackSubstitute(const Linearization& at, PosePlaneStep& step) override;

 protected:
  // Sizes the shared buffers; the arguments outlive every later call (as for the derived Reset). A null
  // pool runs on the calling thread; `use_simd` allows the vectorised kernels (rank_update.h).
  void ResetPlaneElimination(const ProblemStructure& structure, ChunkPool* pool, bool use_simd);
  // U_i + D_i of free pose i.
  Matrix6d DampedPoseBlock(const NormalBlocks& blocks, int free_pose) const;

  // The storage's part of a step. ClearChunk zeroes the chunk's reduced matrix; SubtractPlaneProducts
  // adds −Y_kY_kᵀ of free plane k, whose n poses' Y_oᵀ stand in stacked_[thread] (3 × 6n), into the chunk's
  // matrix; SumChunksAndAddPoses adds the other chunks' matrices into chunk 0's, then every free pose's
  // damped U_i from `blocks`; FactorAndSolve factors chunk 0's matrix and solves it for rhs_[0] into
  // pose_step_ (false when the factorisation fails).
  virtual void ClearChunk(int chunk) = 0;
  virtual void SubtractPlaneProducts(int plane, int n, int chunk, int thread) = 0;
  virtual void SumChunksAndAddPoses(const NormalBlocks& blocks) = 0;
  virtual bool FactorAndSolve() = 0;

  bool use_simd_ = true;
  // Pose–plane entries, by free pose then free plane (covisibility.h's PosePlaneEntries), and every
  // slot's entry (−1 when its plane or pose is fixed).
  std::vector<int> pose_entry_begin_;
  std::vector<int> entry_plane_;
  std::vector<int> entry_pose_;
  std::vector<int> slot_entry_;
  // Per free plane, its entries in increasing pose order.
  std::vector<int> plane_entry_begin_;
  std::vector<int> plane_entries_;
  int max_plane_poses_ = 0;
  std::vector<Eigen::MatrixXd> stacked_;  // per thread: Y_kᵀ of a plane, 3 × 6·(its poses)
  std::vector<Eigen::VectorXd> rhs_;      // per chunk: its share of the right-hand side
  Eigen::VectorXd pose_step_;

 private:
  void LayOutEntries();
  // W of every pose–plane entry of a chunk's poses, from the model's couplings.
  void GatherCouplings(const PosePlaneModel& model, int chunk);
  bool EliminatePlaneChunk(const NormalBlocks& blocks, int chunk, int thread);
  // Adds −Y_kY_kᵀ and Y_k z_k of free plane k into the chunk's system; false when V_k + D_k is not positive
  // definite.
  bool EliminatePlane(const NormalBlocks& blocks, int plane, int chunk, int thread);
  // gᵀδ + ½δᵀHδ over the free planes of one chunk, their steps from the poses' step.
  double BackSubstituteChunk(const NormalBlocks& blocks, int chunk, PosePlaneStep& step);

  // Per free pose, whether it sees some free plane in more than one slot (its couplings are summed).
  std::vector<char> pose_sums_slots_;
  std::vector<int> plane_bounds_;                // chunk c eliminates free planes [bounds[c], bounds[c + 1])
  AlignedVector<Matrix63d> coupling_;            // W per entry
  AlignedVector<Eigen::Matrix3d> plane_factor_;  // M_k = L_k⁻¹
  std::vector<double> model_partial_;            // per chunk: gᵀδ + ½δᵀHδ over its planes
};

}  // namespace internal
}  // namespace planarkit
