// The closest-point observation: a camera measures the closest-point vector of a plane in its own frame.
//
//   predicted = n_c·d_c,  n_c = R_cw·n,  d_c = d + n_c·t_cw    (n, d the world plane's unit normal and
//                                                               distance, v_w = n·d, metres)
//   residual  = S·(m_c − predicted),
// S a square-root information matrix (SᵀS = Λ), the identity unless the observation carries one.
// An observation without S takes the closed forms of closest_point_model.cc, which sum a pose's
// observations in a compact form; one with S takes the kernel's Jacobians and plain products. The plane
// blocks it is given hold v_w in their first three entries; it has no loss (plane_form_model.h has).
#pragma once

#include <vector>

#include "planarkit/internal/closest_point_simd.h"
#include "planarkit/internal/pose_plane_model.h"
#include "planarkit/internal/simd_kernels.h"

namespace planarkit {
namespace internal {

class ClosestPointModel final : public PosePlaneModel {
 public:
  // The kernels the plain observations are linearised on (closest_point_simd.h); available on this CPU.
  // The widest unless set.
  void SetSimdPath(SimdPath path) { simd_path_ = path; }

  void Reset(const ProblemStructure& structure) override;
  void PreparePlanes(const AlignedVector<Eigen::Vector4d>& planes) override;
  void EvaluatePose(int pose, const SE3Pose& T_cw, const AlignedVector<Eigen::Vector4d>& planes,
                    const PoseLinearization* out, double& cost) override;
  void FinishLinearization() override;
  void LeftMultipliedCouplings(int free_pose, const Matrix6d& A, Eigen::Ref<Eigen::MatrixXd> rows,
                               bool assign) const override;
  Vector6d CouplingTimesStep(int free_pose, const Eigen::VectorXd& plane_steps) const override;
  Matrix63d CouplingBlock(int free_pose, int slot) const override;

 private:
  struct PoseSums;
  void AddPoseCost(int pose, const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& t_cw,
                   const AlignedVector<Eigen::Vector4d>& planes, double& cost) const;
  void AddWhitened(int slot, const Eigen::Vector3d& v_w, const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& t_cw,
                   bool free_pose, int free_plane, PoseSums& sums, const PoseLinearization* out, double& cost);
  void AddPlain(int slot, int plane, const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& t_cw, const Eigen::Vector3d& u,
                bool free_pose, int free_plane, PoseSums& sums, const PoseLinearization* out, double& cost);

  SimdPath simd_path_ = BestSimdPath(true);
  const ProblemStructure* structure_ = nullptr;
  // Unit normal and distance of every plane at the point being evaluated.
  AlignedVector<Eigen::Vector3d> plane_normal_;
  std::vector<double> plane_distance_;
  std::vector<double> plane_inverse_distance_;
  // The same at the current iterate, kept from its linearization for the coupling blocks.
  AlignedVector<Eigen::Vector3d> linearized_plane_normal_;
  // The pose–plane coupling W_o = J_pᵀJ_l of each slot. A plain observation keeps it in the compact form
  //   W_o = blockdiag(R, R)·[ c·[n]× ; n·bᵀ ]   (R the pose's rotation, n the plane's unit normal),
  // as (c, b) by slot; a whitened one keeps the whole block, by its whitening index.
  AlignedVector<Eigen::Vector4d> slot_coupling_;
  AlignedVector<Matrix63d> whitened_W_;
  AlignedVector<Eigen::Matrix3d> pose_rotation_;  // free pose → R_cw at the current iterate
};

}  // namespace internal
}  // namespace planarkit
