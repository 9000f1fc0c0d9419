// The observation of a plane held in any of the solver's forms (plane_manifold.h), under any loss
// (pose_plane_loss.h): the general model beside the closed forms of closest_point_model.h, which serve the
// closest-point form without a loss.
//
// For the observation o of plane k (block x_k) from pose i:
//   predicted     the kernel's closest-point vector from the form's block (geometry/plane_observation.h)
//   e             = S·(m_c − predicted),  s = |e|²,  cost ½ρ(s)
//   e_H_pose      = −S·predicted_H_pose                (3 × 6, the pose's left tangent)
//   e_H_plane     = −S·predicted_H_block·P_k           (3 × 3, P_k = ∂Plus(x_k, δ)/∂δ at δ = 0)
// and the loss corrects e, e_H_pose and e_H_plane into r_o, J_p and J_l, the residual and Jacobians
// whose products enter the normal equations (Ceres' order: the form's chart first, then the loss).
// Every coupling W_o = J_pᵀJ_l is kept whole, one 6 × 3 block a slot.
#pragma once

#include "planarkit/internal/plane_manifold.h"
#include "planarkit/internal/pose_plane_model.h"
#include "planarkit/internal/stored_coupling_model.h"

namespace planarkit {
namespace internal {

// The prediction from a block in its form's ambient coordinates, with (when asked) ∂predicted/∂block
// (3 × 4; the closest-point form's last column is zero) and the kernel's pose Jacobian.
Eigen::Vector3d PredictFromPlaneBlock(PlaneForm form, const Eigen::Vector4d& block, const Eigen::Matrix3d& R_cw,
                                      const Eigen::Vector3d& t_cw, Eigen::Matrix<double, 3, 4>* predicted_H_block,
                                      Matrix36d* predicted_H_pose);

class PlaneFormModel final : public StoredCouplingModel {
 public:
  // The form and loss of the solves to come; called before Reset.
  void Configure(PlaneForm form, SchurSolverOptions::Loss loss, double loss_scale);

  void Reset(const ProblemStructure& structure) override;
  void PreparePlanes(const AlignedVector<Eigen::Vector4d>& planes) override;
  void EvaluatePose(int pose, const SE3Pose& T_cw, const AlignedVector<Eigen::Vector4d>& planes,
                    const PoseLinearization* out, double& cost) override;
  void FinishLinearization() override {}

 private:
  // One observation's corrected residual and Jacobians.
  struct SlotLinearization {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Eigen::Vector3d r;
    Matrix36d J_p;
    Eigen::Matrix3d J_l;
  };
  // ½ρ(s) of one slot; with `out`, also its corrected residual and the Jacobians of what is free.
  double EvaluateSlot(int slot, const Eigen::Vector4d& block, const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& t_cw,
                      bool free_pose, bool free_plane, SlotLinearization* out) const;

  PlaneForm form_ = PlaneForm::kClosestPoint;
  SchurSolverOptions::Loss loss_ = SchurSolverOptions::Loss::kNone;
  double loss_scale_ = 1.0;
  AlignedVector<PlanePlusJacobianMatrix> plane_plus_jacobian_;  // by plane, at the planes being evaluated
};

}  // namespace internal
}  // namespace planarkit
