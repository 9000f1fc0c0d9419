// The χ² distribution's quantiles, for the consistency bands of the normalised estimation error squared:
// the regularised lower incomplete gamma function and its inverse, in double precision, from std only.
#pragma once

namespace planarkit::lab {

// P(a, x) = γ(a, x)/Γ(a) = ∫₀ˣ t^(a−1) e^(−t) dt / Γ(a), for a > 0 and x ≥ 0: the series
// Σ xⁿ/(a(a+1)…(a+n)) below x = a + 1, Legendre's continued fraction for 1 − P above (modified Lentz),
// both to a relative 1e-15; NaN for arguments outside the domain.
double RegularisedLowerGamma(double a, double x);

// The x with P(a, x) = p, for a > 0 and p in [0, 1) (0 at p = 0; NaN outside): Newton's iteration on
// P from the Wilson–Hilferty point, kept inside a bracket that halves whenever a Newton step would leave
// it, to a relative 1e-15 in x.
double InverseRegularisedLowerGamma(double a, double p);

// The p-quantile of χ² with `dof` > 0 degrees of freedom: 2·P⁻¹(dof/2, p).
double ChiSquaredQuantile(double p, double dof);

}  // namespace planarkit::lab
