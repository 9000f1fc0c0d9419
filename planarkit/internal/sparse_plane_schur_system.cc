/*
 * Assembles the reduced matrix over the free poses in 6×6 blocks and solves it by sparse Cholesky.
 * Reset fixes the pattern, its symbolic analysis and the index tables, which later steps reuse.
 * Within a step, planes are subtracted into block storage kept per chunk, the chunks are summed
 * into the first, the damped pose blocks are added, and the result is gathered into compressed
 * columns for factoring. Chunks must be cleared before planes are subtracted, since the products
 * accumulate.
 */
#include "planarkit/internal/sparse_plane_schur_system.h"

#include <utility>

#include "planarkit/internal/covisibility.h"
#include "planarkit/internal/rank_update.h"

namespace planarkit {
namespace internal {

bool SparsePlaneSchurSystem::Reset(const ProblemStructure& structure, ChunkPool* pool, bool use_simd,
                                   std::unique_ptr<SparseCholesky> factorisation) {
  // Must come first: AnalyzePattern reads the structure, pool and entry tables held by the base.
  ResetPlaneElimination(structure, pool, use_simd);
  const bool analysed = AnalyzePattern(std::move(factorisation));
  const auto num_chunks = static_cast<std::size_t>(structure.num_chunks);
  const auto num_threads = static_cast<std::size_t>(structure.num_threads_used);
  // Sized only now because the block count is known once AnalyzePattern has built the pattern.
  block_values_.assign(num_chunks,
                       BlockValues(kSixBlockValues * static_cast<std::size_t>(pattern_.num_blocks_held())));
  values_.assign(static_cast<std::size_t>(pattern_.num_nonzeros()), 0.0);
  pack_buffer_.assign(num_threads,
                      std::vector<double>(static_cast<std::size_t>(SixBlockPairPackSize(max_plane_poses_))));
  return analysed;
}

bool SparsePlaneSchurSystem::AnalyzePattern(std::unique_ptr<SparseCholesky> factorisation) {
  pattern_.Build(structure_->num_free_poses, 6, CollectPlaneObservers(*structure_), pool_);
  if (structure_->num_free_poses == 0) {
    LayOutPairs();
    return true;
  }
  const std::vector<double> zeros(static_cast<std::size_t>(pattern_.num_nonzeros()), 0.0);
  cholesky_ = factorisation ? std::move(factorisation) : MakeSparseCholesky(use_simd_, pool_);
  // The analysis, the longest part of the set-up, alongside the pairs' layout (which shares nothing with the
  // analysis but the pattern, read by both) when there are threads.
  bool analysed = true;
  // Only chunk 0 writes `analysed`, and it is read after RunChunks returns, so the two tasks need
  // no lock.
  RunChunks(pool_, 2, [this, &analysed, &zeros](int chunk, int) {
    if (chunk == 0) {
      analysed = cholesky_->Analyze(pattern_.Matrix(zeros));
    } else {
      LayOutPairs();
    }
  });
  return analysed;
}

void SparsePlaneSchurSystem::LayOutPairs() {
  plane_pair_begin_.assign(1, 0);
  pair_entry_.clear();
  for (int k = 0; k < structure_->num_free_planes; ++k) {
    const int first = plane_entry_begin_[static_cast<std::size_t>(k)];
    const int end = plane_entry_begin_[static_cast<std::size_t>(k) + 1];
    for (int a = first; a < end; ++a) {
      // Pairs run row by row over the lower triangle, diagonal included: 3 entries give (0,0),
      // (1,0), (1,1), (2,0), (2,1), (2,2), so n entries give n(n + 1)/2 pairs. The block products
      // read pair_entry_ in this order.
      for (int b = first; b <= a; ++b) {
        pair_entry_.push_back(
            pattern_.Entry(entry_pose_[static_cast<std::size_t>(plane_entries_[static_cast<std::size_t>(a)])],
                           entry_pose_[static_cast<std::size_t>(plane_entries_[static_cast<std::size_t>(b)])]));
      }
    }
    plane_pair_begin_.push_back(static_cast<int>(pair_entry_.size()));
  }
  gather_ = pattern_.BlockStorageGather();
}

double SparsePlaneSchurSystem::PredictedFactorFlops() const {
  return cholesky_ ? cholesky_->PredictedFactorFlops() : 0.0;
}

void SparsePlaneSchurSystem::ClearChunk(int chunk) {
  BlockValues& values = block_values_[static_cast<std::size_t>(chunk)];
  std::fill(values.begin(), values.end(), 0.0);
}

void SparsePlaneSchurSystem::SubtractPlaneProducts(int plane, int n, int chunk, int thread) {
  // Scratch is indexed by thread but the sums by chunk, so chunks running at once never write the
  // same blocks.
  const auto tu = static_cast<std::size_t>(thread);
  const auto stacked = stacked_[tu].leftCols(6 * n);
  SubtractSixBlockPairProducts(
      stacked.data(), stacked.outerStride(), n, pair_entry_.data() + plane_pair_begin_[static_cast<std::size_t>(plane)],
      block_values_[static_cast<std::size_t>(chunk)].data(), pack_buffer_[tu].data(), BestSimdPath(use_simd_));
}

void SparsePlaneSchurSystem::SumChunksAndAddPoses(const NormalBlocks& blocks) {
  // Adding in chunk order keeps the rounding independent of which thread ran which chunk.
  for (std::size_t c = 1; c < block_values_.size(); ++c) {
    for (std::size_t v = 0; v < block_values_[0].size(); ++v) {
      block_values_[0][v] += block_values_[c][v];
    }
  }
  GatherValues(blocks);
}

void SparsePlaneSchurSystem::GatherValues(const NormalBlocks& blocks) {
  BlockValues& sum = block_values_[0];
  for (int p = 0; p < structure_->num_free_poses; ++p) {
    // Entry e starts at value 36·e, so entry 2 starts at 72.
    Eigen::Map<Matrix6d> block(sum.data() + kSixBlockValues * static_cast<std::ptrdiff_t>(pattern_.Entry(p, p)));
    // The lower triangle is enough, as the factorisation takes only that half of the matrix.
    block.triangularView<Eigen::Lower>() += DampedPoseBlock(blocks, p);
  }
  for (std::size_t v = 0; v < values_.size(); ++v) {
    values_[v] = sum[static_cast<std::size_t>(gather_[v])];
  }
}

bool SparsePlaneSchurSystem::FactorAndSolve() {
  // A matrix that is not positive definite returns here, before pose_step_ is written.
  if (!cholesky_->Factorize(pattern_.Matrix(values_))) {
    return false;
  }
  cholesky_->Solve(rhs_[0], pose_step_);
  return true;
}

}  // namespace internal
}  // namespace planarkit
