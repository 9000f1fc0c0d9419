// An independent model of planesim's token rules, for the fuzz targets to check its readers against.
//
// planesim reads its files with formatted stream extraction in the classic locale: white space is
// skipped, then the longest prefix that fits the number grammar is taken, and the read succeeds if that
// text converts. When the end of the input stops the token, the read still succeeds (the stream sets
// only eofbit) but the stream is no longer good. This model walks the same grammar over the bytes
// directly (signs, leading zeros, one decimal point, one exponent with its own sign), converts the
// collected text with strtod and fails the way the stream does:
//   * no digits, or an exponent without digits ("1e", "+", "."), also when the input ends there;
//   * an integer outside int, a double whose magnitude overflows (strtod gives ±inf);
//   * the input ends before a token starts, or a read follows one that reached the end.
// Once a read fails every later read fails, as on a stream whose state is not good.
#pragma once

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

class StreamTokenModel {
 public:
  explicit StreamTokenModel(std::string_view text) : text_(text) {}

  // No read has failed and none reached the end of the input: the stream's good().
  bool good() const { return !failed_ && !ended_; }
  // No read has failed: the last one, if any, gave its value (the stream's !fail()).
  bool ok() const { return !failed_; }

  // Reads an int; returns ok().
  bool ReadInt() {
    if (!StartToken()) return false;
    std::string digits;
    if (At('+') || At('-')) digits += Next();
    bool found_digit = false;
    while (!AtEnd() && IsDigit(Peek())) {
      digits += Next();
      found_digit = true;
    }
    if (!found_digit) return Fail();
    errno = 0;
    const long long value = std::strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return Fail();
    ended_ = AtEnd();
    return true;
  }

  // Reads a double into *value when it succeeds; returns ok().
  bool ReadDouble(double* value) {
    if (!StartToken()) return false;
    std::string number;
    if (At('+') || At('-')) number += Next();
    bool found_mantissa = false;
    // Leading zeros collapse into one.
    while (At('0')) {
      Next();
      if (!found_mantissa) number += '0';
      found_mantissa = true;
    }
    bool found_point = false;
    bool found_exponent = false;
    while (!AtEnd()) {
      const char c = Peek();
      if (IsDigit(c)) {
        number += Next();
        found_mantissa = true;
      } else if (c == '.' && !found_point && !found_exponent) {
        number += Next();
        found_point = true;
      } else if ((c == 'e' || c == 'E') && !found_exponent && found_mantissa) {
        Next();
        number += 'e';
        found_exponent = true;
        if (At('+') || At('-')) number += Next();
      } else {
        break;
      }
    }
    char* end = nullptr;
    const double converted = std::strtod(number.c_str(), &end);
    if (number.empty() || *end != '\0' || std::isinf(converted)) return Fail();
    *value = converted;
    ended_ = AtEnd();
    return true;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek() const { return text_[pos_]; }
  bool At(char c) const { return !AtEnd() && Peek() == c; }
  char Next() { return text_[pos_++]; }

  bool Fail() {
    failed_ = true;
    return false;
  }

  // Skips white space; false when the stream is already not good or the input ends first.
  bool StartToken() {
    if (!good()) return Fail();
    while (!AtEnd() && IsSpace(Peek())) ++pos_;
    if (AtEnd()) return Fail();
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  bool ended_ = false;  // a read stopped at the end of the input
};

}  // namespace fuzz
