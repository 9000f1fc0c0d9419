#include "planarkit/internal/supernodal_cholesky.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "planarkit/internal/block_ordering.h"
#include "planarkit/internal/cholmod_view.h"
#include "planarkit/internal/simd_kernels.h"

namespace planarkit {
namespace internal {

namespace {

using PanelMap = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

// Panels are factored in blocks of this many columns, each by columns and then its product subtracted from the
// columns to its right.
constexpr int kPanelBlock = 8;
// Doubles of storage past the last panel, which the product kernel's last tiles read (and never use).
constexpr std::ptrdiff_t kPanelPadding = 8;

// The leading dimension of an update of m rows and its storage, with room for the kernel's whole tiles.
std::ptrdiff_t ProductStride(int m) { return m + 8; }
std::size_t ProductSize(int m) { return static_cast<std::size_t>(ProductStride(m)) * static_cast<std::size_t>(m + 4); }

// The supernodes of L in the permuted order: supernode s holds columns first_column[s] .. first_column[s+1] and the
// rows rows[row_begin[s] .. row_begin[s+1]], its own columns first, ascending; its values are the dense column-major
// panel values[panel_begin[s] ..] of (its rows) × (its columns), of which the entries above the diagonal are never
// read.
struct SupernodalLayout {
  int size = 0;
  std::vector<int> perm;  // perm[k]: the input column eliminated k-th
  std::vector<int> first_column;
  std::vector<int> row_begin;
  std::vector<int> rows;
  std::vector<std::ptrdiff_t> panel_begin;
  // The exact factor's flops (Σ over its columns of their non-zeros squared, as the other factorisations count them)
  // and non-zeros: without the explicit zeros of relaxed supernodes, which the panels hold and the factorisation
  // works through.
  double flops = 0.0;
  double nonzeros = 0.0;

  int num_supernodes() const { return static_cast<int>(first_column.size()) - 1; }
  int Width(int s) const { return first_column[s + 1] - first_column[s]; }
  int Height(int s) const { return row_begin[s + 1] - row_begin[s]; }
  const int* Rows(int s) const { return rows.data() + row_begin[s]; }
};

// One supernode's update to a later one: its below-diagonal rows at positions first .. end (counted from its first row
// below the diagonal) are columns of `target`, and relative[k] is the place in the target's rows of the source's
// below-diagonal row at position first + k, for every position from first down to the source's last row. When those
// places are consecutive (`consecutive`), the update is subtracted column by column as one contiguous run.
struct TargetUpdate {
  int target = 0;
  int first = 0;
  int end = 0;
  int relative_begin = 0;  // into SmallSupernodalCholesky::relative_rows_
  bool consecutive = false;
};

// CHOLMOD's symbolic supernodal analysis of the pattern (AMD's ordering of its blocks, block_ordering.h, postordered;
// CHOLMOD's default relaxed amalgamation), copied out; false when CHOLMOD or AMD fails.
bool AnalyzeWithCholmod(const LowerCompressedColumns& matrix, SupernodalLayout& layout) {
  std::vector<int> ordering = BlockAmdOrdering(matrix.size, matrix.column_begin, matrix.rows);
  if (ordering.size() != static_cast<std::size_t>(matrix.size)) {
    return false;
  }
  cholmod_common common;
  cholmod_start(&common);
  common.supernodal = CHOLMOD_SUPERNODAL;
  common.nmethods = 1;
  common.method[0].ordering = CHOLMOD_GIVEN;
  common.postorder = 1;
  common.print = 0;
  cholmod_sparse A = CholmodView(LowerCompressedColumns{matrix.size, matrix.column_begin, matrix.rows, nullptr});
  cholmod_factor* factor = cholmod_analyze_p(&A, ordering.data(), nullptr, 0, &common);
  const bool ok = factor != nullptr && common.status == CHOLMOD_OK && factor->is_super != 0;
  if (ok) {
    const auto nsuper = static_cast<std::size_t>(factor->nsuper);
    const int* super = static_cast<const int*>(factor->super);
    const int* pi = static_cast<const int*>(factor->pi);
    const int* px = static_cast<const int*>(factor->px);
    const int* s = static_cast<const int*>(factor->s);
    const int* perm = static_cast<const int*>(factor->Perm);
    layout.size = matrix.size;
    layout.perm.assign(perm, perm + matrix.size);
    layout.first_column.assign(super, super + nsuper + 1);
    layout.row_begin.assign(pi, pi + nsuper + 1);
    layout.rows.assign(s, s + pi[nsuper]);
    layout.panel_begin.assign(px, px + nsuper + 1);
    layout.flops = common.fl;
    layout.nonzeros = common.lnz;
  }
  if (factor != nullptr) {
    cholmod_free_factor(&factor, &common);
  }
  cholmod_finish(&common);
  return ok;
}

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

// The first `columns` columns (at most m) of W's lower triangle = B·Bᵀ for B m × depth (leading dimension ldb), W of
// leading dimension ProductStride(m): with `use_kernel` (only where Avx2KernelsAvailable()) on the AVX2 kernel, else on
// Eigen's product.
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

// Factors a panel of `height` rows and `width` columns (leading dimension height) in place, in blocks of kPanelBlock
// columns, right-looking: each block by columns (FactorColumns), then its product with itself subtracted from the
// columns to its right. `workspace` holds ProductSize(height) doubles.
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

class SmallSupernodalCholesky final : public SparseCholesky {
 public:
  explicit SmallSupernodalCholesky(bool allow_simd) : use_kernel_(allow_simd && Avx2KernelsAvailable()) {}
  bool Analyze(const LowerCompressedColumns& matrix) override;
  double PredictedFactorFlops() const override { return layout_.flops; }
  double PredictedFactorNonzeros() const override { return layout_.nonzeros; }
  bool Factorize(const LowerCompressedColumns& matrix) override;
  void Solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) override;

 private:
  bool MapUpdates();
  bool MapRowsByMerging(const int* source_rows, int count, const int* target_rows, int target_height);
  bool MapValues(const LowerCompressedColumns& matrix);
  void SubtractUpdate(int s, const double* W);
  void SolveLower(Eigen::VectorXd& y);
  void SolveUpper(Eigen::VectorXd& y);

  bool use_kernel_ = false;
  SupernodalLayout layout_;
  std::vector<int> column_supernode_;  // permuted column → its supernode
  std::vector<int> update_begin_;      // supernode → its first entry in updates_
  std::vector<TargetUpdate> updates_;
  std::vector<int> relative_rows_;
  std::vector<std::ptrdiff_t> value_place_;  // places in values_ of the input's values, ascending
  std::vector<int> value_source_;            // the input value of each of value_place_
  std::vector<double> values_;               // the panels, then kPanelPadding
  std::vector<double> product_;              // one product of LowerProduct (ProductSize of the tallest panel)
  std::vector<double> gathered_;             // the solve's values at one supernode's rows below its diagonal
  Eigen::VectorXd permuted_;                 // the right-hand side in the permuted order
};

// Whether every supernode lists its rows increasing, as CHOLMOD's analysis does: the updates' row maps, the lower
// half of each update taken as the target's lower triangle (SubtractUpdate) and the order of the value places all rest
// on it.
bool RowsIncrease(const SupernodalLayout& layout) {
  for (int s = 0; s < layout.num_supernodes(); ++s) {
    if (!std::is_sorted(layout.Rows(s), layout.Rows(s) + layout.Height(s))) {
      return false;
    }
  }
  return true;
}

bool SmallSupernodalCholesky::Analyze(const LowerCompressedColumns& matrix) {
  if (!AnalyzeWithCholmod(matrix, layout_) || !RowsIncrease(layout_)) {
    return false;
  }
  const int num_supernodes = layout_.num_supernodes();
  column_supernode_.assign(static_cast<std::size_t>(matrix.size), 0);
  std::size_t largest_update = 0;
  int largest_below = 0;
  for (int s = 0; s < num_supernodes; ++s) {
    std::fill(column_supernode_.begin() + layout_.first_column[s],
              column_supernode_.begin() + layout_.first_column[s + 1], s);
    largest_below = std::max(largest_below, layout_.Height(s) - layout_.Width(s));
    largest_update = std::max(largest_update, ProductSize(layout_.Height(s)));
  }
  product_.assign(largest_update, 0.0);
  values_.assign(static_cast<std::size_t>(layout_.panel_begin.back() + kPanelPadding), 0.0);
  gathered_.assign(static_cast<std::size_t>(largest_below), 0.0);
  permuted_.resize(matrix.size);
  return MapUpdates() && MapValues(matrix);
}

// The relative row maps of every supernode's updates; false if a source row is missing from its target (a symbolic
// factor that is not supernodal).
bool SmallSupernodalCholesky::MapUpdates() {
  update_begin_.assign(1, 0);
  updates_.clear();
  relative_rows_.clear();
  for (int s = 0; s < layout_.num_supernodes(); ++s) {
    const int width = layout_.Width(s);
    const int below = layout_.Height(s) - width;
    const int* rows = layout_.Rows(s) + width;
    for (int first = 0; first < below;) {
      TargetUpdate update;
      update.target = column_supernode_[static_cast<std::size_t>(rows[first])];
      update.first = first;
      update.end = first;
      while (update.end < below && column_supernode_[static_cast<std::size_t>(rows[update.end])] == update.target) {
        ++update.end;
      }
      update.relative_begin = static_cast<int>(relative_rows_.size());
      if (!MapRowsByMerging(rows + first, below - first, layout_.Rows(update.target), layout_.Height(update.target))) {
        return false;
      }
      update.consecutive = true;
      for (int p = first; p < below; ++p) {
        const int relative = relative_rows_[static_cast<std::size_t>(update.relative_begin + p - first)];
        update.consecutive = update.consecutive &&
                             relative - relative_rows_[static_cast<std::size_t>(update.relative_begin)] == p - first;
      }
      updates_.push_back(update);
      first = update.end;
    }
    update_begin_.push_back(static_cast<int>(updates_.size()));
  }
  return true;
}

// The places among the target's rows of `count` source rows, appended to relative_rows_, by walking both in order
// (a supernode's rows increase, RowsIncrease); false when a source row is not among the target's.
bool SmallSupernodalCholesky::MapRowsByMerging(const int* source_rows, int count, const int* target_rows,
                                               int target_height) {
  int t = 0;
  for (int p = 0; p < count; ++p) {
    while (t < target_height && target_rows[t] < source_rows[p]) {
      ++t;
    }
    if (t == target_height || target_rows[t] != source_rows[p]) {
      return false;
    }
    relative_rows_.push_back(t);
  }
  return true;
}

// The place in the panels of every input value: entry (i, j) of A lands at (P⁻¹i, P⁻¹j) of P·A·Pᵀ, mirrored into the
// lower triangle. Listed in the panels' order, so that the factorisation writes the panels front to back.
bool SmallSupernodalCholesky::MapValues(const LowerCompressedColumns& matrix) {
  std::vector<int> inverse(static_cast<std::size_t>(matrix.size));
  for (int k = 0; k < matrix.size; ++k) {
    inverse[static_cast<std::size_t>(layout_.perm[static_cast<std::size_t>(k)])] = k;
  }
  std::vector<int> place(static_cast<std::size_t>(matrix.size), -1);
  // The input's values by their column of P·A·Pᵀ (lower), each with its row there, rows increasing in each
  // column: counting sorts by row, then stably by column.
  const int nnz = matrix.column_begin[matrix.size];
  std::vector<int> by_row_begin(static_cast<std::size_t>(matrix.size) + 1, 0);
  std::vector<int> column_entries_begin(static_cast<std::size_t>(matrix.size) + 1, 0);
  for (int j = 0; j < matrix.size; ++j) {
    const int b = inverse[static_cast<std::size_t>(j)];
    for (int v = matrix.column_begin[j]; v < matrix.column_begin[j + 1]; ++v) {
      const int a = inverse[static_cast<std::size_t>(matrix.rows[v])];
      ++by_row_begin[static_cast<std::size_t>(std::max(a, b)) + 1];
      ++column_entries_begin[static_cast<std::size_t>(std::min(a, b)) + 1];
    }
  }
  for (int k = 0; k < matrix.size; ++k) {
    by_row_begin[static_cast<std::size_t>(k) + 1] += by_row_begin[static_cast<std::size_t>(k)];
    column_entries_begin[static_cast<std::size_t>(k) + 1] += column_entries_begin[static_cast<std::size_t>(k)];
  }
  std::vector<std::pair<int, int>> by_row(static_cast<std::size_t>(nnz));  // (column of P·A·Pᵀ, input value)
  std::vector<int> fill(by_row_begin.begin(), by_row_begin.end() - 1);
  for (int j = 0; j < matrix.size; ++j) {
    const int b = inverse[static_cast<std::size_t>(j)];
    for (int v = matrix.column_begin[j]; v < matrix.column_begin[j + 1]; ++v) {
      const int a = inverse[static_cast<std::size_t>(matrix.rows[v])];
      by_row[static_cast<std::size_t>(fill[static_cast<std::size_t>(std::max(a, b))]++)] = {std::min(a, b), v};
    }
  }
  std::vector<std::pair<int, int>> entries(static_cast<std::size_t>(nnz));  // (row of P·A·Pᵀ, input value)
  fill.assign(column_entries_begin.begin(), column_entries_begin.end() - 1);
  for (int row = 0; row < matrix.size; ++row) {
    for (int e = by_row_begin[static_cast<std::size_t>(row)]; e < by_row_begin[static_cast<std::size_t>(row) + 1];
         ++e) {
      const auto& [column, v] = by_row[static_cast<std::size_t>(e)];
      entries[static_cast<std::size_t>(fill[static_cast<std::size_t>(column)]++)] = {row, v};
    }
  }
  // The places, written in the panels' order straight where the factorisation reads them: columns come in that order,
  // and a column's rows increase in it as they do among its supernode's rows.
  value_place_.resize(static_cast<std::size_t>(nnz));
  value_source_.resize(static_cast<std::size_t>(nnz));
  std::size_t next = 0;
  for (int s = 0; s < layout_.num_supernodes(); ++s) {
    const int* rows = layout_.Rows(s);
    for (int i = 0; i < layout_.Height(s); ++i) {
      place[static_cast<std::size_t>(rows[i])] = i;
    }
    for (int column = layout_.first_column[s]; column < layout_.first_column[s + 1]; ++column) {
      const std::ptrdiff_t column_start =
          layout_.panel_begin[s] + static_cast<std::ptrdiff_t>(column - layout_.first_column[s]) * layout_.Height(s);
      for (int e = column_entries_begin[static_cast<std::size_t>(column)];
           e < column_entries_begin[static_cast<std::size_t>(column) + 1]; ++e) {
        const auto& [row, v] = entries[static_cast<std::size_t>(e)];
        if (place[static_cast<std::size_t>(row)] < 0) {
          return false;
        }
        value_place_[next] = column_start + place[static_cast<std::size_t>(row)];
        value_source_[next] = v;
        ++next;
      }
    }
    for (int i = 0; i < layout_.Height(s); ++i) {
      place[static_cast<std::size_t>(rows[i])] = -1;
    }
  }
  return true;
}

// Subtracts supernode s's update W (its below-diagonal rows × the same, lower) from its targets' panels.
void SmallSupernodalCholesky::SubtractUpdate(int s, const double* W) {
  const int width = layout_.Width(s);
  const int below = layout_.Height(s) - width;
  const int* rows = layout_.Rows(s) + width;
  for (int u = update_begin_[s]; u < update_begin_[s + 1]; ++u) {
    const TargetUpdate& update = updates_[static_cast<std::size_t>(u)];
    const int height = layout_.Height(update.target);
    double* target = values_.data() + layout_.panel_begin[update.target];
    const int* relative = relative_rows_.data() + update.relative_begin;  // from position update.first on
    for (int q = update.first; q < update.end; ++q) {
      double* column = target + static_cast<std::ptrdiff_t>(rows[q] - layout_.first_column[update.target]) * height;
      const double* w = W + static_cast<std::ptrdiff_t>(q) * ProductStride(below);
      const int skip = q - update.first;
      if (update.consecutive) {
        double* run = column + relative[skip];
        for (int p = q; p < below; ++p) {
          run[p - q] -= w[p];
        }
      } else {
        for (int p = q; p < below; ++p) {
          column[relative[p - update.first]] -= w[p];
        }
      }
    }
  }
}

bool SmallSupernodalCholesky::Factorize(const LowerCompressedColumns& matrix) {
  std::fill(values_.begin(), values_.end(), 0.0);
  for (std::size_t k = 0; k < value_place_.size(); ++k) {
    values_[static_cast<std::size_t>(value_place_[k])] = matrix.values[value_source_[k]];
  }
  for (int s = 0; s < layout_.num_supernodes(); ++s) {
    const int width = layout_.Width(s);
    const int height = layout_.Height(s);
    double* panel = values_.data() + layout_.panel_begin[s];
    if (!FactorPanel(panel, height, width, product_.data(), use_kernel_)) {
      return false;
    }
    if (height > width) {
      LowerProduct(panel + width, height, height - width, height - width, width, product_.data(), use_kernel_);
      SubtractUpdate(s, product_.data());
    }
  }
  return true;
}

// L·z = y in place, supernode by supernode: the diagonal block's solve, then the product of the rows below with the
// block's part of z, subtracted where those rows are.
void SmallSupernodalCholesky::SolveLower(Eigen::VectorXd& y) {
  for (int s = 0; s < layout_.num_supernodes(); ++s) {
    const int width = layout_.Width(s);
    const int height = layout_.Height(s);
    const double* panel = values_.data() + layout_.panel_begin[s];
    double* z = y.data() + layout_.first_column[s];
    for (int j = 0; j < width; ++j) {
      const double* column = panel + static_cast<std::ptrdiff_t>(j) * height;
      z[j] /= column[j];
      for (int i = j + 1; i < width; ++i) {
        z[i] -= column[i] * z[j];
      }
    }
    const int below = height - width;
    if (below > 0) {
      const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> lower(panel + width, below, width,
                                                                             Eigen::OuterStride<>(height));
      Eigen::Map<Eigen::VectorXd> product(gathered_.data(), below);
      product.noalias() = lower * Eigen::Map<const Eigen::VectorXd>(z, width);
      const int* rows = layout_.Rows(s) + width;
      for (int i = 0; i < below; ++i) {
        y[rows[i]] -= product[i];
      }
    }
  }
}

// Lᵀ·x = z in place, backwards: the block's part of z less the product of its rows below with x there, then the
// diagonal block's transposed solve.
void SmallSupernodalCholesky::SolveUpper(Eigen::VectorXd& y) {
  for (int s = layout_.num_supernodes() - 1; s >= 0; --s) {
    const int width = layout_.Width(s);
    const int height = layout_.Height(s);
    const double* panel = values_.data() + layout_.panel_begin[s];
    Eigen::Map<Eigen::VectorXd> z(y.data() + layout_.first_column[s], width);
    const int below = height - width;
    if (below > 0) {
      const int* rows = layout_.Rows(s) + width;
      for (int i = 0; i < below; ++i) {
        gathered_[static_cast<std::size_t>(i)] = y[rows[i]];
      }
      const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> lower(panel + width, below, width,
                                                                             Eigen::OuterStride<>(height));
      z.noalias() -= lower.transpose() * Eigen::Map<const Eigen::VectorXd>(gathered_.data(), below);
    }
    for (int j = width - 1; j >= 0; --j) {
      const double* column = panel + static_cast<std::ptrdiff_t>(j) * height;
      double sum = z[j];
      for (int i = j + 1; i < width; ++i) {
        sum -= column[i] * z[i];
      }
      z[j] = sum / column[j];
    }
  }
}

void SmallSupernodalCholesky::Solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) {
  Eigen::VectorXd& y = permuted_;
  for (int k = 0; k < layout_.size; ++k) {
    y[k] = b[layout_.perm[static_cast<std::size_t>(k)]];
  }
  SolveLower(y);
  SolveUpper(y);
  x.resize(layout_.size);
  for (int k = 0; k < layout_.size; ++k) {
    x[layout_.perm[static_cast<std::size_t>(k)]] = y[k];
  }
}

}  // namespace

std::unique_ptr<SparseCholesky> MakeSmallSupernodalCholesky(bool allow_simd) {
  return std::make_unique<SmallSupernodalCholesky>(allow_simd);
}

}  // namespace internal
}  // namespace planarkit
