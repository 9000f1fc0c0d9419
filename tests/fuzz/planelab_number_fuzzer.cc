// Fuzz target: planelab's number parsers and the shortest-form number text.
//
// Properties, against an independent model of the strict grammar:
//  * ParseDouble accepts a token exactly when the model does, with the model's value to the bit; the
//    integer parsers likewise; the range forms accept exactly the accepted values inside their range;
//  * FormatDouble of any finite double reads back as the same bits, and its text is in the grammar;
//    of a value that is not finite, its text is refused;
//  * a sweep NAME=a:b:n parses when its parts do, and its n values are finite, start at a, end at b
//    and run monotonically from one to the other; its text parses back to the same sweep.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "fuzz_support.h"
#include "lab_text_model.h"
#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/studies/sweep.h"

namespace {

namespace lab = planarkit::lab;

void CheckDouble(std::string_view token) {
  const lab::Expected<double> parsed = lab::ParseDouble(token);
  const std::optional<double> expected = fuzz::ModelDouble(token);
  FUZZ_REQUIRE(parsed.ok() == expected.has_value());
  if (parsed) {
    FUZZ_REQUIRE(fuzz::SameBits(parsed.value(), *expected));
  } else {
    FUZZ_REQUIRE(!parsed.error().message.empty());
  }

  struct Range {
    double min, max;
  };
  constexpr Range kRanges[] = {{0.0, 1e6}, {0.05, 1e6}, {0.0, 179.0}, {-1.0, 1.0}};
  for (const Range& range : kRanges) {
    const lab::Expected<double> in_range = lab::ParseDoubleInRange(token, range.min, range.max);
    const bool inside = expected && *expected >= range.min && *expected <= range.max;
    FUZZ_REQUIRE(in_range.ok() == inside);
    if (in_range) FUZZ_REQUIRE(fuzz::SameBits(in_range.value(), *expected));
  }
}

void CheckInteger(std::string_view token) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const lab::Expected<std::int64_t> parsed = lab::ParseInteger(token);
  const std::optional<std::int64_t> expected = fuzz::ModelInteger(token, kMin, kMax);
  FUZZ_REQUIRE(parsed.ok() == expected.has_value());
  if (parsed) FUZZ_REQUIRE(parsed.value() == *expected);

  struct Range {
    std::int64_t min, max;
  };
  constexpr Range kRanges[] = {{0, 100000},
                               {1, 1000000},
                               {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
                               {0, std::numeric_limits<std::uint32_t>::max()}};
  for (const Range& range : kRanges) {
    const lab::Expected<std::int64_t> in_range = lab::ParseIntegerInRange(token, range.min, range.max);
    const std::optional<std::int64_t> inside = fuzz::ModelInteger(token, range.min, range.max);
    FUZZ_REQUIRE(in_range.ok() == inside.has_value());
    if (in_range) FUZZ_REQUIRE(in_range.value() == *inside);
  }
}

void CheckFormat(double value) {
  const std::string text = lab::FormatDouble(value);
  const lab::Expected<double> back = lab::ParseDouble(text);
  if (!std::isfinite(value)) {
    FUZZ_REQUIRE(!back);
    return;
  }
  FUZZ_REQUIRE(back && fuzz::SameBits(back.value(), value));
  FUZZ_REQUIRE(fuzz::ModelDouble(text).has_value());
}

void CheckSweep(std::string_view text) {
  const std::vector<std::string> names = {"meas-noise", "fov"};
  const lab::Expected<lab::SweepSpec> sweep = lab::ParseSweep(text, names);
  if (!sweep) {
    FUZZ_REQUIRE(!sweep.error().message.empty());
    return;
  }
  const lab::SweepSpec& parsed = sweep.value();
  FUZZ_REQUIRE(parsed.name == "meas-noise" || parsed.name == "fov");
  FUZZ_REQUIRE(std::isfinite(parsed.from) && std::isfinite(parsed.to));
  FUZZ_REQUIRE(parsed.count >= 1 && parsed.count <= lab::kMaxSweepPoints);
  const std::vector<double> values = lab::SweepValues(parsed);
  FUZZ_REQUIRE(values.size() == static_cast<std::size_t>(parsed.count));
  FUZZ_REQUIRE(values.front() == parsed.from && values.back() == parsed.to);  // a single point may be ±0
  for (std::size_t i = 0; i < values.size(); ++i) {
    FUZZ_REQUIRE(std::isfinite(values[i]));
    if (i > 0) FUZZ_REQUIRE(parsed.from <= parsed.to ? values[i - 1] <= values[i] : values[i - 1] >= values[i]);
  }
  const lab::Expected<lab::SweepSpec> again = lab::ParseSweep(parsed.Text(), names);
  FUZZ_REQUIRE(again && again.value().name == parsed.name && fuzz::SameBits(again.value().from, parsed.from) &&
               fuzz::SameBits(again.value().to, parsed.to) && again.value().count == parsed.count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token = fuzz::AsText(data, size);
  CheckDouble(token);
  CheckInteger(token);
  CheckSweep(token);
  if (size >= sizeof(double)) {
    double value = 0.0;
    std::memcpy(&value, data, sizeof value);
    CheckFormat(value);
  }
  return 0;
}
