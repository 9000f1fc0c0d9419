// The Schur elimination of the pose–plane step that eliminates the free PLANES (linear_system.h for the
// normal equations, block_elimination.h for the scaling and damping it shares with the pose-eliminating
// systems, DenseSchurSystem and SparseSchurSystem).
//
// With L_k L_kᵀ = V_k + D_k (one 3×3 Cholesky factor per free plane), M_k = L_k⁻¹, Y_o = W_o M_kᵀ and z_k =
// M_k g_k for the observations o of plane k (W_o summed over the observations of one pose–plane pair), the
// reduced system over the free poses is
//
//   (U + D_p − Σ_k Y_kY_kᵀ) δp = −g_p + Σ_k Y_k z_k,   then  δl_k = −M_kᵀ M_k (g_k + Σ_o W_oᵀ δp_i(o)),
//
// with Y_k the 6C × 3 column of plane k's Y_o. Its 6×6 block (i, j) is non-zero only when some free plane
// is seen by both free poses i and j (the camera co-visibility pattern). It is stored dense (6·C_free
// squared) or sparse in that pattern (block_pattern.h), factored by a sparse Cholesky factorisation whose
// ordering and symbolic factor are computed once, in Reset. Sparse, it is assembled plane by plane in block
// storage (each 6×6 block of the pattern's lower triangle as 36 consecutive values, rank_update.h), every
// pair of a plane's poses summed straight into its block, and gathered once per step into the pattern's
// compressed columns.
//
// Work is split into chunks of consecutive free planes (as many chunks as the structure has); each chunk
// sums into a reduced system of its own, and the chunks' systems are added in chunk order, so results
// depend on the chunk count only.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <vector>

#include "planarkit/internal/block_elimination.h"
#include "planarkit/internal/block_pattern.h"
#include "planarkit/internal/sparse_cholesky.h"

namespace planarkit {
namespace internal {

class PlaneEliminationSystem final : public BlockEliminationSystem {
 public:
  // Sizes the buffers for a problem of this structure, and with `sparse` lays out the pattern and analyses
  // it with `factorisation` (null: the library's, sparse_cholesky.h). The arguments outlive
  // every later call; `blocks` and the model's couplings are read at each call as they then stand. A null
  // pool runs on the calling thread; `use_simd` allows the vectorised rank update. False when the analysis
  // fails.
  bool Reset(const ProblemStructure& structure, const NormalBlocks& blocks, const PosePlaneModel& model,
             ChunkPool* pool, bool use_simd, bool sparse, std::unique_ptr<SparseCholesky> factorisation = nullptr);

  bool Eliminate() override;
  bool SolveReduced() override;
  double BackSubstitute() override;

  bool sparse() const { return sparse_; }
  // Multiply-adds of one numeric sparse factorisation, as the analysis predicts them (0 when dense).
  double PredictedFactorFlops() const;

 private:
  void LayOutEntries();
  bool AnalyzePattern(std::unique_ptr<SparseCholesky> factorisation);
  // W of every pose–plane entry of a chunk's poses, from the model's couplings.
  void GatherCouplings(int chunk);
  bool EliminatePlaneChunk(int chunk, int thread);
  // Adds −Y_kY_kᵀ and Y_k z_k of free plane k into the chunk's system; false when V_k + D_k is not positive
  // definite.
  bool EliminatePlane(int plane, int chunk, int thread);
  // Plane k's block (a, b) of −Y_kY_kᵀ, a ≥ b, into the chunk's dense system.
  void AddPoseBlock(int plane, int a, int b, const Eigen::Ref<const Eigen::MatrixXd>& block, int chunk);
  // The damped U of every free pose into the diagonal blocks of the summed block storage, then the
  // compressed columns' values from it.
  void GatherValues();
  double BackSubstituteChunk(int chunk);

  bool use_simd_ = true;
  bool sparse_ = false;
  // Pose–plane entries, by free pose then free plane (covisibility.h's PosePlaneEntries), and every
  // slot's entry (−1 when its plane or pose is fixed).
  std::vector<int> pose_entry_begin_;
  std::vector<int> entry_plane_;
  std::vector<int> entry_pose_;
  std::vector<int> slot_entry_;
  // Per free plane, its entries in increasing pose order.
  std::vector<int> plane_entry_begin_;
  std::vector<int> plane_entries_;
  std::vector<int> plane_pair_begin_;  // sparse: free plane → its first pair's pattern entry
  std::vector<int> pair_entry_;
  // Per free pose, whether it sees some free plane in more than one slot (its couplings are summed).
  std::vector<char> pose_sums_slots_;
  std::vector<int> plane_bounds_;  // chunk c eliminates free planes [bounds[c], bounds[c + 1])
  int max_plane_poses_ = 0;

  AlignedVector<Matrix63d> coupling_;            // W per entry
  AlignedVector<Eigen::Matrix3d> plane_factor_;  // M_k = L_k⁻¹
  // The reduced system of chunk 0 and the others' shares: dense (lower triangle) or in block storage,
  // kSixBlockValues per pattern entry.
  std::vector<Eigen::MatrixXd> dense_;
  std::vector<std::vector<double>> block_values_;
  std::vector<double> values_;  // sparse: the summed system in the pattern's compressed columns
  std::vector<int> gather_;     // value → its place in block storage
  std::vector<Eigen::VectorXd> rhs_;
  BlockPattern pattern_;
  std::unique_ptr<SparseCholesky> cholesky_;
  Eigen::VectorXd pose_step_;
  std::vector<double> model_partial_;             // per chunk: gᵀδ + ½δᵀHδ over its planes
  std::vector<Eigen::MatrixXd> stacked_;          // per thread: Y_kᵀ of a plane, 3 × 6·(its poses)
  std::vector<Eigen::MatrixXd> update_;           // per thread, dense: −Y_kY_kᵀ, lower triangle
  std::vector<std::vector<double>> pack_buffer_;  // per thread: the rank update's or block products' packed operand
};

}  // namespace internal
}  // namespace planarkit
