// The χ² quantiles of the NEES bands: the regularised lower incomplete gamma function against its closed
// forms and the Poisson sum, and its inverse against tabulated χ² quantiles and the closed form of two
// degrees of freedom, out to the degrees of freedom of a band over thousands of trials.
#include "planarkit/lab/evaluation/chi_squared.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

namespace planarkit::lab {
namespace {

// 1 − Σ_{k<m} e^(−x) xᵏ/k! = P(m, x) for an integer m, each term in log space so that large m and x neither
// overflow nor underflow, in long double so that k·log x − lgamma(k + 1) keeps its digits; a reference
// independent of the series and the continued fraction.
double PoissonLowerGamma(int m, double x) {
  const long double log_x = std::log(static_cast<long double>(x));
  long double upper = 0.0L;
  for (int k = 0; k < m; ++k) {
    upper += std::exp(static_cast<long double>(k) * log_x - x - std::lgamma(static_cast<long double>(k) + 1.0L));
  }
  return static_cast<double>(1.0L - upper);
}

struct GammaCase {
  double a;
  double x;
};

void PrintTo(const GammaCase& c, std::ostream* os) { *os << "a " << c.a << ", x " << c.x; }

class LowerGammaTest : public testing::TestWithParam<GammaCase> {};

// a = 1: 1 − e^(−x); a = ½: erf(√x); integer a: the Poisson sum. Both sides of the switch at x = a + 1, and a
// of the order of the bands' K·d/2.
TEST_P(LowerGammaTest, MatchesIndependentForms) {
  const GammaCase c = GetParam();
  double expected = 0.0;
  if (c.a == 1.0) {
    expected = -std::expm1(-c.x);
  } else if (c.a == 0.5) {
    expected = std::erf(std::sqrt(c.x));
  } else {
    expected = PoissonLowerGamma(static_cast<int>(c.a), c.x);
  }
  EXPECT_NEAR(RegularisedLowerGamma(c.a, c.x), expected, 1e-13 + 1e-12 * expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LowerGammaTest,
                         testing::Values(GammaCase{1.0, 1e-6}, GammaCase{1.0, 0.5}, GammaCase{1.0, 2.0},
                                         GammaCase{1.0, 30.0}, GammaCase{0.5, 1e-4}, GammaCase{0.5, 1.4},
                                         GammaCase{0.5, 1.6}, GammaCase{0.5, 9.0}, GammaCase{3.0, 0.2},
                                         GammaCase{3.0, 3.9}, GammaCase{3.0, 4.1}, GammaCase{3.0, 15.0},
                                         GammaCase{99.0, 90.0}, GammaCase{99.0, 100.5}, GammaCase{99.0, 112.0},
                                         GammaCase{6000.0, 5900.0}, GammaCase{6000.0, 6000.5},
                                         GammaCase{6000.0, 6120.0}));

struct QuantileCase {
  double p;
  double dof;
  double expected;  // from a χ² table, to the digits it gives
  double tolerance;
};

void PrintTo(const QuantileCase& c, std::ostream* os) { *os << "p " << c.p << ", dof " << c.dof; }

class ChiSquaredQuantileTest : public testing::TestWithParam<QuantileCase> {};

TEST_P(ChiSquaredQuantileTest, MatchesTheTable) {
  const QuantileCase c = GetParam();
  EXPECT_NEAR(ChiSquaredQuantile(c.p, c.dof), c.expected, c.tolerance);
}

// Abramowitz & Stegun table 26.8 and the common χ² tables (six significant digits).
INSTANTIATE_TEST_SUITE_P(Table, ChiSquaredQuantileTest,
                         testing::Values(QuantileCase{0.025, 1, 0.000982069, 5e-10},
                                         QuantileCase{0.975, 1, 5.02389, 5e-6}, QuantileCase{0.025, 3, 0.215795, 5e-7},
                                         QuantileCase{0.975, 3, 9.34840, 5e-6}, QuantileCase{0.025, 6, 1.23734, 5e-6},
                                         QuantileCase{0.975, 6, 14.4494, 5e-5}, QuantileCase{0.5, 10, 9.34182, 5e-6},
                                         QuantileCase{0.01, 100, 70.0649, 5e-5}, QuantileCase{0.99, 100, 135.807, 5e-4},
                                         QuantileCase{0.005, 20, 7.43386, 5e-5},
                                         QuantileCase{0.995, 20, 39.9968, 5e-4}));

// Two degrees of freedom: P(1, x/2) = 1 − e^(−x/2), so the quantile is −2·ln(1 − p) exactly; and for any dof
// the inverse returns the p it was asked for, out to K·d of 2000 trials of a 198-dof state.
TEST(ChiSquaredQuantile, InvertsTheDistribution) {
  for (const double p : {1e-6, 0.025, 0.5, 0.975, 0.999999}) {
    EXPECT_NEAR(ChiSquaredQuantile(p, 2.0), -2.0 * std::log1p(-p), 1e-12 * (1.0 - 2.0 * std::log1p(-p))) << p;
    for (const double dof : {0.5, 1.0, 3.0, 6.0, 57.0, 1200.0, 12000.0, 396000.0}) {
      const double x = ChiSquaredQuantile(p, dof);
      EXPECT_NEAR(RegularisedLowerGamma(0.5 * dof, 0.5 * x), p, 1e-12) << "p " << p << ", dof " << dof;
    }
  }
}

TEST(ChiSquaredQuantile, OutsideTheDomainIsNaNAndZeroAtZero) {
  EXPECT_EQ(ChiSquaredQuantile(0.0, 3.0), 0.0);
  EXPECT_TRUE(std::isnan(ChiSquaredQuantile(1.0, 3.0)));
  EXPECT_TRUE(std::isnan(ChiSquaredQuantile(-0.1, 3.0)));
  EXPECT_TRUE(std::isnan(ChiSquaredQuantile(0.5, 0.0)));
  EXPECT_TRUE(std::isnan(RegularisedLowerGamma(-1.0, 1.0)));
  EXPECT_TRUE(std::isnan(RegularisedLowerGamma(1.0, -1.0)));
  EXPECT_EQ(RegularisedLowerGamma(2.0, 0.0), 0.0);
}

}  // namespace
}  // namespace planarkit::lab
