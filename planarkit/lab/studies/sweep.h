// A sweep: one level of an experiment run at n evenly spaced values, every other setting fixed.
//
// Written NAME=a:b:n on the command line, for example meas-noise=0:0.05:6 for 0, 0.01, ..., 0.05. NAME is
// the option whose value is swept; the caller says which options may be.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "planarkit/lab/config/expected.h"

namespace planarkit::lab {

constexpr int kMaxSweepPoints = 1000;

struct SweepSpec {
  std::string name;  // the swept option, without "--"
  double from = 0.0;
  double to = 0.0;
  int count = 1;

  // "NAME=a:b:n", numbers in their shortest round-trip form: parses back to the same sweep.
  std::string Text() const;
};

// Parses NAME=a:b:n: NAME one of `names`, a and b finite numbers in the strict notation of
// number_text.h, n an integer from 1 to kMaxSweepPoints (n = 1 only with a = b). a may exceed b (a
// falling sweep). Errors say which part is wrong.
Expected<SweepSpec> ParseSweep(std::string_view text, const std::vector<std::string>& names);

// The values (a·(n − 1 − i) + b·i)/(n − 1) for i = 0 … n − 1: a and b exactly, the ones between rounded
// to 15 significant digits, so that a decimal grid gives its decimal values (0.01 rather than
// 0.010000000000000002), and one within 1e-14·max(|a|, |b|) of 0 taken as 0 (the middle of −a:a:3).
// A single point gives a alone.
std::vector<double> SweepValues(const SweepSpec& sweep);

}  // namespace planarkit::lab
