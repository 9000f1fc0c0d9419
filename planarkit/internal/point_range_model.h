// The observation of a plane by depth points measured as ranges along their rays (point_ranges.h for the
// problem and the solve): the third residual model of the fast solver, on planes in the Hesse form.
//
// For point i of the observation o of plane k = (n, d) from pose i = T_cw, with n_c = R_cw·n and
// d_c = d + n_c·t_cw, its unit ray u_i and measured range t̃_i (camera frame, metres), and its deviation s_i
// (metres, held fixed through a solve):
//   t̂_i           = d_c / (n_c·u_i)                                   the range at which the ray meets the plane
//   r_i            = (t̃_i − t̂_i) / s_i                                (unitless)
//   r_i_H_nd       = (1/s_i)·[ d_c·u_iᵀ/(n_c·u_i)²   −1/(n_c·u_i) ]     (1 × 4, over (n_c, d_c))
//   nd_H_pose      = [ −[n_c]×  0 ;  0ᵀ  n_cᵀ ]                         (4 × 6, left tangent ω, υ)
//   nd_H_block     = [ R_cw  0 ;  (R_cwᵀ·t_cw)ᵀ  1 ]                   (4 × 4, block (n, d))
//   nd_H_plane     = nd_H_block·P_k,  P_k = ∂Plus(x_k, δ)/∂δ at δ = 0   (4 × 3)
// (a left pose step moves n_c by ω × n_c and d_c by n_c·υ). The residual's Jacobian holds the ray, never the
// noisy point, so its expected gradient at the truth is zero.
//
// A point depends on the pose and the plane only through (n_c, d_c), but not linearly (the division by
// n_c·u_i), so no fixed moments of the points reproduce the cost at every plane, as they do for the
// point-to-plane residual (point_pair_model.h). What compacts is each linearization: the observation's
// points sum into G = Σ_i r_i_H_ndᵀ·r_i_H_nd (4 × 4), b = Σ_i r_i_H_ndᵀ·r_i and ½Σ_i r_i², one pass over its
// points at every evaluation (about 40 flops a point; a cost evaluation half of that), and G and b are then
// chained once to the pose and the plane: U_i += nd_H_poseᵀ·G·nd_H_pose, g_i += nd_H_poseᵀ·b, and so on.
#pragma once

#include <vector>

#include "planarkit/internal/plane_manifold.h"
#include "planarkit/internal/pose_plane_model.h"
#include "planarkit/internal/stored_coupling_model.h"
#include "planarkit/point_ranges.h"

namespace planarkit {
namespace internal {

// One observation's points summed at one (n_c, d_c): the cost ½Σr², and, when linearized, G and b above.
struct RangeSums {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  double cost = 0.0;
  Eigen::Matrix4d G = Eigen::Matrix4d::Zero();
  Eigen::Vector4d b = Eigen::Vector4d::Zero();
};

// The sums over `points`, inverse_sigma[i] = 1/s_i, at the camera-frame plane (n_c, d_c); G and b only when
// `linearize`.
RangeSums SumRangeResiduals(const std::vector<RangePoint>& points, const double* inverse_sigma,
                            const Eigen::Vector3d& n_c, double d_c, bool linearize);

// One point's residual and, when asked, its Jacobians over the pose (1 × 6) and the plane's block (1 × 4):
// the formulas above point by point, for tests of the compacted sums.
struct RangePointLinearization {
  Eigen::Matrix<double, 1, 6> r_H_pose;
  Eigen::Matrix<double, 1, 4> r_H_block;
};
double RangeResidual(const RangePoint& point, double inverse_sigma, const SE3Pose& T_cw, const Eigen::Vector4d& block,
                     RangePointLinearization* jacobians);

class PointRangeModel final : public StoredCouplingModel {
 public:
  // The observations of the solves to come, in the problem's order (observation o of the structure is
  // observations[o]), and each point's 1/s_i, observation after observation in that order; called before
  // Reset, and both outlive every later call.
  void Configure(const std::vector<RangeObservation>& observations, const std::vector<double>& inverse_sigma);

  void Reset(const ProblemStructure& structure) override;
  void PreparePlanes(const AlignedVector<Eigen::Vector4d>& planes) override;
  void EvaluatePose(int pose, const SE3Pose& T_cw, const AlignedVector<Eigen::Vector4d>& planes,
                    const PoseLinearization* out, double& cost) override;
  void FinishLinearization() override {}

 private:
  const std::vector<RangeObservation>* observations_ = nullptr;
  const std::vector<double>* inverse_sigma_ = nullptr;
  std::vector<int> slot_observation_;                           // by slot
  std::vector<std::size_t> first_point_;                        // by observation, into inverse_sigma_
  AlignedVector<PlanePlusJacobianMatrix> plane_plus_jacobian_;  // by plane, at the planes being evaluated
};

}  // namespace internal
}  // namespace planarkit
