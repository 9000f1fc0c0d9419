/*
 * Turns text into numbers and back with from_chars and to_chars, which ignore the locale.
 * ParseDouble and ParseInteger decide whether the whole token is one number; the InRange variants
 * call them first, pass their errors on unchanged and then check the bounds. Each error leaves its
 * place empty ("" and 0) and shows the token through Quoted.
 */
#include "planarkit/lab/config/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace planarkit::lab {
namespace {

std::string Quoted(std::string_view token) {
  // Long tokens are cut, so that one diagnostic stays one readable line.
  constexpr std::size_t kMaxShown = 40;
  std::string shown(token.substr(0, kMaxShown));
  if (token.size() > kMaxShown) shown += "...";
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return "'" + shown + "'";
}

}  // namespace

Expected<double> ParseDouble(std::string_view token) {
  if (token.empty()) return InputError{"", 0, "empty value where a number was expected"};
  // from_chars reads "inf" and "nan"; only finite numbers are accepted, which the check below enforces.
  double value = 0.0;
  const char* const end = token.data() + token.size();
  const auto [ptr, ec] = std::from_chars(token.data(), end, value, std::chars_format::general);
  // A number too large for a double, such as 1e999, is well formed, so it gets its own message.
  if (ec == std::errc::result_out_of_range) {
    return InputError{"", 0, "number out of range: " + Quoted(token)};
  }
  // from_chars stops at the first character it cannot use: "1.5m" parses as 1.5 with ptr at the
  // 'm', and only the comparison with end refuses it.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) {
    return InputError{"", 0, "not a number: " + Quoted(token)};
  }
  return value;
}

Expected<std::int64_t> ParseInteger(std::string_view token) {
  if (token.empty()) return InputError{"", 0, "empty value where an integer was expected"};
  std::int64_t value = 0;
  const char* const end = token.data() + token.size();
  const auto [ptr, ec] = std::from_chars(token.data(), end, value, 10);
  if (ec == std::errc::result_out_of_range) {
    return InputError{"", 0, "integer out of range: " + Quoted(token)};
  }
  // "3.0" is refused here, since the integer ends at the '.'.
  if (ec != std::errc() || ptr != end) return InputError{"", 0, "not an integer: " + Quoted(token)};
  return value;
}

Expected<std::int64_t> ParseIntegerInRange(std::string_view token, std::int64_t min, std::int64_t max) {
  Expected<std::int64_t> parsed = ParseInteger(token);
  if (!parsed) return parsed;
  // Both bounds are themselves accepted.
  if (parsed.value() < min || parsed.value() > max) {
    return InputError{"", 0,
                      Quoted(token) + " is out of range [" + std::to_string(min) + ", " +
                          std::to_string(max) + "]"};
  }
  return parsed;
}

Expected<double> ParseDoubleInRange(std::string_view token, double min, double max) {
  Expected<double> parsed = ParseDouble(token);
  if (!parsed) return parsed;
  // A NaN would pass both comparisons, but ParseDouble has already refused it.
  if (parsed.value() < min || parsed.value() > max) {
    return InputError{"", 0,
                      Quoted(token) + " is out of range [" + FormatDouble(min) + ", " + FormatDouble(max) +
                          "]"};
  }
  return parsed;
}

std::string FormatDouble(double value) {
  std::array<char, 32> buffer{};
  const auto [ptr, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (ec != std::errc()) return "nan";  // 32 characters always suffice for a double
  // to_chars writes no terminating NUL, so ptr marks where the text ends.
  return std::string(buffer.data(), ptr);
}

std::string EscapedControls(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so UTF-8 names stay readable. The unsigned byte matters: as a
    // signed char they would be negative and count as controls.
    if (byte >= 0x20 && byte != 0x7f) {
      escaped += c;
      continue;
    }
    // An escape takes four characters and the NUL, as in \x0a for a newline.
    char code[8];
    std::snprintf(code, sizeof code, "\\x%02x", byte);
    escaped += code;
  }
  return escaped;
}

}  // namespace planarkit::lab
