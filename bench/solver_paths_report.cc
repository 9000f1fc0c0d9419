/*
 * Turns the collected runs into the text report on standard output. A first pass over the rows
 * finds each scene's single-threaded baseline, a second prints every row that has runs against it,
 * and the sections on set-up reuse, time profile and arithmetic follow. Those sections pick their
 * rows by what the first run carries, its timings or a first solve, so rows of other paths drop
 * out. Times are medians over a row's runs, while costs, iteration counts and flops come from its
 * first run.
 */
#include "solver_paths_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "solver_paths_arithmetic.h"

namespace solver_paths {

// Takes its own copy because it sorts. An even count averages the middle two: 1, 2, 3, 4 gives
// 2.5. An empty list gives 0, which callers can't tell from a measured 0.
double Median(std::vector<double> values) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

namespace {

// The fast solver's elimination products: their flops a step (solver_paths_arithmetic.h), the rate over
// the median eliminate time and its share of this core's fused multiply-add peak, measured here.
void PrintArithmetic(const std::vector<std::unique_ptr<PathRow>>& rows) {
  // Runs the timing loop on this thread, so it belongs after the benchmarks, where it can't
  // disturb their times.
  const FmaPeak peak = MeasureFmaPeak();
  std::printf("\nfast solver arithmetic (peak of one core, %s fused multiply-adds: %.1f GFLOP/s):\n", peak.vectors.c_str(),
              peak.gflops);
  std::printf("%-20s %-16s %7s %7s %14s %13s %10s %8s\n", "scene", "path", "threads", "side", "elim Mflop/step",
              "eliminate ms", "GFLOP/s", "of peak");
  for (const auto& row : rows) {
    if (row->runs.empty() || !row->runs.front().has_timings) {
      continue;
    }
    std::vector<double> eliminate_ms;
    for (const RunResult& run : row->runs) {
      eliminate_ms.push_back(1e3 * run.timings.eliminate);
    }
    const RunResult& first = row->runs.front();
    const double ms = Median(eliminate_ms);
    // The eliminate time covers all steps of a solve, hence the factor `steps`. Flops over ms ·
    // 1e6 is already GFLOP/s: 2.4 Mflop a step over 10 steps in 4 ms is 24e6 / 4e6 = 6.
    const double gflops = ms > 0.0 ? first.elimination_flops * first.steps / (ms * 1e6) : 0.0;
    // The one-core peak is scaled by the row's threads: 6 GFLOP/s on 2 threads against a peak of
    // 48 is 6 / 96, printed as 6%. An unmeasured peak of 0 prints 0% instead of dividing by it.
    std::printf("%-20s %-16s %7d %7s %14.2f %13.4f %10.2f %7.0f%%\n", row->scene.c_str(), row->path.c_str(), row->threads,
                planarkit::EliminationSideName(first.side), first.elimination_flops / 1e6, ms, gflops,
                peak.gflops > 0.0 ? 100.0 * gflops / (peak.gflops * row->threads) : 0.0);
  }
}

// Where the fast solver's time goes: the median over the runs of each part, in ms and in % of the solve.
void PrintProfile(const std::vector<std::unique_ptr<PathRow>>& rows) {
  struct Part {
    const char* name;
    double planarkit::SchurSolveTimings::*field;
  };
  // Both the header and the rows walk this array, so a new entry adds its column to both. A cell,
  // 9 digits of ms plus the bracketed percentage, fills the 16 characters its heading gets.
  const Part parts[] = {{"setup", &planarkit::SchurSolveTimings::setup},
                        {"linearize", &planarkit::SchurSolveTimings::linearize},
                        {"cost", &planarkit::SchurSolveTimings::evaluate_cost},
                        {"eliminate", &planarkit::SchurSolveTimings::eliminate},
                        {"factor", &planarkit::SchurSolveTimings::factor},
                        {"back-sub", &planarkit::SchurSolveTimings::back_substitute},
                        {"update", &planarkit::SchurSolveTimings::update}};
  std::printf("\nfast solver profile (median ms, %% of solve):\n%-20s %-16s %7s", "scene", "path", "threads");
  for (const Part& part : parts) {
    std::printf(" %16s", part.name);
  }
  std::printf("\n");
  for (const auto& row : rows) {
    if (row->runs.empty() || !row->runs.front().has_timings) {
      continue;
    }
    std::vector<double> solve;
    for (const RunResult& run : row->runs) {
      solve.push_back(run.solve_ms);
    }
    const double solve_ms = Median(solve);
    std::printf("%-20s %-16s %7d", row->scene.c_str(), row->path.c_str(), row->threads);
    for (const Part& part : parts) {
      std::vector<double> ms;
      for (const RunResult& run : row->runs) {
        // The solver's timers are in seconds, the solve time in ms. Each part gets a median of its
        // own, possibly from a different run, so the percentages need not add up to 100.
        ms.push_back(1e3 * (run.timings.*part.field));
      }
      const double median = Median(ms);
      std::printf(" %9.4f (%3.0f%%)", median, 100.0 * median / solve_ms);
    }
    std::printf("\n");
  }
}

// The reusing path's first solve (one run, its set-up included) beside the median of its later ones.
void PrintSetupReuse(const std::vector<std::unique_ptr<PathRow>>& rows) {
  // The name has to match the path's name in the bench's list, or this section silently
  // disappears.
  if (std::none_of(rows.begin(), rows.end(), [](const auto& row) { return row->path == "schur_reuse"; })) {
    return;
  }
  std::printf("\nset-up reuse (schur_reuse: its solver's first solve, then the median of the later ones):\n"
              "%-20s %7s %14s %14s %14s %14s\n", "scene", "threads", "first ms", "first setup ms", "later ms", "later setup ms");
  for (const auto& row : rows) {
    if (row->runs.empty() || row->runs.front().first_solve == nullptr) {
      continue;
    }
    std::vector<double> solve_ms;
    std::vector<double> setup_ms;
    for (const RunResult& run : row->runs) {
      solve_ms.push_back(run.solve_ms);
      setup_ms.push_back(1e3 * run.timings.setup);
    }
    // Every run of the row points to the same first solve, which the bench keeps in a static map;
    // it is not among `runs`, so the later medians leave it out.
    const RunResult& first = *row->runs.front().first_solve;
    std::printf("%-20s %7d %14.4f %14.4f %14.4f %14.4f\n", row->scene.c_str(), row->threads, first.solve_ms,
                1e3 * first.timings.setup, Median(solve_ms), Median(setup_ms));
  }
}

}  // namespace

void PrintTable(const std::vector<std::unique_ptr<PathRow>>& rows, const std::string& baseline_path) {
  // Both maps are filled together, so a scene found in one is in the other. A scene whose baseline
  // didn't run on one thread has no entry, and its rows show "-" in the last two columns.
  std::map<std::string, double> baseline_ms;
  std::map<std::string, double> baseline_cost;
  for (const auto& row : rows) {
    if (row->path == baseline_path && row->threads == 1 && !row->runs.empty()) {
      std::vector<double> ms;
      for (const RunResult& run : row->runs) {
        ms.push_back(run.solve_ms);
      }
      baseline_ms[row->scene] = Median(ms);
      baseline_cost[row->scene] = row->runs.front().final_cost;
    }
  }
  std::printf("\n%-20s %-22s %7s %5s %11s %11s %6s %13s %10s %9s\n", "scene", "path", "threads", "runs", "build ms",
              "solve ms", "iters", "final cost", "cost diff", "speed-up");
  for (const auto& row : rows) {
    if (row->runs.empty()) {
      continue;
    }
    std::vector<double> construct;
    std::vector<double> solve;
    for (const RunResult& run : row->runs) {
      construct.push_back(run.construct_ms);
      solve.push_back(run.solve_ms);
    }
    const double solve_ms = Median(solve);
    const double cost = row->runs.front().final_cost;
    std::string cost_diff = "-";
    std::string speed_up = "-";
    if (baseline_ms.count(row->scene) != 0) {
      const double reference = baseline_cost[row->scene];
      char text[32];
      // Two costs this small differ only by round-off, and two zeros would give 0 / 0 below.
      if (reference < 1e-20 && cost < 1e-20) {
        std::snprintf(text, sizeof text, "both<1e-20");
      } else {
        // Relative to the larger cost, so the figure is the same whichever path is higher: 2.0
        // against 1.5 prints 2.5e-01. The sign is dropped.
        std::snprintf(text, sizeof text, "%.1e", std::fabs(cost - reference) / std::max(reference, cost));
      }
      cost_diff = text;
      // Rows with more threads are also held against the one-thread baseline, so threading counts
      // towards their speed-up: 120 ms against 8 ms prints 15.00x.
      std::snprintf(text, sizeof text, "%.2fx", baseline_ms[row->scene] / solve_ms);
      speed_up = text;
    }
    std::printf("%-20s %-22s %7d %5zu %11.4f %11.4f %6d %13.6e %10s %9s\n", row->scene.c_str(), row->path.c_str(),
                row->threads, row->runs.size(), Median(construct), solve_ms, row->runs.front().iterations, cost,
                cost_diff.c_str(), speed_up.c_str());
  }
  std::printf("threads available: %u; cost is ½Σ|r|²; speed-up = plain Ceres (1 thread) ms / path ms\n",
              std::thread::hardware_concurrency());
  PrintSetupReuse(rows);
  PrintProfile(rows);
  PrintArithmetic(rows);
}


}  // namespace solver_paths
