// The point back-ends of a depth-sensor trial: pa and pa-elim solve the points
// of each observation, compacted (planarkit/point_plane_pairs.h), instead of
// the plane fitted to them; ml their ranges along their rays
// (planarkit/point_ranges.h).
#pragma once

#include "planarkit/lab/scenes/depth_observations.h"
#include "planarkit/lab/scenes/scene.h"
#include "planarkit/lab/methods/solver.h"

namespace planarkit::lab {

// Solves the trial's pairs (pairs[o] the points of problem.measurements[o])
// from `initial` with pa (SolvePointPlaneProblem) or pa-elim
// (SolvePointPlaneEliminated), the pose problem.fixed_pose held, on
// options' tolerances and max_iterations, one thread. The
// initial closest-point vectors become Hesse planes (n = v/|v|, d = |v|), and
// the estimate's planes closest-point vectors again. The report's costs are
// ½Σ((n·x_w − d)/σ)², unitless, not the fitted planes' metres². The
// measurements are read for their camera and plane only. options.loss must be
// none (a usage check makes it so).
SolveResult SolveOnPoints(Backend backend, const PlaneBAProblem& problem, const PointMomentsList& pairs,
                          const SceneEstimate& initial, const SolveOptions& options);

// The same for ml (SolvePointRangeProblem): ranges[o] the points of problem.measurements[o], each weighed
// by the sensor's deviation (DepthSensor::RaySigma) at the range the estimate predicts, refreshed between
// weighted solves (each on options' tolerances and max_iterations). The report's costs are
// ½Σ((t̃ − t̂)/σ)², unitless; its iterations span every weighted solve.
SolveResult SolveOnRanges(const PlaneBAProblem& problem, const RangePointsList& ranges, const DepthSensor& sensor,
                          const SceneEstimate& initial, const SolveOptions& options);

// ml's information at `estimate` (PointRangeNormalEquations): its inverse is ml's covariance.
PosePlaneNormalEquations RangeInformation(const PlaneBAProblem& problem, const RangePointsList& ranges,
                                          const DepthSensor& sensor, const SceneEstimate& estimate);

}  // namespace planarkit::lab
