// Jacobians by central differences, for checking analytic ones: along each tangent coordinate j,
//   column j = (f(x ⊞ h·e_j) − f(x ⊞ (−h·e_j))) / 2h,
// where ⊞ is the point's update rule (plain addition for a vector, Plus for a manifold block).
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <string>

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

// Analytic against numeric, entry by entry, relative to the larger of 1 and the numeric Jacobian's
// largest entry (central differences with h = 1e-6 are good to about 1e-9 of that scale; 1e-6 leaves room).
inline void ExpectJacobianNear(const Eigen::MatrixXd& analytic, const Eigen::MatrixXd& numeric,
                               const std::string& what) {
  ASSERT_EQ(analytic.rows(), numeric.rows()) << what;
  ASSERT_EQ(analytic.cols(), numeric.cols()) << what;
  const double scale = std::max(1.0, numeric.cwiseAbs().maxCoeff());
  EXPECT_LT((analytic - numeric).cwiseAbs().maxCoeff(), 1e-6 * scale)
      << what << "\nanalytic\n" << analytic << "\nnumeric\n" << numeric;
}

}  // namespace test_support
