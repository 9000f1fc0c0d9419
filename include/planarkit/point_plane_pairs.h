// Point-to-plane adjustment on a depth sensor's points, each (pose, plane) pair of points compacted once
// into a few moments (point_moments.h), so that the cost, gradient and Gauss–Newton blocks of a pair take
// O(1) work whatever its number of points.
//
// Conventions, stated once:
//  * Poses are world-to-camera, x_c = R_cw·x_w + t_cw (se3_pose.h); points are held in the camera frame
//    they were measured in, metres.
//  * A plane is the world plane n·x = d, n a unit normal, d metres, held as the Hesse block (n, d) of
//    PosePlaneProblem::PlaneForm::kHesse (schur_plane_solver.h), which also states its update.
//  * Point i of a pair has the residual r_i = √w_i·(n·x_w,i − d), x_w,i its point moved to the world by
//    its pose, and the weight w_i = 1/σ_i², σ_i the point's deviation ALONG ITS RAY (RayPoint::sigma_m).
//    The point's deviation along the normal is σ_i·|n·u_i|, so exact maximum likelihood would weigh by
//    1/(σ_i·(n·u_i))², which changes with the estimate and cannot be compacted; the ray weight is that
//    weight at normal incidence, and underweights the points seen at a glancing angle.
//  * The cost is ½Σ r_i², as Ceres reports it. In the camera frame, with n_c = R_cw·n and
//    d_c = d + n_c·t_cw (so that n·x_w − d = n_c·x_c − d_c), a pair's share is
//      ½Σ w_i·(n_c·x_c,i − d_c)² = ½[W·(n_c·c̄_c − d_c)² + n_cᵀ·S_c·n_c],
//    W = Σ w_i, c̄_c = Σ w_i·x_c,i / W the weighted centroid and S_c = Σ w_i·(x_c,i − c̄_c)(x_c,i − c̄_c)ᵀ
//    the CENTRED scatter. The centred form keeps its digits where raw moments Σ w·x̃·x̃ᵀ (x̃ = (x, 1))
//    cancel: a cost that is a few σ² made of terms of the size of the squared coordinates (at 1000 m from
//    the origin the 4 × 4 form loses every digit). What the centred form still loses is the ratio of the
//    scatter's in-plane to its normal entries: about ε·(patch extent/σ)² relative, 1e-12 for centimetre
//    noise on a metre patch.
#pragma once

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <string>
#include <vector>

#include "planarkit/depth_sensor.h"
#include "planarkit/export.h"
#include "planarkit/point_moments.h"
#include "planarkit/schur_plane_solver.h"
#include "planarkit/se3_pose.h"

namespace planarkit {

// A pair's moments of the points of a ray cast, each weighted 1/sigma_m².
PLANARKIT_EXPORT PointMoments CompactRayPoints(const std::vector<RayPoint>& points);

// ½Σ w_i(n·x_w,i − d)² of the pair's points seen from T_cw, from its moments (the formula above).
PLANARKIT_EXPORT double PointMomentsCost(const PointMoments& moments, const SE3Pose& T_cw, const Eigen::Vector3d& n_w,
                                         double d_w);

// The problem: poses and planes as in PosePlaneProblem (the planes' Hesse blocks, PlaneForm::kHesse), and one pair of
// compacted points a (pose, plane) observation.
struct PLANARKIT_EXPORT PointPlaneProblem {
  using Pair = PointPair;  // point_moments.h
  std::vector<PosePlaneProblem::Pose, Eigen::aligned_allocator<PosePlaneProblem::Pose>> poses;
  std::vector<PosePlaneProblem::Plane, Eigen::aligned_allocator<PosePlaneProblem::Plane>> planes;
  std::vector<Pair, Eigen::aligned_allocator<Pair>> pairs;

  int AddPose(const SE3Pose& T_cw, bool fixed = false);
  // The plane n·x = d; n is normalised on the way in.
  int AddPlane(const Eigen::Vector3d& n_w, double d_w, bool fixed = false);
  int AddPair(int pose, int plane, const PointMoments& moments);
};

// True when the problem can be solved; otherwise false and *error (when not null) names the offending pair, pose or
// plane: an index out of range, a pair without weight, a zero normal, a non-finite value.
PLANARKIT_EXPORT bool CheckPointPlaneProblem(const PointPlaneProblem& problem, std::string* error);

// ½Σ r_i² at the problem's estimates. The problem must pass CheckPointPlaneProblem.
PLANARKIT_EXPORT double PointPlaneCost(const PointPlaneProblem& problem);

// Poses and planes adjusted jointly by the fast solver (schur_plane_solver.h: the same Levenberg–Marquardt iteration,
// poses eliminated by a Schur complement), each pair a 4-vector residual
//   r = [ √W·(n_c·c̄_c − d_c) ;  Lᵀ·n_c ],   S_c = L·Lᵀ,
// whose ½|r|² is the pair's cost. options.loss must be kNone: a loss on a pair would weigh its points together, not one
// by one. Options or a problem that fail their checks run nothing (kFailure and the reason as message).
PLANARKIT_EXPORT SchurSolveSummary SolvePointPlaneProblem(const SchurSolverOptions& options,
                                                          PointPlaneProblem& problem);

// The Gauss–Newton system of the joint problem at its estimates, laid out as PosePlaneNormalEquations says, for tests
// and diagnostics of small problems. The problem must pass CheckPointPlaneProblem.
PLANARKIT_EXPORT PosePlaneNormalEquations PointPlaneNormalEquations(const PointPlaneProblem& problem);

// The same cost with the planes eliminated in closed form (variable projection), iterated over the free poses alone.
// For given poses, plane k's pairs moved to the world (c̄_w = R_cwᵀ(c̄_c − t_cw), S_w = R_cwᵀ·S_c·R_cw) combine into
// one weight W_k, centroid x̄_k and centred scatter S_k (pairs merged by S = S_a + S_b + (W_a·W_b/W)·δδᵀ, δ the
// centroids' difference); the plane's best estimate is n = the eigenvector of S_k's smallest eigenvalue λ_k, d =
// n·x̄_k, and its cost ½λ_k (the minimum over unit normals of ½[nᵀS_k·n + W_k(n·x̄_k − d)²]; the smallest eigenvector
// of the 4 × 4 raw moments minimises under |(n, d)| = 1 instead, a different plane).
//
// The iteration is Levenberg–Marquardt on the reduced cost f(poses) = Σ_k ½λ_k with the Gauss–Newton model of the joint
// problem taken at the planes' optimum: its gradient is the joint gradient's pose part, J_pᵀr (the envelope theorem:
// the plane part J_lᵀr vanishes at the optimum), and its matrix the Schur complement U − W·V⁻¹·Wᵀ of the joint
// Gauss–Newton matrix, which is the Gauss–Newton matrix of the projected residual (I − J_l(J_lᵀJ_l)⁻¹J_lᵀ)·r (Kaufman's
// form of variable projection). A step is thus the joint Gauss–Newton step's pose part from (poses, best planes), and
// near the optimum the iteration converges like the joint one, from planes that are never worse than the joint
// iterate's. Damping and step acceptance are those of the joint solve (diag of the reduced matrix, clamped, over the
// trust-region radius; Ceres' radius updates and stopping tests), without Jacobi scaling. The reduced matrix itself is
// not formed: its damped step is the pose part of the joint step damped on the poses alone, which the joint solver's
// linear systems solve, the poses or the planes eliminated, dense or sparse, by options.elimination_side and
// options.linear_solver (chosen once a solve, and reported in the summary), so that a step costs what a step of
// SolvePointPlaneProblem costs. Every plane is eliminated: a fixed plane is an error. The planes are recovered at the
// end, each normal on the side of its initial estimate.
PLANARKIT_EXPORT SchurSolveSummary SolvePointPlaneEliminated(const SchurSolverOptions& options,
                                                             PointPlaneProblem& problem);

}  // namespace planarkit
