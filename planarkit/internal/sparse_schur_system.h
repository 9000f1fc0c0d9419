// The sparse Schur elimination of the pose–plane step that eliminates the free poses (pose_elimination.h
// for the reduced system over the free planes).
//
// The reduced matrix over the free planes has the co-visibility pattern: its 3×3 block (k, l) is non-zero
// only when some free pose sees both free planes k and l (and on the diagonal). It is assembled pose by
// pose into block storage (each 3×3 block of the pattern's lower triangle as nine consecutive values,
// column-major, so that a pose adds each of its blocks in one place), gathered once per step into
// compressed columns of that pattern (lower triangle), and factored by a sparse Cholesky factorisation
// whose ordering and symbolic factor are computed once, in Reset; every step refactors the values only.
// Memory grows with the pattern's non-zeros and the factor's fill, not with the square of the planes.
// Each chunk of poses sums into block values of its own; the compressed columns' values are their sums in
// chunk order, gathered on the threads by runs of plane columns (each value summed as on one thread).
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <vector>

#include "planarkit/internal/block_pattern.h"
#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/pose_elimination.h"
#include "planarkit/internal/pose_plane_model.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/sparse_cholesky.h"

namespace planarkit {
namespace internal {

class SparseSchurSystem final : public PoseEliminationSystem {
 public:
  // Sizes the buffers, lays out the pattern and analyses it for a problem of this structure. The
  // arguments outlive every later call. A null pool runs on the calling thread; `use_simd` allows the
  // vectorised rank update (rank_update.h); `factorisation` factors the reduced system (null: the
  // library's, sparse_cholesky.h). False when the analysis fails.
  bool Reset(const ProblemStructure& structure, ChunkPool* pool, bool use_simd,
             std::unique_ptr<SparseCholesky> factorisation = nullptr);

  bool Eliminate(const Linearization& at) override;
  bool SolveReduced(PosePlaneStep& step) override;

  // Multiply-adds of one numeric factorisation, as the analysis predicts them.
  double PredictedFactorFlops() const;
  double PredictedFactorNonzeros() const;
  std::int64_t num_nonzeros() const { return pattern_.num_nonzeros(); }

 private:
  // The reduced pattern over the free planes (block_pattern.h) and the poses' entries in it.
  void BuildPattern();
  // The per-chunk and per-thread buffers of the elimination, and the plane columns each chunk gathers.
  void SizeBuffers();
  // The block entry of every pair (j ≥ i) of each pose's planes, pose by pose.
  void LayOutPairs();
  // false when a pose's damped U_i is not positive definite
  bool EliminateChunk(const Linearization& at, int chunk, int thread);
  // Adds −B_iᵀB_i and B_iᵀb_i of free pose p into `values` and `rhs`; false when its damped U_i is not
  // positive definite.
  bool EliminatePose(const Linearization& at, int free_pose, int thread, double* values,
                     Eigen::VectorXd& rhs);
  // The compressed columns' values of the plane columns of chunk c (plane_column_begin_) from the block
  // values summed over the chunks in chunk order, the planes' own blocks and damping added, and their
  // right-hand side summed likewise.
  void GatherChunk(const Linearization& at, int chunk);

  // Per free pose, its distinct free planes in increasing order and their column block in its batch.
  std::vector<int> pose_entry_begin_;
  std::vector<int> pose_entry_plane_;
  std::vector<int> pose_entry_local_;
  std::vector<int> pose_pair_begin_;   // free pose → its first pair
  std::vector<char> pose_sums_slots_;  // free pose → whether it sees some free plane in more than one slot
  std::vector<int> pair_entry_;
  int max_pose_planes_ = 0;
  bool use_simd_ = true;
  // The reduced pattern (3·P_free columns, lower triangle, 3×3 blocks) and its values.
  BlockPattern pattern_;
  std::vector<double> values_;
  std::vector<int> gather_;  // value → its place in block storage (kPaddedBlockValues · entry + 4 · c + a)
  std::vector<int> plane_column_begin_;  // per chunk: its first plane column to gather, about equal values each
  Eigen::VectorXd rhs_;
  // Per chunk: its sum, kPaddedBlockValues per block entry; left uninitialised here, so that each chunk's
  // thread clears (and first touches) its own at every step.
  std::vector<UninitialisedBlockValues> block_values_;
  std::size_t block_values_size_ = 0;
  std::vector<Eigen::VectorXd> rhs_partial_;
  std::vector<Eigen::MatrixXd> couplings_;        // per thread: L_i⁻¹W of a pose, 6 × its batch's columns
  std::vector<std::vector<double>> pack_buffer_;  // per thread: the block products' packed operand
  std::unique_ptr<SparseCholesky> cholesky_;
};

}  // namespace internal
}  // namespace planarkit
