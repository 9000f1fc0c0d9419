/*
 * Multiplies the three residuals and the Jacobians of a wrapped cost by a fixed 3x3 matrix, in
 * place, after that cost has written them into the solver's buffers.
 */
#include "planarkit/lab/methods/whitened_cost.h"

#include <memory>

namespace planarkit::lab {
namespace {

class WhitenedCost final : public ceres::CostFunction {
 public:
  WhitenedCost(ceres::CostFunction* unwhitened, const Eigen::Matrix3d& sqrt_information)
      : unwhitened_(unwhitened), sqrt_information_(sqrt_information) {
    // The block sizes are copied from the wrapped cost because Evaluate hands it the same
    // parameter and Jacobian pointers.
    set_num_residuals(3);
    *mutable_parameter_block_sizes() = unwhitened_->parameter_block_sizes();
  }

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    if (!unwhitened_->Evaluate(parameters, residuals, jacobians)) return false;
    Eigen::Map<Eigen::Vector3d> residual(residuals);
    residual = sqrt_information_ * residual;
    // Ceres passes null when it wants residuals alone.
    if (jacobians == nullptr) return true;
    const std::vector<int32_t>& sizes = parameter_block_sizes();
    for (std::size_t b = 0; b < sizes.size(); ++b) {
      if (jacobians[b] == nullptr) continue;
      // Ceres' Jacobians are row-major, 3 rows by the block's size.
      Eigen::Map<Eigen::Matrix<double, 3, Eigen::Dynamic, Eigen::RowMajor>> jacobian(jacobians[b], 3, sizes[b]);
      // The buffer is both operand and destination, so the product is completed in a temporary
      // before it is overwritten.
      jacobian = (sqrt_information_ * jacobian).eval();
    }
    return true;
  }

 private:
  std::unique_ptr<ceres::CostFunction> unwhitened_;
  Eigen::Matrix3d sqrt_information_;
};

}  // namespace

ceres::CostFunction* CreateWhitenedCost(ceres::CostFunction* unwhitened, const Eigen::Matrix3d& sqrt_information) {
  return new WhitenedCost(unwhitened, sqrt_information);
}

}  // namespace planarkit::lab
