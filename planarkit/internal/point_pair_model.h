// The observation of a plane by a pair of compacted depth points (point_moments.h; point_plane_pairs.h for
// the problem): the second residual model of the fast solver beside the closest-point one, on planes in
// the Hesse form.
//
// For the pair o of plane k = (n, d) from pose i = T_cw, with n_c = R_cw·n, d_c = d + n_c·t_cw and the pair's
// moments W, c̄_c, S_c = L·Lᵀ:
//   r_o            = [ √W·(n_c·c̄_c − d_c) ;  Lᵀ·n_c ]                  (4, √weight × metres)
//   r_o_H_pose     = [ √W·(n_c × c̄_c)ᵀ   −√W·n_cᵀ ;  −Lᵀ·[n_c]×   0 ]  (4 × 6, left tangent ω, υ)
//   r_o_H_block    = [ √W·c̄_wᵀ   −√W ;  Lᵀ·R_cw   0 ],  c̄_w = R_cwᵀ(c̄_c − t_cw)   (4 × 4, block (n, d))
//   r_o_H_plane    = r_o_H_block·P_k,  P_k = ∂Plus(x_k, δ)/∂δ at δ = 0   (4 × 3)
// (a left pose step moves x_c by ω × x_c + υ, so n_c by ω × n_c and d_c by n_c·υ). The stacked products
// equal those of the pair's points one by one: the point rows are linear in (x_c, 1), and
// Σ w·(x, 1)(x, 1)ᵀ = W·(c̄, 1)(c̄, 1)ᵀ + diag(S_c, 0). L is taken as V·Λ^½ from S_c's eigenvalues, so a
// scatter of points exactly on a line or plane (a semidefinite S_c) needs no care.
#pragma once

#include <vector>

#include "planarkit/internal/plane_manifold.h"
#include "planarkit/internal/pose_plane_model.h"
#include "planarkit/internal/stored_coupling_model.h"
#include "planarkit/point_moments.h"

namespace planarkit {
namespace internal {

// The residual of one pair and, when asked, its Jacobians (formulas above).
struct PairLinearization {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector4d r;
  Eigen::Matrix<double, 4, 6> r_H_pose;
  Eigen::Matrix4d r_H_block;
};

// A pair's moments in the form its residual reads.
struct PairFactors {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  double sqrt_weight = 0.0;
  Eigen::Vector3d centroid_c = Eigen::Vector3d::Zero();
  Eigen::Matrix3d scatter_factor_t = Eigen::Matrix3d::Zero();  // Lᵀ
};

PairFactors FactorPointMoments(const PointMoments& moments);

// The residual at (n_w, d_w) from (R_cw, t_cw); with `jacobians`, r_H_pose and r_H_block too.
Eigen::Vector4d PairResidual(const PairFactors& pair, const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& t_cw,
                             const Eigen::Vector3d& n_w, double d_w, PairLinearization* jacobians);

class PointPairModel final : public StoredCouplingModel {
 public:
  // The pairs of the solves to come, in the problem's order (observation o of the structure is pair o);
  // called before Reset, and they outlive every later call.
  void Configure(const std::vector<PointPair, Eigen::aligned_allocator<PointPair>>& pairs);

  void Reset(const ProblemStructure& structure) override;
  void PreparePlanes(const AlignedVector<Eigen::Vector4d>& planes) override;
  void EvaluatePose(int pose, const SE3Pose& T_cw, const AlignedVector<Eigen::Vector4d>& planes,
                    const PoseLinearization* out, double& cost) override;
  void FinishLinearization() override {}

 private:
  const std::vector<PointPair, Eigen::aligned_allocator<PointPair>>* pairs_ = nullptr;
  AlignedVector<PairFactors> slot_factors_;                     // by slot
  AlignedVector<PlanePlusJacobianMatrix> plane_plus_jacobian_;  // by plane, at the planes being evaluated
};

}  // namespace internal
}  // namespace planarkit
