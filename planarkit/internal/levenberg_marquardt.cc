#include "planarkit/internal/levenberg_marquardt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace planarkit {
namespace internal {

namespace {

using Clock = LevenbergMarquardt::Clock;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// The wall clock of a solve, read once at each boundary between its phases: the reading that ends one
// phase begins the next, so that a step reads the clock once a phase (on a small problem a reading costs
// as much as some phases' work).
class PhaseClock {
 public:
  PhaseClock() : last_(Clock::now()) {}
  // Adds the time since the last reading to a timing slot; returns the new reading.
  Clock::time_point Lap(double& slot) {
    const Clock::time_point now = Clock::now();
    slot += Seconds(now - last_);
    last_ = now;
    return now;
  }
  // A reading that ends a stretch charged to no slot.
  void Restart() { last_ = Clock::now(); }
  Clock::time_point last() const { return last_; }

 private:
  Clock::time_point last_;
};

void PrintIterationLine(const SchurIteration& it) {
  if (it.iteration == 0) {
    std::fprintf(
        stderr, "iter      cost      cost_change  |gradient|   |step|    tr_ratio  tr_radius  iter_time  total_time\n");
  }
  std::fprintf(stderr, "%4d % 8e   % 3.2e   % 3.2e  % 3.2e  % 3.2e  % 3.2e   %3.2e   %3.2e\n", it.iteration, it.cost,
               it.cost_change, it.gradient_max_norm, it.step_norm, it.relative_decrease, it.trust_region_radius,
               it.iteration_seconds, it.cumulative_seconds);
}

// Iterations the log has room for from the start; a longer solve grows it.
constexpr int kReservedIterations = 100;

// The summary as a solve fills it: the phases' timings, one entry of the log per iteration, timed,
// printed and reported. Printing and reporting are charged to no phase; an iteration's time runs from the
// end of the one before, so that it holds them.
class SummaryWriter {
 public:
  SummaryWriter(const SchurSolverOptions& options, Clock::time_point solve_start, SchurSolveSummary& summary)
      : options_(options), solve_start_(solve_start), iteration_start_(clock_.last()), summary_(summary) {
    const auto log_size = static_cast<std::size_t>(std::clamp(options.max_iterations, 0, kReservedIterations)) + 1;
    summary_.iteration_log.reserve(log_size);
    summary_.cost_per_iteration.reserve(log_size);
  }

  // The phase that has run since the last one ended is charged to `slot`.
  void EndPhase(double SchurSolveTimings::*slot) { clock_.Lap(summary_.timings.*slot); }

  // An iteration that ended with the last phase.
  void Record(SchurIteration it) {
    const Clock::time_point now = clock_.last();
    it.iteration_seconds = Seconds(now - iteration_start_);
    it.cumulative_seconds = Seconds(now - solve_start_);
    iteration_start_ = now;
    summary_.iteration_log.push_back(it);
    summary_.cost_per_iteration.push_back(it.cost);
    if (!options_.verbose && !options_.iteration_callback) {
      return;
    }
    if (options_.verbose) {
      PrintIterationLine(it);
    }
    if (options_.iteration_callback) {
      options_.iteration_callback(it);
    }
    clock_.Restart();
  }

  void Finish(SchurTermination termination, std::string message, double final_cost) {
    summary_.termination = termination;
    summary_.message = std::move(message);
    summary_.final_cost = final_cost;
    // The count includes entry 0: an initial point followed by three recorded steps gives 4.
    summary_.iterations = static_cast<int>(summary_.iteration_log.size());
  }

 private:
  const SchurSolverOptions& options_;
  PhaseClock clock_;
  Clock::time_point solve_start_;
  Clock::time_point iteration_start_;
  SchurSolveSummary& summary_;
};

}  // namespace

void TrustRegion::StepAccepted(double relative_decrease) {
  const double quality = 2.0 * relative_decrease - 1.0;
  // A relative decrease of 1 gives divisor 1/3 and triples the radius; 0.5 gives quality 0 and
  // leaves it unchanged; 0.25 gives 1 + 0.125 and shrinks it to 8/9. The floor of 1/3 limits the
  // growth of a single step, and the cube keeps the radius nearly constant around 0.5.
  radius_ = std::min(max_radius_, radius_ / std::max(1.0 / 3.0, 1.0 - quality * quality * quality));
  decrease_factor_ = 2.0;
}

void TrustRegion::StepRejected() {
  // Consecutive rejections shrink the radius ever faster: from 16 it goes to 8, then 2, then 0.25.
  // StepAccepted ends such a run by resetting the factor.
  radius_ /= decrease_factor_;
  decrease_factor_ *= 2.0;
}

namespace {

// What the loop carries from one iteration to the next. `at` and `step` are bound once, when the loop
// starts: the evaluator's linearization, which every Linearize updates in place, and the step the system
// writes and the evaluator applies, sized on the first step and reused by the others.
struct LoopState {
  double cost = 0.0;
  double gradient_max_norm = 0.0;
  TrustRegion trust_region;
  int consecutive_invalid = 0;
  Linearization at;
  PosePlaneStep step;
};

// Tries one step at the given radius into state.step; false when the step is invalid. Sets
// *model_decrease.
bool ComputeStep(const SchurSolverOptions& options, LinearSystem& system, LoopState& state, SummaryWriter& writer,
                 double* model_decrease) {
  system.ComputeDamping(state.at, state.trust_region.radius(), options.min_lm_diagonal, options.max_lm_diagonal);
  bool valid = system.Eliminate(state.at);
  writer.EndPhase(&SchurSolveTimings::eliminate);
  if (valid) {
    valid = system.SolveReduced(state.step);
    writer.EndPhase(&SchurSolveTimings::factor);
  }
  if (valid) {
    *model_decrease = system.BackSubstitute(state.at, state.step);
    valid = std::isfinite(*model_decrease) && *model_decrease > 0.0;
    writer.EndPhase(&SchurSolveTimings::back_substitute);
  }
  return valid;
}

// Records an iteration whose step was not taken, and shrinks the trust region.
void RejectStep(SchurIteration& it, LoopState& state, SummaryWriter& writer, SchurSolveSummary& summary) {
  ++summary.unsuccessful_steps;
  it.step_is_successful = false;
  state.trust_region.StepRejected();
  // Read after the shrink, so the log shows the radius that the next iteration will use.
  it.trust_region_radius = state.trust_region.radius();
  writer.Record(it);
}

// Iteration `iteration` (from 1) of the loop; false when the solve has ended, its summary finished.
bool Iterate(const SchurSolverOptions& options, int iteration, LevenbergMarquardtEvaluator& evaluator,
             LinearSystem& system, LoopState& state, SummaryWriter& writer, SchurSolveSummary& summary) {
  SchurIteration it;
  it.iteration = iteration;
  it.cost = state.cost;
  it.gradient_max_norm = state.gradient_max_norm;

  double model_decrease = 0.0;
  if (!ComputeStep(options, system, state, writer, &model_decrease)) {
    it.step_is_valid = false;
    if (++state.consecutive_invalid > options.max_consecutive_invalid_steps) {
      ++summary.unsuccessful_steps;
      it.step_is_successful = false;
      it.trust_region_radius = state.trust_region.radius();
      writer.Record(it);
      writer.Finish(SchurTermination::kFailure,
                    "Number of consecutive invalid steps more than max_consecutive_invalid_steps.", state.cost);
      return false;
    }
    RejectStep(it, state, writer, summary);
    return true;
  }
  state.consecutive_invalid = 0;

  it.step_norm = evaluator.FormCandidate(state.step);
  // The two stopping tests on a step leave the iterate where it is and record no iteration.
  const double step_tolerance =
      options.parameter_tolerance > 0.0
          ? options.parameter_tolerance * (evaluator.StateNorm() + options.parameter_tolerance)
          : 0.0;
  writer.EndPhase(&SchurSolveTimings::update);
  if (it.step_norm <= step_tolerance) {
    writer.Finish(SchurTermination::kConvergence, "Parameter tolerance reached.", state.cost);
    return false;
  }
  double candidate_cost = evaluator.CandidateCost();
  writer.EndPhase(&SchurSolveTimings::evaluate_cost);
  if (!std::isfinite(candidate_cost)) {
    candidate_cost = std::numeric_limits<double>::max();
  }
  it.cost_change = state.cost - candidate_cost;
  it.relative_decrease = it.cost_change / model_decrease;
  if (std::fabs(it.cost_change) <= options.function_tolerance * state.cost) {
    writer.Finish(SchurTermination::kConvergence, "Function tolerance reached.", state.cost);
    return false;
  }
  if (!(it.relative_decrease > options.min_relative_decrease)) {
    RejectStep(it, state, writer, summary);
    return true;
  }

  ++summary.successful_steps;
  evaluator.AcceptCandidate();
  state.cost = evaluator.Linearize();
  state.gradient_max_norm = evaluator.GradientMaxNorm();
  writer.EndPhase(&SchurSolveTimings::linearize);
  state.trust_region.StepAccepted(it.relative_decrease);
  it.cost = state.cost;
  it.gradient_max_norm = state.gradient_max_norm;
  it.trust_region_radius = state.trust_region.radius();
  writer.Record(it);
  if (state.gradient_max_norm <= options.gradient_tolerance) {
    writer.Finish(SchurTermination::kConvergence, "Gradient tolerance reached.", state.cost);
    return false;
  }
  return true;
}

}  // namespace

// The loop is Ceres' iteration for iteration: the same order of stopping tests, the same counts.
void LevenbergMarquardt::Run(LevenbergMarquardtEvaluator& evaluator, LinearSystem& system,
                             Clock::time_point solve_start, SchurSolveSummary& summary) const {
  SummaryWriter writer(options_, solve_start, summary);
  LoopState state{0.0, 0.0, TrustRegion(options_.initial_trust_region_radius, options_.max_trust_region_radius), 0,
                  evaluator.linearization(), PosePlaneStep{}};
  state.cost = evaluator.Linearize();
  summary.initial_cost = state.cost;
  if (!std::isfinite(state.cost)) {
    writer.EndPhase(&SchurSolveTimings::linearize);
    summary.usable = false;
    return writer.Finish(SchurTermination::kFailure, "Residual and Jacobian evaluation failed at the initial point.",
                         state.cost);
  }
  summary.usable = true;
  system.ComputeJacobiScaling(state.at, options_.jacobi_scaling);
  state.gradient_max_norm = evaluator.GradientMaxNorm();
  writer.EndPhase(&SchurSolveTimings::linearize);

  SchurIteration it;
  it.cost = state.cost;
  it.gradient_max_norm = state.gradient_max_norm;
  it.trust_region_radius = state.trust_region.radius();
  writer.Record(it);
  if (state.gradient_max_norm <= options_.gradient_tolerance) {
    return writer.Finish(SchurTermination::kConvergence, "Gradient tolerance reached.", state.cost);
  }
  for (int iteration = 1;; ++iteration) {
    if (iteration > options_.max_iterations) {
      return writer.Finish(SchurTermination::kNoConvergence, "Maximum number of iterations reached.", state.cost);
    }
    if (state.trust_region.radius() < options_.min_trust_region_radius) {
      return writer.Finish(SchurTermination::kConvergence, "Minimum trust region radius reached.", state.cost);
    }
    if (!Iterate(options_, iteration, evaluator, system, state, writer, summary)) {
      return;
    }
  }
}

}  // namespace internal
}  // namespace planarkit
