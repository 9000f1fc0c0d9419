/*
 * Fits poses and planes to points that are first reduced to weighted moments, so a pose-plane pair
 * takes the same work however many points it stands for. Each pair refers to its pose and plane by
 * index. A solve validates the problem, copies it into a PosePlaneProblem mirror, runs
 * Levenberg-Marquardt and copies the resulting poses and planes back. The cost and normal-equation
 * functions do not validate, so they need a problem that already passes the check.
 */
#include "planarkit/point_plane_pairs.h"

#include <chrono>
#include <cmath>

#include "planarkit/internal/levenberg_marquardt.h"
#include "planarkit/internal/model_workspace.h"
#include "planarkit/internal/normal_equations.h"
#include "planarkit/internal/point_pair_model.h"

namespace planarkit {

// Running update of the weighted mean and of the scatter about it, without keeping the points.
// With weight 1 at x = 0 and then weight 3 at x = 4, delta is 4, the centroid moves to 3 and the
// scatter grows by 3 * 1 / 4 * 16 = 12, the same as 1 * 9 + 3 * 1 taken directly. The total weight
// must not be zero, since both factors divide by it.
void PointMoments::Add(const Eigen::Vector3d& x_c, double weight) {
  const double total = weight_sum + weight;
  // Taken before the centroid moves; the scatter factor below holds for the distance to the old
  // mean.
  const Eigen::Vector3d delta = x_c - centroid_c;
  centroid_c += (weight / total) * delta;
  scatter_c.noalias() += (weight * weight_sum / total) * (delta * delta.transpose());
  weight_sum = total;
  ++num_points;
}

PointMoments CompactRayPoints(const std::vector<RayPoint>& points) {
  PointMoments moments;
  for (const RayPoint& point : points) {
    // Inverse-variance weight: a sigma of 0.1 m counts as 100, so sigma_m must be non-zero.
    moments.Add(point.p_c, 1.0 / (point.sigma_m * point.sigma_m));
  }
  return moments;
}

// Equals half the weighted sum of squared point-to-plane distances. The cross term drops out
// because the scatter is taken about the centroid. With weight sum 4, centroid 3 and scatter 12
// along the normal and a camera-frame offset of 1, it gives 0.5 * (4 * 4 + 12) = 14.
double PointMomentsCost(const PointMoments& moments, const SE3Pose& T_cw, const Eigen::Vector3d& n_w, double d_w) {
  const Eigen::Vector3d n_c = T_cw.rotationMatrix() * n_w;
  const double offset = n_c.dot(moments.centroid_c) - (d_w + n_c.dot(T_cw.translation()));
  return 0.5 * (moments.weight_sum * offset * offset + n_c.dot(moments.scatter_c * n_c));
}

int PointPlaneProblem::AddPose(const SE3Pose& T_cw, bool fixed) {
  PosePlaneProblem::Pose pose;
  pose.T_cw = T_cw;
  pose.fixed = fixed;
  poses.push_back(pose);
  return static_cast<int>(poses.size()) - 1;
}

int PointPlaneProblem::AddPlane(const Eigen::Vector3d& n_w, double d_w, bool fixed) {
  PosePlaneProblem::Plane plane;
  // Rescales the normal but not d_w, which must therefore already belong to the unit normal.
  plane.block << n_w.normalized(), d_w;
  plane.fixed = fixed;
  planes.push_back(plane);
  return static_cast<int>(planes.size()) - 1;
}

// The indices are stored unchecked; CheckPointPlaneProblem tests them later, so poses and planes
// may be added after the pairs that use them.
int PointPlaneProblem::AddPair(int pose, int plane, const PointMoments& moments) {
  Pair pair;
  pair.pose = pose;
  pair.plane = plane;
  pair.moments = moments;
  pairs.push_back(pair);
  return static_cast<int>(pairs.size()) - 1;
}

namespace {

bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

bool PairIsValid(const PointPlaneProblem& problem, const PointPlaneProblem::Pair& pair, std::string& why) {
  const int num_poses = static_cast<int>(problem.poses.size());
  const int num_planes = static_cast<int>(problem.planes.size());
  if (pair.pose < 0 || pair.pose >= num_poses) {
    why = "pose " + std::to_string(pair.pose) + " out of range";
  } else if (pair.plane < 0 || pair.plane >= num_planes) {
    why = "plane " + std::to_string(pair.plane) + " out of range";
  } else if (!(pair.moments.weight_sum > 0.0) || !std::isfinite(pair.moments.weight_sum)) {
    why = "a weight sum that is not positive and finite";
  } else if (!pair.moments.centroid_c.allFinite() || !pair.moments.scatter_c.allFinite()) {
    why = "a non-finite moment";
  } else {
    return true;
  }
  return false;
}

}  // namespace

// Stops at the first fault and names its index, pairs before poses before planes. Poses and planes
// that no pair uses are checked too, and error is left untouched on success.
bool CheckPointPlaneProblem(const PointPlaneProblem& problem, std::string* error) {
  for (std::size_t o = 0; o < problem.pairs.size(); ++o) {
    std::string why;
    if (!PairIsValid(problem, problem.pairs[o], why)) {
      return Fail(error, "pair " + std::to_string(o) + ": " + why);
    }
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

double PointPlaneCost(const PointPlaneProblem& problem) {
  double cost = 0.0;
  for (const PointPlaneProblem::Pair& pair : problem.pairs) {
    const Eigen::Vector4d& block = problem.planes[static_cast<std::size_t>(pair.plane)].block;
    const internal::PairFactors factors = internal::FactorPointMoments(pair.moments);
    const SE3Pose& T_cw = problem.poses[static_cast<std::size_t>(pair.pose)].T_cw;
    cost += 0.5 * internal::PairResidual(factors, T_cw.rotationMatrix(), T_cw.translation(), block.head<3>(), block[3],
                                         nullptr)
                      .squaredNorm();
  }
  return cost;
}

namespace {

using Clock = std::chrono::steady_clock;

// The fast solver's parts for the pair model.
struct PairWorkspace {
  internal::PointPairModel model;
  internal::ModelWorkspace parts;

  // Returns null when the system cannot be set up. The model takes its pairs first because the
  // parts are built from it.
  internal::LinearSystem* Build(const PointPlaneProblem& problem, const PosePlaneProblem& mirror,
                                const SchurSolverOptions& options) {
    model.Configure(problem.pairs);
    return parts.Build(mirror, model, options);
  }
};

}  // namespace

SchurSolveSummary SolvePointPlaneProblem(const SchurSolverOptions& options, PointPlaneProblem& problem) {
  const Clock::time_point start = Clock::now();
  std::string message;
  // The check has to come before the mirror and the model are built, as they take the pair indices
  // from the problem. A rejected solve leaves the problem unchanged.
  if (!options.IsValid(&message) || !CheckPointPlaneProblem(problem, &message)) {
    return internal::RejectedSolve(message, start);
  }
  if (options.loss != SchurSolverOptions::Loss::kNone) {
    return internal::RejectedSolve("the point-pair model takes no loss", start);
  }
  PosePlaneProblem mirror = internal::HesseStructureProblem(problem.poses, problem.planes, problem.pairs);
  PairWorkspace workspace;
  internal::LinearSystem* system = workspace.Build(problem, mirror, options);
  if (system == nullptr) {
    return internal::RejectedSolve("the sparse analysis of the reduced plane system failed", start);
  }
  SchurSolveSummary summary;
  summary.timings.setup = std::chrono::duration<double>(Clock::now() - start).count();
  // Reports the factorisation really in use, read from the system's address, since the options may
  // leave the choice open.
  summary.linear_solver = system == &workspace.parts.dense ? SchurLinearSolver::kDense : SchurLinearSolver::kSparse;
  internal::LevenbergMarquardt(options).Run(workspace.parts.evaluator, *system, start, summary);
  workspace.parts.evaluator.CopyIterateTo(mirror);
  // The iterate goes back whatever way the run ended, so callers should read the summary before
  // relying on the estimates.
  for (std::size_t i = 0; i < problem.poses.size(); ++i) problem.poses[i].T_cw = mirror.poses[i].T_cw;
  for (std::size_t k = 0; k < problem.planes.size(); ++k) problem.planes[k].block = mirror.planes[k].block;
  summary.solve_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return summary;
}

PosePlaneNormalEquations PointPlaneNormalEquations(const PointPlaneProblem& problem) {
  SchurSolverOptions options;
  options.linear_solver = SchurLinearSolver::kDense;
  const PosePlaneProblem mirror = internal::HesseStructureProblem(problem.poses, problem.planes, problem.pairs);
  PairWorkspace workspace;
  workspace.Build(problem, mirror, options);
  // Fills the blocks that are assembled below, so it must run first. The problem itself is not
  // changed.
  const double cost = workspace.parts.evaluator.Linearize();
  return internal::AssembleNormalEquations(workspace.parts.structure, workspace.parts.evaluator.blocks(),
                                           workspace.model, cost);
}

}  // namespace planarkit
