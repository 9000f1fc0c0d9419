// Text files read one line at a time with a bound on a line's length, for the line-based readers of the
// library (ba_scene_file.h) and of planelab (its trajectory, plane and observation files): one line in memory
// at a time, never more than kMaxTextLineLength + 1 characters of it, so that an endless or binary input
// (/dev/zero) ends in an error naming its first line rather than in all the memory there is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <istream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace planarkit::internal {

// Lines longer than this are refused rather than buffered without bound.
constexpr std::size_t kMaxTextLineLength = std::size_t{1} << 16;

enum class LineFault { kNone, kReadError, kNul, kTooLong, kTooManyLines, kStoppedByCaller };

struct LineScan {
  LineFault fault = LineFault::kNone;
  int line = 0;  // the line of the fault, from 1
};

// The message of a fault, which its reader writes after "source:line: ".
inline std::string LineFaultText(LineFault fault) {
  switch (fault) {
    case LineFault::kReadError: return "read error";
    case LineFault::kNul: return "NUL character in line";
    case LineFault::kTooLong:
      return "line too long (more than " + std::to_string(kMaxTextLineLength) + " characters)";
    case LineFault::kTooManyLines: return "too many lines";
    case LineFault::kNone:
    case LineFault::kStoppedByCaller: break;
  }
  return "";
}

// Hands every line, without its '\n', to `on_line(std::string_view line, int number)`, numbers from 1, until
// it returns false (kStoppedByCaller at that line) or the stream ends. A line too long or holding a NUL, and a
// read error, end the scan with their fault at once; a NUL is named first, so that a binary file is named for
// what it is rather than for its long lines.
template <typename OnLine>
LineScan ScanTextLines(std::istream& is, OnLine on_line) {
  // Room for one character past the limit, so that a longer line shows as one.
  std::vector<char> buffer(kMaxTextLineLength + 2);
  int number = 0;
  while (true) {
    is.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (is.bad()) return {LineFault::kReadError, number + 1};
    const std::streamsize extracted = is.gcount();
    if (extracted == 0 && is.fail()) break;  // end of file before any character
    if (number == std::numeric_limits<int>::max()) return {LineFault::kTooManyLines, number};
    ++number;
    const bool ended_by_newline = !is.eof() && !is.fail();
    const std::size_t length = static_cast<std::size_t>(extracted) - (ended_by_newline ? 1 : 0);
    const std::string_view line(buffer.data(), std::min(length, kMaxTextLineLength + 1));
    if (line.find('\0') != std::string_view::npos) return {LineFault::kNul, number};
    if (length > kMaxTextLineLength || (is.fail() && !is.eof())) return {LineFault::kTooLong, number};
    if (!on_line(line, number)) return {LineFault::kStoppedByCaller, number};
    if (!ended_by_newline) break;
  }
  return {};
}

// The blank-separated fields of a line (spaces, tabs, and a carriage return, vertical tab or form feed, so
// that a CRLF line reads as its LF twin), as views into it; `fields` is cleared first.
inline void SplitTextFields(std::string_view line, std::vector<std::string_view>& fields) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  fields.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
}

// The message for a file whose first line starts with one: the formats are plain text without it.
constexpr const char* kByteOrderMarkText =
    "the file starts with a UTF-8 byte-order mark, which the format does not allow: save it without one";

// Whether `line` starts with the UTF-8 encoding of U+FEFF, the byte-order mark some editors put first.
inline bool StartsWithByteOrderMark(std::string_view line) { return line.substr(0, 3) == "\xEF\xBB\xBF"; }

}  // namespace planarkit::internal
