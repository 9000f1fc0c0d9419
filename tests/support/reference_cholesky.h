// The sparse Cholesky factorisations the solver's own (supernodal_cholesky.h) is measured and checked
// against: CHOLMOD's supernodal factorisation with its AMD ordering, and Eigen's simplicial LLT on
// SuiteSparse's AMD ordering of the pattern's blocks (block_ordering.h). Tests and benchmarks only; the
// library factors with its own (sparse_cholesky.h).
#pragma once

#include <memory>

#include "planarkit/internal/sparse_cholesky.h"

namespace test_support {

enum class ReferenceCholeskyKind {
  kCholmodSupernodal,  // CHOLMOD, supernodal, AMD ordering
  kEigenSimplicial,    // Eigen's SimplicialLLT, SuiteSparse's AMD on the pattern's blocks
  kSmallSupernodal,    // the library's own (planarkit::internal::MakeSparseCholesky)
};

// `num_threads` bounds CHOLMOD's own threads: with 1, its OpenMP loops run on the calling thread alone;
// with more, on CHOLMOD's own team, whose size (4 in Debian's build) is fixed when CHOLMOD is compiled and
// cannot be set at run time. The other two run on the calling thread. `allow_simd` allows the library
// factorisation's AVX2 kernel.
std::unique_ptr<planarkit::internal::SparseCholesky> MakeReferenceCholesky(ReferenceCholeskyKind kind, int num_threads,
                                                                           bool allow_simd = true);

}  // namespace test_support
