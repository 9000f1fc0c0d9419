// The lower-triangle pattern of a reduced system made of square blocks, in compressed columns, as a sparse
// Cholesky factorisation reads it (sparse_cholesky.h). The pattern comes from groups: every group is a
// sorted list of the block indices one eliminated unknown couples, and block (i, j) is non-zero when some
// group holds both i and j (the diagonal always is).
//
// Layout: block column j holds its block rows i ≥ j, diagonal first, then increasing. Scalar column b·j + c
// of the diagonal block holds rows b·j + c .. b·j + b − 1, then b rows for every block below.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "planarkit/internal/sparse_cholesky.h"

namespace planarkit {
namespace internal {

// Groups of block indices: group g holds members[begin[g] .. begin[g + 1]), increasing.
struct BlockGroups {
  std::vector<int> begin;
  std::vector<int> members;
  int num_groups() const { return static_cast<int>(begin.size()) - 1; }
};

class ChunkPool;

// The groups that hold each block (the groups transposed): block j is in groups group_of[begin[j] ..
// begin[j + 1]), increasing.
struct BlockMemberships {
  std::vector<int> begin;
  std::vector<int> group_of;
};
BlockMemberships MembershipsOf(int num_blocks, const BlockGroups& groups);

// Calls visit(j, rows) for the block columns j = first .. end − 1 in increasing order with their block rows
// i ≥ j, diagonal first, the others increasing when kSorted (in the order found otherwise, enough to count
// them), until visit returns false; `rows` is reused between calls. `marked` holds num_blocks entries below
// `first` (−1 for a fresh walk) and is this walk's own: walks of disjoint column runs can share the rest.
template <bool kSorted, typename Visit>
void ForEachPatternColumnIn(const BlockGroups& groups, const BlockMemberships& memberships, int first, int end,
                            std::vector<int>& marked, Visit visit) {
  static_assert(std::is_same_v<std::invoke_result_t<Visit, int, const std::vector<int>&>, bool>);
  std::vector<int> rows;
  for (int j = first; j < end; ++j) {
    const auto ju = static_cast<std::size_t>(j);
    rows.assign(1, j);
    marked[ju] = j;
    for (int h = memberships.begin[ju]; h < memberships.begin[ju + 1]; ++h) {
      const auto g = static_cast<std::size_t>(memberships.group_of[static_cast<std::size_t>(h)]);
      for (int m = groups.begin[g]; m < groups.begin[g + 1]; ++m) {
        const int i = groups.members[static_cast<std::size_t>(m)];
        if (i > j && marked[static_cast<std::size_t>(i)] != j) {
          marked[static_cast<std::size_t>(i)] = j;
          rows.push_back(i);
        }
      }
    }
    if (kSorted) {
      std::sort(rows.begin() + 1, rows.end());
    }
    if (!visit(j, rows)) {
      return;
    }
  }
}

// ForEachPatternColumnIn over every block column.
template <bool kSorted = true, typename Visit>
void ForEachPatternColumn(int num_blocks, const BlockGroups& groups, Visit visit) {
  const BlockMemberships memberships = MembershipsOf(num_blocks, groups);
  std::vector<int> marked(static_cast<std::size_t>(num_blocks), -1);
  ForEachPatternColumnIn<kSorted>(groups, memberships, 0, num_blocks, marked, visit);
}

// The walks below take a pool (chunk_pool.h) to walk runs of columns on its threads, one run a thread; the
// results do not depend on it, but for SumOfSquaredColumnBlocks' partial sums.
class BlockPattern {
 public:
  // Lays out the pattern of `num_blocks` block rows and columns of `block_size` scalars each.
  void Build(int num_blocks, int block_size, const BlockGroups& groups, ChunkPool* pool = nullptr);

  // The blocks (i, j), i ≥ j, diagonal included, of the pattern of these groups, without laying it out.
  static std::int64_t CountBlocks(int num_blocks, const BlockGroups& groups, ChunkPool* pool = nullptr);
  // Σ over block columns of the square of their blocks (diagonal included), without laying it out: with
  // block size b, b³/2 times it bounds from below the multiply-adds of a Cholesky factor of the pattern,
  // whose columns hold at least the matrix's.
  // The sum stops as soon as it exceeds `limit`: a result above `limit` is a partial sum (the whole is
  // larger still; which partial sum depends on the pool), one at or below it the whole.
  static double SumOfSquaredColumnBlocks(int num_blocks, const BlockGroups& groups,
                                         double limit = std::numeric_limits<double>::infinity(),
                                         ChunkPool* pool = nullptr);
  // Σ over groups of their size squared: the members the pattern's column walk visits.
  static double SumOfSquaredGroupSizes(const BlockGroups& groups);

  int block_size() const { return block_size_; }
  std::int64_t num_nonzeros() const { return static_cast<std::int64_t>(rows_.size()); }
  // The entry of block (row, column), row ≥ column, which the pattern must hold.
  int Entry(int row, int column) const;
  // Block column `column` holds entries first_entry(column) (its diagonal block) .. end_entry(column) − 1,
  // entry e in block row block_row(e).
  int first_entry(int column) const { return block_column_begin_[static_cast<std::size_t>(column)]; }
  int end_entry(int column) const { return block_column_begin_[static_cast<std::size_t>(column) + 1]; }
  int block_row(int entry) const { return block_row_[static_cast<std::size_t>(entry)]; }
  // Adds a block_size × block_size block (its lower triangle when `diagonal`) at `entry` of block column
  // `column`.
  void AddBlock(int entry, int column, const Eigen::Ref<const Eigen::MatrixXd>& block, bool diagonal,
                std::vector<double>& values) const;
  // Adds `diagonal` to the diagonal of block column `column`'s diagonal block.
  void AddDiagonal(int column, const Eigen::Ref<const Eigen::VectorXd>& diagonal, std::vector<double>& values) const;
  // The pattern's blocks (i, j), i ≥ j, diagonal included: the entries.
  int num_blocks_held() const { return static_cast<int>(block_row_.size()); }
  // For every value of the compressed columns, where block storage holds it: each entry's block column-major
  // with leading dimension ld ≥ block_size, entry after entry (value (a, c) of entry e at
  // ld·block_size·e + ld·c + a; rows block_size .. ld − 1 of a column are padding, never gathered).
  std::vector<int> BlockStorageGather(int leading_dimension) const;
  std::vector<int> BlockStorageGather() const { return BlockStorageGather(block_size_); }
  // The matrix of `values` (num_nonzeros() of them) in this pattern.
  LowerCompressedColumns Matrix(const std::vector<double>& values) const;

 private:
  // Where entry (a, c) of block `entry` (in block column `column`) is held in the values.
  int ValueIndex(int entry, int column, int a, int c) const;

  int num_blocks_ = 0;
  int block_size_ = 1;
  std::vector<int> block_column_begin_;
  std::vector<int> block_row_;
  std::vector<int> column_begin_;
  std::vector<int> rows_;
};

}  // namespace internal
}  // namespace planarkit
