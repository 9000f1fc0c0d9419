#include "planarkit/lab/studies/sweep.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "planarkit/lab/config/number_text.h"

namespace planarkit::lab {
namespace {

constexpr int kSignificantDigits = 15;
constexpr double kRelativeZero = 1e-14;

std::string JoinedNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

// `value` rounded to kSignificantDigits significant digits, through its decimal text.
double RoundedToSignificantDigits(double value) {
  std::array<char, 40> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                     std::chars_format::general, kSignificantDigits);
  if (written.ec != std::errc()) return value;
  double rounded = value;
  const auto read = std::from_chars(buffer.data(), written.ptr, rounded, std::chars_format::general);
  return read.ec == std::errc() ? rounded : value;
}

}  // namespace

std::string SweepSpec::Text() const {
  return name + "=" + FormatDouble(from) + ":" + FormatDouble(to) + ":" + std::to_string(count);
}

Expected<SweepSpec> ParseSweep(std::string_view text, const std::vector<std::string>& names) {
  const std::string expected_form = "expected NAME=FROM:TO:COUNT, e.g. meas-noise=0:0.05:6";
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return InputError{"", 0, expected_form};

  SweepSpec sweep;
  sweep.name = std::string(text.substr(0, equals));
  if (std::find(names.begin(), names.end(), sweep.name) == names.end()) {
    return InputError{"", 0, "'" + sweep.name + "' cannot be swept; one of " + JoinedNames(names) + " can"};
  }

  std::vector<std::string_view> parts;
  std::string_view rest = text.substr(equals + 1);
  for (std::size_t colon = rest.find(':'); colon != std::string_view::npos; colon = rest.find(':')) {
    parts.push_back(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
  }
  parts.push_back(rest);
  if (parts.size() != 3) return InputError{"", 0, expected_form};

  const Expected<double> from = ParseDouble(parts[0]);
  if (!from) return InputError{"", 0, "FROM: " + from.error().message};
  const Expected<double> to = ParseDouble(parts[1]);
  if (!to) return InputError{"", 0, "TO: " + to.error().message};
  const Expected<std::int64_t> count = ParseIntegerInRange(parts[2], 1, kMaxSweepPoints);
  if (!count) return InputError{"", 0, "COUNT: " + count.error().message};
  sweep.from = from.value();
  sweep.to = to.value();
  sweep.count = static_cast<int>(count.value());
  if (sweep.count == 1 && sweep.from != sweep.to) {
    return InputError{"", 0, "COUNT: one point needs FROM = TO"};
  }
  return sweep;
}

std::vector<double> SweepValues(const SweepSpec& sweep) {
  if (sweep.count <= 1) return {sweep.from};
  const int steps = sweep.count - 1;
  // Below this a value is a residue of cancellation (the middle of −a:a:3) and is taken as 0.
  const double zero_tolerance = kRelativeZero * std::max(std::abs(sweep.from), std::abs(sweep.to));
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(sweep.count));
  values.push_back(sweep.from);
  for (int i = 1; i < steps; ++i) {
    double value = (sweep.from * (steps - i) + sweep.to * i) / steps;
    // Near the ends of the double range the products overflow: divided first, the terms stay within it.
    if (!std::isfinite(value)) value = sweep.from / steps * (steps - i) + sweep.to / steps * i;
    value = std::abs(value) <= zero_tolerance ? 0.0 : RoundedToSignificantDigits(value);
    // Ends a few units in the last place apart leave no room for the rounding: it must not step back
    // or past the far end.
    const double previous = values.back();
    value = sweep.from <= sweep.to ? std::clamp(value, previous, sweep.to) : std::clamp(value, sweep.to, previous);
    values.push_back(value);
  }
  values.push_back(sweep.to);
  return values;
}

}  // namespace planarkit::lab
