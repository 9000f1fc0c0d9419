/*
 * Inverts the undamped normal equations blockwise to get the covariance of each free pose and free
 * plane. Every pose block is inverted first and multiplied into its couplings, the results are
 * subtracted from the plane blocks to form the dense reduced system, and the inverse of that
 * system is carried back to the poses. PoseFactor holds what the first pass computes for the later
 * two. The model must still hold the couplings of the same linearization as the blocks.
 */
#include "planarkit/internal/marginal_covariance.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <string>
#include <utility>
#include <vector>

namespace planarkit {
namespace internal {
namespace {

// The constant false lets a caller report the reason and return in one statement.
bool Fail(const std::string& message, std::string* error) {
  if (error != nullptr) *error = message;
  return false;
}

// One free pose's part of the elimination: U_i⁻¹ and K_s = U_i⁻¹ W_s for each of its slots s on a free
// plane (the plane's free index beside it).
struct PoseFactor {
  Matrix6d U_inverse;
  AlignedVector<Matrix63d> K;
  std::vector<int> free_plane;
};

// U_i⁻¹ and the K_s of free pose p; false when U_i is singular to kMinReciprocalCondition.
bool FactorPose(const ProblemStructure& s, const NormalBlocks& blocks, const PosePlaneModel& model, int p,
                PoseFactor& factor) {
  const Eigen::SelfAdjointEigenSolver<Matrix6d> eigen(blocks.U[static_cast<std::size_t>(p)]);
  const Vector6d& values = eigen.eigenvalues();  // increasing
  // With a largest eigenvalue of 1000, the smallest must exceed 1e-9. The strict, negated
  // comparison also turns away an all-zero block and NaN.
  if (eigen.info() != Eigen::Success || !(values[0] > kMinReciprocalCondition * values[5])) return false;
  // The inverse from the Cholesky factor, which keeps more digits than the eigenvectors do.
  const Eigen::LLT<Matrix6d> llt(blocks.U[static_cast<std::size_t>(p)]);
  if (llt.info() != Eigen::Success) return false;
  factor.U_inverse = llt.solve(Matrix6d::Identity());
  factor.K.clear();
  factor.free_plane.clear();
  const int pose = s.pose_of_free[static_cast<std::size_t>(p)];
  for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
    const int l = s.free_plane_of[static_cast<std::size_t>(s.slot_plane[static_cast<std::size_t>(slot)])];
    // A negative index marks a fixed plane, which has no unknowns and so no coupling column.
    if (l < 0) continue;
    // Two slots on the same plane give two entries here. The double loops over entry pairs still
    // come out right, because the products of the parts add up to the product of the sums.
    factor.K.push_back(factor.U_inverse * model.CouplingBlock(p, slot));
    factor.free_plane.push_back(l);
  }
  return true;
}

// S = V − Σ_i W_iᵀ U_i⁻¹ W_i, in full (both triangles).
Eigen::MatrixXd ReducedPlaneSystem(const ProblemStructure& s, const NormalBlocks& blocks, const PosePlaneModel& model,
                                   const std::vector<PoseFactor>& factors) {
  const Eigen::Index size = 3 * static_cast<Eigen::Index>(s.num_free_planes);
  Eigen::MatrixXd S = Eigen::MatrixXd::Zero(size, size);
  for (int l = 0; l < s.num_free_planes; ++l) S.block<3, 3>(3 * l, 3 * l) = blocks.V[static_cast<std::size_t>(l)];
  for (int p = 0; p < s.num_free_poses; ++p) {
    const PoseFactor& factor = factors[static_cast<std::size_t>(p)];
    const int pose = s.pose_of_free[static_cast<std::size_t>(p)];
    // Counts the slots on free planes in the order FactorPose stored them. Both loops must skip
    // the same slots, or a block would land on the wrong plane.
    std::size_t a = 0;
    for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
      if (s.free_plane_of[static_cast<std::size_t>(s.slot_plane[static_cast<std::size_t>(slot)])] < 0) continue;
      const Matrix63d W_a = model.CouplingBlock(p, slot);
      for (std::size_t b = 0; b < factor.K.size(); ++b) {
        S.block<3, 3>(3 * factor.free_plane[a], 3 * factor.free_plane[b]) -= W_a.transpose() * factor.K[b];
      }
      ++a;
    }
  }
  return S;
}

}  // namespace

bool MarginalCovariancesFromBlocks(const ProblemStructure& s, const NormalBlocks& blocks, const PosePlaneModel& model,
                                   PosePlaneCovariances* covariances, std::string* error) {
  // Refused before any factor is computed, since the memory for the dense system grows with the
  // square of the plane count.
  if (s.num_free_planes > kMaxCovariancePlanes) {
    return Fail("the covariances invert the reduced plane system dense: " + std::to_string(s.num_free_planes) +
                    " free planes are more than the limit of " + std::to_string(kMaxCovariancePlanes),
                error);
  }
  std::vector<PoseFactor> factors(static_cast<std::size_t>(s.num_free_poses));
  for (int p = 0; p < s.num_free_poses; ++p) {
    if (!FactorPose(s, blocks, model, p, factors[static_cast<std::size_t>(p)])) {
      return Fail("pose " + std::to_string(s.pose_of_free[static_cast<std::size_t>(p)]) +
                      " is not determined by its observations (its 6x6 block is singular)",
                  error);
    }
  }
  const Eigen::MatrixXd S = ReducedPlaneSystem(s, blocks, model, factors);
  // LDLᵀ with diagonal pivoting: a pivot far below the largest reveals a (nearly) singular S.
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(S);
  const Eigen::VectorXd pivots = ldlt.vectorD();
  // isPositive rules out negative pivots and the ratio test those that are nearly zero. The size
  // check keeps minCoeff away from an empty vector when no plane is free.
  if (ldlt.info() != Eigen::Success || !ldlt.isPositive() ||
      (pivots.size() > 0 && !(pivots.minCoeff() > kMinReciprocalCondition * pivots.maxCoeff()))) {
    return Fail("the planes are not determined by the observations (the reduced plane system is singular)", error);
  }
  // The whole inverse is needed, not just its diagonal blocks: a pose that sees planes a and b
  // also uses the block between them.
  const Eigen::MatrixXd sigma_ll = ldlt.solve(Eigen::MatrixXd::Identity(S.rows(), S.cols()));

  PosePlaneCovariances result;
  result.free_poses = s.pose_of_free;
  result.free_planes = s.plane_of_free;
  for (int l = 0; l < s.num_free_planes; ++l) result.planes.push_back(sigma_ll.block<3, 3>(3 * l, 3 * l));
  for (const PoseFactor& factor : factors) {
    // Starts from the covariance with the planes held fixed and adds the share of their
    // uncertainty. As U⁻¹ is symmetric, K_bᵀ equals W_bᵀU⁻¹.
    Matrix6d sigma = factor.U_inverse;
    for (std::size_t a = 0; a < factor.K.size(); ++a) {
      for (std::size_t b = 0; b < factor.K.size(); ++b) {
        sigma += factor.K[a] * sigma_ll.block<3, 3>(3 * factor.free_plane[a], 3 * factor.free_plane[b]) *
                 factor.K[b].transpose();
      }
    }
    // Averaging with the transpose removes the small asymmetry that rounding leaves.
    result.poses.push_back(0.5 * (sigma + sigma.transpose()));
  }
  *covariances = std::move(result);
  // Reached only after every check has passed, so a failed call leaves *covariances as it was.
  return true;
}

}  // namespace internal
}  // namespace planarkit
