// The consistency of a solver's reported uncertainty: the normalised estimation error squared (NEES) of
// each trial's estimate, and its average over trials against the χ² band a consistent estimator keeps.
//
// The covariance of an estimate is the solver's own first-order one, c·(JᵀΛJ)⁻¹ at the solution: J the
// Jacobian of the residuals in the tangent coordinates the structure-exploiting solver steps in (a pose's
// left update, ω then υ; the plane form's update), Λ the weighting of the solve, and c (NeesScaling)
// what turns the weighting into the measurements' covariance. The error of the estimate is taken in the
// same coordinates, in the direction of the update:
//   pose   e = Log(T_est·T_true⁻¹)            (T_est = Exp(e)·T_true, SE3Pose::LeftMinus)
//   plane  e = −Minus(block_true, block_est)  (the form's Ceres manifold; v_est − v_true for cp)
// The plane's error is taken in the estimate's chart, where Σ is: to first order it is Minus(block_est,
// block_true), but the Hesse form's Householder chart of the sphere turns by a finite angle between two
// nearby normals close to (0, 0, 1) (a floor, a ceiling), so the truth's chart would not match Σ's axes.
// The left updates (pose, quaternion plane) and the additive cp give the same e either way.
// NEES = eᵀΣ⁻¹e: per free pose (6 dof; the fixed pose has no error), per plane (3 dof), and for the
// whole state (6(N − 1) + 3P dof) as eᵀ(JᵀΛJ)e/c, which is eᵀΣ⁻¹e with the joint Σ without inverting it.
// For a consistent estimator each NEES is χ² with its dof, so its average over K independent trials is
// χ²(K·d)/K, inside [χ²₀.₀₂₅(K·d), χ²₀.₉₇₅(K·d)]/K with probability 0.95: one block's band.
//
// The table prints the POOLED mean, the average over the B blocks of a kind (the free poses, or the planes)
// of their averages over the trials. The blocks of one trial are correlated (they share its draws), so the
// pooled mean is not χ²(K·B·d)/(K·B). With the estimate's error e ~ N(0, C) (C the bound's covariance of
// the free poses and planes, the covariance of an efficient estimator) and D the block diagonal of the
// inverses of C's blocks of that kind, one trial's block average eᵀDe/B has mean d and variance
// v = 2·tr((DC)²)/B², and the average over K trials variance v/K. Its band is that of the scaled χ² with
// these two moments, s·χ²(ν), s = v/(2dK), ν = 2d²K/v: exact for uncorrelated blocks (v = 2d/B gives
// χ²(K·B·d)/(K·B)), and otherwise a two-moment match (Satterthwaite's).
#pragma once

#include <Eigen/Core>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/config/expected.h"
#include "planarkit/lab/methods/plane_parametrisation.h"
#include "planarkit/lab/scenes/scene.h"
#include "planarkit/lab/methods/solver.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit::lab {

// The joint NEES uses the dense JᵀΛJ: states of more unknowns (6(N − 1) + 3P) leave it out (3000
// unknowns: a 72 MB matrix).
constexpr int kMaxJointNeesUnknowns = 3000;

// What c is.
//   kMeasurementVariance  the solve weighs with the identity and every measured component has the
//                         variance σ² (planes measured with --meas-noise σ): c = σ².
//   kWeighted             the solve weighs each measurement with its information (fitted planes weighed
//                         by their fits, or a problem file's information): c = 1.
//   kVarianceFactor       the solve weighs with the identity and the variance is unknown (fitted planes
//                         weighed alike): c = s² = 2·cost/(m − n), the a-posteriori variance factor, with
//                         m the residual components, n the free unknowns and cost ½Σr² at the solution.
enum class NeesScaling { kMeasurementVariance, kWeighted, kVarianceFactor };

struct TrialNees {
  std::vector<double> poses;              // each free pose's, in pose order
  std::vector<double> planes;             // each plane's
  std::optional<double> joint;            // none above kMaxJointNeesUnknowns
  std::optional<double> variance_factor;  // s², with kVarianceFactor
};

struct NeesInputs {
  PlaneParametrisation form = PlaneParametrisation::kClosestPoint;
  const PlaneBAProblem* problem = nullptr;  // as the method solved it
  const SceneEstimate* estimate = nullptr;
  const SceneEstimate* truth = nullptr;
  SolveOptions options;  // of the solve (its loss corrects J)
  NeesScaling scaling = NeesScaling::kWeighted;
  double measurement_sigma_m = 0.0;  // σ, for kMeasurementVariance
  double final_cost = 0.0;           // ½Σρ(|r|²) of the solve, for kVarianceFactor
};

// The NEES of one estimate. An error, with the reason, for the anchored form (whose residuals tie two
// poses to a plane, which the structure-exploiting solver does not hold), a zero σ, fewer residuals than
// unknowns with kVarianceFactor, or estimates the measurements do not determine.
Expected<TrialNees> TrialNeesOf(const NeesInputs& inputs);
// The same on `solver`, its options replaced by the inputs' on one thread: a solver kept between the
// covariances of one pattern builds that pattern's structure once, with the bits a fresh one gives.
Expected<TrialNees> TrialNeesOf(const NeesInputs& inputs, SchurPlaneSolver& solver);

// The NEES of an estimate (planes as closest-point vectors, their errors in the Hesse form's chart) whose
// covariance is the inverse of its information, the Gauss–Newton matrix of a solve that weighed each
// residual by its deviation (c = 1): a method with a model of its own (the point back-end ml). An error for
// more than kMaxJointNeesUnknowns unknowns (the inverse is dense) or an information that is not positive
// definite.
Expected<TrialNees> TrialNeesOfInformation(const PosePlaneNormalEquations& information, const SceneEstimate& estimate,
                                           const SceneEstimate& truth);

// The NEES of one kind of block over K trials. Each block's NEES is averaged over the trials; `mean` is
// the average of those averages, `band_low` and `band_high` the two-sided 95% band of that mean (the
// pooled band above; NaN until ApplyPooledNeesBands gives it one), `block_band_low` and
// `block_band_high` the band χ²(K·d)/K of one block's average, and `inside` the fraction of blocks whose
// average is in the block band. For the joint NEES, a single block, the two bands are one.
struct NeesSummary {
  int trials = 0;  // K
  int dof = 0;     // d of each block
  std::vector<double> block_means;
  double mean = 0.0;
  double band_low = 0.0;
  double band_high = 0.0;
  double block_band_low = 0.0;
  double block_band_high = 0.0;
  double inside = 0.0;
  std::optional<double> pooled_variance;  // v of one trial's block average, from the bound; none: no band
};

struct NeesAggregate {
  NeesSummary pose;
  NeesSummary plane;
  std::optional<NeesSummary> joint;            // when every trial has a joint NEES
  std::optional<double> variance_factor_mean;  // of the trials' s², when they have one
};

// Over the trials given (each with as many poses and planes as the first); none for no trials.
std::optional<NeesAggregate> AggregateNees(const std::vector<const TrialNees*>& trials);

// The two-sided 95% band of the average of K values, each χ² with d dof: [χ²₀.₀₂₅(K·d), χ²₀.₉₇₅(K·d)]/K.
std::pair<double, double> NeesBand(int trials, int dof);

// The two-sided 95% band of the average over K trials of a value of mean d and one-trial variance v,
// by the scaled χ² above.
std::pair<double, double> PooledNeesBand(int trials, int dof, double one_trial_variance);

// v = 2·tr((DC)²)/B² of the B blocks of `dof` rows each that start at row `first` of the covariance C
// (symmetric positive definite), D the block diagonal of the inverses of C's diagonal blocks there.
double PooledNeesVariance(const Eigen::MatrixXd& covariance, int first, int blocks, int dof);

// The pooled variances of the pose and plane kinds from the covariance of the free poses (6 rows each, in
// pose order, first) and then the planes (3 rows each): the layout of DenseFisherInformation.
struct NeesBandVariances {
  int poses = 0;  // B of each kind
  int planes = 0;
  std::optional<double> pose;
  std::optional<double> plane;
};
NeesBandVariances NeesBandVariancesOf(const Eigen::MatrixXd& covariance, int free_poses, int planes);

// Sets the pose and plane summaries' pooled_variance and pooled band from `variances`, where the block
// counts match; the joint's band needs nothing (its single block's band is exact).
void ApplyPooledNeesBands(const NeesBandVariances& variances, NeesAggregate& nees);

}  // namespace planarkit::lab
