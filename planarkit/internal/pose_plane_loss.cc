/*
 * Evaluates a loss and its first two derivatives at a squared residual, then turns them into the
 * factors LossCorrector applies to residual and Jacobian.
 */
#include "planarkit/internal/pose_plane_loss.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace planarkit {
namespace internal {

namespace {

constexpr double kMinLossSlope = std::numeric_limits<double>::min();

// Both branches meet at s = b with value b and slope 1. For a = 1, s = 4: rho = 3, rho1 = 0.5,
// rho2 = −0.0625.
LossValues HuberValues(double a, double s) {
  const double b = a * a;
  LossValues values;
  if (s > b) {
    const double r = std::sqrt(s);
    values.rho = 2.0 * a * r - b;
    values.rho1 = std::max(kMinLossSlope, a / r);
    values.rho2 = -values.rho1 / (2.0 * s);
  } else {
    values.rho = s;
  }
  return values;
}

LossValues CauchyValues(double a, double s) {
  const double b = a * a;
  const double c = 1.0 / b;
  const double sum = 1.0 + s * c;
  const double inverse = 1.0 / sum;
  LossValues values;
  values.rho = b * std::log(sum);
  values.rho1 = std::max(kMinLossSlope, inverse);
  values.rho2 = -c * (inverse * inverse);
  return values;
}

}  // namespace

LossValues EvaluateLoss(SchurSolverOptions::Loss loss, double scale, double s) {
  switch (loss) {
    case SchurSolverOptions::Loss::kHuber:
      return HuberValues(scale, s);
    case SchurSolverOptions::Loss::kCauchy:
      return CauchyValues(scale, s);
    case SchurSolverOptions::Loss::kNone:
      break;
  }
  LossValues values;
  values.rho = s;
  return values;
}

LossCorrector::LossCorrector(double s, const LossValues& values) : sqrt_rho1_(std::sqrt(values.rho1)) {
  if (s == 0.0 || values.rho2 <= 0.0) {
    residual_scaling_ = sqrt_rho1_;
    return;
  }
  // Here rho2 > 0, so the root exceeds 1 and 1 − alpha cannot vanish. With s = 1, rho1 = 1, rho2 =
  // 1.5, alpha is −1 and the residual is halved.
  const double alpha = 1.0 - std::sqrt(1.0 + 2.0 * s * values.rho2 / values.rho1);
  residual_scaling_ = sqrt_rho1_ / (1.0 - alpha);
  alpha_over_s_ = alpha / s;
}

}  // namespace internal
}  // namespace planarkit
