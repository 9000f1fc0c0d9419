// The results of solver_paths_bench's runs and the tables it prints of them: the final table (median
// times, costs and the speed-up over the baseline path), the set-up reuse, the fast solver's profile and
// its elimination products' arithmetic.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "planarkit/schur_plane_solver.h"

namespace solver_paths {

// One timed run: construction and solve in milliseconds, the final cost (½ Σ |r|²), iterations run.
struct RunResult {
  double construct_ms = 0.0;
  double solve_ms = 0.0;
  double final_cost = 0.0;
  int iterations = 0;
  bool has_timings = false;  // the fast solver's own breakdown of the solve
  planarkit::SchurSolveTimings timings;
  // The fast solver's side, the flops of a step's elimination products and the steps tried.
  planarkit::SchurEliminationSide side = planarkit::SchurEliminationSide::kPoses;
  double elimination_flops = 0.0;
  int steps = 0;
  RunResult* first_solve = nullptr;  // schur_reuse: its solver's first solve, which its row leaves out
};

struct PathRow {
  std::string scene;
  std::string path;
  int threads = 1;
  std::vector<RunResult> runs;
};

double Median(std::vector<double> values);

// The table of every row, the speed-up against `baseline_path`'s one-thread row of the same scene; then
// the set-up reuse, the fast solver's profile and its arithmetic.
void PrintTable(const std::vector<std::unique_ptr<PathRow>>& rows, const std::string& baseline_path);

}  // namespace solver_paths
