// A three-residual cost weighed by a square-root information matrix S: residual = S·r, and every
// Jacobian S·J, for the unwhitened residual r (metres) and its Jacobians J of any plane cost.
#pragma once

#include <ceres/ceres.h>

#include <Eigen/Core>

namespace planarkit::lab {

// Takes ownership of `unwhitened`, which must have three residuals; the caller (normally a ceres::Problem)
// takes ownership of the result.
ceres::CostFunction* CreateWhitenedCost(ceres::CostFunction* unwhitened, const Eigen::Matrix3d& sqrt_information);

}  // namespace planarkit::lab
