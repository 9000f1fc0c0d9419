// Plane adjustment on compacted points with the planes eliminated
// (point_plane_pairs.h states the method): the closed-form planes, the reduced
// Gauss–Newton system over the free poses, and its Levenberg–Marquardt loop.
#include <Eigen/Eigenvalues>
#include <chrono>
#include <cmath>
#include <limits>

#include "planarkit/internal/levenberg_marquardt.h"
#include "planarkit/internal/point_pair_model.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/reduced_pose_system.h"
#include "planarkit/point_plane_pairs.h"

namespace planarkit {

namespace {

using Clock = std::chrono::steady_clock;
using PoseList = internal::AlignedVector<SE3Pose>;
using BlockList = internal::AlignedVector<Eigen::Vector4d>;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Weight, centroid and centred scatter of points in the world frame.
struct WorldMoments {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  double weight = 0.0;
  Eigen::Vector3d centroid_w = Eigen::Vector3d::Zero();
  Eigen::Matrix3d scatter_w = Eigen::Matrix3d::Zero();
};

// Merges b into a: S = S_a + S_b + (W_a·W_b/W)·δδᵀ, δ = c̄_b − c̄_a, never
// through raw moments.
void Merge(const WorldMoments& b, WorldMoments& a) {
  // At least one weight must be positive. Merging into an empty `a` gives b itself, as the cross
  // term vanishes and the centroid moves the whole way.
  const double total = a.weight + b.weight;
  const Eigen::Vector3d delta = b.centroid_w - a.centroid_w;
  a.scatter_w += b.scatter_w;
  // Uses a's old weight, so the weight is updated last. Weights 1 and 3 with centroids 2 apart add
  // 1·3/4·4 = 3 along that axis, and the centroid then moves 3/4 of the way, by 1.5.
  a.scatter_w.noalias() += (a.weight * b.weight / total) * (delta * delta.transpose());
  a.centroid_w += (b.weight / total) * delta;
  a.weight = total;
}

// A pair's moments moved to the world by its pose.
WorldMoments PairInWorld(const PointMoments& moments, const SE3Pose& T_cw) {
  const Eigen::Matrix3d R_cw = T_cw.rotationMatrix();
  WorldMoments world;
  world.weight = moments.weight_sum;
  // The inverse of x_c = R·x_w + t. The scatter below is centred, so the translation drops out of
  // it and only the rotation acts.
  world.centroid_w = R_cw.transpose() * (moments.centroid_c - T_cw.translation());
  world.scatter_w = R_cw.transpose() * moments.scatter_c * R_cw;
  return world;
}

// The problem's pairs by plane, and its structure as the pair model reads it.
struct EliminationLayout {
  // Indices into the problem's pairs, one list per plane.
  std::vector<std::vector<int>> pairs_of_plane;
  internal::ProblemStructure structure;
};

// Each plane's best Hesse block at the poses (normal on the side of
// `previous`'s), and Σ ½λ_k.
double BestPlanes(const PointPlaneProblem& problem, const EliminationLayout& layout, const PoseList& poses,
                  const BlockList& previous, BlockList& planes) {
  double cost = 0.0;
  planes.resize(problem.planes.size());
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    // Starts with weight zero, so the first Merge takes over the first pair's moments.
    WorldMoments combined;
    for (const int o : layout.pairs_of_plane[k]) {
      const PointPlaneProblem::Pair& pair = problem.pairs[static_cast<std::size_t>(o)];
      Merge(PairInWorld(pair.moments, poses[static_cast<std::size_t>(pair.pose)]), combined);
    }
    // Eigenvalues come in increasing order, so column 0 is the direction in which the points
    // spread least: the best normal.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(combined.scatter_w);
    Eigen::Vector3d n_w = eigen.eigenvectors().col(0);
    // An eigenvector's sign is arbitrary; without this a plane could flip between iterations and
    // (n, d) would jump to (−n, −d).
    if (n_w.dot(previous[k].head<3>()) < 0.0) n_w = -n_w;
    // For a given normal the best distance is that of the centroid. It is computed after the flip
    // so that its sign agrees: a centroid at height 2 gives d = 2 for the normal (0, 0, 1) and −2
    // for (0, 0, −1).
    planes[k] << n_w, n_w.dot(combined.centroid_w);
    // Rounding can push the smallest eigenvalue of nearly flat points slightly below zero, which
    // would make the cost negative.
    cost += 0.5 * std::max(eigen.eigenvalues()[0], 0.0);
  }
  return cost;
}

// Fixed poses are copied unchanged. Free pose p takes entries 6p to 6p + 5 of the step, so p = 2
// reads 12 to 17.
PoseList Moved(const PoseList& poses, const internal::ProblemStructure& s, const Eigen::VectorXd& step) {
  PoseList moved = poses;
  for (int p = 0; p < s.num_free_poses; ++p) {
    const auto pose = static_cast<std::size_t>(s.pose_of_free[static_cast<std::size_t>(p)]);
    moved[pose] = poses[pose].LeftPlus(step.segment<6>(6 * p));
  }
  return moved;
}

// |x| over the free poses as Ceres stores them (qx qy qz qw tx ty tz).
double PoseStateNorm(const PoseList& poses, const internal::ProblemStructure& s) {
  // A unit quaternion adds 1 per pose: one free pose with translation (0, 3, 4) has norm √(1 + 25)
  // ≈ 5.1.
  double squared = 0.0;
  for (const int pose : s.pose_of_free) {
    const SE3Pose& T = poses[static_cast<std::size_t>(pose)];
    squared += T.rotation().coeffs().squaredNorm() + T.translation().squaredNorm();
  }
  return std::sqrt(squared);
}

// Measured on the same seven stored numbers as PoseStateNorm, not on the six of the step, so that
// the parameter test compares like with like.
double PoseStepNorm(const PoseList& from, const PoseList& to, const internal::ProblemStructure& s) {
  double squared = 0.0;
  for (const int pose : s.pose_of_free) {
    const auto pu = static_cast<std::size_t>(pose);
    squared += (to[pu].rotation().coeffs() - from[pu].rotation().coeffs()).squaredNorm() +
               (to[pu].translation() - from[pu].translation()).squaredNorm();
  }
  return std::sqrt(squared);
}

// The Levenberg–Marquardt loop's state.
struct EliminationState {
  PoseList poses;
  BlockList planes;
  double cost = 0.0;
  bool linearized = false;  // the reduced system holds the linearization at (poses, planes)
};

// Takes the iteration by value and fills in its times, then appends to both logs so that they stay
// equally long. The callback comes last and sees the finished entry.
void Record(SchurSolveSummary& summary, SchurIteration it, Clock::time_point start, Clock::time_point iteration_start,
            const SchurSolverOptions& options) {
  it.iteration_seconds = SecondsSince(iteration_start);
  it.cumulative_seconds = SecondsSince(start);
  summary.iteration_log.push_back(it);
  summary.cost_per_iteration.push_back(it.cost);
  if (options.iteration_callback) options.iteration_callback(it);
}

// One iteration from `state`; false when the solve has ended (termination and
// message set).
bool EliminationIterate(const PointPlaneProblem& problem, const EliminationLayout& layout,
                        internal::ReducedPoseSystem& system, const SchurSolverOptions& options,
                        internal::TrustRegion& trust_region, int iteration, EliminationState& state,
                        SchurSolveSummary& summary, Clock::time_point start) {
  const Clock::time_point iteration_start = Clock::now();
  // A rejected step leaves the iterate, and so its linearization, as they were.
  if (!state.linearized && !system.Linearize(state.poses, state.planes, &summary.message)) {
    // The state still holds the last accepted iterate, which the caller writes back.
    summary.termination = SchurTermination::kFailure;
    return false;
  }
  state.linearized = true;
  const Eigen::VectorXd& gradient = system.gradient();
  // Without free poses the gradient is empty and counts as 0, which ends the solve at once for any
  // tolerance of zero or more.
  const double gradient_max = gradient.size() > 0 ? gradient.cwiseAbs().maxCoeff() : 0.0;
  if (gradient_max <= options.gradient_tolerance) {
    summary.termination = SchurTermination::kConvergence;
    summary.message = "Gradient tolerance reached.";
    return false;
  }
  SchurIteration it;
  it.iteration = iteration;
  it.gradient_max_norm = gradient_max;
  Eigen::VectorXd step;
  it.step_is_valid = system.SolveDamped(trust_region.radius(), options.min_lm_diagonal, options.max_lm_diagonal, step);
  // The cost before the step; only an accepted step replaces it, so a rejected iteration logs the
  // cost that was kept.
  it.cost = state.cost;
  if (!it.step_is_valid) {
    it.step_is_successful = false;
    // A failed damped solve counts as a rejected step: the next iteration tries again with the new
    // radius on the same linearization.
    trust_region.StepRejected();
    it.trust_region_radius = trust_region.radius();
    ++summary.unsuccessful_steps;
    Record(summary, it, start, iteration_start, options);
    return true;
  }
  const PoseList candidate = Moved(state.poses, layout.structure, step);
  it.step_norm = PoseStepNorm(state.poses, candidate, layout.structure);
  const double state_norm = PoseStateNorm(state.poses, layout.structure);
  // Relative to the size of the state, with a small absolute part for a state near zero: a
  // tolerance of 1e-8 and a norm of 5 stop at about 5e-8. The candidate is dropped and the
  // iteration is not logged.
  if (it.step_norm <= options.parameter_tolerance * (state_norm + options.parameter_tolerance)) {
    summary.termination = SchurTermination::kConvergence;
    summary.message = "Parameter tolerance reached.";
    return false;
  }
  BlockList candidate_planes;
  // The planes are fitted anew to the candidate poses, so the two costs compared below are both at
  // their best planes. The current planes serve only to keep the side of the normals.
  const double candidate_cost = BestPlanes(problem, layout, candidate, state.planes, candidate_planes);
  const double predicted = system.PredictedDecrease(step);
  it.cost_change = state.cost - candidate_cost;
  // The actual decrease over the one the linear model promised: from 10 to 7 with 4 predicted
  // gives 3/4 = 0.75. A prediction that is not positive counts as 0, which also avoids the
  // division.
  it.relative_decrease = predicted > 0.0 ? it.cost_change / predicted : 0.0;
  // As the joint iteration (and Ceres) test it: on every candidate, before it is accepted or rejected, so
  // that a step whose change is lost in rounding ends the solve instead of shrinking the radius.
  if (std::isfinite(candidate_cost) && std::abs(it.cost_change) <= options.function_tolerance * state.cost) {
    summary.termination = SchurTermination::kConvergence;
    summary.message = "Function tolerance reached.";
    // The poses before the step are kept, even if the candidate's cost was slightly lower.
    return false;
  }
  // A cost that is infinite or NaN rejects the step whatever the ratio is.
  it.step_is_successful = std::isfinite(candidate_cost) && it.relative_decrease > options.min_relative_decrease;
  if (it.step_is_successful) {
    trust_region.StepAccepted(it.relative_decrease);
    ++summary.successful_steps;
    // Poses, planes and cost change together, and the false makes the next iteration linearize at
    // the new iterate.
    state = EliminationState{candidate, candidate_planes, candidate_cost, false};
    it.cost = state.cost;
    it.trust_region_radius = trust_region.radius();
    Record(summary, it, start, iteration_start, options);
    return true;
  }
  trust_region.StepRejected();
  it.trust_region_radius = trust_region.radius();
  ++summary.unsuccessful_steps;
  Record(summary, it, start, iteration_start, options);
  // Tested after the iteration was recorded, so this ending, unlike those by tolerance, leaves its
  // last step in the log.
  if (trust_region.radius() < options.min_trust_region_radius) {
    summary.termination = SchurTermination::kConvergence;
    summary.message = "Minimum trust region radius reached.";
    return false;
  }
  return true;
}

// Used before the problem is modified, so a refused problem keeps its poses and planes.
SchurSolveSummary Refused(const std::string& message, Clock::time_point start) {
  SchurSolveSummary summary;
  summary.termination = SchurTermination::kFailure;
  summary.message = message;
  summary.solve_seconds = SecondsSince(start);
  return summary;
}

EliminationLayout Layout(const PointPlaneProblem& problem) {
  EliminationLayout layout;
  layout.pairs_of_plane.resize(problem.planes.size());
  // The structure is built from a pose-plane problem, so the pairs are mirrored as observations
  // that carry only their pose and plane indices. They are added in the order of the pairs, so
  // observation o stands for pair o.
  PosePlaneProblem mirror;
  mirror.plane_form = PosePlaneProblem::PlaneForm::kHesse;
  mirror.poses.assign(problem.poses.begin(), problem.poses.end());
  mirror.planes.assign(problem.planes.begin(), problem.planes.end());
  for (std::size_t o = 0; o < problem.pairs.size(); ++o) {
    const PointPlaneProblem::Pair& pair = problem.pairs[o];
    layout.pairs_of_plane[static_cast<std::size_t>(pair.plane)].push_back(static_cast<int>(o));
    PosePlaneProblem::Observation observation;
    observation.pose = pair.pose;
    observation.plane = pair.plane;
    mirror.observations.push_back(observation);
  }
  internal::BuildProblemStructure(mirror, 1, layout.structure);
  return layout;
}

}  // namespace

// Works on copies of the poses and planes and writes them back only at the end, whether the solve
// converged, ran out of iterations or failed to linearize.
SchurSolveSummary SolvePointPlaneEliminated(const SchurSolverOptions& options, PointPlaneProblem& problem) {
  const Clock::time_point start = Clock::now();
  std::string message;
  if (!options.IsValid(&message) || !CheckPointPlaneProblem(problem, &message)) return Refused(message, start);
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    // Each plane is replaced by its best fit at every evaluation, so a plane that must stay put
    // cannot be honoured.
    if (problem.planes[k].fixed)
      return Refused("plane " + std::to_string(k) + " is fixed; every plane is eliminated", start);
  }
  const EliminationLayout layout = Layout(problem);
  internal::PointPairModel model;
  // The model gets its pairs and structure first, because the reduced system is reset with it.
  model.Configure(problem.pairs);
  model.Reset(layout.structure);
  internal::ReducedPoseSystem system;
  if (!system.Reset(layout.structure, model, options)) {
    return Refused("the sparse analysis of the reduced system failed", start);
  }
  EliminationState state;
  for (const PosePlaneProblem::Pose& pose : problem.poses) state.poses.push_back(pose.T_cw);
  BlockList initial_planes;
  for (const PosePlaneProblem::Plane& plane : problem.planes) initial_planes.push_back(plane.block);
  // The given planes only choose the side of the normals. The initial cost is therefore that of
  // the best planes at the initial poses, not of the planes as given.
  state.cost = BestPlanes(problem, layout, state.poses, initial_planes, state.planes);
  SchurSolveSummary summary;
  // With a cost that is not finite the loop below does not run.
  summary.usable = std::isfinite(state.cost);
  summary.initial_cost = state.cost;
  summary.linear_solver = system.linear_solver();
  summary.elimination_side = system.side();
  summary.timings.setup = SecondsSince(start);
  SchurIteration zeroth;
  zeroth.cost = state.cost;
  zeroth.trust_region_radius = options.initial_trust_region_radius;
  // Entry 0 describes the starting point; its iteration time counts from the start and so includes
  // the setup.
  Record(summary, zeroth, start, start, options);
  // Set in advance for a loop that runs to its limit; an iteration that ends the solve overwrites
  // both.
  summary.termination = SchurTermination::kNoConvergence;
  summary.message = "Maximum number of iterations reached.";
  internal::TrustRegion trust_region(options.initial_trust_region_radius, options.max_trust_region_radius);
  for (int iteration = 1; summary.usable && iteration <= options.max_iterations; ++iteration) {
    if (!EliminationIterate(problem, layout, system, options, trust_region, iteration, state, summary, start)) break;
  }
  // Counts entry 0 as well: two recorded steps give 3.
  summary.iterations = static_cast<int>(summary.iteration_log.size());
  summary.final_cost = state.cost;
  for (std::size_t i = 0; i < problem.poses.size(); ++i) problem.poses[i].T_cw = state.poses[i];
  // These planes were fitted to the poses written above, so the two belong together even if no
  // step was accepted.
  for (std::size_t k = 0; k < problem.planes.size(); ++k) problem.planes[k].block = state.planes[k];
  summary.solve_seconds = SecondsSince(start);
  return summary;
}

}  // namespace planarkit
