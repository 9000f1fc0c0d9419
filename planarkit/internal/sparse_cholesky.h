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

class ChunkPool;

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
  // The threads the numeric factorisation of the analysed pattern runs on (1: the calling thread alone).
  virtual int FactorThreads() const { return 1; }
  // x = A⁻¹ b for the last factorisation; x and b may be the same vector.
  virtual void Solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) = 0;
};

// The library's factorisation of the reduced systems: the narrow-supernode one (supernodal_cholesky.h), on the
// pool's threads (null: the calling thread). It was measured faster than CHOLMOD's supernodal factorisation
// (on one thread or its team) and than Eigen's simplicial LLT on every bench scene, both sides eliminated
// (bench/sparse_factor_bench.cc, doc/performance.md); those two stay in the tests' support
// (tests/support/reference_cholesky.h) as its references. `allow_simd` allows its AVX2 kernel.
std::unique_ptr<SparseCholesky> MakeSparseCholesky(bool allow_simd = true, ChunkPool* pool = nullptr);

}  // namespace internal
}  // namespace planarkit
