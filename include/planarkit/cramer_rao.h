// The Cramér–Rao bound of pose–plane bundle adjustment: the Fisher information of the closest-point
// plane-observation model at the true scene, its inverse, and the first-order root-mean-square error that
// any unbiased estimator reaches at best on six accuracy figures.
//
// Conventions:
//  * Poses are world-to-camera T_cw (se3_pose.h); planes their world closest-point vectors v_w = n·d
//    (metres, off the world origin). One pose, fixed_pose, is held at its truth, as the solvers hold it:
//    it fixes the gauge and has no parameters.
//  * Parameters: each free pose the left-update tangent δ = (ω, υ) of T ← Exp(δ)·T (radians, metres,
//    rotation first), each plane the additive step of its closest-point vector, v_w ← v_w + δv (metres):
//    the coordinates the fast path and the library's Ceres graph step in.
//  * An observation of plane k by camera j measures m_c = predicted + e, e ~ N(0, Λ⁻¹), with predicted the
//    camera-frame closest-point vector of geometry's plane-observation model; Λ (1/metres²) is its
//    information: σ⁻²·I for a closest-point vector measured with isotropic noise σ, the inverse of the fit
//    covariance for a plane fitted to depth points (depth_sensor.h).
//  * The Fisher information is F = Σ_obs Jᵀ·Λ·J, J = ∂predicted/∂(δ_j, δv_k) at the TRUE poses and planes,
//    and the bound is Σ = F⁻¹: the covariance of no unbiased estimator is smaller.
//  * Depth points (the point model) may stand beside or instead of plane observations: point i, seen by
//    camera j on plane k, is measured as its range t̃_i = t_i + ε_i along its unit ray u_i (camera frame),
//    ε_i ~ N(0, σ_i²), where t_i = d_c/(n_c·u_i) is where the ray meets the plane (n_c = R_cw·n, d_c = d +
//    n_c·t_cw, so that the point x_c = t_i·u_i has g = n·x_w − d = 0). Differentiating g(t_i(θ)·u_i, θ) = 0
//    gives ∂t_i/∂θ = −(∂g/∂θ)/(n_c·u_i), so the point's information is
//      w_i·a_i·a_iᵀ,   w_i = 1/(σ_i²·(n_c·u_i)²),   a_i = ∂g/∂θ = ( n_c × x_c, −n_c, P·x_w/d − n ),
//    over (ω, υ) of pose j and δv of plane k, P = I − n·nᵀ: the information of a point-to-plane residual
//    whose deviation along the normal is σ_i·|n_c·u_i|. w_i is the exact maximum-likelihood weight, which
//    grows as the ray grazes the plane (a tilt of the plane moves the hit far along the ray). Since a_i is
//    affine in x_c, a pair's Σ_i w_i·a_i·a_iᵀ is W·a(c̄)·a(c̄)ᵀ + A·S·Aᵀ, A = ∂a/∂x_c, from the moments of
//    its true points weighted by w_i (PointMoments: W, weighted centroid c̄, centred scatter S).
#pragma once

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <string>
#include <vector>

#include "planarkit/export.h"
#include "planarkit/planar.h"
#include "planarkit/point_plane_pairs.h"
#include "planarkit/se3_pose.h"

namespace planarkit {

struct CramerRaoObservation {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  int camera = 0;
  int plane = 0;
  Eigen::Matrix3d information = Eigen::Matrix3d::Identity();  // Λ, symmetric positive semi-definite
};

// The true points one camera sees on one plane, compacted with the exact weights w_i (above).
struct CramerRaoPointPair {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  int camera = 0;
  int plane = 0;
  PointMoments moments;  // camera frame, weights 1/(σ_i²·(n_c·u_i)²) (PointInformationMoments)
};

// The moments of a pair's TRUE points (on the plane, noise-free hits with each ray's σ_i) weighted by
// w_i = 1/(σ_i²·(n_c·u_i)²), n_c the true plane's unit normal in the camera frame. |n_c·u_i| is clamped
// to at least PlaneFitOptions' min_incidence, as the plane fit clamps it, keeping a ray that grazes the
// plane finite. Points with σ_i ≤ 0 carry unbounded information and are left out: the caller decides
// what a noiseless sensor means.
PLANARKIT_EXPORT PointMoments PointInformationMoments(const std::vector<RayPoint>& true_points_c,
                                                      const Eigen::Vector3d& n_c);

struct CramerRaoProblem {
  std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>> poses;  // true T_cw
  VecVector3d planes_w;                                           // true closest-point vectors
  // Per plane, the point of the true plane where the error at the patch is measured (its patch's centre);
  // empty: each plane's closest point v_w.
  VecVector3d plane_points_w;
  std::vector<CramerRaoObservation, Eigen::aligned_allocator<CramerRaoObservation>> observations;
  // The point model's pairs, their information added to the observations' (either list may be empty).
  std::vector<CramerRaoPointPair, Eigen::aligned_allocator<CramerRaoPointPair>> point_pairs;
  int fixed_pose = 0;
};

struct CramerRaoOptions {
  // F is Jacobi-scaled to a unit diagonal (which makes the test free of units) and declared
  // unidentifiable when a free pose's 6×6 block, or the reduced plane system (the Schur complement of
  // the pose blocks), has an eigenvalue below this fraction of its largest (a condition number above
  // 1e10). For the reduced system the least LDLᵀ pivot is tested, which bounds its least eigenvalue from
  // above, and the eigenvectors are computed only to name the parameters once it fails.
  double min_relative_eigenvalue = 1e-10;
  // The reduced plane system (3 parameters a plane) is factored and inverted densely: O((3P)³) work and
  // (3P)² doubles. Above this many parameters (1000 planes, 72 MB, a few seconds) the bound is refused.
  int max_reduced_parameters = 3000;
};

// The first-order predictions sqrt(E[figure²]) of the per-trial figures of an estimate whose error has
// the bound's covariance (each as a root mean square over planes or poses, as planelab's metrics compute
// it; k runs over the P planes, j over the N − 1 free poses, the fixed one left out as the metrics leave it
// out, except for ate_m, which runs over all N poses since the alignment moves every one):
//   plane_normal_deg  (180/π)·sqrt(1/P Σ_k tr(P_k Σ_k P_k)/d_k²),  P_k = I − n_k·n_kᵀ: the angle
//                     between the normals of v and v + δv is |P_k·δv|/d_k to first order;
//   plane_distance_m  sqrt(1/P Σ_k n_kᵀ Σ_k n_k): the distance |v| moves by n_k·δv;
//   plane_at_patch_m  sqrt(1/P Σ_k g_kᵀ Σ_k g_k),  g_k = P_k·p_k/d_k − n_k: the point p_k of the true
//                     plane lies (v/|v|)·p_k − |v| off the estimated one;
//   rotation_deg      (180/π)·sqrt(1/(N−1) Σ_j tr(Σ_j,ωω)): the angle of R_est·R_trueᵀ = exp([ω]×) is |ω|;
//   translation_m     sqrt(1/(N−1) Σ_j tr(Σ_j,υυ)): the centre moves by δc_j = −R_jᵀ·υ_j (exactly to first
//                     order for the left update);
//   ate_m             sqrt(1/N tr(Π·Σ_c·Π)), Σ_c the joint covariance of the N centres and Π the projector
//                     onto the complement of the rigid motions of the true centres (translations a and
//                     rotations b × (c_j − c̄)): the first-order residual of the least-squares rigid
//                     alignment of the estimated centres onto the true ones.
// Here Σ_k is plane k's 3×3 block of Σ and Σ_j,ωω, Σ_j,υυ pose j's rotation and translation blocks.
// The RMS of a Monte Carlo over many trials, sqrt(mean of the squared per-trial figures), tends to these
// for an efficient estimator when the noise is small enough for the first order to hold.
struct PredictedFigureRms {
  double plane_normal_deg = 0.0;
  double plane_distance_m = 0.0;
  double plane_at_patch_m = 0.0;
  double rotation_deg = 0.0;
  double translation_m = 0.0;
  double ate_m = 0.0;
};

struct CramerRaoBound {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // False: F is singular or too badly conditioned (CramerRaoOptions). The parameters are then named
  // instead of being given bounds: the poses and planes carrying a share of more than 1% of a null
  // direction of the scaled information; the covariances and predictions are left empty and zero.
  bool identifiable = true;
  std::vector<int> unidentifiable_poses;
  std::vector<int> unidentifiable_planes;
  std::string unidentifiable_reason;  // one line naming them and why

  // The marginal blocks of Σ: per pose (the fixed one zero), in (ω, υ); per plane, of δv.
  std::vector<Matrix6d, Eigen::aligned_allocator<Matrix6d>> pose_covariances;
  std::vector<Eigen::Matrix3d, Eigen::aligned_allocator<Eigen::Matrix3d>> plane_covariances;
  PredictedFigureRms rms;
};

// F⁻¹ through its structure: every observation couples one pose and one plane, so the free poses' blocks
// of F are 6×6 and eliminated in closed form, leaving the reduced system over the planes
// S = F_ll − Σ_j F_ljᵀ·F_jj⁻¹·F_jl, factored by a dense LDLᵀ; the planes' blocks of Σ are those of S⁻¹
// and the poses' follow by back-substitution, Σ_jj = F_jj⁻¹ + W_j·S⁻¹·W_jᵀ with W_j = F_jj⁻¹·F_jl.
// Work O(N·k² + (3P)³) for N poses seeing k planes each. Returns false (with a message in *error when
// given) for a malformed problem (an index out of range, a non-finite value, a plane through the
// origin, a point list of the wrong length, a point pair without weight) or one above
// options.max_reduced_parameters; an unidentifiable one returns true with bound->identifiable false.
PLANARKIT_EXPORT bool ComputeCramerRaoBound(const CramerRaoProblem& problem, const CramerRaoOptions& options,
                                            CramerRaoBound* bound, std::string* error = nullptr);

// The same predictions for any covariance of the error, dense in DenseFisherInformation's layout (the free
// poses in index order, 6 each, ω then υ, then the planes, 3 each): for an estimator that is not efficient
// (its sandwich covariance) or biased (its mean square error, covariance plus bias·biasᵀ). Only the
// problem's poses, planes, plane points and fixed pose are read. Precondition: covariance is square with
// 6·(N − 1) + 3·P rows.
PLANARKIT_EXPORT PredictedFigureRms PredictFigureRms(const CramerRaoProblem& problem,
                                                     const Eigen::MatrixXd& covariance);

// F itself, dense, for small problems and checks: rows and columns the free poses in index order (6
// each, ω then υ), then the planes (3 each). An empty matrix for a malformed problem.
PLANARKIT_EXPORT Eigen::MatrixXd DenseFisherInformation(const CramerRaoProblem& problem);

}  // namespace planarkit
