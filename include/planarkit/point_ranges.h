// Range-space maximum likelihood on depth points: each point is its range along its fixed ray, the poses
// and the planes the unknowns, each range weighed by the sensor's deviation at the range the current
// estimate predicts (a weighting a front end can compute: it needs the rays, the measured ranges and the
// sensor's noise model, never the truth).
//
// The model (depth_sensor.h): point i, on ray u_i of camera T_cw, is measured at range t̃_i = t_i + ε_i,
// ε_i ~ N(0, σ(u_i, t_i)²), where t_i = d_c/(n_c·u_i) is where the ray meets the plane n·x = d (n_c = R_cw·n,
// d_c = d + n_c·t_cw). Its log-likelihood is −½(t̃_i − t̂_i)²/σ_i² − log σ_i, t̂_i and σ_i = σ(u_i, t̂_i) at the
// estimate.
//
// The estimator is iteratively reweighted least squares: a solve holds each point's deviation s_i fixed
// and minimises ½Σ_i ((t̃_i − t̂_i(θ))/s_i)² over θ (the poses and planes) by the fast solver's
// Levenberg–Marquardt iteration (schur_plane_solver.h; the residual model in internal/point_range_model.h);
// then every s_i is refreshed to σ(u_i, t̂_i) at the new estimate, and the next solve starts from it. The
// fixed point θ* solves
//   Σ_i (t̃_i − t̂_i(θ*))/σ_i(θ*)² · ∂t̂_i/∂θ(θ*) = 0,
// the generalised least-squares (quasi-likelihood) equation: its left side has expectation zero at the
// truth, whatever σ(·) is, because the residual has mean zero and everything else in it is a function of
// θ alone, so θ* is unbiased to first order, and its first-order covariance (JᵀΣ⁻¹J)⁻¹ is the range
// information of the point model's Cramér–Rao bound (cramer_rao.h). Minimising ½Σ r_i²/σ_i(θ)² in one
// solve instead, the deviations moving with θ, would add −Σ_i r_i²·σ_i'/σ_i³·∂t̂_i/∂θ to that equation,
// whose expectation −Σ σ_i'/σ_i·∂t̂_i/∂θ is not zero: it pushes the estimate towards larger deviations.
// The full likelihood's −log σ_i term cancels that push and adds the information the deviations carry
// about θ, 2(σ_i'/σ_i)²·(∂t̂_i/∂θ)² beside (∂t̂_i/∂θ)²/σ_i², a share 2σ_i'² of the range information: for the
// Kinect-type camera σ' = 2b·t·cos α ≤ 0.015 at 4 m, under 5·10⁻⁴; for a constant deviation none. The
// reweighted fixed point thus gives up less than that share of the information and keeps every solve a
// sum of squares, with the Gauss–Newton covariance and the solver's iteration unchanged.
//
// A point's residual depends on n_c through 1/(n_c·u_i), so the points do not compact into moments that
// hold at every plane (as PointMoments do for the point-to-plane cost): every evaluation passes over every
// point, each linearization folding an observation's points into one 4 × 4 matrix over (n_c, d_c) before
// the pose and plane blocks are formed (internal/point_range_model.h). Each point keeps its ray, its range
// and its deviation: 40 bytes.
#pragma once

#include <Eigen/Core>
#include <functional>
#include <string>
#include <vector>

#include "planarkit/export.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit {

// One point: its unit ray in the camera frame and its measured range along it (metres), the point being
// range_m·u_c.
struct RangePoint {
  Eigen::Vector3d u_c = Eigen::Vector3d::UnitZ();
  double range_m = 0.0;
};

// The points one pose sees of one plane: indices into the problem's poses and planes.
struct RangeObservation {
  int pose = -1;
  int plane = -1;
  std::vector<RangePoint> points;
};

// The deviation (metres) of a range measured along the unit ray u_c at range t (DepthSensor::RaySigma).
using RangeDeviation = std::function<double(const Eigen::Vector3d& u_c, double range_m)>;

// Poses and planes as in PointPlaneProblem (the planes' Hesse blocks (n, d)), one RangeObservation a (pose,
// plane) observation, and the sensor's deviation.
struct PLANARKIT_EXPORT PointRangeProblem {
  std::vector<PosePlaneProblem::Pose, Eigen::aligned_allocator<PosePlaneProblem::Pose>> poses;
  std::vector<PosePlaneProblem::Plane, Eigen::aligned_allocator<PosePlaneProblem::Plane>> planes;
  std::vector<RangeObservation> observations;
  RangeDeviation deviation;

  int AddPose(const SE3Pose& T_cw, bool fixed = false);
  // The plane n·x = d; n is normalised on the way in.
  int AddPlane(const Eigen::Vector3d& n_w, double d_w, bool fixed = false);
  int AddObservation(int pose, int plane, std::vector<RangePoint> points);
};

// True when the problem can be solved; otherwise false and *error (when not null) names the offending
// observation, point, pose or plane: an index out of range, an observation without points, a ray that is
// not a unit vector, a range that is not positive and finite, a zero normal, a non-finite value, or no
// deviation.
PLANARKIT_EXPORT bool CheckPointRangeProblem(const PointRangeProblem& problem, std::string* error);

struct PointRangeOptions {
  SchurSolverOptions solver;  // each weighted solve's; its loss must be kNone
  // Weighted solves at most, the first with the deviations at the initial estimate's ranges.
  int max_solves = 10;
  // The reweighting stops when no deviation moves by more than this fraction of itself.
  double deviation_tolerance = 1e-6;
};

struct PointRangeSummary {
  // The weighted solves as one: the first solve's initial cost, the last one's final cost and
  // termination, the iterations (each solve's zeroth included) and the times summed, the costs per
  // iteration one solve after another (each solve under its own deviations, so a cost may rise where the
  // deviations are refreshed).
  SchurSolveSummary solve;
  int solves = 0;
  double deviation_change = 0.0;      // the largest relative move of a deviation at the last refresh
  bool deviations_converged = false;  // below deviation_tolerance
};

// The estimator above, from the problem's estimates, which it replaces by its own. Options or a problem
// that fail their checks run nothing (kFailure and the reason as message).
PLANARKIT_EXPORT PointRangeSummary SolvePointRangeProblem(const PointRangeOptions& options,
                                                          PointRangeProblem& problem);

// ½Σ_i ((t̃_i − t̂_i)/σ(u_i, t̂_i))² at the problem's estimates. The problem must pass CheckPointRangeProblem.
PLANARKIT_EXPORT double PointRangeCost(const PointRangeProblem& problem);

// The Gauss–Newton system of a weighted solve at the problem's estimates, the deviations at the ranges
// they predict, laid out as PosePlaneNormalEquations says: at the fixed point its JᵀJ is the estimate's
// information, its inverse the first-order covariance. For tests, diagnostics and covariances of problems
// small enough for a dense matrix. The problem must pass CheckPointRangeProblem.
PLANARKIT_EXPORT PosePlaneNormalEquations PointRangeNormalEquations(const PointRangeProblem& problem);

}  // namespace planarkit
