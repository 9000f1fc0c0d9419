// Jacobians by central differences, for checking analytic ones: along each tangent coordinate j,
//   column j = (f(x ⊞ h·e_j) − f(x ⊞ (−h·e_j))) / 2h,
// where ⊞ is the point's update rule (plain addition for a vector, Plus for a manifold block).
#pragma once

#include <Eigen/Core>

namespace test_support {

constexpr double kCentralDifferenceStep = 1e-6;  // h, in the tangent coordinates' own units

// The Jacobian at δ = 0 of δ ↦ f_of_step(δ), for δ in R^tangent_size: f_of_step applies the step itself
// and returns an Eigen vector, whose size at δ = 0 gives the rows.
template <typename FunctionOfStep>
Eigen::MatrixXd NumericJacobian(const FunctionOfStep& f_of_step, int tangent_size,
                                double step = kCentralDifferenceStep) {
  const Eigen::Index rows = f_of_step(Eigen::VectorXd::Zero(tangent_size)).size();
  Eigen::MatrixXd jacobian(rows, tangent_size);
  for (int j = 0; j < tangent_size; ++j) {
    Eigen::VectorXd delta = Eigen::VectorXd::Zero(tangent_size);
    delta[j] = step;
    jacobian.col(j) = (f_of_step(delta) - f_of_step(-delta)) / (2.0 * step);
  }
  return jacobian;
}

// The Jacobian of f at x in the tangent space of plus: plus(x, δ) returns the point x ⊞ δ for a tangent
// vector δ (an Eigen::VectorXd of tangent_size), f maps a point to an Eigen vector.
template <typename Point, typename Function, typename Plus>
Eigen::MatrixXd NumericJacobian(const Function& f, const Point& x, const Plus& plus, int tangent_size,
                                double step = kCentralDifferenceStep) {
  return NumericJacobian([&](const Eigen::VectorXd& delta) { return f(plus(x, delta)); }, tangent_size, step);
}

}  // namespace test_support
