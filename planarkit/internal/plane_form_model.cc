/*
 * Evaluates plane observations for the three plane forms and turns them into cost and
 * normal-equation blocks. Configure comes first, then Reset for a structure, then PreparePlanes
 * whenever the plane estimates to linearize at change, because EvaluatePose reads the chart
 * Jacobians stored there. EvaluatePose walks one pose's slots; for each, EvaluateSlot predicts,
 * whitens and applies the loss, and the resulting products are accumulated into the pose, plane
 * and coupling blocks.
 */
#include "planarkit/internal/plane_form_model.h"

#include "geometry/plane_observation.h"
#include "planarkit/internal/pose_plane_loss.h"

namespace planarkit {
namespace internal {

Eigen::Vector3d PredictFromPlaneBlock(PlaneForm form, const Eigen::Vector4d& block, const Eigen::Matrix3d& R_cw,
                                      const Eigen::Vector3d& t_cw, Eigen::Matrix<double, 3, 4>* predicted_H_block,
                                      Matrix36d* predicted_H_pose) {
  switch (form) {
    case PlaneForm::kHesse: {
      Eigen::Matrix3d predicted_H_normal;
      Eigen::Vector3d predicted_H_distance;
      // The Hesse kernel returns the derivatives by normal and by distance separately, so they go
      // through temporaries and are joined into the 3 × 4 block afterwards.
      const bool wants_block = predicted_H_block != nullptr;
      const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromHesse(
          block.head<3>(), block[3], R_cw, t_cw, wants_block ? &predicted_H_normal : nullptr,
          wants_block ? &predicted_H_distance : nullptr, predicted_H_pose);
      if (wants_block) {
        predicted_H_block->leftCols<3>() = predicted_H_normal;
        predicted_H_block->col(3) = predicted_H_distance;
      }
      return predicted;
    }
    case PlaneForm::kQuaternion:
      return geometry::ClosestPointCameraFromHomogeneous(block, R_cw, t_cw, predicted_H_block, predicted_H_pose);
    case PlaneForm::kClosestPoint:
      break;
  }
  // The closest-point form reaches this code by leaving the switch. It uses the block's first
  // three numbers, and the fourth column is set to zero so that callers get a fully defined 3 × 4
  // matrix.
  Eigen::Matrix3d predicted_H_plane;
  const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromWorld(
      block.head<3>(), R_cw, t_cw, predicted_H_block != nullptr ? &predicted_H_plane : nullptr, predicted_H_pose);
  if (predicted_H_block != nullptr) {
    predicted_H_block->leftCols<3>() = predicted_H_plane;
    predicted_H_block->col(3).setZero();
  }
  return predicted;
}

void PlaneFormModel::Configure(PlaneForm form, SchurSolverOptions::Loss loss, double loss_scale) {
  form_ = form;
  loss_ = loss;
  loss_scale_ = loss_scale;
}

void PlaneFormModel::Reset(const ProblemStructure& structure) {
  ResetCouplings(structure);
  // Sized by all planes, fixed ones included, because EvaluateSlot looks up by the plane's problem
  // index, not its free index.
  plane_plus_jacobian_.resize(static_cast<std::size_t>(structure.num_planes));
}

void PlaneFormModel::PreparePlanes(const AlignedVector<Eigen::Vector4d>& planes) {
  if (form_ == PlaneForm::kClosestPoint) {
    return;  // the chart is the identity
  }
  PlanePlusJacobians(form_, planes, plane_plus_jacobian_);
}

double PlaneFormModel::EvaluateSlot(int slot, const Eigen::Vector4d& block, const Eigen::Matrix3d& R_cw,
                                    const Eigen::Vector3d& t_cw, bool free_pose, bool free_plane,
                                    SlotLinearization* out) const {
  const ProblemStructure& s = structure();
  const auto su = static_cast<std::size_t>(slot);
  const int whitening = s.slot_whitening[su];
  // When pose and plane are both fixed, *out is left unwritten even if given; EvaluatePose reads
  // it only under the same free flags.
  const bool linearize = out != nullptr && (free_pose || free_plane);
  Eigen::Matrix<double, 3, 4> predicted_H_block;
  Matrix36d predicted_H_pose;
  const Eigen::Vector3d predicted =
      PredictFromPlaneBlock(form_, block, R_cw, t_cw, linearize && free_plane ? &predicted_H_block : nullptr,
                            linearize && free_pose ? &predicted_H_pose : nullptr);
  Eigen::Vector3d e = s.slot_measurement[su] - predicted;
  // A negative index means the slot has no whitening matrix and the raw difference is used.
  if (whitening >= 0) {
    e = s.sqrt_informations[static_cast<std::size_t>(whitening)] * e;
  }
  // Taken after whitening and before the loss correction, since both the loss and its corrector
  // work from this value. With e = (0.2, 0, 0) and S = 10·I, the whitened e is (2, 0, 0) and s is
  // 4.
  const double squared_norm = e.squaredNorm();
  const LossValues loss = EvaluateLoss(loss_, loss_scale_, squared_norm);
  if (!linearize) {
    return 0.5 * loss.rho;
  }
  if (free_pose) {
    // The sign is negative because the residual is measurement minus prediction.
    out->J_p = -predicted_H_pose;
  }
  if (free_plane) {
    const Eigen::Matrix<double, 3, 4> e_H_block = -predicted_H_block;
    if (form_ == PlaneForm::kClosestPoint) {
      out->J_l = e_H_block.leftCols<3>();
    } else {
      // The 3 × 4 block derivative times the plane's chart Jacobian gives a 3 × 3 derivative in
      // the tangent step that the solver actually takes.
      out->J_l.noalias() = e_H_block * plane_plus_jacobian_[static_cast<std::size_t>(s.slot_plane[su])];
    }
  }
  if (whitening >= 0) {
    const Eigen::Matrix3d& S = s.sqrt_informations[static_cast<std::size_t>(whitening)];
    if (free_pose) out->J_p = S * out->J_p;
    if (free_plane) out->J_l = S * out->J_l;
  }
  if (loss_ != SchurSolverOptions::Loss::kNone) {
    // The Jacobians are corrected first because their correction reads the uncorrected residual;
    // correcting e earlier would change both.
    const LossCorrector corrector(squared_norm, loss);
    if (free_pose) corrector.CorrectJacobian(e, out->J_p);
    if (free_plane) corrector.CorrectJacobian(e, out->J_l);
    corrector.CorrectResidual(e);
  }
  out->r = e;
  // The cost comes from ρ(s), not from the corrected residual, whose squared norm is generally a
  // different number.
  return 0.5 * loss.rho;
}

// Cost, V and g_l are added to, so the caller must have zeroed them before the first pose, and
// poses sharing a plane must not write to the same V at once. The pose's U and g are summed
// locally and then assigned, and each coupling is assigned to its own slot.
void PlaneFormModel::EvaluatePose(int pose, const SE3Pose& T_cw, const AlignedVector<Eigen::Vector4d>& planes,
                                  const PoseLinearization* out, double& cost) {
  const ProblemStructure& s = structure();
  const Eigen::Matrix3d R_cw = T_cw.rotationMatrix();
  const Eigen::Vector3d& t_cw = T_cw.translation();
  const bool free_pose = out != nullptr && s.free_pose_of[static_cast<std::size_t>(pose)] >= 0;
  Matrix6d U = Matrix6d::Zero();
  Vector6d g = Vector6d::Zero();
  SlotLinearization slot_out;
  for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
    const auto su = static_cast<std::size_t>(slot);
    const int plane = s.slot_plane[su];
    // Without an output the plane is treated as fixed, which turns the call into a pure cost
    // evaluation.
    const int free_plane = out != nullptr ? s.free_plane_of[static_cast<std::size_t>(plane)] : -1;
    cost += EvaluateSlot(slot, planes[static_cast<std::size_t>(plane)], R_cw, t_cw, free_pose, free_plane >= 0,
                         out != nullptr ? &slot_out : nullptr);
    if (free_pose) {
      U.noalias() += slot_out.J_p.transpose() * slot_out.J_p;
      g.noalias() += slot_out.J_p.transpose() * slot_out.r;
    }
    if (free_plane >= 0) {
      out->V[free_plane].noalias() += slot_out.J_l.transpose() * slot_out.J_l;
      out->g_l[free_plane].noalias() += slot_out.J_l.transpose() * slot_out.r;
      if (free_pose) coupling(slot).noalias() = slot_out.J_p.transpose() * slot_out.J_l;
    }
  }
  if (free_pose) {
    *out->U = U;
    *out->g = g;
  }
}
}  // namespace internal
}  // namespace planarkit
