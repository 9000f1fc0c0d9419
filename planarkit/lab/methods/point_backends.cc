#include "planarkit/lab/methods/point_backends.h"

#include <algorithm>

namespace planarkit::lab {

namespace {

PointPlaneProblem PointProblem(const PlaneBAProblem& problem, const PointMomentsList& pairs,
                               const SceneEstimate& initial) {
  PointPlaneProblem points;
  for (int j = 0; j < problem.num_poses; ++j) {
    points.AddPose(initial.poses[static_cast<std::size_t>(j)], j == problem.fixed_pose);
  }
  for (int k = 0; k < problem.num_planes; ++k) {
    const Eigen::Vector3d& v_w = initial.planes[static_cast<std::size_t>(k)];
    points.AddPlane(v_w, v_w.norm());
  }
  for (std::size_t o = 0; o < problem.measurements.size(); ++o) {
    points.AddPair(problem.measurements[o].camera, problem.measurements[o].plane, pairs[o]);
  }
  return points;
}

SolveResult PointResult(const PointPlaneProblem& points, const SchurSolveSummary& summary) {
  SolveResult result;
  for (const PosePlaneProblem::Pose& pose : points.poses) result.estimate.poses.push_back(pose.T_cw);
  for (const PosePlaneProblem::Plane& plane : points.planes) {
    result.estimate.planes.push_back(plane.block.head<3>().normalized() * plane.block[3]);
  }
  result.report.initial_cost = summary.initial_cost;
  result.report.final_cost = summary.final_cost;
  result.report.steps_taken = std::max(summary.iterations - 1, 0);  // the zeroth iteration counted, as Ceres
  result.report.cost_per_iteration = summary.cost_per_iteration;
  result.report.termination = std::string(TerminationName(summary.termination)) + ": " + summary.message;
  result.report.usable = summary.usable;
  result.report.solve_seconds = summary.solve_seconds;
  return result;
}

}  // namespace

SolveResult SolveOnPoints(Backend backend, const PlaneBAProblem& problem, const PointMomentsList& pairs,
                          const SceneEstimate& initial, const SolveOptions& options) {
  PointPlaneProblem points = PointProblem(problem, pairs, initial);
  SchurSolverOptions solver_options;
  solver_options.max_iterations = options.max_iterations;
  solver_options.function_tolerance = options.function_tolerance;
  solver_options.gradient_tolerance = options.gradient_tolerance;
  solver_options.parameter_tolerance = options.parameter_tolerance;
  const SchurSolveSummary summary = backend == Backend::kPaElim ? SolvePointPlaneEliminated(solver_options, points)
                                                                : SolvePointPlaneProblem(solver_options, points);
  return PointResult(points, summary);
}

}  // namespace planarkit::lab
