/*
 * Fits poses and planes to ranges measured along unit rays, where each point's standard deviation
 * depends on the range at which its ray meets the estimated plane. The deviations are computed
 * from the current estimates and held fixed during one weighted Levenberg-Marquardt solve, then
 * refreshed from the result, until they settle or the allowed solves are used up. They travel as
 * one flat list of inverses, in the order of the observations and of the points inside them, and
 * whatever reads that list must walk the points in the same order. The estimates in the problem
 * carry the state from one solve to the next.
 */
#include "planarkit/point_ranges.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "planarkit/internal/levenberg_marquardt.h"
#include "planarkit/internal/model_workspace.h"
#include "planarkit/internal/normal_equations.h"
#include "planarkit/internal/point_range_model.h"

namespace planarkit {

int PointRangeProblem::AddPose(const SE3Pose& T_cw, bool fixed) {
  PosePlaneProblem::Pose pose;
  pose.T_cw = T_cw;
  pose.fixed = fixed;
  poses.push_back(pose);
  return static_cast<int>(poses.size()) - 1;
}

int PointRangeProblem::AddPlane(const Eigen::Vector3d& n_w, double d_w, bool fixed) {
  PosePlaneProblem::Plane plane;
  // As the normal alone is normalised, (0, 0, 2) with d_w = 3 is stored as (0, 0, 1) and 3.
  plane.block << n_w.normalized(), d_w;
  plane.fixed = fixed;
  planes.push_back(plane);
  return static_cast<int>(planes.size()) - 1;
}

// Takes the points by value and moves them in, so a caller that is done with its vector can move
// it and avoid a copy. Indices and points are tested in CheckPointRangeProblem, not here.
int PointRangeProblem::AddObservation(int pose, int plane, std::vector<RangePoint> points) {
  observations.push_back(RangeObservation{pose, plane, std::move(points)});
  return static_cast<int>(observations.size()) - 1;
}

namespace {

using Clock = std::chrono::steady_clock;

bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

// Why an observation cannot be solved, or nothing.
std::string ObservationFault(const PointRangeProblem& problem, const RangeObservation& observation) {
  if (observation.pose < 0 || observation.pose >= static_cast<int>(problem.poses.size())) {
    return "pose " + std::to_string(observation.pose) + " out of range";
  }
  if (observation.plane < 0 || observation.plane >= static_cast<int>(problem.planes.size())) {
    return "plane " + std::to_string(observation.plane) + " out of range";
  }
  if (observation.points.empty()) return "no points";
  for (std::size_t i = 0; i < observation.points.size(); ++i) {
    const RangePoint& point = observation.points[i];
    // The finite test is needed beside the norm test, because a NaN norm would pass the comparison
    // with 1e-9. Unit length matters because the predicted range is a distance only along a unit
    // ray.
    if (!point.u_c.allFinite() || std::abs(point.u_c.norm() - 1.0) > 1e-9) {
      return "point " + std::to_string(i) + ": a ray that is not a unit vector";
    }
    // Written as a negation so that a NaN range is refused as well.
    if (!(point.range_m > 0.0) || !std::isfinite(point.range_m)) {
      return "point " + std::to_string(i) + ": a range that is not positive and finite";
    }
  }
  return {};
}

// The camera-frame plane (n_c, d_c) of an observation at the problem's estimates.
std::pair<Eigen::Vector3d, double> PlaneInCamera(const PointRangeProblem& problem, const RangeObservation& observation) {
  const SE3Pose& T_cw = problem.poses[static_cast<std::size_t>(observation.pose)].T_cw;
  const Eigen::Vector4d& block = problem.planes[static_cast<std::size_t>(observation.plane)].block;
  // From x_c = R x_w + t, a plane n_w · x_w = d_w becomes n_c · x_c = d_w + n_c · t. With no
  // rotation, n_w = (0, 0, 1), d_w = 5 and t = (0, 0, -2), the camera-frame offset is 3.
  const Eigen::Vector3d n_c = T_cw.rotationMatrix() * block.head<3>();
  return {n_c, block[3] + n_c.dot(T_cw.translation())};
}

// 1/σ(u_i, t̂_i) of every point, observation after observation, at the problem's estimates; a point whose
// ray misses the estimated plane (t̂_i ≤ 0 or not finite) takes its measured range instead.
std::vector<double> InverseDeviations(const PointRangeProblem& problem) {
  std::vector<double> inverse_sigma;
  for (const RangeObservation& observation : problem.observations) {
    const auto [n_c, d_c] = PlaneInCamera(problem, observation);
    for (const RangePoint& point : observation.points) {
      // A point r * u_c lies on the plane when r * (n_c · u_c) = d_c, so d_c = 2 and a dot product
      // of 0.5 predict 4 m. A ray parallel to the plane divides by zero, and the next line turns
      // the resulting infinity or NaN into the measured range.
      const double predicted_m = d_c / n_c.dot(point.u_c);
      const double at_m = predicted_m > 0.0 && std::isfinite(predicted_m) ? predicted_m : point.range_m;
      // The inverse is taken here once per point, so deviation has to return a non-zero value.
      inverse_sigma.push_back(1.0 / problem.deviation(point.u_c, at_m));
    }
  }
  return inverse_sigma;
}

// The largest |s_new/s_old − 1| over the points, from their inverses.
double LargestRelativeChange(const std::vector<double>& old_inverse, const std::vector<double>& new_inverse) {
  double largest = 0.0;
  for (std::size_t i = 0; i < old_inverse.size(); ++i) {
    // The old inverse goes on top because s_new/s_old equals old_inverse/new_inverse. A deviation
    // going from 0.02 to 0.021 has inverses 50 and about 47.6, which gives a change of 0.05. Both
    // lists must have the same length and point order.
    largest = std::max(largest, std::abs(old_inverse[i] / new_inverse[i] - 1.0));
  }
  return largest;
}

// The solver's parts for the range model at the problem's estimates and the given deviations.
struct RangeWorkspace {
  internal::PointRangeModel model;
  internal::ModelWorkspace parts;

  internal::LinearSystem* Build(const PointRangeProblem& problem, const PosePlaneProblem& mirror,
                                const std::vector<double>& inverse_sigma, const SchurSolverOptions& options) {
    // The model receives finished numbers, not the deviation function, so the weights stay
    // constant while the solver iterates.
    model.Configure(problem.observations, inverse_sigma);
    return parts.Build(mirror, model, options);
  }
};

// One weighted solve from the problem's estimates, written back into them.
SchurSolveSummary WeightedSolve(const SchurSolverOptions& options, const std::vector<double>& inverse_sigma,
                                PointRangeProblem& problem) {
  // Each weighted solve has its own clock, mirror and workspace; nothing but the estimates in the
  // problem is carried over to the next one.
  const Clock::time_point start = Clock::now();
  PosePlaneProblem mirror = internal::HesseStructureProblem(problem.poses, problem.planes, problem.observations);
  RangeWorkspace workspace;
  internal::LinearSystem* system = workspace.Build(problem, mirror, inverse_sigma, options);
  if (system == nullptr) return internal::RejectedSolve("the sparse analysis of the reduced plane system failed", start);
  SchurSolveSummary summary;
  summary.timings.setup = std::chrono::duration<double>(Clock::now() - start).count();
  summary.linear_solver = system == &workspace.parts.dense ? SchurLinearSolver::kDense : SchurLinearSolver::kSparse;
  internal::LevenbergMarquardt(options).Run(workspace.parts.evaluator, *system, start, summary);
  workspace.parts.evaluator.CopyIterateTo(mirror);
  // Writing back here lets the next InverseDeviations call see the new estimates.
  for (std::size_t i = 0; i < problem.poses.size(); ++i) problem.poses[i].T_cw = mirror.poses[i].T_cw;
  for (std::size_t k = 0; k < problem.planes.size(); ++k) problem.planes[k].block = mirror.planes[k].block;
  summary.solve_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return summary;
}

// Appends one weighted solve's summary to the combined one (PointRangeSummary::solve).
void Combine(const SchurSolveSummary& part, bool first, SchurSolveSummary& combined) {
  // The first solve gives the initial cost and the latest gives the final cost. They may rest on
  // different deviations, so their difference is not purely the progress of the optimiser.
  if (first) combined.initial_cost = part.initial_cost;
  combined.final_cost = part.final_cost;
  combined.iterations += part.iterations;
  combined.successful_steps += part.successful_steps;
  combined.unsuccessful_steps += part.unsuccessful_steps;
  // The per-iteration lists are joined end to end, so the cost can jump where one solve's entries
  // stop and the next one's begin.
  combined.cost_per_iteration.insert(combined.cost_per_iteration.end(), part.cost_per_iteration.begin(),
                                     part.cost_per_iteration.end());
  combined.iteration_log.insert(combined.iteration_log.end(), part.iteration_log.begin(), part.iteration_log.end());
  combined.termination = part.termination;
  combined.message = part.message;
  // One unusable solve makes the whole result unusable; for the first solve the earlier value of
  // the flag is ignored.
  combined.usable = part.usable && (first || combined.usable);
  combined.solve_seconds += part.solve_seconds;
  combined.linear_solver = part.linear_solver;
  combined.elimination_side = part.elimination_side;
}

}  // namespace

bool CheckPointRangeProblem(const PointRangeProblem& problem, std::string* error) {
  // Tested first because the deviation function is called for every point once the problem is
  // accepted.
  if (!problem.deviation) return Fail(error, "no deviation");
  for (std::size_t o = 0; o < problem.observations.size(); ++o) {
    const std::string fault = ObservationFault(problem, problem.observations[o]);
    if (!fault.empty()) return Fail(error, "observation " + std::to_string(o) + ": " + fault);
  }
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    const SE3Pose& T = problem.poses[i].T_cw;
    if (!T.translation().allFinite() || !T.rotation().coeffs().allFinite()) {
      return Fail(error, "pose " + std::to_string(i) + ": a non-finite value");
    }
  }
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    const Eigen::Vector4d& block = problem.planes[k].block;
    if (!block.allFinite()) return Fail(error, "plane " + std::to_string(k) + ": a non-finite value");
    if (block.head<3>().squaredNorm() == 0.0) return Fail(error, "plane " + std::to_string(k) + ": a zero normal");
  }
  return true;
}

PointRangeSummary SolvePointRangeProblem(const PointRangeOptions& options, PointRangeProblem& problem) {
  const Clock::time_point start = Clock::now();
  PointRangeSummary result;
  std::string message;
  // Has to pass before InverseDeviations runs, which indexes poses and planes without checking.
  if (!options.solver.IsValid(&message) || !CheckPointRangeProblem(problem, &message)) {
    result.solve = internal::RejectedSolve(message, start);
    return result;
  }
  if (options.solver.loss != SchurSolverOptions::Loss::kNone) {
    result.solve = internal::RejectedSolve("the point-range model takes no loss", start);
    return result;
  }
  std::vector<double> inverse_sigma = InverseDeviations(problem);
  // At least one solve is made, even for a max_solves of zero or less.
  while (result.solves < std::max(options.max_solves, 1)) {
    const SchurSolveSummary part = WeightedSolve(options.solver, inverse_sigma, problem);
    Combine(part, result.solves == 0, result.solve);
    ++result.solves;
    // Leaves before the deviations are refreshed, so deviation_change and deviations_converged
    // keep what the previous round set.
    if (!part.usable || part.termination == SchurTermination::kFailure) break;
    std::vector<double> refreshed = InverseDeviations(problem);
    // Compared before the refreshed list is moved into place. This also happens after the last
    // permitted solve, so the result tells whether the deviations had settled at the final
    // estimates. With a tolerance of 0.01, a change of 0.05 calls for another solve if one is
    // left.
    result.deviation_change = LargestRelativeChange(inverse_sigma, refreshed);
    inverse_sigma = std::move(refreshed);
    result.deviations_converged = result.deviation_change <= options.deviation_tolerance;
    if (result.deviations_converged) break;
  }
  // Replaces the sum built up by Combine with the full elapsed time, which includes the checks and
  // the refreshes between solves.
  result.solve.solve_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

double PointRangeCost(const PointRangeProblem& problem) {
  // Uses deviations at the current estimates, so after a solve this can differ from final_cost,
  // which was weighted with the deviations from before that solve.
  const std::vector<double> inverse_sigma = InverseDeviations(problem);
  double cost = 0.0;
  std::size_t first = 0;
  for (const RangeObservation& observation : problem.observations) {
    const auto [n_c, d_c] = PlaneInCamera(problem, observation);
    cost += internal::SumRangeResiduals(observation.points, inverse_sigma.data() + first, n_c, d_c, false).cost;
    // Moves to the next observation's slice of the flat list: after observations of 3 and 5
    // points, the third one starts at 8.
    first += observation.points.size();
  }
  return cost;
}

PosePlaneNormalEquations PointRangeNormalEquations(const PointRangeProblem& problem) {
  SchurSolverOptions options;
  options.linear_solver = SchurLinearSolver::kDense;
  // Freezes the weights at the present estimates, as a weighted solve started from them would. The
  // problem must already have passed the check.
  const std::vector<double> inverse_sigma = InverseDeviations(problem);
  const PosePlaneProblem mirror = internal::HesseStructureProblem(problem.poses, problem.planes, problem.observations);
  RangeWorkspace workspace;
  workspace.Build(problem, mirror, inverse_sigma, options);
  const double cost = workspace.parts.evaluator.Linearize();
  return internal::AssembleNormalEquations(workspace.parts.structure, workspace.parts.evaluator.blocks(),
                                           workspace.model, cost);
}

}  // namespace planarkit
