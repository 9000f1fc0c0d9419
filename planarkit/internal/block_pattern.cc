/*
 * Turns groups of coupled block indices into a sparsity pattern held at two levels, blocks and
 * scalar rows, then finds where a block's values lie in it. The groups are first transposed, so
 * that a column's rows can be gathered from the groups that hold it. Counting and layout share
 * that column walk, run serially without a pool or as separate column runs whose results are
 * joined in order. Build must come before the lookups, which rely on the order it leaves: diagonal
 * block first, rows increasing. The values stay in the caller's arrays; the pattern supplies just
 * the indices.
 */
#include "planarkit/internal/block_pattern.h"

#include <algorithm>
#include <numeric>

#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/problem_structure.h"

namespace planarkit {
namespace internal {

// Transposes by counting sort, in time linear in members and blocks. Members must lie in 0 ..
// num_blocks − 1, as they index the counts unchecked. With 3 blocks and groups {0, 2} and {1, 2},
// begin becomes 0, 1, 2, 4 and group_of 0, 1, 0, 1.
BlockMemberships MembershipsOf(int num_blocks, const BlockGroups& groups) {
  const auto n = static_cast<std::size_t>(num_blocks);
  BlockMemberships memberships;
  memberships.begin.assign(n + 1, 0);
  // Counts go one place late, so that the running sum below turns begin[j] into the number of
  // memberships before block j.
  for (const int member : groups.members) {
    ++memberships.begin[static_cast<std::size_t>(member) + 1];
  }
  for (std::size_t j = 0; j < n; ++j) {
    memberships.begin[j + 1] += memberships.begin[j];
  }
  memberships.group_of.resize(groups.members.size());
  // The next free place of each block, in a copy because begin has to keep the starts. Groups are
  // taken in increasing order, which is what leaves each block's list increasing.
  std::vector<int> fill(memberships.begin.begin(), memberships.begin.end() - 1);
  for (int g = 0; g < groups.num_groups(); ++g) {
    for (int m = groups.begin[static_cast<std::size_t>(g)]; m < groups.begin[static_cast<std::size_t>(g) + 1]; ++m) {
      memberships.group_of[static_cast<std::size_t>(
          fill[static_cast<std::size_t>(groups.members[static_cast<std::size_t>(m)])]++)] = g;
    }
  }
  return memberships;
}

namespace {

// A walk of the pattern's columns split into runs, one a thread of the pool, each run's columns of about
// equal work (a column visits the members of the groups that hold it).
class ColumnRuns {
 public:
  ColumnRuns(int num_blocks, const BlockGroups& groups, ChunkPool& pool)
      : num_blocks_(num_blocks), groups_(groups), memberships_(MembershipsOf(num_blocks, groups)), pool_(pool) {
    // Starting at 1 gives a column that no group holds some work too: it is still visited for its
    // diagonal.
    std::vector<double> work(static_cast<std::size_t>(num_blocks), 1.0);
    for (std::size_t j = 0; j < work.size(); ++j) {
      for (int h = memberships_.begin[j]; h < memberships_.begin[j + 1]; ++h) {
        const auto g = static_cast<std::size_t>(memberships_.group_of[static_cast<std::size_t>(h)]);
        work[j] += static_cast<double>(groups.begin[g + 1] - groups.begin[g]);
      }
    }
    bounds_ = BalancedBounds(work, pool.size());
  }

  int size() const { return static_cast<int>(bounds_.size()) - 1; }

  // visit(run, j, rows) for every column j of every run, each run on a thread of its own.
  template <bool kSorted, typename Visit>
  void ForEachColumn(Visit visit) {
    // All runs call the same `visit` concurrently, so a visitor must write only to what belongs to
    // its `run`. Returning false ends that run alone; the others go on.
    RunChunks(&pool_, size(), [this, &visit](int run, int) {
      // Marks hold the column that last found a row, so they need no clearing between columns, but
      // two runs sharing them would overwrite each other's marks and could list a row twice.
      std::vector<int> marked(static_cast<std::size_t>(num_blocks_), -1);
      ForEachPatternColumnIn<kSorted>(groups_, memberships_, bounds_[static_cast<std::size_t>(run)],
                                      bounds_[static_cast<std::size_t>(run) + 1], marked,
                                      [&visit, run](int j, const std::vector<int>& rows) { return visit(run, j, rows); });
    });
  }

 private:
  int num_blocks_;
  // Held by reference: the groups must outlive this object.
  const BlockGroups& groups_;
  BlockMemberships memberships_;
  ChunkPool& pool_;
  std::vector<int> bounds_;
};

// Block column j (its block rows `block_rows`, diagonal first) appended to a pattern's arrays, the ends of
// its block column and of its scalar columns pushed as the arrays' sizes.
void AppendColumn(int j, const std::vector<int>& block_rows, int b, std::vector<int>& block_row,
                  std::vector<int>& block_column_end, std::vector<int>& rows, std::vector<int>& column_end) {
  block_row.insert(block_row.end(), block_rows.begin(), block_rows.end());
  block_column_end.push_back(static_cast<int>(block_row.size()));
  // With b = 2, j = 1 and block rows {1, 3}, scalar column 2 gets rows 2, 3, 6, 7 and column 3
  // gets rows 3, 6, 7, so the ends grow by 4 and then 3.
  for (int c = 0; c < b; ++c) {
    for (int a = c; a < b; ++a) {
      rows.push_back(b * j + a);
    }
    // Starts at 1 because block_rows[0] is the diagonal block, whose lower triangle was just
    // written.
    for (std::size_t r = 1; r < block_rows.size(); ++r) {
      for (int a = 0; a < b; ++a) {
        rows.push_back(b * block_rows[r] + a);
      }
    }
    column_end.push_back(static_cast<int>(rows.size()));
  }
}

// Appends `ends` (counted from the start of a run) to `begins`, shifted by `offset`.
void AppendShifted(const std::vector<int>& ends, int offset, std::vector<int>& begins) {
  for (const int end : ends) {
    begins.push_back(end + offset);
  }
}

}  // namespace

std::int64_t BlockPattern::CountBlocks(int num_blocks, const BlockGroups& groups, ChunkPool* pool) {
  if (pool == nullptr) {
    std::int64_t count = 0;
    // Unsorted, since a count does not depend on the order of the rows.
    ForEachPatternColumn<false>(num_blocks, groups, [&count](int, const std::vector<int>& rows) {
      count += static_cast<std::int64_t>(rows.size());
      return true;
    });
    return count;
  }
  ColumnRuns runs(num_blocks, groups, *pool);
  std::vector<std::int64_t> counts(static_cast<std::size_t>(runs.size()), 0);
  runs.ForEachColumn<false>([&counts](int run, int, const std::vector<int>& rows) {
    counts[static_cast<std::size_t>(run)] += static_cast<std::int64_t>(rows.size());
    return true;
  });
  return std::accumulate(counts.begin(), counts.end(), std::int64_t{0});
}

// On threads each run stops once its own sum exceeds `limit`; the runs' sums are whole numbers, so their
// total, exact, is the serial walk's whenever no run stops.
double BlockPattern::SumOfSquaredColumnBlocks(int num_blocks, const BlockGroups& groups, double limit,
                                              ChunkPool* pool) {
  if (pool == nullptr) {
    double sum = 0.0;
    ForEachPatternColumn<false>(num_blocks, groups, [&sum, limit](int, const std::vector<int>& rows) {
      const auto count = static_cast<double>(rows.size());
      sum += count * count;
      // Tested after adding, so the column that crosses the limit is in the result.
      return sum <= limit;
    });
    return sum;
  }
  ColumnRuns runs(num_blocks, groups, *pool);
  std::vector<double> sums(static_cast<std::size_t>(runs.size()), 0.0);
  runs.ForEachColumn<false>([&sums, limit](int run, int, const std::vector<int>& rows) {
    const auto count = static_cast<double>(rows.size());
    double& sum = sums[static_cast<std::size_t>(run)];
    sum += count * count;
    // A run that stops has passed the limit by itself, and squares are never negative, so the
    // total passes it too. With limit 10 and column counts 3, 2 in one run and 2, 1 in another,
    // the sums are 13 and 5: 18 in all, where the serial walk stops at 13.
    return sum <= limit;
  });
  return std::accumulate(sums.begin(), sums.end(), 0.0);
}

// A group of s members is scanned once for each of the s columns it belongs to, hence s². Needs no
// transposition, just the group bounds.
double BlockPattern::SumOfSquaredGroupSizes(const BlockGroups& groups) {
  double sum = 0.0;
  for (int g = 0; g < groups.num_groups(); ++g) {
    const auto size =
        static_cast<double>(groups.begin[static_cast<std::size_t>(g) + 1] - groups.begin[static_cast<std::size_t>(g)]);
    sum += size * size;
  }
  return sum;
}

void BlockPattern::Build(int num_blocks, int block_size, const BlockGroups& groups, ChunkPool* pool) {
  num_blocks_ = num_blocks;
  block_size_ = block_size;
  // The leading 0 lets each pushed end serve as the next column's begin; the arrays thus have one
  // element more than there are columns, even with no blocks.
  block_column_begin_.assign(1, 0);
  block_row_.clear();
  column_begin_.assign(1, 0);
  rows_.clear();
  const int b = block_size;
  if (pool == nullptr) {
    ForEachPatternColumn(num_blocks, groups, [this, b](int j, const std::vector<int>& block_rows) {
      AppendColumn(j, block_rows, b, block_row_, block_column_begin_, rows_, column_begin_);
      return true;
    });
    return;
  }
  // Each run's columns laid out apart, its ends counted from its start, then joined in run order.
  struct RunLayout {
    std::vector<int> block_row, block_column_end, rows, column_end;
  };
  ColumnRuns runs(num_blocks, groups, *pool);
  std::vector<RunLayout> layouts(static_cast<std::size_t>(runs.size()));
  runs.ForEachColumn<true>([&layouts, b](int run, int j, const std::vector<int>& block_rows) {
    RunLayout& layout = layouts[static_cast<std::size_t>(run)];
    AppendColumn(j, block_rows, b, layout.block_row, layout.block_column_end, layout.rows, layout.column_end);
    return true;
  });
  for (const RunLayout& layout : layouts) {
    // The shift must be read before the insert below grows the array. If 5 blocks are already
    // joined, a run's ends 2, 3 become 7, 8.
    AppendShifted(layout.block_column_end, static_cast<int>(block_row_.size()), block_column_begin_);
    block_row_.insert(block_row_.end(), layout.block_row.begin(), layout.block_row.end());
    AppendShifted(layout.column_end, static_cast<int>(rows_.size()), column_begin_);
    rows_.insert(rows_.end(), layout.rows.begin(), layout.rows.end());
  }
}

// Binary search over the whole block column, diagonal included, as the diagonal is its smallest
// row. A row the pattern lacks is not reported: the result is then the next larger row's entry, or
// the column's end.
int BlockPattern::Entry(int row, int column) const {
  const auto first = block_row_.begin() + block_column_begin_[static_cast<std::size_t>(column)];
  const auto end = block_row_.begin() + block_column_begin_[static_cast<std::size_t>(column) + 1];
  return static_cast<int>(std::lower_bound(first, end, row) - block_row_.begin());
}

// Scalar column c starts with the b − c rows of the diagonal block, then b rows per block below.
// For b = 3, c = 1, the second block below the diagonal has its row a = 0 at start + 2 + 3·1 + 0 =
// start + 5.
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
    // A block's rows are contiguous within a scalar column, so one index lookup serves the whole
    // inner loop. `diagonal` must agree with `entry` being the column's first, or the wrong rows
    // are addressed.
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
          // Indexed by compressed position, giving the block storage position. With b = 2 and ld =
          // 4, value (1, 1) of entry 1 comes from 4·2·1 + 4·1 + 1 = 13. The strict upper triangle
          // of diagonal blocks is skipped, having no compressed position.
          gather[static_cast<std::size_t>(ValueIndex(entry, j, a, c))] = ld * b * entry + ld * c + a;
        }
      }
    }
  }
  return gather;
}

LowerCompressedColumns BlockPattern::Matrix(const std::vector<double>& values) const {
  // Passes pointers, not copies: the pattern and `values` must outlive the result, and another
  // Build invalidates it.
  return LowerCompressedColumns{block_size_ * num_blocks_, column_begin_.data(), rows_.data(), values.data()};
}

}  // namespace internal
}  // namespace planarkit
