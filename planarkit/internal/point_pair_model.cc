/*
 * Turns the point moments of each pose–plane pair into a four-row residual and accumulates it into
 * the normal equations. Reset factors the moments once per slot, PreparePlanes refreshes the
 * planes' tangent Jacobians, and EvaluatePose reads both while walking one pose's slots. Pose
 * blocks are summed locally and assigned at the end, plane blocks are added into the caller's
 * arrays, and each coupling goes to its own slot.
 */
#include "planarkit/internal/point_pair_model.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>

namespace planarkit {
namespace internal {

// With S = V·Λ·Vᵀ the kept factor is Λ^½·Vᵀ, so its product with a normal n has squared length
// nᵀSn: S = diag(4, 1, 0) and n = (1, 0, 0) give 4. The eigensolver reads just the lower triangle
// of S.
PairFactors FactorPointMoments(const PointMoments& moments) {
  PairFactors factors;
  factors.sqrt_weight = std::sqrt(moments.weight_sum);
  factors.centroid_c = moments.centroid_c;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(moments.scatter_c);
  // Rounding may leave an eigenvalue of a semidefinite scatter a hair below
  // zero.
  const Eigen::Vector3d root = eigen.eigenvalues().cwiseMax(0.0).cwiseSqrt();
  factors.scatter_factor_t = root.asDiagonal() * eigen.eigenvectors().transpose();
  return factors;
}

Eigen::Vector4d PairResidual(const PairFactors& pair, const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& t_cw,
                             const Eigen::Vector3d& n_w, double d_w, PairLinearization* jacobians) {
  const Eigen::Vector3d n_c = R_cw * n_w;
  const double d_c = d_w + n_c.dot(t_cw);
  Eigen::Vector4d r;
  // Weighted distance of the centroid from the plane: sqrt_weight 2, n_c·centroid 1.5 and d_c 1
  // give 2·0.5 = 1.
  r[0] = pair.sqrt_weight * (n_c.dot(pair.centroid_c) - d_c);
  r.tail<3>().noalias() = pair.scatter_factor_t * n_c;
  if (jacobians != nullptr) {
    const double sw = pair.sqrt_weight;
    jacobians->r = r;
    // The last three rows depend on the pose through n_c alone, so their translation columns stay
    // at this zero.
    jacobians->r_H_pose.setZero();
    jacobians->r_H_pose.block<1, 3>(0, 0) = sw * n_c.cross(pair.centroid_c).transpose();
    jacobians->r_H_pose.block<1, 3>(0, 3) = -sw * n_c.transpose();
    jacobians->r_H_pose.block<3, 3>(1, 0).noalias() = -pair.scatter_factor_t * se3_detail::Skew(n_c);
    // n_c·c − d_c equals n_w·R_cwᵀ(c − t_cw) − d_w, so the derivative over n_w is the centroid in
    // world coordinates.
    const Eigen::Vector3d centroid_w = R_cw.transpose() * (pair.centroid_c - t_cw);
    jacobians->r_H_block.setZero();
    jacobians->r_H_block.block<1, 3>(0, 0) = sw * centroid_w.transpose();
    jacobians->r_H_block(0, 3) = -sw;
    jacobians->r_H_block.block<3, 3>(1, 0).noalias() = pair.scatter_factor_t * R_cw;
  }
  return r;
}

void PointPairModel::Configure(
    const std::vector<PointPair, Eigen::aligned_allocator<PointPair>>& pairs) {
  pairs_ = &pairs;
}

// The slots are the pairs ordered by pose, each pose's in the problem's order
// (BuildProblemStructure's stable order, repeated here).
void PointPairModel::Reset(const ProblemStructure& structure) {
  ResetCouplings(structure);
  slot_factors_.resize(static_cast<std::size_t>(structure.num_slots()));
  // Holds the next unused slot of each pose; the last entry of slot_begin is an end, not a start,
  // and is dropped. With slot_begin {0, 2, 3}, pairs of poses 1, 0, 0 land in slots 2, 0, 1.
  std::vector<int> next(structure.slot_begin.begin(), structure.slot_begin.end() - 1);
  for (const PointPair& pair : *pairs_) {
    const int slot = next[static_cast<std::size_t>(pair.pose)]++;
    slot_factors_[static_cast<std::size_t>(slot)] = FactorPointMoments(pair.moments);
  }
  plane_plus_jacobian_.resize(static_cast<std::size_t>(structure.num_planes));
}

void PointPairModel::PreparePlanes(const AlignedVector<Eigen::Vector4d>& planes) {
  PlanePlusJacobians(PlaneForm::kHesse, planes, plane_plus_jacobian_);
}

void PointPairModel::EvaluatePose(int pose, const SE3Pose& T_cw, const AlignedVector<Eigen::Vector4d>& planes,
                                  const PoseLinearization* out, double& cost) {
  const ProblemStructure& s = structure();
  const Eigen::Matrix3d R_cw = T_cw.rotationMatrix();
  const Eigen::Vector3d& t_cw = T_cw.translation();
  // A fixed pose still adds to the cost and to its free planes' blocks; just its own block,
  // gradient and couplings are skipped.
  const bool free_pose = out != nullptr && s.free_pose_of[static_cast<std::size_t>(pose)] >= 0;
  Matrix6d U = Matrix6d::Zero();
  Vector6d g = Vector6d::Zero();
  PairLinearization linearization;
  for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
    const auto su = static_cast<std::size_t>(slot);
    const auto plane = static_cast<std::size_t>(s.slot_plane[su]);
    const Eigen::Vector4d& block = planes[plane];
    const Eigen::Vector4d r = PairResidual(slot_factors_[su], R_cw, t_cw, block.head<3>(), block[3],
                                           out != nullptr ? &linearization : nullptr);
    cost += 0.5 * r.squaredNorm();
    if (out == nullptr) {
      continue;
    }
    const int free_plane = s.free_plane_of[plane];
    if (free_pose) {
      U.noalias() += linearization.r_H_pose.transpose() * linearization.r_H_pose;
      g.noalias() += linearization.r_H_pose.transpose() * r;
    }
    if (free_plane >= 0) {
      const Eigen::Matrix<double, 4, 3> r_H_plane = linearization.r_H_block * plane_plus_jacobian_[plane];
      out->V[free_plane].noalias() += r_H_plane.transpose() * r_H_plane;
      out->g_l[free_plane].noalias() += r_H_plane.transpose() * r;
      // Assigned rather than added, because a slot belongs to one pair; V and g_l above are added,
      // since several slots can see the same plane.
      if (free_pose) coupling(slot).noalias() = linearization.r_H_pose.transpose() * r_H_plane;
    }
  }
  if (free_pose) {
    *out->U = U;
    *out->g = g;
  }
}
}  // namespace internal
}  // namespace planarkit
