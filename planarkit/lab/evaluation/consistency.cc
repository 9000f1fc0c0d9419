/*
 * Measures how well a solver's covariance explains the actual errors of its estimates. For one
 * trial, the covariance blocks come either from the structure-exploiting solver or from inverting
 * a dense information matrix; both routes meet in NeesOfCovariances, which sets each block against
 * its error. AggregateNees then averages the trials and gives each block's average a χ² band. The
 * pooled bands are a separate, later step: NeesBandVariancesOf derives variances from a
 * covariance, and ApplyPooledNeesBands writes them into an aggregate that already exists.
 * Throughout, free poses come first with six rows each, then planes with three.
 */
#include "planarkit/lab/evaluation/consistency.h"

#include <Eigen/Cholesky>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "planarkit/lab/evaluation/chi_squared.h"
#include "planarkit/lab/methods/plane_forms.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit::lab {
namespace {

InputError Failure(const std::string& message) { return InputError{"", 0, message}; }

// −Minus(block_true, block_est) of the form's update: the error in the tangent at the estimate, where the
// covariance is (the blocks as the structure-exploiting solver holds them, FastPosePlaneProblem: the
// identity pose as anchor, the Hesse distance ≥ 0).
Eigen::Vector3d PlaneError(PlaneParametrisation form, const ceres::Manifold& manifold, const Eigen::Vector3d& v_est,
                           const Eigen::Vector3d& v_true) {
  if (form == PlaneParametrisation::kClosestPoint) return v_est - v_true;
  const std::vector<double> est = PlaneBlockFromClosestPoint(form, v_est, SE3Pose());
  const std::vector<double> truth = PlaneBlockFromClosestPoint(form, v_true, SE3Pose());
  Eigen::Vector3d true_minus_est;
  manifold.Minus(truth.data(), est.data(), true_minus_est.data());
  return -true_minus_est;
}

// eᵀΣ⁻¹e by factorising and solving, without forming the inverse. The covariance has to be
// symmetric positive definite for the result to be a squared length.
double Normalised(const Eigen::MatrixXd& covariance, const Eigen::VectorXd& error) {
  return error.dot(covariance.ldlt().solve(error));
}

// c of NeesScaling, or an error.
Expected<double> CovarianceScale(const NeesInputs& inputs, int unknowns) {
  switch (inputs.scaling) {
    case NeesScaling::kMeasurementVariance:
      // Written as a negated comparison so that a NaN sigma is refused along with zero and
      // negative ones.
      if (!(inputs.measurement_sigma_m > 0.0)) return Failure("the NEES needs measurement noise above zero");
      return inputs.measurement_sigma_m * inputs.measurement_sigma_m;
    case NeesScaling::kVarianceFactor: {
      const int residuals = 3 * static_cast<int>(inputs.problem->measurements.size());
      // Equality is refused too, as it would divide by zero. For example, 20 measurements give 60
      // residuals; with 3 free poses and 5 planes there are 33 unknowns, so a final cost of 13.5
      // gives c = 27/27 = 1.
      if (residuals <= unknowns) return Failure("the variance factor needs more residuals than unknowns");
      return 2.0 * inputs.final_cost / (residuals - unknowns);
    }
    case NeesScaling::kWeighted:
      break;
  }
  return 1.0;
}

// `blocks_of` selects the poses or the planes of a trial. `trials` must not be empty, and each
// trial needs at least as many blocks as the first, whose count sizes the loops. Two trials with
// pose values {4, 12} and {6, 14} give block means 5 and 13 and a mean of 9; the block band for K
// = 2, d = 6 is about [2.20, 11.67], so `inside` is 0.5.
NeesSummary Summarise(const std::vector<const TrialNees*>& trials, int dof,
                      const std::vector<double>& (*blocks_of)(const TrialNees&)) {
  NeesSummary summary;
  summary.trials = static_cast<int>(trials.size());
  summary.dof = dof;
  const std::size_t blocks = blocks_of(*trials.front()).size();
  summary.block_means.assign(blocks, 0.0);
  for (const TrialNees* trial : trials) {
    for (std::size_t b = 0; b < blocks; ++b) summary.block_means[b] += blocks_of(*trial)[b] / summary.trials;
  }
  std::tie(summary.block_band_low, summary.block_band_high) = NeesBand(summary.trials, dof);
  summary.band_low = std::numeric_limits<double>::quiet_NaN();
  summary.band_high = summary.band_low;
  int inside = 0;
  for (const double mean : summary.block_means) {
    summary.mean += mean / static_cast<double>(blocks);
    inside += mean >= summary.block_band_low && mean <= summary.block_band_high ? 1 : 0;
  }
  // With no blocks of this kind the mean and the fraction stay 0 instead of becoming 0/0.
  summary.inside = blocks > 0 ? static_cast<double>(inside) / static_cast<double>(blocks) : 0.0;
  return summary;
}

const std::vector<double>& PosesOf(const TrialNees& trial) { return trial.poses; }
const std::vector<double>& PlanesOf(const TrialNees& trial) { return trial.planes; }

// The NEES of the estimate's blocks under c·covariances and, with `information` (JᵀΛJ over the free poses
// then the planes), the joint one.
TrialNees NeesOfCovariances(PlaneParametrisation form, const PosePlaneCovariances& covariances, double c,
                            const SceneEstimate& estimate, const SceneEstimate& truth,
                            const Eigen::MatrixXd* information) {
  // Position i in the covariance lists and the index of the pose or plane in the scene differ once
  // something is held fixed; free_poses and free_planes translate between them. The joint error is
  // stacked by position, to match the rows of `information`: with two free poses, the second plane
  // starts at row 12 + 3 = 15.
  const int pose_unknowns = 6 * static_cast<int>(covariances.free_poses.size());
  const int unknowns = pose_unknowns + 3 * static_cast<int>(covariances.free_planes.size());
  TrialNees nees;
  Eigen::VectorXd joint_error(unknowns);
  for (std::size_t i = 0; i < covariances.free_poses.size(); ++i) {
    const auto j = static_cast<std::size_t>(covariances.free_poses[i]);
    const Vector6d e = estimate.poses[j].LeftMinus(truth.poses[j]);
    joint_error.segment<6>(6 * static_cast<Eigen::Index>(i)) = e;
    nees.poses.push_back(Normalised(c * covariances.poses[i], e));
  }
  const std::unique_ptr<ceres::Manifold> manifold = MakePlaneManifold(form);
  for (std::size_t i = 0; i < covariances.free_planes.size(); ++i) {
    const auto k = static_cast<std::size_t>(covariances.free_planes[i]);
    const Eigen::Vector3d e = PlaneError(form, *manifold, estimate.planes[k], truth.planes[k]);
    joint_error.segment<3>(pose_unknowns + 3 * static_cast<Eigen::Index>(i)) = e;
    nees.planes.push_back(Normalised(c * covariances.planes[i], e));
  }
  // The information is the inverse covariance before scaling, so c divides here while it
  // multiplies the blocks above.
  if (information != nullptr) nees.joint = joint_error.dot(*information * joint_error) / c;
  return nees;
}

}  // namespace

Expected<TrialNees> TrialNeesOfInformation(const PosePlaneNormalEquations& information, const SceneEstimate& estimate,
                                           const SceneEstimate& truth) {
  const Eigen::Index unknowns = information.JtJ.rows();
  if (unknowns > kMaxJointNeesUnknowns) return Failure("too many unknowns for a dense covariance");
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(information.JtJ);
  // Eigen's LDLT can report success for an indefinite or singular matrix, so the signs of D are
  // what establish positive definiteness.
  if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().minCoeff() > 0.0)) {
    return Failure("the measurements do not determine the estimate");
  }
  // A marginal covariance is a diagonal block of the full inverse, not the inverse of a diagonal
  // block of JtJ, so the whole matrix is inverted before the blocks are cut out.
  const Eigen::MatrixXd covariance = ldlt.solve(Eigen::MatrixXd::Identity(unknowns, unknowns));
  PosePlaneCovariances covariances;
  covariances.free_poses = information.free_poses;
  covariances.free_planes = information.free_planes;
  const Eigen::Index pose_unknowns = 6 * static_cast<Eigen::Index>(information.free_poses.size());
  for (std::size_t i = 0; i < information.free_poses.size(); ++i) {
    const Eigen::Index at = 6 * static_cast<Eigen::Index>(i);
    covariances.poses.push_back(covariance.block<6, 6>(at, at));
  }
  for (std::size_t i = 0; i < information.free_planes.size(); ++i) {
    const Eigen::Index at = pose_unknowns + 3 * static_cast<Eigen::Index>(i);
    covariances.planes.push_back(covariance.block<3, 3>(at, at));
  }
  return NeesOfCovariances(PlaneParametrisation::kHesse, covariances, 1.0, estimate, truth, &information.JtJ);
}

Expected<TrialNees> TrialNeesOf(const NeesInputs& inputs) {
  SchurPlaneSolver fresh;
  return TrialNeesOf(inputs, fresh);
}

Expected<TrialNees> TrialNeesOf(const NeesInputs& inputs, SchurPlaneSolver& solver) {
  if (!HasFastPath(inputs.form)) return Failure("no covariance for the anchored form");
  const PosePlaneProblem at_estimate = FastPosePlaneProblem(inputs.form, *inputs.problem, *inputs.estimate);
  // A copy, so the caller's options keep their thread count. The solver must receive these options
  // before the covariance call, and it keeps them after this function returns.
  SolveOptions options = inputs.options;
  options.num_threads = 1;
  solver.setOptions(FastSolverOptions(options));
  PosePlaneCovariances covariances;
  std::string error;
  if (!solver.MarginalCovariances(at_estimate, &covariances, &error)) return Failure(error);

  const int pose_unknowns = 6 * static_cast<int>(covariances.free_poses.size());
  const int unknowns = pose_unknowns + 3 * static_cast<int>(covariances.free_planes.size());
  // The scale has to wait for the covariances, because the count of free unknowns is read from
  // their lists.
  const Expected<double> scale = CovarianceScale(inputs, unknowns);
  if (!scale) return scale.error();
  const double c = scale.value();

  std::optional<PosePlaneNormalEquations> equations;
  // Above the limit `equations` stays empty, a null pointer is passed on, and the trial gets its
  // block values without a joint one.
  if (unknowns <= kMaxJointNeesUnknowns) equations = solver.NormalEquations(at_estimate);
  TrialNees nees = NeesOfCovariances(inputs.form, covariances, c, *inputs.estimate, *inputs.truth,
                                     equations ? &equations->JtJ : nullptr);
  if (inputs.scaling == NeesScaling::kVarianceFactor) nees.variance_factor = c;
  return nees;
}

std::pair<double, double> NeesBand(int trials, int dof) {
  const double k = static_cast<double>(trials);
  const double total = k * dof;
  return {ChiSquaredQuantile(0.025, total) / k, ChiSquaredQuantile(0.975, total) / k};
}

// The scale and degrees are chosen so that s·ν = d and 2s²ν = v/K. With d = 6, K = 10 and v = 12
// (a single block), s = 0.1 and ν = 60, which is exactly NeesBand(10, 6). A larger v means fewer
// degrees and a wider band. The variance must be above zero, as it divides; ApplyPooledBand checks
// this.
std::pair<double, double> PooledNeesBand(int trials, int dof, double one_trial_variance) {
  const double k = static_cast<double>(trials);
  const double scale = one_trial_variance / (2.0 * dof * k);
  const double degrees = 2.0 * dof * dof * k / one_trial_variance;
  return {scale * ChiSquaredQuantile(0.025, degrees), scale * ChiSquaredQuantile(0.975, degrees)};
}

double PooledNeesVariance(const Eigen::MatrixXd& covariance, int first, int blocks, int dof) {
  const Eigen::Index n = static_cast<Eigen::Index>(blocks) * dof;
  const Eigen::MatrixXd c = covariance.block(first, first, n, n);
  Eigen::MatrixXd dc(n, n);  // D·C, block row by block row
  for (int b = 0; b < blocks; ++b) {
    const Eigen::Index row = static_cast<Eigen::Index>(b) * dof;
    // Solving with the diagonal block gives this block row of D·C, whose own diagonal block is the
    // identity.
    dc.middleRows(row, dof) = c.block(row, row, dof, dof).ldlt().solve(c.middleRows(row, dof));
  }
  // The trace of a square is the sum of the entries times those of the transpose, which avoids a
  // full matrix product. Four uncorrelated blocks of 6 give DC = I, a trace of 24 and v = 48/16 =
  // 3; correlation between blocks raises it.
  const double trace_square = dc.cwiseProduct(dc.transpose()).sum();  // tr((DC)²)
  return 2.0 * trace_square / (static_cast<double>(blocks) * blocks);
}

NeesBandVariances NeesBandVariancesOf(const Eigen::MatrixXd& covariance, int free_poses, int planes) {
  NeesBandVariances variances;
  variances.poses = free_poses;
  variances.planes = planes;
  // The counts are set before this return, but the variances stay empty if the size does not fit
  // the layout or an entry is not finite, and then no pooled band is applied.
  if (covariance.rows() != 6 * free_poses + 3 * planes || !covariance.allFinite()) return variances;
  if (free_poses > 0) variances.pose = PooledNeesVariance(covariance, 0, free_poses, 6);
  if (planes > 0) variances.plane = PooledNeesVariance(covariance, 6 * free_poses, planes, 3);
  return variances;
}

namespace {

void ApplyPooledBand(const std::optional<double>& variance, int blocks, NeesSummary& summary) {
  // The variance depends on the number of blocks, so it holds only for a summary with the same
  // count. Otherwise the summary is left as it was, with the NaN band from Summarise.
  if (!variance || !(*variance > 0.0) || summary.block_means.size() != static_cast<std::size_t>(blocks)) return;
  summary.pooled_variance = variance;
  std::tie(summary.band_low, summary.band_high) = PooledNeesBand(summary.trials, summary.dof, *variance);
}

}  // namespace

void ApplyPooledNeesBands(const NeesBandVariances& variances, NeesAggregate& nees) {
  ApplyPooledBand(variances.pose, variances.poses, nees.pose);
  ApplyPooledBand(variances.plane, variances.planes, nees.plane);
}

std::optional<NeesAggregate> AggregateNees(const std::vector<const TrialNees*>& trials) {
  if (trials.empty()) return std::nullopt;
  NeesAggregate aggregate;
  aggregate.pose = Summarise(trials, 6, &PosesOf);
  aggregate.plane = Summarise(trials, 3, &PlanesOf);
  bool all_joint = true;
  bool all_factor = true;
  double joint_mean = 0.0;
  double factor_mean = 0.0;
  // A missing value adds 0 to the running mean, which would pull it down: 40 and none would
  // average to 20. The flags therefore discard the mean unless all trials have the value.
  for (const TrialNees* trial : trials) {
    all_joint = all_joint && trial->joint.has_value();
    all_factor = all_factor && trial->variance_factor.has_value();
    joint_mean += trial->joint.value_or(0.0) / static_cast<double>(trials.size());
    factor_mean += trial->variance_factor.value_or(0.0) / static_cast<double>(trials.size());
  }
  if (all_joint) {
    NeesSummary joint;
    joint.trials = static_cast<int>(trials.size());
    // The joint value counts as one block whose degrees are all the free unknowns, taken from the
    // first trial: 3 free poses and 5 planes give 33. The variance of χ²(33) is 2·33 = 66, the
    // pooled variance set below.
    joint.dof =
        6 * static_cast<int>(trials.front()->poses.size()) + 3 * static_cast<int>(trials.front()->planes.size());
    joint.block_means = {joint_mean};
    joint.mean = joint_mean;
    std::tie(joint.band_low, joint.band_high) = NeesBand(joint.trials, joint.dof);
    joint.block_band_low = joint.band_low;
    joint.block_band_high = joint.band_high;
    joint.pooled_variance = 2.0 * joint.dof;
    joint.inside = joint_mean >= joint.band_low && joint_mean <= joint.band_high ? 1.0 : 0.0;
    aggregate.joint = joint;
  }
  if (all_factor) aggregate.variance_factor_mean = factor_mean;
  return aggregate;
}

}  // namespace planarkit::lab
