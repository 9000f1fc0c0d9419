// The sparse Schur elimination of the pose–plane step that eliminates the free planes
// (plane_elimination.h for the reduced system over the free poses). The reduced matrix is stored in the
// camera co-visibility pattern (block_pattern.h, 6×6 blocks) and factored by a sparse Cholesky
// factorisation whose ordering and symbolic factor are computed once, in Reset. It is assembled plane by
// plane in block storage (each 6×6 block of the pattern's lower triangle as 36 consecutive values,
// rank_update.h), every pair of a plane's poses summed straight into its block, and gathered once per
// step into the pattern's compressed columns.
#pragma once

#include <memory>
#include <vector>

#include "planarkit/internal/block_pattern.h"
#include "planarkit/internal/plane_elimination.h"
#include "planarkit/internal/sparse_cholesky.h"

namespace planarkit {
namespace internal {

class SparsePlaneSchurSystem final : public PlaneEliminationSystem {
 public:
  // Sizes the buffers for a problem of this structure, lays out the pattern and analyses it with
  // `factorisation` (null: the library's, sparse_cholesky.h). The arguments outlive every later call. A
  // null pool runs on the calling thread; `use_simd` allows the vectorised block products. False when the
  // analysis fails.
  bool Reset(const ProblemStructure& structure, ChunkPool* pool, bool use_simd,
             std::unique_ptr<SparseCholesky> factorisation = nullptr);

  // Multiply-adds of one numeric factorisation, as the analysis predicts them.
  double PredictedFactorFlops() const;

 private:
  bool AnalyzePattern(std::unique_ptr<SparseCholesky> factorisation);
  // Every plane's pairs of poses as pattern entries, and where block storage holds each value.
  void LayOutPairs();
  void ClearChunk(int chunk) override;
  void SubtractPlaneProducts(int plane, int n, int chunk, int thread) override;
  void SumChunksAndAddPoses(const NormalBlocks& blocks) override;
  bool FactorAndSolve() override;
  // The damped U of every free pose into the diagonal blocks of the summed block storage, then the
  // compressed columns' values from it.
  void GatherValues(const NormalBlocks& blocks);

  BlockPattern pattern_;
  std::vector<int> plane_pair_begin_;  // free plane → its first pair's pattern entry
  std::vector<int> pair_entry_;
  std::vector<int> gather_;  // value → its place in block storage
  // Per chunk: its share of the reduced matrix in block storage, kSixBlockValues per pattern entry.
  std::vector<BlockValues> block_values_;
  std::vector<double> values_;                    // the summed matrix in the pattern's compressed columns
  std::vector<std::vector<double>> pack_buffer_;  // per thread: the block products' packed operand
  std::unique_ptr<SparseCholesky> cholesky_;
};

}  // namespace internal
}  // namespace planarkit
