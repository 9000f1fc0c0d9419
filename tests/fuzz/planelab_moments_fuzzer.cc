// Fuzz target: the moments file reader.
//
// Properties: every record read has a positive count and weight sum, finite moments within the readers'
// magnitude limit, a symmetric scatter with a non-negative diagonal, and increasing line numbers; what is
// read, written back and read again is the same, bit for bit; an error names a line and holds no newline.
#include <cmath>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "planarkit/lab/sequences/moments_file.h"

namespace {

using planarkit::lab::MomentsRecordList;

bool SameRecords(const MomentsRecordList& a, const MomentsRecordList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const planarkit::PointMoments& x = a[i].moments;
    const planarkit::PointMoments& y = b[i].moments;
    if (a[i].plane_id != b[i].plane_id || x.num_points != y.num_points ||
        !fuzz::SameBits(x.weight_sum, y.weight_sum)) {
      return false;
    }
    for (int k = 0; k < 3; ++k) {
      if (!fuzz::SameBits(x.centroid_c[k], y.centroid_c[k])) return false;
    }
    for (int k = 0; k < 9; ++k) {
      if (!fuzz::SameBits(x.scatter_c.data()[k], y.scatter_c.data()[k])) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream is{std::string(fuzz::AsText(data, size))};
  const planarkit::lab::Expected<MomentsRecordList> records = planarkit::lab::ReadMoments(is, "moments.txt");
  if (!records) {
    FUZZ_REQUIRE(records.error().line >= 1);
    FUZZ_REQUIRE(records.error().Text().find('\n') == std::string::npos);
    return 0;
  }
  int line = 0;
  std::ostringstream written;
  for (const planarkit::lab::MomentsRecord& record : records.value()) {
    const planarkit::PointMoments& m = record.moments;
    FUZZ_REQUIRE(record.line > line);
    FUZZ_REQUIRE(m.num_points >= 1 && m.weight_sum > 0.0 && m.weight_sum <= 1e50);
    FUZZ_REQUIRE(m.centroid_c.allFinite() && m.scatter_c.allFinite());
    FUZZ_REQUIRE(m.scatter_c == m.scatter_c.transpose());
    FUZZ_REQUIRE(m.scatter_c.diagonal().minCoeff() >= 0.0);
    line = record.line;
    planarkit::lab::WriteMomentsRecord(written, record.frame, record.plane_id, m);
  }
  std::istringstream again(written.str());
  const planarkit::lab::Expected<MomentsRecordList> reread = planarkit::lab::ReadMoments(again, "again");
  FUZZ_REQUIRE(reread.ok());
  FUZZ_REQUIRE(SameRecords(records.value(), reread.value()));
  return 0;
}
