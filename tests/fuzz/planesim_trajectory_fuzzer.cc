// Fuzz target: planesim's trajectory reader, and the cameras and the rest of the pipeline built from
// what it keeps.
//
// Properties: the reader keeps exactly the records and values the token rules give, and from a prefix of
// the text a prefix of those records; the cameras are finite rigid poses or are refused with a message;
// over a fixed set of planes, the report's sums and everything handed to the optimiser are finite.
#include <cstddef>
#include <cstdint>
#include <iostream>

#include "number_mutator.h"
#include "planesim_checks.h"

namespace {

planesim::PlaneRecord Record(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                             const Eigen::Vector3d& d) {
  return {a, b, c, d};
}

// Three walls of a box around the origin, each in both orientations, so that cameras on either side
// of a wall can keep it.
const std::vector<planesim::PlaneRecord>& BoxPlanes() {
  static const std::vector<planesim::PlaneRecord> planes = [] {
    const Eigen::Vector3d a(2, -1, -1), b(2, 1, -1), c(2, 1, 1), d(2, -1, 1);        // x = 2
    const Eigen::Vector3d e(-1, 3, -1), f(1, 3, -1), g(1, 3, 1), h(-1, 3, 1);        // y = 3
    const Eigen::Vector3d i(-1, -1, -4), j(1, -1, -4), k(1, 1, -4), l(-1, 1, -4);    // z = −4
    return std::vector<planesim::PlaneRecord>{Record(a, b, c, d), Record(b, a, c, d), Record(e, f, g, h),
                                              Record(f, e, g, h), Record(i, j, k, l), Record(j, i, k, l)};
  }();
  return planes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cerr.rdbuf(nullptr);  // the graph's diagnostics; a violated property reports through stdio
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return fuzz::MutateNumbers(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::vector<planesim::TrajectoryRecord> records = fuzz::CheckReader<planesim::TrajectoryRecord>(
      text, 7, [](std::string_view t) { return fuzz::ReadTrajectoryText(t); });

  planesim::FrameList frames;
  planesim::PoseList poses;
  if (fuzz::CheckCameras(records, frames, poses)) fuzz::CheckPipeline(frames, poses, BoxPlanes());
  return 0;
}
