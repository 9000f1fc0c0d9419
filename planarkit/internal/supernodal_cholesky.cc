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
#include "planarkit/internal/supernodal_panel.h"
#include "planarkit/internal/supernodal_schedule.h"

namespace planarkit {
namespace internal {

namespace {

// The schedule's estimate of a supernode's fixed cost (its loops, its targets' look-ups) and of handing the subtrees
// to the threads and back (a run on the pool, the top's sums added), in multiply-adds: a few hundred nanoseconds and
// about ten microseconds of this machine's factorisation.
constexpr double kSupernodeOverheadWork = 1000.0;
constexpr double kThreadHandOffWork = 50000.0;

// The supernodes of L in the permuted order: supernode s holds columns first_column[s] .. first_column[s+1] and the
// rows rows[row_begin[s] .. row_begin[s+1]], its own columns first, ascending; its values are the dense column-major
// panel values[panel_begin[s] ..] of (its rows) × (its columns), of which the entries above the diagonal are never
// read. Every panel is followed by kPanelPadding doubles, which the product kernel reads past its last column (so
// that threads factoring neighbouring panels never touch each other's storage).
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
    const int* s = static_cast<const int*>(factor->s);
    const int* perm = static_cast<const int*>(factor->Perm);
    layout.size = matrix.size;
    layout.perm.assign(perm, perm + matrix.size);
    layout.first_column.assign(super, super + nsuper + 1);
    layout.row_begin.assign(pi, pi + nsuper + 1);
    layout.rows.assign(s, s + pi[nsuper]);
    layout.panel_begin.assign(1, 0);
    for (std::size_t k = 0; k < nsuper; ++k) {
      const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(super[k + 1] - super[k]) * (pi[k + 1] - pi[k]);
      layout.panel_begin.push_back(layout.panel_begin.back() + size + kPanelPadding);
    }
    layout.flops = common.fl;
    layout.nonzeros = common.lnz;
  }
  if (factor != nullptr) {
    cholmod_free_factor(&factor, &common);
  }
  cholmod_finish(&common);
  return ok;
}

class SmallSupernodalCholesky final : public SparseCholesky {
 public:
  SmallSupernodalCholesky(bool allow_simd, ChunkPool* pool)
      : use_kernel_(allow_simd && Avx2KernelsAvailable()), pool_(pool) {}
  bool Analyze(const LowerCompressedColumns& matrix) override;
  double PredictedFactorFlops() const override { return layout_.flops; }
  double PredictedFactorNonzeros() const override { return layout_.nonzeros; }
  bool Factorize(const LowerCompressedColumns& matrix) override;
  int FactorThreads() const override {
    return schedule_.parallel() ? static_cast<int>(schedule_.thread_supernodes.size()) : 1;
  }
  void Solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) override;

 private:
  bool MapUpdates();
  bool MapRowsByMerging(const int* source_rows, int count, const int* target_rows, int target_height);
  bool MapValues(const LowerCompressedColumns& matrix);
  void ScheduleThreads();
  // Supernode s's panel: zeros, and the input's values where it holds them.
  void FillPanel(int s, const double* input);
  // Factors supernode s's panel and subtracts its update from its targets' panels, or, for targets in the top
  // with `top_updates`, from those (laid out as the top's panels, top_update_begin_); false at a pivot that is not
  // positive.
  bool FactorSupernode(int s, double* product, double* top_updates);
  void SubtractUpdate(int s, const double* W, double* top_updates);
  // The subtrees of chunk c of the schedule, filled and factored, their updates to the top kept apart.
  bool FactorSubtrees(const double* input, int chunk, int thread);
  // The top's panels filled and the chunks' updates to them added, in chunk order.
  void GatherTopPanels(const double* input);
  // Supernode s's part of the lower and upper triangular solves in y, `below` its scratch (its height − width rows).
  void SolveLowerSupernode(int s, double* below, double* top_delta, Eigen::VectorXd& y);
  void SolveUpperSupernode(int s, double* below, Eigen::VectorXd& y);

  bool use_kernel_ = false;
  ChunkPool* pool_ = nullptr;
  SupernodalLayout layout_;
  std::vector<int> column_supernode_;  // permuted column → its supernode
  std::vector<int> update_begin_;      // supernode → its first entry in updates_
  std::vector<TargetUpdate> updates_;
  std::vector<int> relative_rows_;
  std::vector<std::ptrdiff_t> value_place_;  // places in values_ of the input's values, ascending
  std::vector<int> value_source_;            // the input value of each of value_place_
  std::vector<int> value_begin_;             // supernode → its first of value_place_
  std::vector<double> values_;               // the panels, then kPanelPadding
  SupernodalSchedule schedule_;
  std::vector<std::vector<double>> products_;  // per thread: one LowerProduct (ProductSize of the tallest panel)
  // Where the top's panels are laid out in each chunk's updates to them (for top supernodes), then per chunk of the
  // schedule its subtrees' updates to the top.
  std::vector<std::ptrdiff_t> top_update_begin_;
  std::vector<std::vector<double>> top_updates_;
  std::vector<char> chunk_ok_;
  // Per thread: the solve's values at one supernode's rows below its diagonal. On threads, the rows (columns) of the
  // top's supernodes, whether each row is one of them, and per chunk the forward solve's updates to them.
  std::vector<std::vector<double>> solve_below_;
  std::vector<int> top_rows_;
  std::vector<char> row_in_top_;
  std::vector<std::vector<double>> top_delta_;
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
  values_.assign(static_cast<std::size_t>(layout_.panel_begin.back()), 0.0);
  permuted_.resize(matrix.size);
  if (!MapUpdates() || !MapValues(matrix)) {
    return false;
  }
  ScheduleThreads();
  products_.assign(schedule_.parallel() ? schedule_.thread_supernodes.size() : 1,
                   std::vector<double>(largest_update, 0.0));
  solve_below_.assign(products_.size(), std::vector<double>(static_cast<std::size_t>(largest_below), 0.0));
  return true;
}

// The schedule of the supernodes on the pool's threads (supernodal_schedule.h), each supernode's work estimated by
// the multiply-adds of its panel and of its update, and the top's panels laid out for the threads' updates to them.
void SmallSupernodalCholesky::ScheduleThreads() {
  const int num_supernodes = layout_.num_supernodes();
  std::vector<int> parent(static_cast<std::size_t>(num_supernodes), -1);
  std::vector<double> work(static_cast<std::size_t>(num_supernodes), 0.0);
  for (int s = 0; s < num_supernodes; ++s) {
    const auto su = static_cast<std::size_t>(s);
    const double width = layout_.Width(s);
    const double height = layout_.Height(s);
    const double below = height - width;
    if (update_begin_[su] < update_begin_[su + 1]) {
      parent[su] = updates_[static_cast<std::size_t>(update_begin_[su])].target;
    }
    work[su] = kSupernodeOverheadWork + 0.5 * width * width * height + 0.5 * below * below * (width + 1.0);
  }
  const int num_threads = pool_ != nullptr ? pool_->size() : 1;
  schedule_ = ScheduleSubtrees(parent, work, num_threads, kThreadHandOffWork);
  top_update_begin_.assign(static_cast<std::size_t>(num_supernodes), -1);
  top_updates_.clear();
  chunk_ok_.assign(static_cast<std::size_t>(num_threads), 0);
  if (!schedule_.parallel()) {
    return;
  }
  std::ptrdiff_t top_size = 0;
  for (const int s : schedule_.top) {
    top_update_begin_[static_cast<std::size_t>(s)] = top_size;
    top_size += static_cast<std::ptrdiff_t>(layout_.Width(s)) * layout_.Height(s);
  }
  top_updates_.assign(static_cast<std::size_t>(num_threads), std::vector<double>(static_cast<std::size_t>(top_size)));
  row_in_top_.assign(static_cast<std::size_t>(layout_.size), 0);
  top_rows_.clear();
  for (const int s : schedule_.top) {
    for (int column = layout_.first_column[s]; column < layout_.first_column[s + 1]; ++column) {
      row_in_top_[static_cast<std::size_t>(column)] = 1;
      top_rows_.push_back(column);
    }
  }
  top_delta_.assign(static_cast<std::size_t>(num_threads), std::vector<double>(static_cast<std::size_t>(layout_.size)));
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
  value_begin_.assign(1, 0);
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
    value_begin_.push_back(static_cast<int>(next));
  }
  return true;
}

// Subtracts supernode s's update W (its below-diagonal rows × the same, lower) from its targets' panels.
void SmallSupernodalCholesky::SubtractUpdate(int s, const double* W, double* top_updates) {
  const int width = layout_.Width(s);
  const int below = layout_.Height(s) - width;
  const int* rows = layout_.Rows(s) + width;
  for (int u = update_begin_[s]; u < update_begin_[s + 1]; ++u) {
    const TargetUpdate& update = updates_[static_cast<std::size_t>(u)];
    const int height = layout_.Height(update.target);
    const auto tu = static_cast<std::size_t>(update.target);
    double* target = top_updates != nullptr && schedule_.owner[tu] < 0 ? top_updates + top_update_begin_[tu]
                                                                         : values_.data() + layout_.panel_begin[tu];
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

void SmallSupernodalCholesky::FillPanel(int s, const double* input) {
  const auto su = static_cast<std::size_t>(s);
  double* panel = values_.data() + layout_.panel_begin[su];
  std::fill(panel, panel + static_cast<std::ptrdiff_t>(layout_.Width(s)) * layout_.Height(s), 0.0);
  for (int k = value_begin_[su]; k < value_begin_[su + 1]; ++k) {
    values_[static_cast<std::size_t>(value_place_[static_cast<std::size_t>(k)])] =
        input[value_source_[static_cast<std::size_t>(k)]];
  }
}

bool SmallSupernodalCholesky::FactorSupernode(int s, double* product, double* top_updates) {
  const int width = layout_.Width(s);
  const int height = layout_.Height(s);
  double* panel = values_.data() + layout_.panel_begin[static_cast<std::size_t>(s)];
  if (!FactorPanel(panel, height, width, product, use_kernel_)) {
    return false;
  }
  if (height > width) {
    LowerProduct(panel + width, height, height - width, height - width, width, product, use_kernel_);
    SubtractUpdate(s, product, top_updates);
  }
  return true;
}

bool SmallSupernodalCholesky::FactorSubtrees(const double* input, int chunk, int thread) {
  const auto cu = static_cast<std::size_t>(chunk);
  std::vector<double>& top_updates = top_updates_[cu];
  std::fill(top_updates.begin(), top_updates.end(), 0.0);
  const std::vector<int>& supernodes = schedule_.thread_supernodes[cu];
  for (const int s : supernodes) {
    FillPanel(s, input);
  }
  double* product = products_[static_cast<std::size_t>(thread)].data();
  for (const int s : supernodes) {
    if (!FactorSupernode(s, product, top_updates.data())) {
      return false;
    }
  }
  return true;
}

void SmallSupernodalCholesky::GatherTopPanels(const double* input) {
  for (const int s : schedule_.top) {
    FillPanel(s, input);
    double* panel = values_.data() + layout_.panel_begin[static_cast<std::size_t>(s)];
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(layout_.Width(s)) * layout_.Height(s);
    const std::ptrdiff_t begin = top_update_begin_[static_cast<std::size_t>(s)];
    for (const std::vector<double>& updates : top_updates_) {
      const double* update = updates.data() + begin;
      for (std::ptrdiff_t i = 0; i < size; ++i) {
        panel[i] += update[i];
      }
    }
  }
}

// Serially, supernode by supernode. On threads, the subtrees first (each chunk its own, its updates to the top summed
// apart, in its own order), then on the calling thread the top's panels filled, those sums added to them in chunk
// order, and the top factored supernode by supernode (the top is small: another run on the pool would cost more than
// adding its sums). The results depend on the schedule, and so on the thread
// count, never on timing.
bool SmallSupernodalCholesky::Factorize(const LowerCompressedColumns& matrix) {
  if (schedule_.parallel()) {
    RunChunks(pool_, static_cast<int>(chunk_ok_.size()), [this, &matrix](int chunk, int thread) {
      chunk_ok_[static_cast<std::size_t>(chunk)] = FactorSubtrees(matrix.values, chunk, thread) ? 1 : 0;
    });
    if (std::find(chunk_ok_.begin(), chunk_ok_.end(), 0) != chunk_ok_.end()) {
      return false;
    }
    GatherTopPanels(matrix.values);
  } else {
    for (const int s : schedule_.top) {
      FillPanel(s, matrix.values);
    }
  }
  for (const int s : schedule_.top) {
    if (!FactorSupernode(s, products_[0].data(), nullptr)) {
      return false;
    }
  }
  return true;
}

// L·z = y in place, supernode by supernode: the diagonal block's solve, then the product of the rows below with the
// block's part of z, subtracted where those rows are; for those in the top into `top_delta` when given.
void SmallSupernodalCholesky::SolveLowerSupernode(int s, double* below, double* top_delta, Eigen::VectorXd& y) {
  const int width = layout_.Width(s);
  const int height = layout_.Height(s);
  LowerSolvePanel(values_.data() + layout_.panel_begin[s], height, width, y.data() + layout_.first_column[s], below);
  const int* rows = layout_.Rows(s) + width;
  for (int i = 0; i < height - width; ++i) {
    if (top_delta != nullptr && row_in_top_[static_cast<std::size_t>(rows[i])] != 0) {
      top_delta[rows[i]] += below[i];
    } else {
      y[rows[i]] -= below[i];
    }
  }
}

// Lᵀ·x = z in place for supernode s: the block's part of z less the product of its rows below with x there, then the
// diagonal block's transposed solve.
void SmallSupernodalCholesky::SolveUpperSupernode(int s, double* below, Eigen::VectorXd& y) {
  const int width = layout_.Width(s);
  const int height = layout_.Height(s);
  const int* rows = layout_.Rows(s) + width;
  for (int i = 0; i < height - width; ++i) {
    below[i] = y[rows[i]];
  }
  UpperSolvePanel(values_.data() + layout_.panel_begin[s], height, width, below, y.data() + layout_.first_column[s]);
}

// Serially, supernode by supernode. On threads as the factorisation runs: forwards the subtrees first, each chunk's
// updates to the top summed apart and subtracted in chunk order, then the top; backwards the top first, then the
// subtrees, each of which reads the solution at its ancestors only.
void SmallSupernodalCholesky::Solve(const Eigen::VectorXd& b, Eigen::VectorXd& x) {
  Eigen::VectorXd& y = permuted_;
  for (int k = 0; k < layout_.size; ++k) {
    y[k] = b[layout_.perm[static_cast<std::size_t>(k)]];
  }
  if (!schedule_.parallel()) {
    for (int s = 0; s < layout_.num_supernodes(); ++s) {
      SolveLowerSupernode(s, solve_below_[0].data(), nullptr, y);
    }
    for (int s = layout_.num_supernodes() - 1; s >= 0; --s) {
      SolveUpperSupernode(s, solve_below_[0].data(), y);
    }
  } else {
    RunChunks(pool_, static_cast<int>(chunk_ok_.size()), [this, &y](int chunk, int thread) {
      double* top_delta = top_delta_[static_cast<std::size_t>(chunk)].data();
      for (const int row : top_rows_) {
        top_delta[row] = 0.0;
      }
      for (const int s : schedule_.thread_supernodes[static_cast<std::size_t>(chunk)]) {
        SolveLowerSupernode(s, solve_below_[static_cast<std::size_t>(thread)].data(), top_delta, y);
      }
    });
    for (const int row : top_rows_) {
      for (const std::vector<double>& top_delta : top_delta_) {
        y[row] -= top_delta[static_cast<std::size_t>(row)];
      }
    }
    for (const int s : schedule_.top) {
      SolveLowerSupernode(s, solve_below_[0].data(), nullptr, y);
    }
    for (auto s = schedule_.top.rbegin(); s != schedule_.top.rend(); ++s) {
      SolveUpperSupernode(*s, solve_below_[0].data(), y);
    }
    RunChunks(pool_, static_cast<int>(chunk_ok_.size()), [this, &y](int chunk, int thread) {
      const std::vector<int>& supernodes = schedule_.thread_supernodes[static_cast<std::size_t>(chunk)];
      for (auto s = supernodes.rbegin(); s != supernodes.rend(); ++s) {
        SolveUpperSupernode(*s, solve_below_[static_cast<std::size_t>(thread)].data(), y);
      }
    });
  }
  x.resize(layout_.size);
  for (int k = 0; k < layout_.size; ++k) {
    x[layout_.perm[static_cast<std::size_t>(k)]] = y[k];
  }
}

}  // namespace

std::unique_ptr<SparseCholesky> MakeSmallSupernodalCholesky(bool allow_simd, ChunkPool* pool) {
  return std::make_unique<SmallSupernodalCholesky>(allow_simd, pool);
}

}  // namespace internal
}  // namespace planarkit
