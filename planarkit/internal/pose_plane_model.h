// The observation model of the fast pose–plane solver: what one observation of a plane from a pose
// predicts, and the normal-equation blocks its residual contributes.
//
// Every observation o of plane k from pose i has a residual r_o, the cost ½ρ(|r_o|²) (½|r_o|² without a
// loss), and Jacobians J_p (∂r_o/∂δpose, 3 × 6 in the pose's left tangent: ω then υ) and J_l (∂r_o/∂δl,
// 3 × 3 in the plane's tangent), the residual and Jacobians as the loss corrects them. It contributes
//   U_i += J_pᵀJ_p (6 × 6),  g_i += J_pᵀr_o,  V_k += J_lᵀJ_l (3 × 3),  g_k += J_lᵀr_o,
// and the coupling W_o = J_pᵀJ_l (6 × 3). A model is driven one pose at a time, over that pose's
// observation slots (problem_structure.h), so that it may sum its observations' shares of U_i in a
// compact form of its own before forming U_i; it keeps the W_o of the last linearization in whatever
// form suits it and hands out only the products the elimination needs.
#pragma once

#include <Eigen/Core>

#include "planarkit/internal/block_types.h"
#include "planarkit/internal/problem_structure.h"

namespace planarkit {
namespace internal {

// Where the linearization of one pose's observations goes. The pose blocks are written (not added);
// the plane blocks, indexed by free plane, are added to (they hold the share of one chunk of poses).
struct PoseLinearization {
  Matrix6d* U = nullptr;  // null when the pose is fixed
  Vector6d* g = nullptr;
  Eigen::Matrix3d* V = nullptr;
  Eigen::Vector3d* g_l = nullptr;
};

class PosePlaneModel {
 public:
  virtual ~PosePlaneModel() = default;

  // Sizes the model's storage for problems of this structure; the structure outlives every later call.
  virtual void Reset(const ProblemStructure& structure) = 0;

  // Called before the poses of every evaluation, with the planes (by plane index) it evaluates at: their
  // blocks in the problem's form (plane_manifold.h).
  virtual void PreparePlanes(const AlignedVector<Eigen::Vector4d>& planes) = 0;

  // Adds the cost of each observation of `pose` at T_cw and the planes of PreparePlanes to `cost`, one
  // observation at a time in slot order (the running sum is the caller's, so that a chunk's cost does not
  // depend on how its poses group). With `out`, also the pose's blocks, its share of the free planes'
  // blocks and the couplings of its slots. Calls for different poses may run at once on different
  // threads; each writes only its own pose's slots and the `out` it is given.
  virtual void EvaluatePose(int pose, const SE3Pose& T_cw, const AlignedVector<Eigen::Vector4d>& planes,
                            const PoseLinearization* out, double& cost) = 0;

  // Called once after every linearizing evaluation, when all poses are done.
  virtual void FinishLinearization() = 0;

  // For every slot s of free pose p whose plane is free, the 6 × 3 block A·W_s into columns
  // 3·slot_local[s] of `rows` (6 rows): assigned when `assign`, else added. A is lower triangular; it is
  // block diagonal (3 × 3 blocks) whenever the pose's U_i is.
  virtual void LeftMultipliedCouplings(int free_pose, const Matrix6d& A, Eigen::Ref<Eigen::MatrixXd> rows,
                                       bool assign) const = 0;

  // Σ_s W_s·δl_k(s) over the slots s of free pose p whose plane is free; δl_k is
  // plane_steps.segment<3>(3·free plane).
  virtual Vector6d CouplingTimesStep(int free_pose, const Eigen::VectorXd& plane_steps) const = 0;

  // W_s itself, for a slot of free pose p whose plane is free.
  virtual Matrix63d CouplingBlock(int free_pose, int slot) const = 0;
};

}  // namespace internal
}  // namespace planarkit
