#include "planarkit/internal/selected_inverse.h"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <limits>
#include <utility>

#include "planarkit/internal/block_ordering.h"

namespace planarkit {
namespace internal {

namespace {

// The position of each unknown in AMD's elimination order of A's pattern, on its blocks. The order comes
// from SuiteSparse's AMD (block_ordering.h), not Eigen's AMDOrdering: that one grows its permutation with
// realloc and Eigen frees it with its own aligned free, which is not free wherever Eigen does not take
// malloc's alignment for its own: under AddressSanitizer, which reported the mismatch on the covariance
// tests' problems (Eigen's Memory.h also chooses its own allocator in builds aligning beyond 16 bytes).
std::vector<int> EliminationPositions(const Eigen::SparseMatrix<double>& A) {
  const int n = static_cast<int>(A.rows());
  std::vector<int> order = BlockAmdOrdering(n, A.outerIndexPtr(), A.innerIndexPtr());
  if (static_cast<int>(order.size()) != n) return {};
  std::vector<int> position(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) position[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])] = k;
  return position;
}

}  // namespace

bool SelectedInverse::Compute(const Eigen::SparseMatrix<double>& A, double min_reciprocal_condition) {
  const int n = static_cast<int>(A.rows());
  Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::NaturalOrdering<int>> llt;
  {
    Eigen::SparseMatrix<double> compressed;
    if (!A.isCompressed()) {
      compressed = A;
      compressed.makeCompressed();
    }
    permuted_ = EliminationPositions(A.isCompressed() ? A : compressed);
    if (static_cast<int>(permuted_.size()) != n) return false;
    const Eigen::Map<const Eigen::VectorXi> positions(permuted_.data(), n);
    const Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> P(positions);
    Eigen::SparseMatrix<double> PAPt(n, n);  // P·A·Pᵀ, its lower triangle
    PAPt.selfadjointView<Eigen::Lower>() = A.selfadjointView<Eigen::Lower>().twistedBy(P);
    llt.compute(PAPt);
  }
  if (llt.info() != Eigen::Success) return false;
  const Eigen::SparseMatrix<double>& L = llt.matrixL().nestedExpression();

  // L's columns below the diagonal, rows in increasing order, and its diagonal.
  std::vector<double> factor_diagonal(static_cast<std::size_t>(n), 0.0);
  std::vector<double> factor_values;
  std::vector<std::pair<int, double>> column;
  column_begin_.assign(1, 0);
  rows_.clear();
  for (int j = 0; j < n; ++j) {
    column.clear();
    for (Eigen::SparseMatrix<double>::InnerIterator it(L, j); it; ++it) {
      if (it.row() == j) {
        factor_diagonal[static_cast<std::size_t>(j)] = it.value();
      } else if (it.row() > j) {
        column.emplace_back(static_cast<int>(it.row()), it.value());
      }
    }
    std::sort(column.begin(), column.end());
    for (const auto& [row, value] : column) {
      rows_.push_back(row);
      factor_values.push_back(value);
    }
    column_begin_.push_back(static_cast<int>(rows_.size()));
  }
  double largest = 0.0;
  double smallest = n > 0 ? factor_diagonal[0] * factor_diagonal[0] : 0.0;
  for (const double d : factor_diagonal) {
    largest = std::max(largest, d * d);
    smallest = std::min(smallest, d * d);
  }
  if (n > 0 && !(smallest > min_reciprocal_condition * largest)) return false;

  // Z from the last column to the first; `position` marks the rows of the column at hand.
  values_.assign(rows_.size(), 0.0);
  diagonal_.assign(static_cast<std::size_t>(n), 0.0);
  std::vector<int> position(static_cast<std::size_t>(n), -1);
  std::vector<double> l;
  std::vector<double> minus_z;  // −Z(I, j)
  for (int j = n - 1; j >= 0; --j) {
    const int begin = column_begin_[static_cast<std::size_t>(j)];
    const int size = column_begin_[static_cast<std::size_t>(j) + 1] - begin;
    const double d = factor_diagonal[static_cast<std::size_t>(j)];
    l.resize(static_cast<std::size_t>(size));
    minus_z.assign(static_cast<std::size_t>(size), 0.0);
    for (int t = 0; t < size; ++t) {
      l[static_cast<std::size_t>(t)] = factor_values[static_cast<std::size_t>(begin + t)] / d;
      position[static_cast<std::size_t>(rows_[static_cast<std::size_t>(begin + t)])] = t;
    }
    // −Z(I, j) = Z(I, I) l, Z(I, I) read from the columns k ∈ I of Z (their rows below k that are in I).
    for (int t = 0; t < size; ++t) {
      const int k = rows_[static_cast<std::size_t>(begin + t)];
      const double l_t = l[static_cast<std::size_t>(t)];
      double sum = diagonal_[static_cast<std::size_t>(k)] * l_t;
      for (int q = column_begin_[static_cast<std::size_t>(k)]; q < column_begin_[static_cast<std::size_t>(k) + 1];
           ++q) {
        const int u = position[static_cast<std::size_t>(rows_[static_cast<std::size_t>(q)])];
        if (u < 0) continue;
        const double z = values_[static_cast<std::size_t>(q)];
        minus_z[static_cast<std::size_t>(u)] += z * l_t;
        sum += z * l[static_cast<std::size_t>(u)];
      }
      minus_z[static_cast<std::size_t>(t)] += sum;
    }
    double diagonal = 1.0 / (d * d);
    for (int t = 0; t < size; ++t) {
      values_[static_cast<std::size_t>(begin + t)] = -minus_z[static_cast<std::size_t>(t)];
      diagonal += l[static_cast<std::size_t>(t)] * minus_z[static_cast<std::size_t>(t)];
      position[static_cast<std::size_t>(rows_[static_cast<std::size_t>(begin + t)])] = -1;
    }
    diagonal_[static_cast<std::size_t>(j)] = diagonal;
  }
  return true;
}

double SelectedInverse::operator()(int row, int col) const {
  int r = permuted_[static_cast<std::size_t>(row)];
  int c = permuted_[static_cast<std::size_t>(col)];
  if (r == c) return diagonal_[static_cast<std::size_t>(r)];
  if (r < c) std::swap(r, c);
  const auto first = rows_.begin() + column_begin_[static_cast<std::size_t>(c)];
  const auto last = rows_.begin() + column_begin_[static_cast<std::size_t>(c) + 1];
  const auto found = std::lower_bound(first, last, r);
  return found != last && *found == r ? values_[static_cast<std::size_t>(found - rows_.begin())]
                                      : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace internal
}  // namespace planarkit
