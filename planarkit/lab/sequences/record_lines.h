// A bounded line reader for the sequences' text files (depth.txt, the moments file): one record a line,
// fields separated by blanks (spaces, tabs; a trailing carriage return is ignored), blank lines and lines
// starting with '#' skipped, as the project's other readers take them (scene_files.h).
//
// One line is held at a time, never more than kMaxRecordLineLength + 1 characters of it: a longer line,
// a line holding a NUL and a read error are errors naming the line.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planarkit/lab/config/expected.h"

namespace planarkit::lab {

constexpr std::size_t kMaxRecordLineLength = 1 << 16;

// Called with each record line's number (from 1) and fields (views into the line); an error it returns
// ends the scan with that error.
using RecordLineHandler =
    std::function<std::optional<InputError>(int line, const std::vector<std::string_view>& fields)>;

Expected<bool> ScanRecordLines(std::istream& is, const std::string& source, const RecordLineHandler& on_record);

}  // namespace planarkit::lab
