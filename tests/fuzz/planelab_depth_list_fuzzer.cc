// Fuzz target: a sequence's depth list (depth.txt).
//
// Properties: a list that reads has one frame per record line, each with two fields, a finite stamp
// greater than the one before, a relative filename, and a line number that increases; an error names a
// line of the input (or none for a read error) and holds no newline.
#include <cmath>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "planarkit/lab/sequences/sequence_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream is{std::string(fuzz::AsText(data, size))};
  const planarkit::lab::Expected<std::vector<planarkit::lab::DepthFrameEntry>> frames =
      planarkit::lab::ReadDepthList(is, "depth.txt");
  if (!frames) {
    FUZZ_REQUIRE(frames.error().source == "depth.txt");
    FUZZ_REQUIRE(frames.error().line >= 1);
    FUZZ_REQUIRE(frames.error().Text().find('\n') == std::string::npos);
    return 0;
  }
  int line = 0;
  double stamp = -INFINITY;
  for (const planarkit::lab::DepthFrameEntry& frame : frames.value()) {
    FUZZ_REQUIRE(frame.line > line);
    FUZZ_REQUIRE(std::isfinite(frame.stamp_s) && frame.stamp_s > stamp);
    FUZZ_REQUIRE(!frame.filename.empty() && frame.filename.front() != '/');
    FUZZ_REQUIRE(frame.filename.find_first_of(" \t\n") == std::string::npos);
    line = frame.line;
    stamp = frame.stamp_s;
  }
  return 0;
}
