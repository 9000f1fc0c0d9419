/*
 * Type-checks one JSON value before converting it, so that a wrong type comes back as an error
 * text instead of an exception from the library. The output is assigned only on success.
 */
#include "planarkit/lab/outputs/json_fields.h"

#include <cstdint>
#include <limits>

namespace planarkit::lab {

using nlohmann::json;

FieldError ReadNumber(const json& value, double& out) {
  if (value.is_null()) {
    out = std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  if (!value.is_number()) return "not a number";
  out = value.get<double>();
  return std::nullopt;
}

FieldError ReadCount(const json& value, int& out) {
  constexpr int kLargest = std::numeric_limits<int>::max();
  const std::string range = "not an integer from 0 to " + std::to_string(kLargest);
  // Unsigned values are compared as 64-bit unsigned first: one above the signed 64-bit range would
  // otherwise convert to a negative number. 2147483647 passes, 2147483648 is refused.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(kLargest)) return range;
  } else if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > kLargest) {
    return range;
  }
  out = value.get<int>();
  return std::nullopt;
}

FieldError ReadString(const json& value, std::string& out) {
  if (!value.is_string()) return "not a string";
  out = value.get<std::string>();
  return std::nullopt;
}

FieldError ReadBool(const json& value, bool& out) {
  if (!value.is_boolean()) return "not true or false";
  out = value.get<bool>();
  return std::nullopt;
}

}  // namespace planarkit::lab
