// The dense Schur elimination of the pose–plane step that eliminates the free poses (pose_elimination.h
// for the reduced system over the free planes).
//
// The reduced matrix is dense (3·P_free squared) and factored by Cholesky: memory and work grow with the
// square and the cube of the free planes. The Σ_i B_iᵀB_i are formed a batch of poses at a time
// (problem_structure.h) by one symmetric rank update each; each chunk of batches sums into a reduced
// matrix of its own, and the chunks' matrices are added in chunk order.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/pose_elimination.h"
#include "planarkit/internal/pose_plane_model.h"
#include "planarkit/internal/problem_structure.h"

namespace planarkit {
namespace internal {

class DenseSchurSystem final : public PoseEliminationSystem {
 public:
  // Sizes the buffers for a problem of this structure. The arguments outlive every later call. A null
  // pool runs on the calling thread; `use_simd` allows the vectorised rank update (rank_update.h).
  void Reset(const ProblemStructure& structure, ChunkPool* pool, bool use_simd);

  bool Eliminate(const Linearization& at) override;
  bool SolveReduced(PosePlaneStep& step) override;

 private:
  // false when a pose's damped U_i is not positive definite
  bool EliminateChunk(const Linearization& at, int chunk, int thread);
  // B_i and b_i of the batch's poses, stacked pose under pose, into the thread's buffers; false when a
  // pose's damped U_i is not positive definite.
  bool StackBatch(const Linearization& at, const Batch& batch, int thread);
  // Adds a batch's update, formed apart, into the places of its planes in `target`.
  void ScatterBatch(const Batch& batch, int thread, Eigen::MatrixXd& target, Eigen::VectorXd& target_rhs);

  bool use_simd_ = true;
  Eigen::MatrixXd reduced_;  // lower triangle used
  Eigen::VectorXd reduced_rhs_;
  std::vector<Eigen::MatrixXd> reduced_partial_;  // chunks other than 0
  std::vector<Eigen::VectorXd> reduced_rhs_partial_;
  std::vector<Eigen::MatrixXd> stacked_;             // per thread: the batch's B_i, pose under pose
  std::vector<Eigen::VectorXd> stacked_rhs_buffer_;  // per thread: the batch's b_i
  std::vector<Eigen::VectorXd> batch_rhs_buffer_;    // per thread: Σ B_iᵀ b_i over the batch
  std::vector<Eigen::MatrixXd> batch_reduced_;       // per thread: a batch's update before scattering
  std::vector<Eigen::VectorXd> pack_buffer_;         // per thread: the rank update's packed operand (scratch, not zeroed)
};

}  // namespace internal
}  // namespace planarkit
