// Ceres' Levenberg–Marquardt trust-region loop, apart from any problem: it drives an evaluator (the
// iterate, its cost and gradient, candidate points) and a linear system (the damped step), both behind
// interfaces, so that it can be run against a small stand-in.
#pragma once

#include <chrono>

#include "planarkit/internal/linear_system.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit {
namespace internal {

// The iterate side of a solve. Norms are taken as Ceres takes them, in the parameters as it stores them.
class LevenbergMarquardtEvaluator {
 public:
  virtual ~LevenbergMarquardtEvaluator() = default;
  // The cost at the current iterate, and the blocks of the linear system there.
  virtual double Linearize() = 0;
  // Where Linearize leaves the blocks and couplings: the same places for every iterate.
  virtual Linearization linearization() const = 0;
  // The largest entry of x − Plus(x, −gradient) at the current iterate (after Linearize).
  virtual double GradientMaxNorm() = 0;
  // The candidate x ⊞ δ for a step of the linear system; returns |candidate − x|.
  virtual double FormCandidate(const PosePlaneStep& step) = 0;
  // |x| at the current iterate.
  virtual double StateNorm() const = 0;
  // The cost at the candidate (not finite when its evaluation failed).
  virtual double CandidateCost() = 0;
  // The candidate becomes the current iterate (not yet linearized).
  virtual void AcceptCandidate() = 0;
};

// The trust region of Ceres' Levenberg–Marquardt strategy: after a step of relative decrease
// ρ > min_relative_decrease the radius is divided by max(1/3, 1 − (2ρ − 1)³) (capped at the largest
// radius) and the decrease factor resets to 2; after any other step, radius /= factor and the factor
// doubles.
class TrustRegion {
 public:
  TrustRegion(double initial_radius, double max_radius) : radius_(initial_radius), max_radius_(max_radius) {}
  double radius() const { return radius_; }
  void StepAccepted(double relative_decrease);
  void StepRejected();

 private:
  double radius_;
  double max_radius_;
  double decrease_factor_ = 2.0;
};

class LevenbergMarquardt {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LevenbergMarquardt(const SchurSolverOptions& options) : options_(options) {}

  // Iterates from the evaluator's current iterate and leaves the result there. Fills the summary's
  // costs, counts, iteration log, termination and message, and its timings but for setup; solve_start
  // is when the solve began (for the log's cumulative times). The loop owns the step: the system writes
  // it, the evaluator reads it.
  void Run(LevenbergMarquardtEvaluator& evaluator, LinearSystem& system, Clock::time_point solve_start,
           SchurSolveSummary& summary) const;

 private:
  const SchurSolverOptions& options_;
};

}  // namespace internal
}  // namespace planarkit
