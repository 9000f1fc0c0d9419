#include "planarkit/internal/block_pattern.h"

#include <algorithm>

namespace planarkit {
namespace internal {

std::int64_t BlockPattern::CountBlocks(int num_blocks, const BlockGroups& groups) {
  std::int64_t count = 0;
  ForEachPatternColumn<false>(num_blocks, groups, [&count](int, const std::vector<int>& rows) {
    count += static_cast<std::int64_t>(rows.size());
    return true;
  });
  return count;
}

double BlockPattern::SumOfSquaredColumnBlocks(int num_blocks, const BlockGroups& groups, double limit) {
  double sum = 0.0;
  ForEachPatternColumn<false>(num_blocks, groups, [&sum, limit](int, const std::vector<int>& rows) {
    const auto count = static_cast<double>(rows.size());
    sum += count * count;
    return sum <= limit;
  });
  return sum;
}

double BlockPattern::SumOfSquaredGroupSizes(const BlockGroups& groups) {
  double sum = 0.0;
  for (int g = 0; g < groups.num_groups(); ++g) {
    const auto size =
        static_cast<double>(groups.begin[static_cast<std::size_t>(g) + 1] - groups.begin[static_cast<std::size_t>(g)]);
    sum += size * size;
  }
  return sum;
}

void BlockPattern::Build(int num_blocks, int block_size, const BlockGroups& groups) {
  num_blocks_ = num_blocks;
  block_size_ = block_size;
  block_column_begin_.assign(1, 0);
  block_row_.clear();
  column_begin_.assign(1, 0);
  rows_.clear();
  const int b = block_size;
  ForEachPatternColumn(num_blocks, groups, [this, b](int j, const std::vector<int>& block_rows) {
    block_row_.insert(block_row_.end(), block_rows.begin(), block_rows.end());
    block_column_begin_.push_back(static_cast<int>(block_row_.size()));
    for (int c = 0; c < b; ++c) {
      for (int a = c; a < b; ++a) {
        rows_.push_back(b * j + a);
      }
      for (std::size_t r = 1; r < block_rows.size(); ++r) {
        for (int a = 0; a < b; ++a) {
          rows_.push_back(b * block_rows[r] + a);
        }
      }
      column_begin_.push_back(static_cast<int>(rows_.size()));
    }
    return true;
  });
}

int BlockPattern::Entry(int row, int column) const {
  const auto first = block_row_.begin() + block_column_begin_[static_cast<std::size_t>(column)];
  const auto end = block_row_.begin() + block_column_begin_[static_cast<std::size_t>(column) + 1];
  return static_cast<int>(std::lower_bound(first, end, row) - block_row_.begin());
}

int BlockPattern::ValueIndex(int entry, int column, int a, int c) const {
  const int b = block_size_;
  const int start = column_begin_[static_cast<std::size_t>(b * column + c)];
  const int diagonal = block_column_begin_[static_cast<std::size_t>(column)];
  if (entry == diagonal) {
    return start + (a - c);  // a ≥ c
  }
  return start + (b - c) + b * (entry - diagonal - 1) + a;
}

void BlockPattern::AddBlock(int entry, int column, const Eigen::Ref<const Eigen::MatrixXd>& block, bool diagonal,
                            std::vector<double>& values) const {
  const int b = block_size_;
  for (int c = 0; c < b; ++c) {
    const int first_row = diagonal ? c : 0;
    double* target = values.data() + ValueIndex(entry, column, first_row, c);
    for (int a = first_row; a < b; ++a) {
      target[a - first_row] += block(a, c);
    }
  }
}

void BlockPattern::AddDiagonal(int column, const Eigen::Ref<const Eigen::VectorXd>& diagonal,
                               std::vector<double>& values) const {
  const int entry = block_column_begin_[static_cast<std::size_t>(column)];
  for (int c = 0; c < block_size_; ++c) {
    values[static_cast<std::size_t>(ValueIndex(entry, column, c, c))] += diagonal(c);
  }
}

std::vector<int> BlockPattern::BlockStorageGather(int leading_dimension) const {
  const int b = block_size_;
  const int ld = leading_dimension;
  std::vector<int> gather(rows_.size(), 0);
  for (int j = 0; j < num_blocks_; ++j) {
    const int diagonal = block_column_begin_[static_cast<std::size_t>(j)];
    for (int entry = diagonal; entry < block_column_begin_[static_cast<std::size_t>(j) + 1]; ++entry) {
      for (int c = 0; c < b; ++c) {
        for (int a = entry == diagonal ? c : 0; a < b; ++a) {
          gather[static_cast<std::size_t>(ValueIndex(entry, j, a, c))] = ld * b * entry + ld * c + a;
        }
      }
    }
  }
  return gather;
}

LowerCompressedColumns BlockPattern::Matrix(const std::vector<double>& values) const {
  return LowerCompressedColumns{block_size_ * num_blocks_, column_begin_.data(), rows_.data(), values.data()};
}

}  // namespace internal
}  // namespace planarkit
