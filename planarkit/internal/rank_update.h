// The symmetric rank-k update C ← C − BᵀB (lower triangle), the one operation of the solver whose cost
// grows with the square of the planes. The library is built for the baseline instruction set, where
// Eigen's product runs on 2-wide vectors; on a CPU with AVX2 and FMA a kernel of its own runs 4-wide with
// fused multiply-adds, about twice as fast. Either gives the same sums up to rounding.
#pragma once

#include <Eigen/Core>

namespace planarkit {
namespace internal {

// True when the AVX2 kernel is built in and the CPU runs it.
bool RankUpdateKernelAvailable();

// Doubles of packing space LowerRankUpdate needs for B of k rows and n columns.
inline Eigen::Index RankUpdatePackSize(Eigen::Index k, Eigen::Index n) { return ((n + 7) / 8) * 8 * k; }

// The AVX2 kernel on column-major storage: B k × n with leading dimension ldb, C n × n with ldc, packed
// of RankUpdatePackSize(k, n) doubles. Only when RankUpdateKernelAvailable().
void LowerRankUpdateKernel(const double* B, Eigen::Index ldb, Eigen::Index k, Eigen::Index n, double* C,
                           Eigen::Index ldc, double* packed);

// The same kernel for C ← −BᵀB: C's previous values are not read.
void LowerRankProductKernel(const double* B, Eigen::Index ldb, Eigen::Index k, Eigen::Index n, double* C,
                            Eigen::Index ldc, double* packed);

// C ← C − BᵀB on C's lower triangle; B is k × n, C n × n (a block of a larger matrix is fine).
template <typename BlockB, typename BlockC>
void LowerRankUpdate(const BlockB& B, BlockC&& C, double* packed, bool allow_simd) {
  if (allow_simd && RankUpdateKernelAvailable()) {
    LowerRankUpdateKernel(B.data(), B.outerStride(), B.rows(), B.cols(), C.data(), C.outerStride(), packed);
    return;
  }
  C.template selfadjointView<Eigen::Lower>().rankUpdate(B.transpose(), -1.0);
}

// C ← −BᵀB on C's lower triangle, its previous values not read: the same sums as LowerRankUpdate on a
// zeroed C, bit for bit, without zeroing it first.
template <typename BlockB, typename BlockC>
void LowerRankProduct(const BlockB& B, BlockC&& C, double* packed, bool allow_simd) {
  if (allow_simd && RankUpdateKernelAvailable()) {
    LowerRankProductKernel(B.data(), B.outerStride(), B.rows(), B.cols(), C.data(), C.outerStride(), packed);
    return;
  }
  C.template triangularView<Eigen::Lower>().setZero();
  C.template selfadjointView<Eigen::Lower>().rankUpdate(B.transpose(), -1.0);
}

}  // namespace internal
}  // namespace planarkit
