/*
 * Forms the reduced plane system from whitened pose blocks and solves it for the plane step.
 * Eliminate runs the chunks, each of which stacks a batch's poses and subtracts their product from
 * a matrix owned by that chunk, then merges the chunks and adds the planes' own terms.
 * SolveReduced consumes that result by factoring it in place, so each solve needs a fresh
 * Eliminate that returned true. Matrices are kept in their lower triangles, and scratch buffers
 * are per thread and reused from batch to batch.
 */
#include "planarkit/internal/dense_schur_system.h"

#include <Eigen/Cholesky>

#include "planarkit/internal/rank_update.h"

namespace planarkit {
namespace internal {

void DenseSchurSystem::Reset(const ProblemStructure& structure, ChunkPool* pool, bool use_simd) {
  ResetPoseElimination(structure, pool);
  use_simd_ = use_simd;
  const auto num_chunks = static_cast<std::size_t>(structure.num_chunks);
  const auto num_threads = static_cast<std::size_t>(structure.num_threads_used);
  const Eigen::Index reduced_size = 3 * static_cast<Eigen::Index>(structure.num_free_planes);
  reduced_.resize(reduced_size, reduced_size);
  reduced_rhs_.resize(reduced_size);
  reduced_partial_.resize(num_chunks);
  reduced_rhs_partial_.resize(num_chunks);
  // Element 0 stays empty because chunk 0 sums straight into reduced_, which saves one full
  // matrix.
  for (std::size_t c = 1; c < num_chunks; ++c) {
    reduced_partial_[c].resize(reduced_size, reduced_size);
    reduced_rhs_partial_[c].resize(reduced_size);
  }
  // The scatter scratch is allocated only if some batch's columns differ from the reduced
  // matrix's; other problems never touch it.
  bool any_scattered = false;
  for (const Batch& batch : structure.batches) {
    any_scattered = any_scattered || !batch.covers_all_in_order;
  }
  stacked_.resize(num_threads);
  stacked_rhs_buffer_.resize(num_threads);
  batch_rhs_buffer_.resize(num_threads);
  batch_reduced_.resize(num_threads);
  pack_buffer_.resize(num_threads);
  for (std::size_t t = 0; t < num_threads; ++t) {
    stacked_[t].resize(structure.max_batch_rows, structure.max_batch_cols);
    pack_buffer_[t].resize(RankUpdatePackSize(structure.max_batch_rows, structure.max_batch_cols));
    stacked_rhs_buffer_[t].resize(structure.max_batch_rows);
    batch_rhs_buffer_[t].resize(structure.max_batch_cols);
    if (any_scattered) {
      batch_reduced_[t].resize(structure.max_batch_cols, structure.max_batch_cols);
    }
  }
}

// Builds each pose's rows from the inverse of its damped block's Cholesky factor, so that the
// stack's product with its own transpose sums the eliminated terms of the whole batch. The buffers
// are sized for the largest batch, and only the top left corner belongs to this one.
bool DenseSchurSystem::StackBatch(const Linearization& at, const Batch& batch, int thread) {
  const auto tu = static_cast<std::size_t>(thread);
  const Eigen::Index cols = 3 * static_cast<Eigen::Index>(batch.planes.size());
  const Eigen::Index rows = 6 * static_cast<Eigen::Index>(batch.end_pose - batch.first_pose);
  auto stacked_block = stacked_[tu].topLeftCorner(rows, cols);
  auto stacked_rhs = stacked_rhs_buffer_[tu].head(rows);
  // A pose that misses some of the batch's planes leaves those blocks unwritten, and they would
  // keep values from an earlier batch. When all poses are dense every entry is overwritten, so the
  // clearing can be skipped.
  if (!batch.all_poses_dense) {
    stacked_block.setZero();
  }
  for (int p = batch.first_pose; p < batch.end_pose; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    // Must come before pose_factor_ is read below, as it supplies this pose's inverse factor.
    if (!FactorPose(*at.blocks, p)) {
      return false;
    }
    const Matrix6d& L_inverse = pose_factor_[pu];
    // Rows count from the batch's first pose: with first_pose 10, pose 12 starts at row 12.
    const Eigen::Index row = 6 * static_cast<Eigen::Index>(p - batch.first_pose);
    stacked_rhs.segment<6>(row).noalias() = L_inverse * at.blocks->g_p[pu];
    // A dense pose's slots are the batch's planes in order, each once: its blocks fill its rows.
    at.model->LeftMultipliedCouplings(p, L_inverse, stacked_block.middleRows(row, 6), structure_->pose_dense[pu] != 0);
  }
  return true;
}

void DenseSchurSystem::ScatterBatch(const Batch& batch, int thread, Eigen::MatrixXd& target,
                                    Eigen::VectorXd& target_rhs) {
  const auto tu = static_cast<std::size_t>(thread);
  const Eigen::Index cols = 3 * static_cast<Eigen::Index>(batch.planes.size());
  const Eigen::Index rows = 6 * static_cast<Eigen::Index>(batch.end_pose - batch.first_pose);
  const auto stacked_block = stacked_[tu].topLeftCorner(rows, cols);
  const auto batch_rhs = batch_rhs_buffer_[tu].head(cols);
  auto update = batch_reduced_[tu].topLeftCorner(cols, cols);
  // Zeroed because the rank update accumulates, and the scratch holds the thread's last scattered
  // batch.
  update.triangularView<Eigen::Lower>().setZero();
  LowerRankUpdate(stacked_block, update, pack_buffer_[tu].data(), use_simd_);
  const Eigen::Index n = static_cast<Eigen::Index>(batch.planes.size());
  for (Eigen::Index a = 0; a < n; ++a) {
    // Batch column to reduced row: for planes {2, 5}, a = 1 and c = 0 move the block at (3, 0) to
    // (15, 6). The batch's planes must increase for this to stay in the lower triangle.
    const Eigen::Index at = 3 * batch.planes[static_cast<std::size_t>(a)];
    for (Eigen::Index c = 0; c < a; ++c) {
      target.block<3, 3>(at, 3 * batch.planes[static_cast<std::size_t>(c)]) += update.block<3, 3>(3 * a, 3 * c);
    }
    // The upper half of the scratch's diagonal blocks is never cleared, so it must not be copied.
    target.block<3, 3>(at, at).triangularView<Eigen::Lower>() += update.block<3, 3>(3 * a, 3 * a);
    target_rhs.segment<3>(at) += batch_rhs.segment<3>(3 * a);
  }
}

bool DenseSchurSystem::EliminateChunk(const Linearization& at, int chunk, int thread) {
  const auto cu = static_cast<std::size_t>(chunk);
  const auto tu = static_cast<std::size_t>(thread);
  // Each chunk writes to its own target, so chunks can run at the same time without locks.
  Eigen::MatrixXd& target = chunk == 0 ? reduced_ : reduced_partial_[cu];
  Eigen::VectorXd& target_rhs = chunk == 0 ? reduced_rhs_ : reduced_rhs_partial_[cu];
  target.triangularView<Eigen::Lower>().setZero();
  target_rhs.setZero();
  for (int b = structure_->batch_bounds[cu]; b < structure_->batch_bounds[cu + 1]; ++b) {
    const Batch& batch = structure_->batches[static_cast<std::size_t>(b)];
    if (!StackBatch(at, batch, thread)) {
      // Leaves the target partly summed, so the reduced system is unusable after a failure.
      return false;
    }
    const Eigen::Index cols = 3 * static_cast<Eigen::Index>(batch.planes.size());
    const Eigen::Index rows = 6 * static_cast<Eigen::Index>(batch.end_pose - batch.first_pose);
    const auto stacked_block = stacked_[tu].topLeftCorner(rows, cols);
    auto batch_rhs = batch_rhs_buffer_[tu].head(cols);
    // Right-hand side share of the batch, read from the stack that the rank update also uses.
    batch_rhs.noalias() = stacked_block.transpose() * stacked_rhs_buffer_[tu].head(rows);
    // The batch's columns are then exactly the reduced matrix's, so the update goes straight into
    // the target and the right-hand sides have equal length.
    if (batch.covers_all_in_order) {
      LowerRankUpdate(stacked_block, target.topLeftCorner(cols, cols), pack_buffer_[tu].data(), use_simd_);
      target_rhs += batch_rhs;
    } else {
      ScatterBatch(batch, thread, target, target_rhs);
    }
  }
  return true;
}

bool DenseSchurSystem::Eliminate(const Linearization& at) {
  if (!EliminateChunks([this, &at](int chunk, int thread) { return EliminateChunk(at, chunk, thread); })) {
    return false;
  }
  const int num_chunks = structure_->num_chunks;
  // Fixed chunk order, whatever order the threads finished in, so the rounded sums repeat.
  for (int c = 1; c < num_chunks; ++c) {
    const auto cu = static_cast<std::size_t>(c);
    reduced_.triangularView<Eigen::Lower>() += reduced_partial_[cu];
    reduced_rhs_ += reduced_rhs_partial_[cu];
  }
  // The chunks hold only the subtracted pose products. Adding V and the damping here, once per
  // plane after the merge, completes the matrix, and subtracting g_l completes the right-hand
  // side.
  for (int l = 0; l < structure_->num_free_planes; ++l) {
    const auto lu = static_cast<std::size_t>(l);
    auto block = reduced_.block<3, 3>(3 * l, 3 * l);
    block.triangularView<Eigen::Lower>() += at.blocks->V[lu];
    block.diagonal() += plane_damping_[lu];
    reduced_rhs_.segment<3>(3 * l) -= at.blocks->g_l[lu];
  }
  return true;
}

bool DenseSchurSystem::SolveReduced(PosePlaneStep& step) {
  if (structure_->num_free_planes == 0) {
    step.planes.resize(0);
    return true;
  }
  // Eigen::LLT's own factorisation and solves, without the LLT object, whose compute first takes the
  // matrix's L1 norm for a condition estimate a step never asks for.
  using Traits = Eigen::internal::LLT_Traits<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower>;
  // The Ref shares reduced_'s storage, so the factor replaces the matrix.
  Eigen::Ref<Eigen::MatrixXd> factor(reduced_);
  if (!Traits::inplace_decomposition(factor)) {
    return false;
  }
  step.planes = reduced_rhs_;
  // Forward substitution with L, then back substitution with its transpose; the order matters, as
  // the second starts from the first's result.
  Traits::getL(factor).solveInPlace(step.planes);
  Traits::getU(factor).solveInPlace(step.planes);
  // A NaN pivot passes Eigen's test for a pivot at or below zero, so a successful factorisation
  // does not yet prove a finite step.
  return step.planes.allFinite();
}

}  // namespace internal
}  // namespace planarkit
