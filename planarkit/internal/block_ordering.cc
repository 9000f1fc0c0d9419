#include "planarkit/internal/block_ordering.h"

#include <suitesparse/amd.h>

#include <cstddef>
#include <vector>

namespace planarkit {
namespace internal {

namespace {

// Column j's rows outside the block [first, first + b), into `out`; false when its rows j .. first + b − 1
// (the block's lower triangle in this column, the diagonal included) are not all there.
bool RowsOutsideBlock(const int* column_begin, const int* rows, int j, int first, int b, std::vector<int>& out) {
  out.clear();
  int lower_in_block = 0;
  for (int k = column_begin[j]; k < column_begin[j + 1]; ++k) {
    if (rows[k] < first || rows[k] >= first + b) {
      out.push_back(rows[k]);
    } else if (rows[k] >= j) {
      ++lower_in_block;
    }
  }
  return lower_in_block == first + b - j;
}

// Whether `off` is whole aligned groups of b consecutive rows.
bool WholeGroups(const std::vector<int>& off, int b) {
  if (off.size() % static_cast<std::size_t>(b) != 0) {
    return false;
  }
  for (std::size_t k = 0; k < off.size(); k += static_cast<std::size_t>(b)) {
    if (off[k] % b != 0) {
      return false;
    }
    for (int i = 1; i < b; ++i) {
      if (off[k + static_cast<std::size_t>(i)] != off[k] + i) {
        return false;
      }
    }
  }
  return true;
}

bool HasBlockSize(int n, const int* column_begin, const int* rows, int b) {
  if (n % b != 0) {
    return false;
  }
  std::vector<int> leader;
  std::vector<int> other;
  for (int first = 0; first < n; first += b) {
    if (!RowsOutsideBlock(column_begin, rows, first, first, b, leader) || !WholeGroups(leader, b)) {
      return false;
    }
    for (int c = 1; c < b; ++c) {
      if (!RowsOutsideBlock(column_begin, rows, first + c, first, b, other) || other != leader) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int PatternBlockSize(int n, const int* column_begin, const int* rows) {
  for (const int b : {6, 3, 2}) {
    if (n > 0 && HasBlockSize(n, column_begin, rows, b)) {
      return b;
    }
  }
  return 1;
}

std::vector<int> BlockAmdOrdering(int n, const int* column_begin, const int* rows) {
  const int b = PatternBlockSize(n, column_begin, rows);
  const int num_blocks = n / b;
  // The block graph: block column I holds block J for every group of b rows J·b .. of column b·I.
  std::vector<int> block_begin(static_cast<std::size_t>(num_blocks) + 1, 0);
  std::vector<int> block_rows;
  block_rows.reserve(static_cast<std::size_t>(column_begin[n] / (b * b) + num_blocks));
  std::vector<int> off;
  for (int I = 0; I < num_blocks; ++I) {
    RowsOutsideBlock(column_begin, rows, b * I, b * I, b, off);
    for (std::size_t k = 0; k < off.size(); k += static_cast<std::size_t>(b)) {
      block_rows.push_back(off[k] / b);
    }
    block_begin[static_cast<std::size_t>(I) + 1] = static_cast<int>(block_rows.size());
  }
  std::vector<int> block_order(static_cast<std::size_t>(num_blocks));
  if (num_blocks > 0) {
    const int status =
        amd_order(num_blocks, block_begin.data(), block_rows.data(), block_order.data(), nullptr, nullptr);
    if (status != AMD_OK && status != AMD_OK_BUT_JUMBLED) {
      return {};
    }
  }
  std::vector<int> order(static_cast<std::size_t>(n));
  for (int k = 0; k < num_blocks; ++k) {
    for (int i = 0; i < b; ++i) {
      order[static_cast<std::size_t>(b * k + i)] = b * block_order[static_cast<std::size_t>(k)] + i;
    }
  }
  return order;
}

}  // namespace internal
}  // namespace planarkit
