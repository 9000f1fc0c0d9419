// Fuzz target: planesim's plane reader, the scene planes fitted to what it keeps, and the rest of the
// pipeline in five fixed cameras.
//
// Properties: the reader keeps exactly the records and values the token rules give, and from a prefix of
// the text a prefix of those records; an accepted plane is finite, has a unit normal, lies off the world
// origin and runs through the record's first three points; the report's sums and everything handed to
// the optimiser are finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>

#include "number_mutator.h"
#include "planesim_checks.h"

namespace {

// Five cameras around the origin: the first the identity, the others turned and moved a little.
const planesim::FrameList& RingFrames() {
  static const planesim::FrameList frames = [] {
    planesim::FrameList list;
    for (int i = 0; i < planesim::nCameras; ++i) {
      Eigen::Matrix4d Tcw = Eigen::Matrix4d::Identity();
      Tcw.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3 * i, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
      Tcw.topRightCorner<3, 1>() = Eigen::Vector3d(0.1 * i, -0.2 * i, 0.05 * i);
      list.emplace_back(Tcw);
    }
    return list;
  }();
  return frames;
}

const planesim::PoseList& RingPoses() {
  static const planesim::PoseList poses = [] {
    planesim::PoseList list;
    for (const planesim::sFrame& frame : RingFrames()) list.emplace_back(frame.Tcw_);
    return list;
  }();
  return poses;
}

void CheckFittedPlane(const planesim::PlaneRecord& record) {
  const std::optional<Eigen::Vector4d> hesse = planesim::FitScenePlane(record);
  if (!hesse) return;
  FUZZ_REQUIRE(hesse->allFinite());
  const Eigen::Vector3d n = hesse->head<3>();
  const double d = (*hesse)[3];
  FUZZ_REQUIRE(std::abs(n.norm() - 1.0) < 1e-12);
  FUZZ_REQUIRE(d != 0.0);
  // The rounding of both parts grows as the points near a line: n = N / |N| turns by about
  // ε·|a|·|b| / |N| (a, b the edges from p3), and d = p3·(p1 × p2) / |N| is off by about
  // ε·|p1|·|p2|·|p3| / |N|, large for nearly collinear points far from the origin.
  const Eigen::Vector3d a = record[0] - record[2];
  const Eigen::Vector3d b = record[1] - record[2];
  const double N = a.cross(b).norm();
  const double scale = std::max({record[0].norm(), record[1].norm(), record[2].norm()});
  const double tolerance =
      64 * std::numeric_limits<double>::epsilon() *
      (record[0].norm() * record[1].norm() * record[2].norm() / N + scale * (1 + a.norm() * b.norm() / N));
  for (int i = 0; i < 3; ++i) FUZZ_REQUIRE(std::abs(n.dot(record[i]) - d) <= tolerance);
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
  const std::vector<planesim::PlaneRecord> records = fuzz::CheckReader<planesim::PlaneRecord>(
      text, 12, [](std::string_view t) { return fuzz::ReadPlaneText(t); });

  for (const planesim::PlaneRecord& record : records) CheckFittedPlane(record);
  fuzz::CheckPipeline(RingFrames(), RingPoses(), records);
  return 0;
}
