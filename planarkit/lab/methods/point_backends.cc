/*
 * Loads a plane bundle-adjustment trial into one of the library's point problems, solves it and
 * reads the outcome back as a SolveResult. Both solve functions take the same path: a builder adds
 * poses, planes and the points of each observation, the library solver updates that problem in
 * place, and PointResult extracts the estimate from it. RangeInformation uses the same builder but
 * asks only for the normal equations. Insertion order ties everything together, since measurements
 * refer to poses and planes by index.
 */
#include "planarkit/lab/methods/point_backends.h"

#include <algorithm>

namespace planarkit::lab {

namespace {

// The problem's poses and planes (as Hesse planes) from `initial`, each free but problem.fixed_pose.
template <typename PointProblemType>
void AddPosesAndPlanes(const PlaneBAProblem& problem, const SceneEstimate& initial, PointProblemType& points) {
  for (int j = 0; j < problem.num_poses; ++j) {
    points.AddPose(initial.poses[static_cast<std::size_t>(j)], j == problem.fixed_pose);
  }
  for (int k = 0; k < problem.num_planes; ++k) {
    const Eigen::Vector3d& v_w = initial.planes[static_cast<std::size_t>(k)];
    points.AddPlane(v_w, v_w.norm());
  }
}

PointPlaneProblem PointProblem(const PlaneBAProblem& problem, const PointMomentsList& pairs,
                               const SceneEstimate& initial) {
  PointPlaneProblem points;
  AddPosesAndPlanes(problem, initial, points);
  // `pairs` is indexed by the measurement's position without a size check, so it needs one entry
  // per measurement, in the same order.
  for (std::size_t o = 0; o < problem.measurements.size(); ++o) {
    points.AddPair(problem.measurements[o].camera, problem.measurements[o].plane, pairs[o]);
  }
  return points;
}

PointRangeProblem RangeProblem(const PlaneBAProblem& problem, const RangePointsList& ranges,
                               const DepthSensor& sensor, const SceneEstimate& estimate) {
  PointRangeProblem points;
  AddPosesAndPlanes(problem, estimate, points);
  for (std::size_t o = 0; o < problem.measurements.size(); ++o) {
    points.AddObservation(problem.measurements[o].camera, problem.measurements[o].plane, ranges[o]);
  }
  // The lambda holds a reference to `sensor`, not a copy, so the sensor must outlive the returned
  // problem.
  points.deviation = [&sensor](const Eigen::Vector3d& u_c, double range_m) { return sensor.RaySigma(u_c, range_m); };
  return points;
}

template <typename PointProblemType>
SolveResult PointResult(const PointProblemType& points, const SchurSolveSummary& summary) {
  SolveResult result;
  for (const PosePlaneProblem::Pose& pose : points.poses) result.estimate.poses.push_back(pose.T_cw);
  for (const PosePlaneProblem::Plane& plane : points.planes) {
    // Normalising first makes the vector's length depend on d alone: block (0, 0, 2, 3) gives (0,
    // 0, 3). The opposite signs, (0, 0, −1, −3), give the same vector, so either orientation of
    // the normal maps to one closest point.
    result.estimate.planes.push_back(plane.block.head<3>().normalized() * plane.block[3]);
  }
  result.report.initial_cost = summary.initial_cost;
  result.report.final_cost = summary.final_cost;
  // Six iterations report five steps; the clamp keeps a summary with none at 0 instead of −1.
  result.report.steps_taken = std::max(summary.iterations - 1, 0);  // the zeroth iteration counted, as Ceres
  result.report.cost_per_iteration = summary.cost_per_iteration;
  result.report.termination = std::string(TerminationName(summary.termination)) + ": " + summary.message;
  result.report.usable = summary.usable;
  result.report.solve_seconds = summary.solve_seconds;
  return result;
}

// Only the step limit and the three tolerances cross over; options.loss is not passed on.
SchurSolverOptions PointSolverOptions(const SolveOptions& options) {
  SchurSolverOptions solver_options;
  solver_options.max_iterations = options.max_iterations;
  solver_options.function_tolerance = options.function_tolerance;
  solver_options.gradient_tolerance = options.gradient_tolerance;
  solver_options.parameter_tolerance = options.parameter_tolerance;
  return solver_options;
}

}  // namespace

SolveResult SolveOnPoints(Backend backend, const PlaneBAProblem& problem, const PointMomentsList& pairs,
                          const SceneEstimate& initial, const SolveOptions& options) {
  PointPlaneProblem points = PointProblem(problem, pairs, initial);
  const SchurSolverOptions solver_options = PointSolverOptions(options);
  // Every backend value other than kPaElim takes the SolvePointPlaneProblem branch.
  const SchurSolveSummary summary = backend == Backend::kPaElim ? SolvePointPlaneEliminated(solver_options, points)
                                                                : SolvePointPlaneProblem(solver_options, points);
  return PointResult(points, summary);
}

SolveResult SolveOnRanges(const PlaneBAProblem& problem, const RangePointsList& ranges, const DepthSensor& sensor,
                          const SceneEstimate& initial, const SolveOptions& options) {
  PointRangeProblem points = RangeProblem(problem, ranges, sensor, initial);
  PointRangeOptions range_options;
  range_options.solver = PointSolverOptions(options);
  const PointRangeSummary summary = SolvePointRangeProblem(range_options, points);
  return PointResult(points, summary.solve);
}

PosePlaneNormalEquations RangeInformation(const PlaneBAProblem& problem, const RangePointsList& ranges,
                                          const DepthSensor& sensor, const SceneEstimate& estimate) {
  return PointRangeNormalEquations(RangeProblem(problem, ranges, sensor, estimate));
}

}  // namespace planarkit::lab
