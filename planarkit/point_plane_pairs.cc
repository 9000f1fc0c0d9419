#include "planarkit/point_plane_pairs.h"

#include <chrono>
#include <cmath>
#include <memory>

#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/dense_schur_system.h"
#include "planarkit/internal/levenberg_marquardt.h"
#include "planarkit/internal/normal_equations.h"
#include "planarkit/internal/point_pair_model.h"
#include "planarkit/internal/pose_plane_evaluator.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/internal/sparse_schur_system.h"

namespace planarkit {

void PointMoments::Add(const Eigen::Vector3d& x_c, double weight) {
  const double total = weight_sum + weight;
  const Eigen::Vector3d delta = x_c - centroid_c;
  centroid_c += (weight / total) * delta;
  scatter_c.noalias() += (weight * weight_sum / total) * (delta * delta.transpose());
  weight_sum = total;
  ++num_points;
}

PointMoments CompactRayPoints(const std::vector<RayPoint>& points) {
  PointMoments moments;
  for (const RayPoint& point : points) {
    moments.Add(point.p_c, 1.0 / (point.sigma_m * point.sigma_m));
  }
  return moments;
}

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
  plane.block << n_w.normalized(), d_w;
  plane.fixed = fixed;
  planes.push_back(plane);
  return static_cast<int>(planes.size()) - 1;
}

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

// The problem as the fast solver's structure reads it: the Hesse blocks, and
// one observation a pair, in pair order (its measurement unused).
PosePlaneProblem StructureProblem(const PointPlaneProblem& problem) {
  PosePlaneProblem mirror;
  mirror.plane_form = PosePlaneProblem::PlaneForm::kHesse;
  mirror.poses.assign(problem.poses.begin(), problem.poses.end());
  mirror.planes.assign(problem.planes.begin(), problem.planes.end());
  mirror.observations.reserve(problem.pairs.size());
  for (const PointPlaneProblem::Pair& pair : problem.pairs) {
    PosePlaneProblem::Observation observation;
    observation.pose = pair.pose;
    observation.plane = pair.plane;
    mirror.observations.push_back(observation);
  }
  return mirror;
}

}  // namespace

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

// The fast solver's parts for the pair model: structure, evaluator and the
// dense or sparse elimination (dense up to kDenseAlwaysSize reduced unknowns,
// as the automatic choice of schur_plane_solver.h).
struct PairWorkspace {
  internal::ProblemStructure structure;
  std::unique_ptr<internal::ChunkPool> pool;
  internal::PointPairModel model;
  internal::PosePlaneEvaluator evaluator;
  internal::DenseSchurSystem dense;
  internal::SparseSchurSystem sparse;

  // The system to iterate on; null when the sparse analysis fails.
  internal::LinearSystem* Build(const PointPlaneProblem& problem, const PosePlaneProblem& mirror,
                                const SchurSolverOptions& options) {
    internal::BuildProblemStructure(mirror, options.num_threads, structure);
    internal::ChunkPool* chunk_pool = nullptr;
    if (structure.num_threads_used > 1) {
      pool = std::make_unique<internal::ChunkPool>(structure.num_threads_used);
      chunk_pool = pool.get();
    }
    model.Configure(problem.pairs);
    model.Reset(structure);
    bool use_dense =
        options.linear_solver == SchurLinearSolver::kDense ||
        (options.linear_solver == SchurLinearSolver::kAutomatic && 3 * structure.num_free_planes <= kDenseAlwaysSize);
    if (!use_dense) {
      if (!sparse.Reset(structure, evaluator.blocks(), model, chunk_pool, options.use_simd_kernels)) {
        return nullptr;
      }
      evaluator.Reset(mirror, structure, model, chunk_pool, sparse.step());
      return &sparse;
    }
    evaluator.Reset(mirror, structure, model, chunk_pool, dense.step());
    dense.Reset(structure, evaluator.blocks(), model, chunk_pool, options.use_simd_kernels);
    return &dense;
  }
};

SchurSolveSummary Rejected(const std::string& message, Clock::time_point start) {
  SchurSolveSummary summary;
  summary.termination = SchurTermination::kFailure;
  summary.usable = false;
  summary.message = message;
  summary.solve_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return summary;
}

}  // namespace

SchurSolveSummary SolvePointPlaneProblem(const SchurSolverOptions& options, PointPlaneProblem& problem) {
  const Clock::time_point start = Clock::now();
  std::string message;
  if (!options.IsValid(&message) || !CheckPointPlaneProblem(problem, &message)) {
    return Rejected(message, start);
  }
  if (options.loss != SchurSolverOptions::Loss::kNone) {
    return Rejected("the point-pair model takes no loss", start);
  }
  PosePlaneProblem mirror = StructureProblem(problem);
  PairWorkspace workspace;
  internal::LinearSystem* system = workspace.Build(problem, mirror, options);
  if (system == nullptr) {
    return Rejected("the sparse analysis of the reduced plane system failed", start);
  }
  SchurSolveSummary summary;
  summary.timings.setup = std::chrono::duration<double>(Clock::now() - start).count();
  summary.linear_solver = system == &workspace.dense ? SchurLinearSolver::kDense : SchurLinearSolver::kSparse;
  internal::LevenbergMarquardt(options).Run(workspace.evaluator, *system, start, summary);
  workspace.evaluator.CopyIterateTo(mirror);
  for (std::size_t i = 0; i < problem.poses.size(); ++i) problem.poses[i].T_cw = mirror.poses[i].T_cw;
  for (std::size_t k = 0; k < problem.planes.size(); ++k) problem.planes[k].block = mirror.planes[k].block;
  summary.solve_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return summary;
}

PosePlaneNormalEquations PointPlaneNormalEquations(const PointPlaneProblem& problem) {
  SchurSolverOptions options;
  options.linear_solver = SchurLinearSolver::kDense;
  const PosePlaneProblem mirror = StructureProblem(problem);
  PairWorkspace workspace;
  workspace.Build(problem, mirror, options);
  const double cost = workspace.evaluator.Linearize();
  return internal::AssembleNormalEquations(workspace.structure, workspace.evaluator.blocks(), workspace.model, cost);
}

}  // namespace planarkit
