#include "support/reference_cholesky.h"

#include <suitesparse/cholmod.h>

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <limits>
#include <vector>

#include "planarkit/internal/block_ordering.h"
#include "planarkit/internal/cholmod_view.h"
#include "planarkit/internal/supernodal_cholesky.h"

// The OpenMP runtime CHOLMOD brings into the process (Debian's is built with OpenMP and asks for 4 threads
// in its parallel loops, a number fixed when it was compiled). Declared weak, so that nothing here needs
// OpenMP's header or a runtime of its own; both are present whenever CHOLMOD is loaded.
extern "C" {
__attribute__((weak)) int omp_get_max_active_levels(void);
__attribute__((weak)) void omp_set_max_active_levels(int max_levels);
}

namespace test_support {

namespace {

using planarkit::internal::BlockAmdOrdering;
using planarkit::internal::CholmodView;
using planarkit::internal::LowerCompressedColumns;
using planarkit::internal::SparseCholesky;

// While it lives, CHOLMOD's parallel loops started from this thread run on it alone (no active parallel
// level) for one factorisation thread, and on CHOLMOD's own team for more.
class OpenMpThreadBound {
 public:
  explicit OpenMpThreadBound(int num_threads) {
    if (omp_get_max_active_levels != nullptr && omp_set_max_active_levels != nullptr) {
      saved_ = omp_get_max_active_levels();
      omp_set_max_active_levels(num_threads > 1 ? 1 : 0);
    }
  }
  ~OpenMpThreadBound() {
    if (saved_ >= 0) {
      omp_set_max_active_levels(saved_);
    }
  }
  OpenMpThreadBound(const OpenMpThreadBound&) = delete;
  OpenMpThreadBound& operator=(const OpenMpThreadBound&) = delete;

 private:
  int saved_ = -1;
};

class CholmodCholesky final : public SparseCholesky {
 public:
  explicit CholmodCholesky(int num_threads) : num_threads_(num_threads) {
    cholmod_start(&common_);
    common_.supernodal = CHOLMOD_SUPERNODAL;
    common_.nmethods = 1;
    common_.method[0].ordering = CHOLMOD_AMD;
    common_.print = 0;
  }
  ~CholmodCholesky() override {
    if (factor_ != nullptr) {
      cholmod_free_factor(&factor_, &common_);
    }
    cholmod_finish(&common_);
  }
  CholmodCholesky(const CholmodCholesky&) = delete;
  CholmodCholesky& operator=(const CholmodCholesky&) = delete;

  bool Analyze(const LowerCompressedColumns& matrix) override {
    if (factor_ != nullptr) {
      cholmod_free_factor(&factor_, &common_);
    }
    cholmod_sparse A = CholmodView(LowerCompressedColumns{matrix.size, matrix.column_begin, matrix.rows, nullptr});
    const OpenMpThreadBound bound(num_threads_);
    factor_ = cholmod_analyze(&A, &common_);
    flops_ = common_.fl;
    nonzeros_ = common_.lnz;
    return factor_ != nullptr && common_.status == CHOLMOD_OK;
  }
  double PredictedFactorFlops() const override { return flops_; }
  double PredictedFactorNonzeros() const override { return nonzeros_; }
  bool Factorize(const LowerCompressedColumns& matrix) override {
    cholmod_sparse A = CholmodView(matrix);
    const OpenMpThreadBound bound(num_threads_);
    const int ok = cholmod_factorize(&A, factor_, &common_);
    return ok != 0 && common_.status == CHOLMOD_OK && factor_->minor == factor_->n;
  }
  void Solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) override {
    cholmod_dense B{};
    B.nrow = static_cast<std::size_t>(b.size());
    B.ncol = 1;
    B.nzmax = static_cast<std::size_t>(b.size());
    B.d = static_cast<std::size_t>(b.size());
    B.x = const_cast<double*>(b.data());
    B.xtype = CHOLMOD_REAL;
    B.dtype = CHOLMOD_DOUBLE;
    const OpenMpThreadBound bound(num_threads_);
    cholmod_dense* X = cholmod_solve(CHOLMOD_A, factor_, &B, &common_);
    x.resize(b.size());
    if (X == nullptr) {
      x.setConstant(std::numeric_limits<double>::quiet_NaN());
      return;
    }
    std::copy_n(static_cast<const double*>(X->x), b.size(), x.data());
    cholmod_free_dense(&X, &common_);
  }

 private:
  int num_threads_ = 1;
  cholmod_common common_{};
  cholmod_factor* factor_ = nullptr;
  double flops_ = 0.0;
  double nonzeros_ = 0.0;
};

using EigenSparse = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// SuiteSparse's AMD ordering (the one CHOLMOD uses), on the pattern's blocks (block_ordering.h), for
// Eigen's factorisation, in the form of Eigen's ordering methods: from the whole symmetric pattern, P with
// P[k] the column eliminated k-th. Eigen's own AMD grows its permutation by a reallocation that Eigen's
// aligned allocator gets wrong where it cannot rely on malloc's alignment (as under AddressSanitizer).
struct SuiteSparseAmdOrdering {
  using PermutationType = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int>;

  template <typename MatrixType>
  void operator()(const MatrixType& symmetric, PermutationType& perm) const {
    const int n = static_cast<int>(symmetric.rows());
    const std::vector<int> order = BlockAmdOrdering(n, symmetric.outerIndexPtr(), symmetric.innerIndexPtr());
    perm.resize(n);
    if (order.empty()) {
      perm.setIdentity(n);
    } else {
      std::copy(order.begin(), order.end(), perm.indices().data());
    }
  }
};

// SimplicialLLT with its column counts in reach, for the work its factorisation predicts, and its
// factorisation of a matrix already permuted by its ordering (upper triangle).
class CountedSimplicialLLT : public Eigen::SimplicialLLT<EigenSparse, Eigen::Lower, SuiteSparseAmdOrdering> {
 public:
  // P·A·Pᵀ of a lower-triangle A, upper triangle, in the layout factorize() gives it.
  EigenSparse Permuted(const EigenSparse& lower) const {
    EigenSparse permuted(lower.rows(), lower.cols());
    permuted.selfadjointView<Eigen::Upper>() = lower.selfadjointView<Eigen::Lower>().twistedBy(m_P);
    return permuted;
  }
  // What factorize() does after permuting its argument.
  void FactorizePermuted(const EigenSparse& permuted) { factorize_preordered<false>(permuted); }
  double PredictedFlops() const {
    double flops = 0.0;
    for (Eigen::Index j = 0; j < m_nonZerosPerCol.size(); ++j) {
      const double below = static_cast<double>(m_nonZerosPerCol[j]);
      flops += (below + 1.0) * (below + 1.0);
    }
    return flops;
  }
  double PredictedNonzeros() const {
    return static_cast<double>(m_nonZerosPerCol.sum()) + static_cast<double>(m_nonZerosPerCol.size());
  }
};

// The ordering's permutation of the pattern is worked out once, in Analyze, as the place of every input
// value in the permuted matrix the factorisation reads; each factorisation then only moves the values.
class EigenSimplicialCholesky final : public SparseCholesky {
 public:
  bool Analyze(const LowerCompressedColumns& matrix) override {
    const int nnz = matrix.column_begin[matrix.size];
    EigenSparse lower(matrix.size, matrix.size);
    lower.resizeNonZeros(nnz);
    std::copy_n(matrix.column_begin, matrix.size + 1, lower.outerIndexPtr());
    std::copy_n(matrix.rows, nnz, lower.innerIndexPtr());
    llt_.analyzePattern(lower);
    if (llt_.info() != Eigen::Success) {
      return false;
    }
    // Each value's own index (exact in a double) permuted with the pattern tells where it lands.
    for (int v = 0; v < nnz; ++v) {
      lower.valuePtr()[v] = static_cast<double>(v);
    }
    permuted_ = llt_.Permuted(lower);
    source_.resize(static_cast<std::size_t>(nnz));
    for (int k = 0; k < nnz; ++k) {
      source_[static_cast<std::size_t>(k)] = static_cast<int>(permuted_.valuePtr()[k]);
    }
    return true;
  }
  double PredictedFactorFlops() const override { return llt_.PredictedFlops(); }
  double PredictedFactorNonzeros() const override { return llt_.PredictedNonzeros(); }
  bool Factorize(const LowerCompressedColumns& matrix) override {
    double* values = permuted_.valuePtr();
    for (std::size_t k = 0; k < source_.size(); ++k) {
      values[k] = matrix.values[source_[k]];
    }
    llt_.FactorizePermuted(permuted_);
    return llt_.info() == Eigen::Success;
  }
  void Solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) override { x = llt_.solve(b); }

 private:
  CountedSimplicialLLT llt_;
  EigenSparse permuted_;     // P·A·Pᵀ, upper triangle, as the factorisation reads it
  std::vector<int> source_;  // value of permuted_ → its index in the input's values
};

}  // namespace

std::unique_ptr<SparseCholesky> MakeReferenceCholesky(ReferenceCholeskyKind kind, int num_threads, bool allow_simd) {
  switch (kind) {
    case ReferenceCholeskyKind::kCholmodSupernodal:
      return std::make_unique<CholmodCholesky>(num_threads);
    case ReferenceCholeskyKind::kEigenSimplicial:
      return std::make_unique<EigenSimplicialCholesky>();
    case ReferenceCholeskyKind::kSmallSupernodal:
      break;
  }
  return planarkit::internal::MakeSmallSupernodalCholesky(allow_simd);
}

}  // namespace test_support
