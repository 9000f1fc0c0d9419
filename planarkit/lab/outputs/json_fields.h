// Checked reads of one value of a results file read back (planelab merge): each says what is wrong with
// the value, and its caller names the field.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace planarkit::lab {

// What is wrong with a value, without the field's name (the caller adds its path); none when it was read.
using FieldError = std::optional<std::string>;

// A number; null, what a non-finite number was written as, reads as NaN.
FieldError ReadNumber(const nlohmann::json& value, double& out);
// An integer from 0 to the largest int, which counts, indices and trial numbers all are. A number with a
// fraction or an exponent (2.5, 1e30) is not one, whatever its value.
FieldError ReadCount(const nlohmann::json& value, int& out);
FieldError ReadString(const nlohmann::json& value, std::string& out);
FieldError ReadBool(const nlohmann::json& value, bool& out);

// A list of at most `max_size` values, each read by `read_one`; an error starts with the entry's "[i]".
template <typename T, typename ReadOne>
FieldError ReadList(const nlohmann::json& value, std::vector<T>& out, std::size_t max_size, ReadOne read_one) {
  if (!value.is_array()) return "not a list";
  if (value.size() > max_size) return "more than " + std::to_string(max_size) + " entries";
  out.assign(value.size(), T{});
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (FieldError error = read_one(value[i], out[i])) return "[" + std::to_string(i) + "]: " + *error;
  }
  return std::nullopt;
}

// The field `key` of the object `j` read by `read`: its error starts with the key, then a nested field's
// path ("[i]" or ".key") or ": ".
template <typename T, typename Read>
FieldError ReadField(const nlohmann::json& j, const std::string& key, T& out, Read read) {
  const auto found = j.find(key);
  if (found == j.end()) return key + ": missing";
  if (FieldError error = read(*found, out)) {
    return key + (error->front() == '[' || error->front() == '.' ? "" : ": ") + *error;
  }
  return std::nullopt;
}

}  // namespace planarkit::lab
