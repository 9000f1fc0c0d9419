#include "planarkit/lab/evaluation/chi_squared.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace planarkit::lab {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRelativeTolerance = 1e-15;
constexpr int kMaxTerms = 100000;  // the series and fraction need O(√a) terms near x ≈ a

// Above this a, the prefactor is taken through Stirling's series (below, lgamma has no cancellation to
// speak of); its first neglected term, 1/(1188·a⁹), is below 1e-15 there.
constexpr double kStirlingFrom = 20.0;

// log(xᵃ e⁻ˣ / Γ(a)), the prefactor both expansions share. For large a, a·log x − x − lgamma(a) cancels
// digits (both sides near a·log a); with Γ(a) = √(2π/a)·(a/e)ᵃ·e^μ(a) it is instead
//   a·(log1p(t) − t) + ½·log(a/2π) − μ(a),  t = (x − a)/a,
// μ(a) = 1/(12a) − 1/(360a³) + 1/(1260a⁵) − 1/(1680a⁷), every term small.
double LogPrefactor(double a, double x) {
  if (a < kStirlingFrom) return a * std::log(x) - x - std::lgamma(a);
  const double t = (x - a) / a;
  const double inverse_sq = 1.0 / (a * a);
  const double mu = (1.0 / 12.0 - inverse_sq * (1.0 / 360.0 - inverse_sq * (1.0 / 1260.0 - inverse_sq / 1680.0))) / a;
  constexpr double kTwoPi = 6.283185307179586;
  return a * (std::log1p(t) - t) + 0.5 * std::log(a / kTwoPi) - mu;
}

// P(a, x) by its series, for x < a + 1.
double LowerGammaSeries(double a, double x) {
  double term = 1.0 / a;
  double sum = term;
  for (int n = 1; n < kMaxTerms; ++n) {
    term *= x / (a + n);
    sum += term;
    if (std::abs(term) < std::abs(sum) * kRelativeTolerance) break;
  }
  return sum * std::exp(LogPrefactor(a, x));
}

// Q(a, x) = 1 − P(a, x) by Legendre's continued fraction, for x ≥ a + 1 (modified Lentz).
double UpperGammaFraction(double a, double x) {
  constexpr double kTiny = 1e-300;
  double b = x + 1.0 - a;
  double c = 1.0 / kTiny;
  double d = 1.0 / b;
  double h = d;
  for (int n = 1; n < kMaxTerms; ++n) {
    const double an = -n * (n - a);
    b += 2.0;
    d = an * d + b;
    if (std::abs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::abs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::abs(delta - 1.0) < kRelativeTolerance) break;
  }
  return std::exp(LogPrefactor(a, x)) * h;
}

// The Wilson–Hilferty approximation of P⁻¹(a, p): (χ²/k)^(1/3) is nearly normal with mean 1 − 2/(9k) and
// variance 2/(9k), k = 2a; with z the normal quantile from a rational approximation (Abramowitz–Stegun
// 26.2.23, |error| < 4.5e-4), close enough to start Newton.
double WilsonHilfertyStart(double a, double p) {
  const double tail = p < 0.5 ? p : 1.0 - p;
  const double t = std::sqrt(-2.0 * std::log(tail));
  double z =
      t - (2.515517 + 0.802853 * t + 0.010328 * t * t) / (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
  if (p < 0.5) z = -z;
  const double k = 2.0 * a;
  const double v = 2.0 / (9.0 * k);
  const double cube = 1.0 - v + z * std::sqrt(v);
  return cube > 0.0 ? 0.5 * k * cube * cube * cube : 0.5 * k * 1e-3;
}

}  // namespace

double RegularisedLowerGamma(double a, double x) {
  if (!(a > 0.0) || !(x >= 0.0) || std::isinf(a)) return kNaN;
  if (x == 0.0) return 0.0;
  if (std::isinf(x)) return 1.0;
  return x < a + 1.0 ? LowerGammaSeries(a, x) : 1.0 - UpperGammaFraction(a, x);
}

double InverseRegularisedLowerGamma(double a, double p) {
  if (!(a > 0.0) || !(p >= 0.0) || !(p < 1.0) || std::isinf(a)) return kNaN;
  if (p == 0.0) return 0.0;
  double low = 0.0;
  double high = std::numeric_limits<double>::infinity();
  double x = WilsonHilfertyStart(a, p);
  for (int iteration = 0; iteration < 200; ++iteration) {
    const double f = RegularisedLowerGamma(a, x) - p;
    if (f == 0.0) return x;
    (f < 0.0 ? low : high) = x;
    // dP/dx = x^(a−1) e^(−x) / Γ(a)
    const double density = std::exp(LogPrefactor(a, x)) / x;
    double next = x - f / density;
    if (!(next > low && next < high) || !std::isfinite(next)) {
      next = std::isinf(high) ? 2.0 * x : 0.5 * (low + high);
    }
    if (std::abs(next - x) <= 1e-15 * x) return next;
    x = next;
  }
  return x;
}

double ChiSquaredQuantile(double p, double dof) { return 2.0 * InverseRegularisedLowerGamma(0.5 * dof, p); }

}  // namespace planarkit::lab
