/*
 * Accumulates the reduced pose matrix in one dense matrix per chunk, then solves it in place. A
 * chunk's matrix must be cleared before plane products are added to it, and the chunks must be
 * summed into matrix 0 before factoring. Only lower triangles are written or read on the way, so
 * the upper halves hold arbitrary values. Scratch for a plane's product belongs to a thread, while
 * results belong to a chunk.
 */
#include "planarkit/internal/dense_plane_schur_system.h"

#include <Eigen/Cholesky>

#include "planarkit/internal/rank_update.h"

namespace planarkit {
namespace internal {

void DensePlaneSchurSystem::Reset(const ProblemStructure& structure, ChunkPool* pool, bool use_simd) {
  ResetPlaneElimination(structure, pool, use_simd);
  const auto num_chunks = static_cast<std::size_t>(structure.num_chunks);
  const auto num_threads = static_cast<std::size_t>(structure.num_threads_used);
  const Eigen::Index size = 6 * static_cast<Eigen::Index>(structure.num_free_poses);
  const Eigen::Index widest = 6 * static_cast<Eigen::Index>(max_plane_poses_);
  // Sized but not zeroed: the entries are meaningless until ClearChunk runs.
  dense_.assign(num_chunks, Eigen::MatrixXd(size, size));
  update_.assign(num_threads, Eigen::MatrixXd(widest, widest));
  pack_buffer_.assign(num_threads, std::vector<double>(static_cast<std::size_t>(RankUpdatePackSize(3, widest))));
}

void DensePlaneSchurSystem::ClearChunk(int chunk) {
  dense_[static_cast<std::size_t>(chunk)].triangularView<Eigen::Lower>().setZero();
}

void DensePlaneSchurSystem::AddPoseBlock(int plane, int a, int b, const Eigen::Ref<const Eigen::MatrixXd>& block,
                                         int chunk) {
  const auto cu = static_cast<std::size_t>(chunk);
  const int first = plane_entry_begin_[static_cast<std::size_t>(plane)];
  // a and b count within the plane's own entries; this maps them to free poses. For a > b the row
  // pose must be the larger, or the block would land in the unused upper triangle.
  const int row_pose = entry_pose_[static_cast<std::size_t>(plane_entries_[static_cast<std::size_t>(first + a)])];
  const int column_pose = entry_pose_[static_cast<std::size_t>(plane_entries_[static_cast<std::size_t>(first + b)])];
  auto target = dense_[cu].block<6, 6>(6 * row_pose, 6 * column_pose);
  // A diagonal block's upper half was never set in the scratch matrix, so only its lower half may
  // be added.
  if (a == b) {
    target.triangularView<Eigen::Lower>() += block;
  } else {
    target += block;
  }
}

void DensePlaneSchurSystem::SubtractPlaneProducts(int plane, int n, int chunk, int thread) {
  const auto tu = static_cast<std::size_t>(thread);
  const auto stacked = stacked_[tu].leftCols(6 * n);
  auto update = update_[tu].topLeftCorner(6 * n, 6 * n);
  // The rank update accumulates into its target, and this scratch still holds the thread's
  // previous plane.
  update.triangularView<Eigen::Lower>().setZero();
  LowerRankUpdate(stacked, update, pack_buffer_[tu].data(), use_simd_);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b <= a; ++b) {
      AddPoseBlock(plane, a, b, update.block(6 * a, 6 * b, 6, 6), chunk);
    }
  }
}

void DensePlaneSchurSystem::SumChunksAndAddPoses(const NormalBlocks& blocks) {
  // Adding in chunk order keeps the rounding independent of which thread finished first.
  for (std::size_t c = 1; c < dense_.size(); ++c) {
    dense_[0].triangularView<Eigen::Lower>() += dense_[c];
  }
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    dense_[0].block<6, 6>(6 * p, 6 * p).triangularView<Eigen::Lower>() += DampedPoseBlock(blocks, p);
  }
}

bool DensePlaneSchurSystem::FactorAndSolve() {
  // Factors through a Ref, so the factor overwrites matrix 0 and the system must be rebuilt before
  // another solve.
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(dense_[0]);
  if (llt.info() != Eigen::Success) {
    return false;
  }
  // Reached only after a successful factorisation; on failure the previous pose step stays as it
  // was.
  pose_step_ = rhs_[0];
  llt.solveInPlace(pose_step_);
  return true;
}

}  // namespace internal
}  // namespace planarkit
