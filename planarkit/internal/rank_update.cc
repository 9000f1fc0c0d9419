#include "planarkit/internal/rank_update.h"

#include <algorithm>

#include "planarkit/internal/simd_kernels.h"

namespace planarkit {
namespace internal {

namespace {

#if defined(PLANARKIT_HAVE_AVX2_KERNEL)

// The kernels whose loops carry the elimination start on a cache line (aligned(64)): otherwise their
// place, and their loops' speed with it (2–3% of a dense pose elimination, measured), moves with any
// change to the code linked before them.

// The block-pair kernels' bodies, inlined into one entry point for AVX2 and one for AVX-512: the same
// operations on the same 4-wide vectors in the same order, so the same bits. The AVX-512 form folds each
// broadcast into its multiply-add (AVX-512VL's embedded broadcasts), one instruction instead of two:
// 6–7% off a sparse elimination's time, measured.
#define PLANARKIT_BLOCK_KERNEL_BODY __attribute__((target("avx2,fma"), always_inline)) inline

// Columns of B in panels of 8: packed[(p·k + kk)·8 + ii] = B(kk, 8p + ii), zero beyond the last column.
__attribute__((target("avx2,fma"))) void PackPanels(const double* B, Eigen::Index ld, Eigen::Index k, Eigen::Index n,
                                                    double* packed) {
  // Rounds up, so the buffer needs 8·k doubles for each started panel: n = 10 and k = 6 give 2
  // panels and 96 doubles.
  const Eigen::Index panels = (n + 7) / 8;
  for (Eigen::Index p = 0; p < panels; ++p) {
    double* panel = packed + p * k * 8;
    for (Eigen::Index ii = 0; ii < 8; ++ii) {
      const Eigen::Index column = 8 * p + ii;
      // Lanes beyond the last column are filled with zeros instead of being read from B, so
      // UpdateTile can load eight lanes every time. With n = 10, lanes 2 to 7 of the second panel
      // are padding.
      if (column < n) {
        const double* source = B + column * ld;
        for (Eigen::Index kk = 0; kk < k; ++kk) {
          panel[kk * 8 + ii] = source[kk];
        }
      } else {
        for (Eigen::Index kk = 0; kk < k; ++kk) {
          panel[kk * 8 + ii] = 0.0;
        }
      }
    }
  }
}

// column[r] −= sums[r] for the rows i = i0 + r of column j on or below the diagonal and within n: a tile's
// column where the diagonal or the last row crosses it.
inline void SubtractLowerEntries(const double* sums, Eigen::Index i0, Eigen::Index j, Eigen::Index n, double* column) {
  for (Eigen::Index r = 0; r < 8; ++r) {
    const Eigen::Index i = i0 + r;
    if (i >= j && i < n) {
      column[r] -= sums[r];
    }
  }
}

// C(i0 .. i0+7, j0 .. j0+3) −= Σ_kk B(kk, i)·B(kk, j) for one tile, the lower-triangle entries within n
// only. i_panel is the packed panel of rows i0 .., j_columns points at column j0 within its panel.
__attribute__((target("avx2,fma"), aligned(64))) void UpdateTile(const double* i_panel, const double* j_columns,
                                                                 Eigen::Index k, Eigen::Index i0, Eigen::Index j0,
                                                                 Eigen::Index n, double* C, Eigen::Index ldc) {
  __m256d lo0 = _mm256_setzero_pd(), lo1 = _mm256_setzero_pd(), lo2 = _mm256_setzero_pd(), lo3 = _mm256_setzero_pd();
  __m256d hi0 = _mm256_setzero_pd(), hi1 = _mm256_setzero_pd(), hi2 = _mm256_setzero_pd(), hi3 = _mm256_setzero_pd();
  for (Eigen::Index kk = 0; kk < k; ++kk) {
    const __m256d a_lo = _mm256_loadu_pd(i_panel + kk * 8);
    const __m256d a_hi = _mm256_loadu_pd(i_panel + kk * 8 + 4);
    const double* b = j_columns + kk * 8;
    __m256d bj = _mm256_broadcast_sd(b);
    lo0 = _mm256_fmadd_pd(a_lo, bj, lo0);
    hi0 = _mm256_fmadd_pd(a_hi, bj, hi0);
    bj = _mm256_broadcast_sd(b + 1);
    lo1 = _mm256_fmadd_pd(a_lo, bj, lo1);
    hi1 = _mm256_fmadd_pd(a_hi, bj, hi1);
    bj = _mm256_broadcast_sd(b + 2);
    lo2 = _mm256_fmadd_pd(a_lo, bj, lo2);
    hi2 = _mm256_fmadd_pd(a_hi, bj, hi2);
    bj = _mm256_broadcast_sd(b + 3);
    lo3 = _mm256_fmadd_pd(a_lo, bj, lo3);
    hi3 = _mm256_fmadd_pd(a_hi, bj, hi3);
  }
  const __m256d lo[4] = {lo0, lo1, lo2, lo3};
  const __m256d hi[4] = {hi0, hi1, hi2, hi3};
  const bool interior = i0 >= j0 + 3 && i0 + 8 <= n;  // every entry of the tile below the diagonal
  for (Eigen::Index c = 0; c < 4; ++c) {
    const Eigen::Index j = j0 + c;
    if (j >= n) {
      break;
    }
    double* column = C + j * ldc + i0;
    if (interior) {
      _mm256_storeu_pd(column, _mm256_sub_pd(_mm256_loadu_pd(column), lo[c]));
      _mm256_storeu_pd(column + 4, _mm256_sub_pd(_mm256_loadu_pd(column + 4), hi[c]));
      continue;
    }
    alignas(32) double sums[8];
    _mm256_store_pd(sums, lo[c]);
    _mm256_store_pd(sums + 4, hi[c]);
    SubtractLowerEntries(sums, i0, j, n, column);
  }
}

__attribute__((target("avx2,fma"), aligned(64))) void LowerRankUpdateAvx2(const double* B, Eigen::Index ldb,
                                                                          Eigen::Index k, Eigen::Index n, double* C,
                                                                          Eigen::Index ldc, double* packed) {
  // One packed copy serves both factors, as the product is B with itself.
  PackPanels(B, ldb, k, n, packed);
  const Eigen::Index panels = (n + 7) / 8;
  for (Eigen::Index p = 0; p < panels; ++p) {
    const Eigen::Index i0 = 8 * p;
    const double* i_panel = packed + p * k * 8;
    // The bound i0 + 8 takes in the tiles on the diagonal and leaves out those wholly above it.
    // With n = 10, the second panel (i0 = 8) visits j0 = 0, 4 and 8.
    for (Eigen::Index j0 = 0; j0 < std::min(n, i0 + 8); j0 += 4) {
      // Finds the panel, then the lane in it: j0 = 12 lies in panel 1 at lane 4, the offset being
      // k·8 + 4.
      const double* j_columns = packed + (j0 / 8) * k * 8 + (j0 % 8);
      UpdateTile(i_panel, j_columns, k, i0, j0, n, C, ldc);
    }
  }
}

// Each block B_j (6 × 3) as six rows of four, the fourth zero: packed[24·j + 4·kk + a] = B_j(kk, a).
__attribute__((target("avx2,fma"))) void PackBlockRows(const double* B, Eigen::Index ldb, const int* column_block,
                                                       int n, double* packed) {
  for (int j = 0; j < n; ++j) {
    // column_block counts in blocks of three columns, so entry 2 starts at column 6 of B. Blocks
    // may be picked in any order, but the packed copy follows j.
    const double* block = B + 3 * static_cast<Eigen::Index>(column_block[j]) * ldb;
    double* rows = packed + 6 * kPaddedBlockRows * j;
    for (int kk = 0; kk < 6; ++kk) {
      rows[kPaddedBlockRows * kk + 0] = block[kk];
      rows[kPaddedBlockRows * kk + 1] = block[ldb + kk];
      rows[kPaddedBlockRows * kk + 2] = block[2 * ldb + kk];
      // The zero lane lets a row be loaded as one full vector without a neighbour's values
      // entering the sums.
      rows[kPaddedBlockRows * kk + 3] = 0.0;
    }
  }
}

// One padded block: column c of T loses Σ_kk row[kk]·B_i(kk, c), row[kk] the packed row kk of B_j (its
// padding lane sums zeros), i_rows B_i's packed rows.
__attribute__((target("avx2,fma"))) inline void SubtractBlockPair(const __m256d (&row)[6], const double* i_rows,
                                                                  double* target) {
  // B_j supplies vectors and B_i scalars, so lane a of sum becomes Σ_kk B_j(kk, a)·B_i(kk, c),
  // which is column c of B_jᵀ·B_i.
  for (int c = 0; c < 3; ++c) {
    __m256d sum = _mm256_mul_pd(row[0], _mm256_broadcast_sd(i_rows + c));
    for (int kk = 1; kk < 6; ++kk) {
      sum = _mm256_fmadd_pd(row[kk], _mm256_broadcast_sd(i_rows + kPaddedBlockRows * kk + c), sum);
    }
    double* column = target + kPaddedBlockRows * c;
    // Four doubles are written per column, so the target needs its padding row; for finite input
    // that row only loses zero.
    _mm256_storeu_pd(column, _mm256_sub_pd(_mm256_loadu_pd(column), sum));
  }
}

PLANARKIT_BLOCK_KERNEL_BODY void SubtractBlockPairProductsBody(const double* B, Eigen::Index ldb, const int* column_block,
                                                               int n, const int* pair_target, double* targets,
                                                               double* packed) {
  PackBlockRows(B, ldb, column_block, n, packed);
  for (int j = 0; j < n; ++j) {
    const double* j_rows = packed + 6 * kPaddedBlockRows * j;
    __m256d row[6];
    for (int kk = 0; kk < 6; ++kk) {
      row[kk] = _mm256_loadu_pd(j_rows + kPaddedBlockRows * kk);
    }
    for (int i = 0; i <= j; ++i) {
      SubtractBlockPair(row, packed + 6 * kPaddedBlockRows * i,
                        targets + kPaddedBlockValues * static_cast<std::ptrdiff_t>(*pair_target++));
    }
  }
}

// Each block Y_j (3 × 6) as three rows of six: packed[18·j + 6·kk + a] = Y_j(kk, a).
void PackSixBlockRows(const double* Y, Eigen::Index ldy, int n, double* packed) {
  for (int j = 0; j < n; ++j) {
    // There is no column list here: block j takes columns 6j to 6j + 5 of Y, so the blocks have to
    // lie side by side.
    const double* block = Y + 6 * static_cast<Eigen::Index>(j) * ldy;
    double* rows = packed + 18 * j;
    for (int a = 0; a < 6; ++a) {
      for (int kk = 0; kk < 3; ++kk) {
        rows[6 * kk + a] = block[a * ldy + kk];
      }
    }
  }
}

// One 6 × 6 block: column c of T loses Σ_kk Y_j(kk, ·)·Y_i(kk, c), rows 0 .. 3 of Y_j's packed row kk in
// lo[kk], rows 4 and 5 in hi[kk]; i_rows is Y_i's packed rows.
__attribute__((target("avx2,fma"))) inline void SubtractSixBlockPair(const __m256d (&lo)[3], const __m128d (&hi)[3],
                                                                     const double* i_rows, double* target) {
  for (int c = 0; c < 6; ++c) {
    const __m256d b0 = _mm256_broadcast_sd(i_rows + c);
    const __m256d b1 = _mm256_broadcast_sd(i_rows + 6 + c);
    const __m256d b2 = _mm256_broadcast_sd(i_rows + 12 + c);
    __m256d sum_lo = _mm256_mul_pd(lo[0], b0);
    // The low half of the broadcast already holds the scalar twice, so the cast reuses it for the
    // two remaining rows.
    __m128d sum_hi = _mm_mul_pd(hi[0], _mm256_castpd256_pd128(b0));
    sum_lo = _mm256_fmadd_pd(lo[1], b1, sum_lo);
    sum_hi = _mm_fmadd_pd(hi[1], _mm256_castpd256_pd128(b1), sum_hi);
    sum_lo = _mm256_fmadd_pd(lo[2], b2, sum_lo);
    sum_hi = _mm_fmadd_pd(hi[2], _mm256_castpd256_pd128(b2), sum_hi);
    double* column = target + 6 * c;
    // Six rows are stored as four plus two, so these targets need no padding and the last store
    // ends exactly at the block's 36th value.
    _mm256_storeu_pd(column, _mm256_sub_pd(_mm256_loadu_pd(column), sum_lo));
    _mm_storeu_pd(column + 4, _mm_sub_pd(_mm_loadu_pd(column + 4), sum_hi));
  }
}

PLANARKIT_BLOCK_KERNEL_BODY void SubtractSixBlockPairProductsBody(
    const double* Y, Eigen::Index ldy, int n, const int* pair_target, double* targets, double* packed) {
  PackSixBlockRows(Y, ldy, n, packed);
  for (int j = 0; j < n; ++j) {
    const double* j_rows = packed + 18 * j;
    __m256d lo[3];
    __m128d hi[3];
    for (int kk = 0; kk < 3; ++kk) {
      lo[kk] = _mm256_loadu_pd(j_rows + 6 * kk);
      hi[kk] = _mm_loadu_pd(j_rows + 6 * kk + 4);
    }
    for (int i = 0; i <= j; ++i) {
      SubtractSixBlockPair(lo, hi, packed + 18 * i,
                           targets + kSixBlockValues * static_cast<std::ptrdiff_t>(*pair_target++));
    }
  }
}

#define PLANARKIT_BLOCK_KERNEL_ENTRIES(target_isa, suffix)                                                          \
  __attribute__((target(target_isa), aligned(64))) void SubtractBlockPairProducts##suffix(                           \
      const double* B, Eigen::Index ldb, const int* column_block, int n, const int* pair_target, double* targets,    \
      double* packed) {                                                                                              \
    SubtractBlockPairProductsBody(B, ldb, column_block, n, pair_target, targets, packed);                            \
  }                                                                                                                  \
  __attribute__((target(target_isa), aligned(64))) void SubtractSixBlockPairProducts##suffix(                        \
      const double* Y, Eigen::Index ldy, int n, const int* pair_target, double* targets, double* packed) {           \
    SubtractSixBlockPairProductsBody(Y, ldy, n, pair_target, targets, packed);                                       \
  }

PLANARKIT_BLOCK_KERNEL_ENTRIES("avx2,fma", Avx2)
PLANARKIT_BLOCK_KERNEL_ENTRIES("avx512f,avx512vl,avx2,fma", Avx512)

#undef PLANARKIT_BLOCK_KERNEL_ENTRIES
#undef PLANARKIT_BLOCK_KERNEL_BODY

// The AVX-512 kernel of the dense update: the AVX2 kernel's sums, each lane the same operations in the
// same order, on vectors of eight. (The block-pair kernels keep their 4-wide vectors, above: two pairs to
// an 8-wide vector measured no faster.)
#define PLANARKIT_AVX512 __attribute__((target("avx512f,avx2,fma")))

// C(i0 .. i0+7, j0 .. j0+7) −= Σ_kk B(kk, i)·B(kk, j) for one tile (j0 a multiple of 8), each column's
// eight rows in one vector, the lower-triangle entries within n only: eight sums in flight, as many as
// the two vector units' latency needs. j_panel is the packed panel of columns j0 ..
PLANARKIT_AVX512 __attribute__((aligned(64))) void UpdateTile512(const double* i_panel, const double* j_panel,
                                                                 Eigen::Index k, Eigen::Index i0, Eigen::Index j0,
                                                                 Eigen::Index n, double* C, Eigen::Index ldc) {
  __m512d sums[8];
  for (__m512d& sum : sums) {
    sum = _mm512_setzero_pd();
  }
  for (Eigen::Index kk = 0; kk < k; ++kk) {
    const __m512d a = _mm512_loadu_pd(i_panel + kk * 8);
    const double* b = j_panel + kk * 8;
    for (int c = 0; c < 8; ++c) {
      sums[c] = _mm512_fmadd_pd(a, _mm512_set1_pd(b[c]), sums[c]);
    }
  }
  const bool interior = i0 >= j0 + 7 && i0 + 8 <= n;  // every entry of the tile below the diagonal
  for (Eigen::Index c = 0; c < 8; ++c) {
    const Eigen::Index j = j0 + c;
    if (j >= n) {
      break;
    }
    double* column = C + j * ldc + i0;
    if (interior) {
      _mm512_storeu_pd(column, _mm512_sub_pd(_mm512_loadu_pd(column), sums[c]));
      continue;
    }
    alignas(64) double values[8];
    _mm512_store_pd(values, sums[c]);
    SubtractLowerEntries(values, i0, j, n, column);
  }
}

PLANARKIT_AVX512 __attribute__((aligned(64))) void LowerRankUpdateAvx512(const double* B, Eigen::Index ldb,
                                                                         Eigen::Index k, Eigen::Index n, double* C,
                                                                         Eigen::Index ldc, double* packed) {
  PackPanels(B, ldb, k, n, packed);
  const Eigen::Index panels = (n + 7) / 8;
  for (Eigen::Index p = 0; p < panels; ++p) {
    for (Eigen::Index q = 0; q <= p; ++q) {
      UpdateTile512(packed + p * k * 8, packed + q * k * 8, k, 8 * p, 8 * q, n, C, ldc);
    }
  }
}

#undef PLANARKIT_AVX512

#endif  // PLANARKIT_HAVE_AVX2_KERNEL

// Walks the pairs in the same order and with the same padded targets as the AVX2 routine, so one
// pair_target list serves both. The last bits may differ, because fused multiply-adds round once
// where separate operations round twice.
void SubtractBlockPairProductsPortable(const double* B, Eigen::Index ldb, const int* column_block, int n,
                                       const int* pair_target, double* targets) {
  using BlockMap = Eigen::Map<const Eigen::Matrix<double, 6, 3>, 0, Eigen::OuterStride<>>;
  using PaddedBlock = Eigen::Map<Eigen::Matrix3d, 0, Eigen::OuterStride<kPaddedBlockRows>>;
  for (int j = 0; j < n; ++j) {
    const BlockMap B_j(B + 3 * static_cast<Eigen::Index>(column_block[j]) * ldb, Eigen::OuterStride<>(ldb));
    for (int i = 0; i <= j; ++i) {
      const BlockMap B_i(B + 3 * static_cast<Eigen::Index>(column_block[i]) * ldb, Eigen::OuterStride<>(ldb));
      // The outer stride steps over the padding row, which stays untouched here. noalias writes
      // without a temporary, so targets must not overlap B.
      PaddedBlock(targets + kPaddedBlockValues * static_cast<std::ptrdiff_t>(*pair_target++)).noalias() -=
          B_j.transpose() * B_i;
    }
  }
}

void SubtractSixBlockPairProductsPortable(const double* Y, Eigen::Index ldy, int n, const int* pair_target,
                                          double* targets) {
  using BlockMap = Eigen::Map<const Eigen::Matrix<double, 3, 6>, 0, Eigen::OuterStride<>>;
  using Block = Eigen::Map<Eigen::Matrix<double, 6, 6>>;
  for (int j = 0; j < n; ++j) {
    const BlockMap Y_j(Y + 6 * static_cast<Eigen::Index>(j) * ldy, Eigen::OuterStride<>(ldy));
    for (int i = 0; i <= j; ++i) {
      const BlockMap Y_i(Y + 6 * static_cast<Eigen::Index>(i) * ldy, Eigen::OuterStride<>(ldy));
      // The map has no stride because 6 × 6 targets are stored without gaps, one column after the
      // other.
      Block(targets + kSixBlockValues * static_cast<std::ptrdiff_t>(*pair_target++)).noalias() -= Y_j.transpose() * Y_i;
    }
  }
}

}  // namespace

bool RankUpdateKernelAvailable() { return Avx2KernelsAvailable(); }

void LowerRankUpdateKernel(const double* B, Eigen::Index ldb, Eigen::Index k, Eigen::Index n, double* C,
                           Eigen::Index ldc, double* packed, SimdPath path) {
#if defined(PLANARKIT_HAVE_AVX2_KERNEL)
  if (path == SimdPath::kAvx512) {
    LowerRankUpdateAvx512(B, ldb, k, n, C, ldc, packed);
  } else {
    LowerRankUpdateAvx2(B, ldb, k, n, C, ldc, packed);
  }
#else
  (void)B, (void)ldb, (void)k, (void)n, (void)C, (void)ldc, (void)packed, (void)path;
#endif
}

void SubtractBlockPairProducts(const double* B, Eigen::Index ldb, const int* column_block, int n,
                               const int* pair_target, double* targets, double* packed, SimdPath path) {
#if defined(PLANARKIT_HAVE_AVX2_KERNEL)
  if (path == SimdPath::kAvx512) {
    SubtractBlockPairProductsAvx512(B, ldb, column_block, n, pair_target, targets, packed);
    return;
  }
  if (path == SimdPath::kAvx2) {
    SubtractBlockPairProductsAvx2(B, ldb, column_block, n, pair_target, targets, packed);
    return;
  }
#endif
  (void)packed, (void)path;
  SubtractBlockPairProductsPortable(B, ldb, column_block, n, pair_target, targets);
}

void SubtractSixBlockPairProducts(const double* Y, Eigen::Index ldy, int n, const int* pair_target, double* targets,
                                  double* packed, SimdPath path) {
#if defined(PLANARKIT_HAVE_AVX2_KERNEL)
  if (path == SimdPath::kAvx512) {
    SubtractSixBlockPairProductsAvx512(Y, ldy, n, pair_target, targets, packed);
    return;
  }
  if (path == SimdPath::kAvx2) {
    SubtractSixBlockPairProductsAvx2(Y, ldy, n, pair_target, targets, packed);
    return;
  }
#endif
  (void)packed, (void)path;
  SubtractSixBlockPairProductsPortable(Y, ldy, n, pair_target, targets);
}

}  // namespace internal
}  // namespace planarkit
