/*
 * Carries the library's own solver settings into Ceres and its results back out. SolveCeresProblem
 * checks the options, converts them, solves, and converts the summary, so rejected options and a
 * failed solve both reach the caller as a SolveSummary. Covariances are a separate step, taken at
 * the parameter values the problem holds when asked, so solve first if they should describe the
 * solution.
 */
#include "planarkit/ceres_driver.h"

#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

namespace planarkit {

namespace {

// The constant false lets a caller report and leave in one statement; a null error drops the
// message.
bool Fail(const std::string& message, std::string* error) {
  if (error != nullptr) {
    *error = message;
  }
  return false;
}

// A stopping tolerance is usable when it is a number ≥ 0 (infinity stops at once, which is allowed).
bool IsToleranceValid(double tolerance) { return !std::isnan(tolerance) && tolerance >= 0.0; }

}  // namespace

// Stops at the first bad option, so error names just one, and leaves error untouched when all
// pass.
bool SolverOptions::IsValid(std::string* error) const {
  if (max_iterations < 1) {
    return Fail("max_iterations is " + std::to_string(max_iterations) + ", must be at least 1", error);
  }
  if (num_threads < 1) {
    return Fail("num_threads is " + std::to_string(num_threads) + ", must be at least 1", error);
  }
  const struct {
    const char* name;
    double value;
  } tolerances[] = {
      {"function_tolerance", function_tolerance},
      {"gradient_tolerance", gradient_tolerance},
      {"parameter_tolerance", parameter_tolerance},
  };
  for (const auto& tolerance : tolerances) {
    if (!IsToleranceValid(tolerance.value)) {
      std::ostringstream message;
      // A stream keeps small values readable: -1e-9 prints as -1e-09, where std::to_string would
      // give -0.000000.
      message << tolerance.name << " is " << tolerance.value << ", must be a number no less than 0";
      return Fail(message.str(), error);
    }
  }
  return true;
}

// The problem deletes its cost functions, so they must be heap-allocated. Manifolds and losses
// stay with the caller, may be shared between blocks, and must outlive the problem.
ceres::Problem::Options CeresProblemOptions() {
  ceres::Problem::Options problem_options;
  problem_options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
  return problem_options;
}

// Copies values unchecked, so run IsValid first. Settings not named here keep the Ceres defaults.
ceres::Solver::Options ToCeresSolverOptions(const SolverOptions& options) {
  ceres::Solver::Options solver_options;
  solver_options.minimizer_type = ceres::TRUST_REGION;
  solver_options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  solver_options.linear_solver_type = options.linear_solver;
  solver_options.max_num_iterations = options.max_iterations;
  solver_options.function_tolerance = options.function_tolerance;
  solver_options.gradient_tolerance = options.gradient_tolerance;
  solver_options.parameter_tolerance = options.parameter_tolerance;
  solver_options.num_threads = options.num_threads;
  solver_options.minimizer_progress_to_stdout = options.verbose;
  solver_options.logging_type = options.verbose ? ceres::PER_MINIMIZER_ITERATION : ceres::SILENT;
  return solver_options;
}

// The cost list starts with the initial cost, so it is one longer than the steps: five entries
// give steps_taken 4.
SolveSummary FromCeresSummary(const ceres::Solver::Summary& ceres_summary) {
  SolveSummary summary;
  summary.initial_cost = ceres_summary.initial_cost;
  summary.final_cost = ceres_summary.final_cost;
  // Ceres lists the zeroth iteration too; a solve that failed before it lists nothing.
  summary.steps_taken = ceres_summary.iterations.empty() ? 0 : static_cast<int>(ceres_summary.iterations.size()) - 1;
  summary.cost_per_iteration.reserve(ceres_summary.iterations.size());
  for (const ceres::IterationSummary& iteration : ceres_summary.iterations) {
    summary.cost_per_iteration.push_back(iteration.cost);
  }
  summary.termination =
      std::string(ceres::TerminationTypeToString(ceres_summary.termination_type)) + ": " + ceres_summary.message;
  // Stopping at the iteration limit still counts as usable; Ceres refuses only failures.
  summary.usable = ceres_summary.IsSolutionUsable();
  summary.solve_seconds = ceres_summary.total_time_in_seconds;
  return summary;
}

SolveSummary SolveCeresProblem(const SolverOptions& options, ceres::Problem* problem) {
  std::string error;
  if (!options.IsValid(&error)) {
    // The problem's parameters are not touched on this path, and the text gets the same prefix as
    // a failure from Ceres itself.
    SolveSummary rejected;
    rejected.termination = std::string(ceres::TerminationTypeToString(ceres::FAILURE)) + ": " + error;
    return rejected;
  }
  ceres::Solver::Summary ceres_summary;
  ceres::Solve(ToCeresSolverOptions(options), problem, &ceres_summary);
  return FromCeresSummary(ceres_summary);
}

// The output is replaced only once every block has been read, so a failure leaves covariances as
// it was. Ceres requires that blocks hold no duplicates.
bool TangentCovarianceBlocks(ceres::Problem* problem, const std::vector<const double*>& blocks,
                             std::vector<Eigen::MatrixXd>* covariances, std::string* error) {
  ceres::Covariance::Options options;
  // SPARSE_QR works on J itself, not on JᵀJ, and detects a rank-deficient J.
  options.algorithm_type = ceres::SPARSE_QR;
  ceres::Covariance covariance(options);
  std::vector<std::pair<const double*, const double*>> pairs;
  pairs.reserve(blocks.size());
  // Pairing each block with itself requests the marginal covariances only, with no cross terms.
  for (const double* block : blocks) pairs.emplace_back(block, block);
  if (!covariance.Compute(pairs, problem)) {
    return Fail("ceres::Covariance failed: the Jacobian is rank deficient or cannot be evaluated", error);
  }
  std::vector<Eigen::MatrixXd> result;
  result.reserve(blocks.size());
  for (const double* block : blocks) {
    // The tangent size can be below the stored size: a unit quaternion with its manifold stores 4
    // values but gives a 3×3 block.
    const int size = problem->ParameterBlockTangentSize(block);
    // Ceres writes the block row by row, hence the row-major buffer; emplace_back converts it to
    // Eigen's default column order.
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> sigma(size, size);
    if (!covariance.GetCovarianceBlockInTangentSpace(block, block, sigma.data())) {
      return Fail("ceres::Covariance did not give a requested block", error);
    }
    result.emplace_back(sigma);
  }
  *covariances = std::move(result);
  return true;
}

}  // namespace planarkit
