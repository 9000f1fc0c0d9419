#include "planarkit/lab/sequences/record_lines.h"

#include <algorithm>
#include <istream>
#include <limits>

namespace planarkit::lab {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

void SplitFields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
}

}  // namespace

Expected<bool> ScanRecordLines(std::istream& is, const std::string& source, const RecordLineHandler& on_record) {
  std::vector<char> buffer(kMaxRecordLineLength + 2);  // one character past the limit shows a longer line
  std::vector<std::string_view> fields;
  int number = 0;
  while (true) {
    is.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (is.bad()) return InputError{source, number + 1, "read error"};
    const std::streamsize extracted = is.gcount();
    if (extracted == 0 && is.fail()) break;  // end of file before any character
    if (number == std::numeric_limits<int>::max()) return InputError{source, number, "too many lines"};
    ++number;
    const bool ended_by_newline = !is.eof() && !is.fail();
    const std::size_t length = static_cast<std::size_t>(extracted) - (ended_by_newline ? 1 : 0);
    const std::string_view line(buffer.data(), std::min(length, kMaxRecordLineLength + 1));
    if (line.find('\0') != std::string_view::npos) return InputError{source, number, "NUL character in line"};
    if (length > kMaxRecordLineLength || (is.fail() && !is.eof())) {
      return InputError{source, number,
                        "line too long (more than " + std::to_string(kMaxRecordLineLength) + " characters)"};
    }
    SplitFields(line, fields);
    if (!fields.empty() && fields.front().front() != '#') {
      if (std::optional<InputError> error = on_record(number, fields)) return *error;
    }
    if (!ended_by_newline) break;
  }
  return true;
}

}  // namespace planarkit::lab
