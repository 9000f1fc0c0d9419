// Sparse Cholesky factorisations of a symmetric positive definite matrix of fixed pattern: the pattern
// analysed (fill-reducing ordering, symbolic factor) once, the values factored as often as they change.
//
// The matrix is n × n in compressed columns, lower triangle only (rows ≥ column in each column, sorted),
// int indices; its storage is the caller's and outlives the factorisation.
#pragma once

#include <Eigen/Core>
#include <memory>

namespace planarkit {
namespace internal {

struct LowerCompressedColumns {
  int size = 0;
  const int* column_begin = nullptr;  // size + 1 entries
  const int* rows = nullptr;
  const double* values = nullptr;
};

class SparseCholesky {
 public:
  virtual ~SparseCholesky() = default;
  // The ordering and symbolic factor of the pattern (values not read); false when the analysis fails.
  virtual bool Analyze(const LowerCompressedColumns& matrix) = 0;
  // Multiply-adds of the numeric factorisation of the analysed pattern, as its symbolic factor predicts.
  virtual double PredictedFactorFlops() const = 0;
  // Non-zeros of the factor of the analysed pattern, diagonal included.
  virtual double PredictedFactorNonzeros() const = 0;
  // Factors the values of the analysed pattern; false when the matrix is not positive definite.
  virtual bool Factorize(const LowerCompressedColumns& matrix) = 0;
  // x = A⁻¹ b for the last factorisation; x and b may be the same vector.
  virtual void Solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) = 0;
};

// The factorisations measured side by side (bench/sparse_factor_bench.cc, one core, CHOLMOD's loops on the calling
// thread; numeric factorisation and solve of one step of the bench scenes, the kinds in turn round after round, median
// of 7, the machine loaded by other builds): the narrow-supernode factorisation took 0.32 ms at 2000 × 200 (40 flops
// per factor non-zero) where Eigen's simplicial LLT took 0.91 ms and CHOLMOD's supernodal 1.57 ms; 1.55 ms at
// 5000 × 1000 (57 flops per non-zero) against 5.2 and 6.3 ms; 18 ms at 200 × 2000 (170 flops per non-zero) against
// 82 and 59 ms, and 0.35 ms on that scene's camera system (planes eliminated) against 0.87 and 1.9 ms. CHOLMOD on its
// team of 4 threads was no faster at 200 × 2000. So kAutomatic is the narrow-supernode factorisation everywhere.
enum class SparseCholeskyKind {
  kCholmodSupernodal,  // CHOLMOD, supernodal, AMD ordering
  kEigenSimplicial,    // Eigen's SimplicialLLT, SuiteSparse's AMD on the pattern's blocks (block_ordering.h)
  kSmallSupernodal,    // the same order, CHOLMOD's supernodal analysis of it, a numeric factorisation of its own
                       // (supernodal_cholesky.h)
  kAutomatic,          // kSmallSupernodal
};

// `num_threads` bounds the factorisation's own threads: with 1, CHOLMOD's OpenMP loops run on the calling
// thread alone; with more, on CHOLMOD's own team, whose size (4 in Debian's build) is fixed when CHOLMOD is
// compiled and cannot be set at run time. Eigen's factorisation and the narrow-supernode one run on the calling
// thread. `allow_simd` allows the narrow-supernode factorisation's AVX2 kernel (supernodal_cholesky.h).
std::unique_ptr<SparseCholesky> MakeSparseCholesky(SparseCholeskyKind kind, int num_threads, bool allow_simd = true);

}  // namespace internal
}  // namespace planarkit
