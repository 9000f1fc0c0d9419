// The robust loss of a residual and the correction that lets a Gauss–Newton solver treat the robustified
// cost ½ρ(|r|²) as a least-squares one, as Ceres applies it to every residual block with a loss.
//
// ρ and its derivatives at s = |r|² (SchurSolverOptions::Loss, scale a, b = a²):
//   none    ρ = s,                 ρ' = 1,                     ρ'' = 0
//   huber   s ≤ b: ρ = s,           ρ' = 1,                     ρ'' = 0
//           s > b: ρ = 2a√s − b,    ρ' = max(ε, a/√s),          ρ'' = −ρ'/(2s)
//   cauchy  ρ = b·ln(1 + s/b),      ρ' = max(ε, 1/(1 + s/b)),   ρ'' = −(1/b)·ρ'²  (with ρ' unclamped)
// (ε the smallest normal double, which keeps ρ' > 0 far out).
//
// The correction (Triggs et al., bundle adjustment's robustified Gauss–Newton model): the second-order
// model of ½ρ(|r + J·δ|²) keeps ρ'·JᵀJ + 2ρ''·Jᵀr·rᵀJ as its Hessian. Written as the Gauss–Newton Hessian
// of a corrected residual r̃ = β·r and Jacobian J̃ = √ρ'·(I − α·r·rᵀ/s)·J, matching the gradient
// J̃ᵀr̃ = ρ'·Jᵀr and the Hessian J̃ᵀJ̃ asks
//   β = √ρ'/(1 − α),  ½α² − α − (ρ''/ρ')·s = 0,
// of whose roots α = 1 − √(1 + 2s·ρ''/ρ') is the smaller. Where ρ'' ≤ 0 (outside the convex part of the
// loss, and so everywhere for huber and cauchy) or s = 0, the curvature term is dropped (α = 0): both are
// only scaled by √ρ', which keeps the model Hessian positive semidefinite. This is Ceres' rule, so a solve
// with a loss follows Ceres' iterates.
#pragma once

#include <Eigen/Core>

#include "planarkit/schur_plane_solver.h"

namespace planarkit {
namespace internal {

// ρ(s), ρ'(s), ρ''(s) of a loss with scale a.
struct LossValues {
  double rho = 0.0;
  double rho1 = 1.0;
  double rho2 = 0.0;
};
LossValues EvaluateLoss(SchurSolverOptions::Loss loss, double scale, double s);

// The correction at s = |r|² with ρ's values there.
class LossCorrector {
 public:
  LossCorrector(double s, const LossValues& values);

  // J ← √ρ'·(J − (α/s)·r·(rᵀJ)), for the uncorrected residual r; call before CorrectResidual.
  template <int Cols>
  void CorrectJacobian(const Eigen::Vector3d& r, Eigen::Matrix<double, 3, Cols>& J) const {
    if (alpha_over_s_ == 0.0) {
      J *= sqrt_rho1_;
      return;
    }
    const Eigen::Matrix<double, 1, Cols> rt_J = r.transpose() * J;
    J = sqrt_rho1_ * (J - (alpha_over_s_ * r) * rt_J);
  }
  // r ← β·r.
  void CorrectResidual(Eigen::Vector3d& r) const { r *= residual_scaling_; }

 private:
  double sqrt_rho1_ = 1.0;
  double residual_scaling_ = 1.0;
  double alpha_over_s_ = 0.0;
};

}  // namespace internal
}  // namespace planarkit
