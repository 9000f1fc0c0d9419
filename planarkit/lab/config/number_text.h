// Numbers to and from text, locale-independent and strict.
//
// A token parses only when all of it is one number in the plain decimal notation (for doubles also the
// exponent form); leading or trailing blanks, a leading '+', hexadecimal, "inf" and "nan" are rejected,
// and so is a value outside the target type. Errors name the token; the caller adds where it came from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "planarkit/lab/config/expected.h"

namespace planarkit::lab {

Expected<double> ParseDouble(std::string_view token);                       // finite values only
Expected<std::int64_t> ParseInteger(std::string_view token);                // signed 64-bit
Expected<std::int64_t> ParseIntegerInRange(std::string_view token, std::int64_t min, std::int64_t max);
Expected<double> ParseDoubleInRange(std::string_view token, double min, double max);  // closed range

// The shortest text that reads back as the same double ("0.1", "1e-07", "3").
std::string FormatDouble(double value);

// `text` as an error message shows a name read from a file: control characters (a newline, a NUL) as \xNN,
// so that the message stays one line and shows what the file holds.
std::string EscapedControls(std::string_view text);

}  // namespace planarkit::lab
