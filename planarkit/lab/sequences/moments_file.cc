/*
 * Writes and reads the text records of point moments. Reading runs from ReadMomentsFile through
 * ReadMoments, which gives ParseMoments to ScanRecordLines as the handler of each record's fields;
 * an error there ends in an error result instead of a partial list. The writer and ParseMoments
 * each spell out the field order, so a change to one needs the same change in the other and in the
 * header line.
 */
#include "planarkit/lab/sequences/moments_file.h"


#include <cmath>
#include <sstream>
#include <limits>
#include <ostream>

#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/sequences/record_lines.h"

namespace planarkit::lab {
namespace {

constexpr std::size_t kMomentsFields = 13;
// Values beyond this magnitude are refused, as the other readers refuse them: the costs multiply them.
constexpr double kMaxMagnitude = 1e50;

// Returns nothing on success. The record is filled only after every check has passed, so a refused
// line leaves it as it was.
std::optional<InputError> ParseMoments(const std::vector<std::string_view>& fields, int line,
                                       const std::string& source, MomentsRecord& record) {
  if (fields.size() != kMomentsFields) {
    return InputError{source, line,
                      "expected 13 fields (frame plane_id count weight_sum cx cy cz sxx sxy sxz syy syz szz), "
                      "found " + std::to_string(fields.size())};
  }
  // Fields are counted from 0 in the code and from 1 in messages: where(3), the weight sum, reads
  // "field 4: ".
  const auto where = [](std::size_t field) { return "field " + std::to_string(field + 1) + ": "; };
  // The frame must parse as a number, but the value serves only as a check: the record keeps the
  // text, so "1.50" stays "1.50" and still pairs by its spelling.
  const Expected<double> frame = ParseDouble(fields[0]);
  if (!frame) return InputError{source, line, where(0) + "frame: " + frame.error().message};
  // The 32-bit range is what lets the narrowing to int below keep the value.
  const Expected<std::int64_t> id = ParseIntegerInRange(fields[1], std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max());
  if (!id) return InputError{source, line, where(1) + "plane_id: " + id.error().message};
  const Expected<std::int64_t> count = ParseIntegerInRange(fields[2], 1, std::numeric_limits<std::int32_t>::max());
  if (!count) return InputError{source, line, where(2) + "count: " + count.error().message};
  // Slot 0 is the weight sum, 1 to 3 the centroid and 4 to 9 the scatter's upper triangle.
  double values[10];
  for (std::size_t i = 0; i < 10; ++i) {
    const Expected<double> value = ParseDoubleInRange(fields[3 + i], -kMaxMagnitude, kMaxMagnitude);
    if (!value) return InputError{source, line, where(3 + i) + value.error().message};
    values[i] = value.value();
  }
  if (!(values[0] > 0.0)) return InputError{source, line, where(3) + "the weight sum must be positive"};
  const double* s = values + 4;
  // With s starting at sxx, row by row, the diagonal sits at 0, 3 and 5. The message points at
  // field 8, where the scatter begins, whichever of the three is negative.
  if (s[0] < 0.0 || s[3] < 0.0 || s[5] < 0.0) {
    return InputError{source, line, where(7) + "the scatter's diagonal (sxx, syy, szz) must not be negative"};
  }
  record.frame = std::string(fields[0]);
  record.plane_id = static_cast<int>(id.value());
  record.line = line;
  record.moments.num_points = static_cast<int>(count.value());
  record.moments.weight_sum = values[0];
  record.moments.centroid_c = Eigen::Vector3d(values[1], values[2], values[3]);
  // The comma initialiser fills row by row, so sxy, sxz and syz are each given twice to make the
  // matrix symmetric.
  record.moments.scatter_c << s[0], s[1], s[2], s[1], s[3], s[4], s[2], s[4], s[5];
  return std::nullopt;
}

}  // namespace

void WriteMomentsHeader(std::ostream& os) {
  os << "# frame plane_id count weight_sum cx cy cz sxx sxy sxz syy syz szz\n";
}

void WriteMomentsRecord(std::ostream& os, const std::string& frame, int plane_id, const PointMoments& moments) {
  const Eigen::Vector3d& c = moments.centroid_c;
  const Eigen::Matrix3d& s = moments.scatter_c;
  os << frame << ' ' << plane_id << ' ' << moments.num_points << ' ' << FormatDouble(moments.weight_sum);
  // Only the upper triangle is written; the reader mirrors it, which relies on the scatter being
  // symmetric.
  for (const double value : {c.x(), c.y(), c.z(), s(0, 0), s(0, 1), s(0, 2), s(1, 1), s(1, 2), s(2, 2)}) {
    os << ' ' << FormatDouble(value);
  }
  os << '\n';
}

Expected<MomentsRecordList> ReadMoments(std::istream& is, const std::string& source) {
  MomentsRecordList records;
  const Expected<bool> scan =
      ScanRecordLines(is, source, [&](int line, const std::vector<std::string_view>& fields) {
        MomentsRecord record;
        // An empty result accepts the line; an error is handed back to the scan, and its record is
        // not added.
        std::optional<InputError> error = ParseMoments(fields, line, source, record);
        if (!error) records.push_back(std::move(record));
        return error;
      });
  if (!scan) return scan.error();
  return records;
}

Expected<MomentsRecordList> ReadMomentsFile(const std::string& path, InputStore& inputs) {
  const Expected<const InputContents*> contents = inputs.Read(path, "moments file");
  if (!contents) return contents.error();
  // The path doubles as the source name, so errors in a line name the file.
  std::istringstream is(contents.value()->bytes);
  return ReadMoments(is, path);
}

}  // namespace planarkit::lab
