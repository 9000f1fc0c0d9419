// The Gaussian prior that marginalisation leaves on the variables that stay, as a Ceres residual, and the
// cost wrapper that holds a block's Jacobians at its first estimate.
//
// A prior over blocks x_1 … x_n, each with its update rule (a ceres::Manifold, tangent size t_i), is
//   residual = S·δ + e,   δ = (Minus(x_1, x̄_1), …, Minus(x_n, x̄_n))   (Σ t_i tangent coordinates)
// linearised about x̄, so that ½|residual|² = ½·δᵀHδ + bᵀδ + const with H = SᵀS and b = Sᵀe: the
// quadratic the marginalised variables left on the others. The residual follows the variables as they
// move (δ is recomputed), and so does its Jacobian in the tangent of the update at x: S·C(x, x̄), with
// C(x, x̄) = ∂Minus(Plus(x, ε), x̄)/∂ε at ε = 0 the chart's Jacobian (ChartJacobian). C is the identity at
// x = x̄ and stays near it for the left updates (the pose's, the plane quaternion's) and the additive cp,
// but not for the Hesse normal: the sphere's Householder chart at x̄ and the tangent at x turn by a finite
// angle between nearby normals close to (0, 0, −1), where holding the Jacobian at S would be wrong.
//
// Ceres multiplies an ambient Jacobian by the manifold's PlusJacobian(x); a tangent Jacobian J_t is
// reported as J_t·MinusJacobian(x), which Ceres turns back into J_t since MinusJacobian·PlusJacobian = I.
#pragma once

#include <ceres/ceres.h>

#include <Eigen/Core>
#include <vector>

namespace planarkit::lab {

// S and e of the quadratic ½·δᵀHδ + bᵀδ (H symmetric positive semi-definite): H = V·Λ·Vᵀ, the
// eigenvalues at or below kPriorRelativeEigenvalue times the largest dropped (directions the prior says
// nothing about, such as a gauge), S = Λ^{1/2}·Vᵀ and e = Λ^{-1/2}·Vᵀ·b over those kept. S has one row per
// kept eigenvalue (none for H = 0).
inline constexpr double kPriorRelativeEigenvalue = 1e-12;

struct SquareRootPrior {
  Eigen::MatrixXd sqrt_information;  // S
  Eigen::VectorXd offset;            // e
};
SquareRootPrior SquareRootOf(const Eigen::MatrixXd& H, const Eigen::VectorXd& b);

// The Schur complement of the leading `eliminated` coordinates of the system (H, b):
//   H* = H_rr − H_rm·H_mm⁻¹·H_mr,  b* = b_r − H_rm·H_mm⁻¹·b_m,
// what minimising ½·δᵀHδ + bᵀδ over the eliminated coordinates leaves on the others. H_mm is inverted
// by a pseudo-inverse that drops the eigenvalues at or below kPriorRelativeEigenvalue times its largest,
// so that a direction the system leaves free is not invented.
struct ReducedSystem {
  Eigen::MatrixXd H;
  Eigen::VectorXd b;
};
ReducedSystem EliminateLeading(const Eigen::MatrixXd& H, const Eigen::VectorXd& b, int eliminated);

// One block of a prior: its update rule (borrowed) and the point x̄ it is linearised about (ambient).
struct PriorBlock {
  const ceres::Manifold* manifold = nullptr;
  std::vector<double> linearisation_point;
};

// The prior's residual over `blocks`, in that order; S has Σ t_i columns. The caller (normally a
// ceres::Problem) takes ownership; the manifolds must outlive it.
ceres::CostFunction* CreateMarginalPriorCost(const std::vector<PriorBlock>& blocks, const SquareRootPrior& prior);

// A cost whose residual is the inner cost's at the current blocks, and whose Jacobians are the inner
// cost's at the blocks with `first_estimates[i]` (ambient, not null) in place of block i: the
// first-estimate Jacobians that keep a linearised prior and the factors it shares variables with on one
// linearisation point. Block i's Jacobian J̄ is taken in its tangent at the first estimate x̄_i
// (PlusJacobian(x̄_i)), carried to the tangent at the current x_i as J̄·C(x_i, x̄_i) and reported as above;
// blocks without a first estimate keep their ambient Jacobian, evaluated beside the others' first
// estimates. Borrows the inner cost, the manifolds
// and the estimates, which must outlive it.
class FirstEstimateCost final : public ceres::CostFunction {
 public:
  FirstEstimateCost(const ceres::CostFunction* inner, std::vector<const ceres::Manifold*> manifolds,
                    std::vector<const double*> first_estimates);
  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override;

 private:
  const ceres::CostFunction* inner_;
  std::vector<const ceres::Manifold*> manifolds_;
  std::vector<const double*> first_estimates_;
};

// C(x, x̄) = ∂Minus(Plus(x, ε), x̄)/∂ε at ε = 0 (tangent × tangent), by central differences of step
// kChartStep in the tangent: the manifolds give their Jacobians at ε = 0 and y = x only. Its error is of
// the order of the step squared (1e-12 relative).
inline constexpr double kChartStep = 1e-6;
Eigen::MatrixXd ChartJacobian(const ceres::Manifold& manifold, const double* x, const double* x_bar);

// ∂residual/∂δ in the tangent of block x's update, from the ambient Jacobian a cost reports (row-major,
// rows × ambient): ambient·PlusJacobian(x).
Eigen::MatrixXd TangentJacobian(const ceres::Manifold& manifold, const double* x, const double* ambient, int rows);

}  // namespace planarkit::lab
