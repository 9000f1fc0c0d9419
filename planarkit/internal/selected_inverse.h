// The entries of a sparse symmetric positive definite matrix's inverse on the pattern of its Cholesky
// factor, without forming the inverse: A is factored P A Pᵀ = L Lᵀ (simplicial, AMD order), and
// Z = (L Lᵀ)⁻¹ is computed column by column from the last, on L's pattern only:
//
//   Z(I, j) = −Z(I, I) l,   Z(j, j) = 1 / L(j, j)² − lᵀ Z(I, j),   l = L(I, j) / L(j, j),
//
// I the rows below the diagonal of L's column j. The rows of a column are a clique of the factor's graph,
// so every Z(I, I) it reads lies on L's pattern and has been computed before. A's pattern lies within
// L's: every entry (r, c) on A's pattern is read back exactly, for a work of about the factorisation's and
// a storage of L's non-zeros twice.
#pragma once

#include <Eigen/SparseCore>
#include <vector>

namespace planarkit {
namespace internal {

class SelectedInverse {
 public:
  // Factors A (both triangles or the lower one given; only the lower is read) and computes Z. False when
  // A is not positive definite or its smallest pivot L(j, j)² is below min_reciprocal_condition times
  // its largest.
  bool Compute(const Eigen::SparseMatrix<double>& A, double min_reciprocal_condition);

  // (A⁻¹)(row, col) for an entry on the factor's pattern (every entry on A's pattern is); NaN off it.
  double operator()(int row, int col) const;

 private:
  std::vector<int> permuted_;         // A's index → its index in L
  std::vector<int> column_begin_;     // L's column j: rows_[column_begin_[j] .. column_begin_[j + 1]), below j
  std::vector<int> rows_;             // increasing in each column
  std::vector<double> values_;        // Z below the diagonal, on L's pattern
  std::vector<double> diagonal_;      // Z(j, j)
};

}  // namespace internal
}  // namespace planarkit
