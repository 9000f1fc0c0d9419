/*
 * Splits a stream's lines into fields and hands each record to the handler, turning the handler's
 * error or a fault of the line scan into the returned error.
 */
#include "planarkit/lab/sequences/record_lines.h"

#include <istream>

#include "planarkit/internal/text_lines.h"

namespace planarkit::lab {

static_assert(kMaxRecordLineLength == internal::kMaxTextLineLength, "one line bound for every reader");

Expected<bool> ScanRecordLines(std::istream& is, const std::string& source, const RecordLineHandler& on_record) {
  std::vector<std::string_view> fields;
  std::optional<InputError> record_error;
  const internal::LineScan scan = internal::ScanTextLines(is, [&](std::string_view line, int number) {
    internal::SplitTextFields(line, fields);
    if (fields.empty() || fields.front().front() == '#') return true;
    record_error = on_record(number, fields);
    // False ends the scan; the error itself is kept outside the lambda and tested before the
    // scan's own fault.
    return !record_error;
  });
  if (record_error) return *record_error;
  if (scan.fault != internal::LineFault::kNone) {
    return InputError{source, scan.line, internal::LineFaultText(scan.fault)};
  }
  return true;
}

}  // namespace planarkit::lab
