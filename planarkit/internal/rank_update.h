// The symmetric rank-k update C ← C − BᵀB (lower triangle), the one operation of the solver whose cost
// grows with the square of the planes, on a dense C or block by block into sparse block storage. The library is built
// for the baseline instruction set, where Eigen's product runs on 2-wide vectors; on a CPU with AVX2 and FMA a kernel
// of its own runs 4-wide with fused multiply-adds; where the CPU runs AVX-512 (simd_kernels.h) the dense update runs
// 8-wide and the block-pair kernels in its encodings. The vector kernels give the same bits; they and Eigen's product
// the same sums up to rounding.
#pragma once

#include <Eigen/Core>
#include <utility>

#include "planarkit/internal/simd_kernels.h"

namespace planarkit {
namespace internal {

// True when the AVX2 kernel is built in and the CPU runs it.
bool RankUpdateKernelAvailable();

// Doubles of packing space LowerRankUpdate needs for B of k rows and n columns.
inline Eigen::Index RankUpdatePackSize(Eigen::Index k, Eigen::Index n) { return ((n + 7) / 8) * 8 * k; }

// The vector kernel of `path` (kAvx2 or kAvx512, available on this CPU) on column-major storage: B k × n
// with leading dimension ldb, C n × n with ldc, packed of RankUpdatePackSize(k, n) doubles.
void LowerRankUpdateKernel(const double* B, Eigen::Index ldb, Eigen::Index k, Eigen::Index n, double* C,
                           Eigen::Index ldc, double* packed, SimdPath path);

// Block storage of a symmetric matrix's 3 × 3 blocks: column-major with leading dimension 4, the fourth
// value of each column padding (written, never meaningful), so that a block column is one 4-wide vector (held in
// BlockValues, block_types.h, no block column straddles two cache lines).
inline constexpr int kPaddedBlockRows = 4;
inline constexpr int kPaddedBlockValues = 3 * kPaddedBlockRows;

// Doubles of packing space SubtractBlockPairProducts needs for n blocks.
inline Eigen::Index BlockPairPackSize(int n) { return 6 * kPaddedBlockRows * static_cast<Eigen::Index>(n); }

// For the n 6 × 3 blocks B_j of a 6-row matrix (B_j is columns 3·column_block[j] .. + 2, column-major with
// leading dimension ldb) and every pair j ≥ i, taken j by j and i = 0 .. j, the padded block T at
// targets + kPaddedBlockValues·pair_target[pair] becomes
//   T(a, c) − Σ_kk B_j(kk, a)·B_i(kk, c),
// the vectorised kernel (`path`, available on this CPU, not the portable one) forming each sum from zero in kk order with fused
// multiply-adds, the same bits as LowerRankUpdate's kernel gives those entries, Eigen's 3 × 3 products
// otherwise (equal up to rounding). A diagonal pair (i = j) writes its whole block, its upper values
// included; `packed` holds BlockPairPackSize(n) doubles.
void SubtractBlockPairProducts(const double* B, Eigen::Index ldb, const int* column_block, int n,
                               const int* pair_target, double* targets, double* packed, SimdPath path);

// Block storage of a symmetric matrix's 6 × 6 blocks: 36 consecutive values, column-major with leading
// dimension 6, no padding; the vectorised kernel handles a block column as one 4-wide and one 2-wide vector.
inline constexpr int kSixBlockValues = 36;

// Doubles of packing space SubtractSixBlockPairProducts needs for n blocks.
inline Eigen::Index SixBlockPairPackSize(int n) { return 18 * static_cast<Eigen::Index>(n); }

// For the n 3 × 6 blocks Y_j = columns 6j .. 6j + 5 of a 3-row matrix Y (column-major, leading dimension
// ldy) and every pair j ≥ i, taken j by j and i = 0 .. j, the block T at targets + kSixBlockValues·
// pair_target[pair] becomes
//   T(a, c) − Σ_kk Y_j(kk, a)·Y_i(kk, c),
// the vectorised kernel (`path`, available on this CPU, not the portable one) forming each sum from zero in kk order with fused
// multiply-adds, the same bits as LowerRankUpdate's kernel gives those entries of −YᵀY, Eigen's 6 × 6
// products otherwise (equal up to rounding). A diagonal pair (i = j) writes its whole block, its upper
// values included; `packed` holds SixBlockPairPackSize(n) doubles.
void SubtractSixBlockPairProducts(const double* Y, Eigen::Index ldy, int n, const int* pair_target, double* targets,
                                  double* packed, SimdPath path);

// C ← C − BᵀB on C's lower triangle on a given path, which must be available; B is k × n, C n × n (a
// block of a larger matrix is fine).
template <typename BlockB, typename BlockC>
void LowerRankUpdate(const BlockB& B, BlockC&& C, double* packed, SimdPath path) {
  if (path != SimdPath::kPortable) {
    LowerRankUpdateKernel(B.data(), B.outerStride(), B.rows(), B.cols(), C.data(), C.outerStride(), packed, path);
    return;
  }
  C.template selfadjointView<Eigen::Lower>().rankUpdate(B.transpose(), -1.0);
}

// The same on the widest path the CPU runs (BestSimdPath).
template <typename BlockB, typename BlockC>
void LowerRankUpdate(const BlockB& B, BlockC&& C, double* packed, bool allow_simd) {
  LowerRankUpdate(B, std::forward<BlockC>(C), packed, BestSimdPath(allow_simd));
}

}  // namespace internal
}  // namespace planarkit
