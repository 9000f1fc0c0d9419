// The one way the library drives Ceres Solver: how a pose–plane problem is owned, which minimiser runs
// with which settings, and what a solve reports. The library's graph (PlaneBAGraph) and every other
// Ceres problem of the project build their ceres::Problem with CeresProblemOptions() and solve it with
// SolveCeresProblem(), so the two cannot drift apart.
//
// Costs follow Ceres: ½ Σ ρ(|r|²), r the whitened residual (ρ(s) = s without a robust loss).
#pragma once

#include <ceres/ceres.h>

#include <Eigen/Core>
#include <string>
#include <vector>

#include "planarkit/export.h"

namespace planarkit {

// How a problem is solved: Levenberg–Marquardt on a trust region, with these settings.
struct PLANARKIT_EXPORT SolverOptions {
  int max_iterations = 10;  // Levenberg–Marquardt steps at most, ≥ 1
  // DENSE_NORMAL_CHOLESKY: a dense linear solver on the normal equations, no Schur elimination.
  ceres::LinearSolverType linear_solver = ceres::DENSE_NORMAL_CHOLESKY;
  // Ceres' stopping tolerances, each ≥ 0; set all three to 0 to run every iteration.
  double function_tolerance = 1e-6;
  double gradient_tolerance = 1e-10;
  double parameter_tolerance = 1e-8;
  int num_threads = 1;  // ≥ 1
  // Ceres' per-iteration progress lines on standard output (a header, then one line per iteration);
  // nothing at all on standard output otherwise.
  bool verbose = false;

  // False, with what is wrong in *error (when not null), for options no solve can run with: fewer than
  // one iteration or thread, a negative or NaN tolerance.
  bool IsValid(std::string* error) const;
};

// What a solve did. Ceres numbers its iterations from 0, the evaluation at the initial point; the
// count here is of the steps after it.
struct SolveSummary {
  double initial_cost = 0.0;  // ½ Σ ρ(|r|²) at the initial point
  double final_cost = 0.0;
  int steps_taken = 0;  // Levenberg–Marquardt steps tried, successful or not (the zeroth iteration left out)
  std::vector<double> cost_per_iteration;  // the initial cost first, then one per step: steps_taken + 1 entries
  std::string termination;  // "<Ceres' termination type>: <message>", e.g. "CONVERGENCE: Function tolerance ..."
  bool usable = false;      // Ceres' IsSolutionUsable(); false for options that fail IsValid
  double solve_seconds = 0.0;  // Ceres' own timing of the solve
};

// The ownership every problem of the library uses: the problem owns its cost functions and borrows its
// manifolds and loss functions, which the caller keeps alive for the problem's lifetime.
PLANARKIT_EXPORT ceres::Problem::Options CeresProblemOptions();

// The Ceres settings of `options`. The options must pass IsValid.
PLANARKIT_EXPORT ceres::Solver::Options ToCeresSolverOptions(const SolverOptions& options);

// The summary of a finished Ceres solve.
PLANARKIT_EXPORT SolveSummary FromCeresSummary(const ceres::Solver::Summary& ceres_summary);

// Validates the options, then solves the problem in place. Options that fail IsValid leave the problem
// untouched and give a summary that is not usable, its termination "FAILURE: <what is wrong>".
PLANARKIT_EXPORT SolveSummary SolveCeresProblem(const SolverOptions& options, ceres::Problem* problem);

// The covariance of each of `blocks` (parameter blocks of the problem, none held constant) in its
// manifold's tangent space, from ceres::Covariance at the blocks' current values: the diagonal blocks of
// (JᵀJ)⁻¹, J the Jacobian of the residuals (as the problem whitens and corrects them) in the tangent
// coordinates of every block that is not constant. Each entry of *covariances is tangent size squared.
// False, with Ceres' reason in *error (when not null), when J is rank deficient or Ceres fails.
PLANARKIT_EXPORT bool TangentCovarianceBlocks(ceres::Problem* problem, const std::vector<const double*>& blocks,
                                              std::vector<Eigen::MatrixXd>* covariances, std::string* error);

}  // namespace planarkit
