// An independent model of planelab's record files and number tokens, for the fuzz targets to check its
// loaders and parsers against.
//
// Files: lines end at '\n'; a line's fields are separated by blanks (space, tab, CR, VT, FF); lines
// without fields and lines whose first field starts with '#' are no records. A line longer than 65536
// characters or holding a NUL is an error of its own, reported before any record error.
// Numbers: the whole token is -?(digits[.digits] | .digits)[(e|E)[+|-]digits], converted by strtod; a
// result that overflows, or that underflows to zero from non-zero digits, is out of range. Integers:
// -?digits within the target range. A record's coordinates and quaternion components must also lie
// within ±1e50.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

constexpr std::size_t kLabMaxLineLength = 1 << 16;
// The largest magnitude of a coordinate, translation or quaternion component in a record.
constexpr double kLabMaxMagnitude = 1e50;

struct ModelLine {
  int number = 0;  // 1-based
  std::vector<std::string> fields;
  bool too_long_or_nul = false;
};

struct ModelFile {
  std::vector<ModelLine> records;   // record lines only, in order
  int first_bad_line = 0;           // a byte-order mark (1), or the first line too long or holding a NUL; 0 if none
};

inline bool IsLabBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

inline std::vector<std::string> LabFields(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  for (const char c : line) {
    if (IsLabBlank(c)) {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty()) fields.push_back(field);
  return fields;
}

// The lines std::getline would give: a final line without '\n' counts, an empty one after the last
// '\n' does not.
inline ModelFile ModelLabFile(std::string_view text) {
  ModelFile file;
  // A UTF-8 byte-order mark first is refused as line 1, before anything else.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") file.first_bad_line = 1;
  std::size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    ++number;
    if (file.first_bad_line == 0 &&
        (line.size() > kLabMaxLineLength || line.find('\0') != std::string_view::npos)) {
      file.first_bad_line = number;
    }
    std::vector<std::string> fields = LabFields(line);
    if (!fields.empty() && fields.front().front() != '#') file.records.push_back({number, std::move(fields)});
    start = end + 1;
  }
  return file;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The double a token names under the strict grammar, or nothing.
inline std::optional<double> ModelDouble(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  std::size_t digits = 0;
  bool nonzero_digit = false;
  const auto take_digits = [&] {
    std::size_t n = 0;
    while (i < token.size() && IsDigit(token[i])) {
      nonzero_digit = nonzero_digit || token[i] != '0';
      ++i;
      ++n;
    }
    return n;
  };
  digits += take_digits();
  if (i < token.size() && token[i] == '.') {
    ++i;
    digits += take_digits();
  }
  if (digits == 0) return std::nullopt;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < token.size() && IsDigit(token[i])) {
      ++i;
      ++exponent_digits;
    }
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != token.size()) return std::nullopt;
  const std::string text(token);
  const double value = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0.0 && nonzero_digit) return std::nullopt;
  return value;
}

// A record's coordinate or quaternion component.
inline std::optional<double> ModelRecordNumber(std::string_view token) {
  const std::optional<double> value = ModelDouble(token);
  if (value && std::abs(*value) > kLabMaxMagnitude) return std::nullopt;
  return value;
}

// The integer a token names under the strict grammar, within [min, max], or nothing.
inline std::optional<std::int64_t> ModelInteger(std::string_view token, std::int64_t min, std::int64_t max) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  if (i == token.size()) return std::nullopt;
  for (std::size_t k = i; k < token.size(); ++k) {
    if (!IsDigit(token[k])) return std::nullopt;
  }
  const std::string text(token);
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace fuzz
