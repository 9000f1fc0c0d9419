#include "planarkit/internal/supernodal_panel.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>

#include "planarkit/internal/simd_kernels.h"

namespace planarkit {
namespace internal {

namespace {

using PanelMap = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

// Panels are factored in blocks of this many columns, each by columns and then its product subtracted from the
// columns to its right.
constexpr int kPanelBlock = 8;

// Factors the columns of a panel of `height` rows and `width` columns (leading dimension ld) in place: its top
// square into L₁₁ (lower), the rows below into L₂₁ = A₂₁·L₁₁⁻ᵀ. Column by column, left-looking, so that every inner
// loop runs down a contiguous column. False at a pivot that is not positive (or NaN).
bool FactorColumns(double* panel, std::ptrdiff_t ld, int height, int width) {
  for (int j = 0; j < width; ++j) {
    double* column = panel + j * ld;
    for (int k = 0; k < j; ++k) {
      const double* left = panel + k * ld;
      const double l_jk = left[j];
      for (int i = j; i < height; ++i) {
        column[i] -= l_jk * left[i];
      }
    }
    const double pivot = column[j];
    if (!(pivot > 0.0)) {
      return false;
    }
    const double l_jj = std::sqrt(pivot);
    column[j] = l_jj;
    const double inverse = 1.0 / l_jj;
    for (int i = j + 1; i < height; ++i) {
      column[i] *= inverse;
    }
  }
  return true;
}

#if defined(PLANARKIT_HAVE_AVX2_KERNEL)

// W(p0 .. p0+R, q0 .. q0+4) = Σ_k B(p, k)·B(q, k) for R = 4·kHalves rows, B m × depth with leading dimension ldb (rows
// of B contiguous down each column), W with leading dimension ldw.
template <int kHalves>
__attribute__((target("avx2,fma"), always_inline)) inline void ProductTile(const double* B, std::ptrdiff_t ldb,
                                                                           int depth, int p0, int q0, double* W,
                                                                           std::ptrdiff_t ldw) {
  __m256d sum[kHalves][4];
  for (int h = 0; h < kHalves; ++h) {
    for (int c = 0; c < 4; ++c) {
      sum[h][c] = _mm256_setzero_pd();
    }
  }
  for (int k = 0; k < depth; ++k) {
    const double* column = B + k * ldb;
    __m256d a[kHalves];
    for (int h = 0; h < kHalves; ++h) {
      a[h] = _mm256_loadu_pd(column + p0 + 4 * h);
    }
    for (int c = 0; c < 4; ++c) {
      const __m256d b = _mm256_broadcast_sd(column + q0 + c);
      for (int h = 0; h < kHalves; ++h) {
        sum[h][c] = _mm256_fmadd_pd(a[h], b, sum[h][c]);
      }
    }
  }
  for (int c = 0; c < 4; ++c) {
    for (int h = 0; h < kHalves; ++h) {
      _mm256_storeu_pd(W + (q0 + c) * ldw + p0 + 4 * h, sum[h][c]);
    }
  }
}

// The first `columns` columns of W's lower triangle = B·Bᵀ for B m × depth, in whole tiles of 8 × 4: the tiles of the
// last rows and columns reach up to 7 rows and 3 columns beyond W's m × m (W's storage holds them, ProductStride), and
// read as far beyond B's last row (the panels' storage holds them, kPanelPadding). What lands there, and above W's
// diagonal, is never read.
__attribute__((target("avx2,fma"))) void LowerProductAvx2(const double* B, std::ptrdiff_t ldb, int m, int columns,
                                                          int depth, double* W, std::ptrdiff_t ldw) {
  for (int q0 = 0; q0 < columns; q0 += 4) {
    for (int p0 = q0; p0 < m; p0 += 8) {
      ProductTile<2>(B, ldb, depth, p0, q0, W, ldw);
    }
  }
}

#endif  // PLANARKIT_HAVE_AVX2_KERNEL

}  // namespace

void LowerProduct(const double* B, std::ptrdiff_t ldb, int m, int columns, int depth, double* W, bool use_kernel) {
#if defined(PLANARKIT_HAVE_AVX2_KERNEL)
  if (use_kernel) {
    LowerProductAvx2(B, ldb, m, columns, depth, W, ProductStride(m));
    return;
  }
#endif
  const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> b(B, m, depth, Eigen::OuterStride<>(ldb));
  PanelMap w(W, m, columns, Eigen::OuterStride<>(ProductStride(m)));
  const auto b_top = b.topRows(columns);
  w.topRows(columns).triangularView<Eigen::Lower>() = b_top * b_top.transpose();  // square, as Eigen's sum needs
  w.bottomRows(m - columns).noalias() = b.bottomRows(m - columns) * b_top.transpose();
}

// In blocks of kPanelBlock columns, right-looking: each block by columns (FactorColumns), then its product with itself
// subtracted from the columns to its right.
bool FactorPanel(double* panel, int height, int width, double* workspace, bool use_kernel) {
  for (int j0 = 0; j0 < width; j0 += kPanelBlock) {
    const int j1 = std::min(j0 + kPanelBlock, width);
    if (!FactorColumns(panel + static_cast<std::ptrdiff_t>(j0) * height + j0, height, height - j0, j1 - j0)) {
      return false;
    }
    if (j1 == width) {
      break;
    }
    const int m = height - j1;
    const int columns = width - j1;
    LowerProduct(panel + static_cast<std::ptrdiff_t>(j0) * height + j1, height, m, columns, j1 - j0, workspace,
                 use_kernel);
    for (int q = 0; q < columns; ++q) {
      double* target = panel + static_cast<std::ptrdiff_t>(j1 + q) * height + j1;
      const double* w = workspace + q * ProductStride(m);
      for (int p = q; p < m; ++p) {
        target[p] -= w[p];
      }
    }
  }
  return true;
}

void LowerSolvePanel(const double* panel, int height, int width, double* z, double* below) {
  for (int j = 0; j < width; ++j) {
    const double* column = panel + static_cast<std::ptrdiff_t>(j) * height;
    z[j] /= column[j];
    for (int i = j + 1; i < width; ++i) {
      z[i] -= column[i] * z[j];
    }
  }
  const int below_rows = height - width;
  if (below_rows > 0) {
    const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> lower(panel + width, below_rows, width,
                                                                           Eigen::OuterStride<>(height));
    Eigen::Map<Eigen::VectorXd>(below, below_rows).noalias() = lower * Eigen::Map<const Eigen::VectorXd>(z, width);
  }
}

void UpperSolvePanel(const double* panel, int height, int width, const double* below, double* z) {
  Eigen::Map<Eigen::VectorXd> x(z, width);
  const int below_rows = height - width;
  if (below_rows > 0) {
    const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> lower(panel + width, below_rows, width,
                                                                           Eigen::OuterStride<>(height));
    x.noalias() -= lower.transpose() * Eigen::Map<const Eigen::VectorXd>(below, below_rows);
  }
  for (int j = width - 1; j >= 0; --j) {
    const double* column = panel + static_cast<std::ptrdiff_t>(j) * height;
    double sum = x[j];
    for (int i = j + 1; i < width; ++i) {
      sum -= column[i] * x[i];
    }
    x[j] = sum / column[j];
  }
}

}  // namespace internal
}  // namespace planarkit
