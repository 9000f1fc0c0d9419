#include "planarkit/internal/selected_inverse.h"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <algorithm>
#include <limits>
#include <utility>

namespace planarkit {
namespace internal {

bool SelectedInverse::Compute(const Eigen::SparseMatrix<double>& A, double min_reciprocal_condition) {
  const Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> llt(A);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::SparseMatrix<double>& L = llt.matrixL().nestedExpression();
  const int n = static_cast<int>(A.rows());
  permuted_.assign(llt.permutationP().indices().data(), llt.permutationP().indices().data() + n);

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
