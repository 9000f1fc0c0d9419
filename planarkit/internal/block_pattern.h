// The lower-triangle pattern of a reduced system made of square blocks, in compressed columns, as a sparse
// Cholesky factorisation reads it (sparse_cholesky.h). The pattern comes from groups: every group is a
// sorted list of the block indices one eliminated unknown couples, and block (i, j) is non-zero when some
// group holds both i and j (the diagonal always is).
//
// Layout: block column j holds its block rows i ≥ j, diagonal first, then increasing. Scalar column b·j + c
// of the diagonal block holds rows b·j + c .. b·j + b − 1, then b rows for every block below.
#pragma once

#include <Eigen/Core>
#include <cstdint>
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

class BlockPattern {
 public:
  // Lays out the pattern of `num_blocks` block rows and columns of `block_size` scalars each.
  void Build(int num_blocks, int block_size, const BlockGroups& groups);

  // The blocks (i, j), i ≥ j, diagonal included, of the pattern of these groups, without laying it out.
  static std::int64_t CountBlocks(int num_blocks, const BlockGroups& groups);
  // Σ over block columns of the square of their blocks (diagonal included), without laying it out: with
  // block size b, b³/2 times it bounds from below the multiply-adds of a Cholesky factor of the pattern,
  // whose columns hold at least the matrix's.
  static double SumOfSquaredColumnBlocks(int num_blocks, const BlockGroups& groups);

  int block_size() const { return block_size_; }
  std::int64_t num_nonzeros() const { return static_cast<std::int64_t>(rows_.size()); }
  // The entry of block (row, column), row ≥ column, which the pattern must hold.
  int Entry(int row, int column) const;
  // Adds a block_size × block_size block (its lower triangle when `diagonal`) at `entry` of block column
  // `column`.
  void AddBlock(int entry, int column, const Eigen::Ref<const Eigen::MatrixXd>& block, bool diagonal,
                std::vector<double>& values) const;
  // Adds `diagonal` to the diagonal of block column `column`'s diagonal block.
  void AddDiagonal(int column, const Eigen::Ref<const Eigen::VectorXd>& diagonal, std::vector<double>& values) const;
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
