// Fuzz target: the problem-file reader of ba_scene_file.h (what planelab --problem reads), and its writer.
//
// Properties:
//  * a scene that reads is whole: one initial pose and plane per index of SIZE, the true ones all or none,
//    every quaternion unit, every number finite, every plane off the origin, every observation's indices
//    within SIZE and its square-root information invertible;
//  * written (WriteBAScene) and read again, it is the same scene to the last bit;
//  * every number of it but a quaternion's is within 1e50, the magnitude limit of planelab's readers, and the
//    cost at its initial poses and planes is finite;
//  * an error names the source, and a line no later than the input's last.
// A SIZE of any count up to the reader's ten million is read: the reader allocates the poses and planes only
// once their records have arrived, so a SIZE alone allocates nothing (the fuzzer's memory limit checks it).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "number_mutator.h"
#include "planarkit/ba_scene_file.h"

namespace {

constexpr double kMaxMagnitude = 1e50;
constexpr double kUnitTolerance = 1e-12;

bool SamePose(const planarkit::SE3Pose& a, const planarkit::SE3Pose& b) {
  for (int i = 0; i < 4; ++i) {
    if (!fuzz::SameBits(a.rotation().coeffs()[i], b.rotation().coeffs()[i])) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (!fuzz::SameBits(a.translation()[i], b.translation()[i])) return false;
  }
  return true;
}

bool SameVector(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return fuzz::SameBits(a.x(), b.x()) && fuzz::SameBits(a.y(), b.y()) && fuzz::SameBits(a.z(), b.z());
}

void CheckWhole(const planarkit::BAScene& scene) {
  const std::size_t cameras = static_cast<std::size_t>(scene.num_cameras);
  const std::size_t planes = static_cast<std::size_t>(scene.num_planes);
  FUZZ_REQUIRE(scene.num_cameras >= 1 && scene.num_planes >= 0);
  FUZZ_REQUIRE(scene.initial_poses.size() == cameras && scene.initial_planes.size() == planes);
  FUZZ_REQUIRE(scene.has_ground_truth ? scene.true_poses.size() == cameras && scene.true_planes.size() == planes
                                      : scene.true_poses.empty() && scene.true_planes.empty());
  for (const auto* poses : {&scene.initial_poses, &scene.true_poses}) {
    for (const planarkit::SE3Pose& pose : *poses) {
      FUZZ_REQUIRE(pose.rotation().coeffs().allFinite() && pose.translation().allFinite());
      FUZZ_REQUIRE(std::abs(pose.rotation().norm() - 1.0) <= kUnitTolerance);
    }
  }
  for (const auto* list : {&scene.initial_planes, &scene.true_planes}) {
    for (const Eigen::Vector3d& v_w : *list) FUZZ_REQUIRE(v_w.allFinite() && v_w.squaredNorm() > 0.0);
  }
  for (const auto* poses : {&scene.initial_poses, &scene.true_poses}) {
    for (const planarkit::SE3Pose& pose : *poses) FUZZ_REQUIRE(pose.translation().cwiseAbs().maxCoeff() <= kMaxMagnitude);
  }
  for (const auto* list : {&scene.initial_planes, &scene.true_planes}) {
    for (const Eigen::Vector3d& v_w : *list) FUZZ_REQUIRE(v_w.cwiseAbs().maxCoeff() <= kMaxMagnitude);
  }
  double initial_cost = 0.0;
  for (const planarkit::BASceneObservation& observation : scene.observations) {
    FUZZ_REQUIRE(observation.m_c.cwiseAbs().maxCoeff() <= kMaxMagnitude);
    FUZZ_REQUIRE(observation.sqrt_information.cwiseAbs().maxCoeff() <= kMaxMagnitude || !observation.whitened);
    // The residual W·(m − predicted) of ba_scene_file.h at the initial pose and plane, computed on its own.
    const planarkit::SE3Pose& T_cw = scene.initial_poses[static_cast<std::size_t>(observation.camera)];
    const Eigen::Vector3d& v_w = scene.initial_planes[static_cast<std::size_t>(observation.plane)];
    const Eigen::Vector3d n_c = T_cw.rotation() * v_w.normalized();
    const Eigen::Vector3d predicted = n_c * (v_w.norm() + n_c.dot(T_cw.translation()));
    const Eigen::Matrix3d w = observation.whitened ? observation.sqrt_information : Eigen::Matrix3d::Identity();
    initial_cost += 0.5 * (w * (observation.m_c - predicted)).squaredNorm();
  }
  FUZZ_REQUIRE(std::isfinite(initial_cost));
  for (const planarkit::BASceneObservation& observation : scene.observations) {
    FUZZ_REQUIRE(observation.camera >= 0 && observation.camera < scene.num_cameras);
    FUZZ_REQUIRE(observation.plane >= 0 && observation.plane < scene.num_planes);
    FUZZ_REQUIRE(observation.m_c.allFinite());
    if (observation.whitened) {
      FUZZ_REQUIRE(observation.sqrt_information.allFinite());
      FUZZ_REQUIRE(std::abs(observation.sqrt_information.determinant()) > 0.0);
    }
  }
}

void CheckSame(const planarkit::BAScene& a, const planarkit::BAScene& b) {
  FUZZ_REQUIRE(a.num_cameras == b.num_cameras && a.num_planes == b.num_planes);
  FUZZ_REQUIRE(a.has_ground_truth == b.has_ground_truth);
  for (std::size_t i = 0; i < a.initial_poses.size(); ++i) {
    FUZZ_REQUIRE(SamePose(a.initial_poses[i], b.initial_poses[i]));
  }
  for (std::size_t i = 0; i < a.true_poses.size(); ++i) FUZZ_REQUIRE(SamePose(a.true_poses[i], b.true_poses[i]));
  for (std::size_t k = 0; k < a.initial_planes.size(); ++k) {
    FUZZ_REQUIRE(SameVector(a.initial_planes[k], b.initial_planes[k]));
  }
  for (std::size_t k = 0; k < a.true_planes.size(); ++k) FUZZ_REQUIRE(SameVector(a.true_planes[k], b.true_planes[k]));
  FUZZ_REQUIRE(a.observations.size() == b.observations.size());
  for (std::size_t o = 0; o < a.observations.size(); ++o) {
    const planarkit::BASceneObservation& x = a.observations[o];
    const planarkit::BASceneObservation& y = b.observations[o];
    FUZZ_REQUIRE(x.camera == y.camera && x.plane == y.plane && x.whitened == y.whitened);
    FUZZ_REQUIRE(SameVector(x.m_c, y.m_c));
    if (x.whitened) {
      for (int i = 0; i < 9; ++i) FUZZ_REQUIRE(fuzz::SameBits(x.sqrt_information(i), y.sqrt_information(i)));
    }
  }
}

int LineCount(std::string_view text) {
  int lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
  return fuzz::MutateNumbers(data, size, max_size, seed, /*first=*/0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  std::istringstream is{std::string(text)};
  planarkit::BAScene scene;
  std::string error;
  if (!planarkit::ReadBAScene(is, "fuzz", &scene, &error)) {
    FUZZ_REQUIRE(error.rfind("fuzz", 0) == 0);
    const std::size_t colon = error.find(':');
    FUZZ_REQUIRE(colon == 4);
    if (error.size() > 5 && error[5] >= '0' && error[5] <= '9') {
      FUZZ_REQUIRE(std::strtol(error.c_str() + 5, nullptr, 10) <= LineCount(text));
    }
    return 0;
  }
  CheckWhole(scene);
  std::ostringstream written;
  FUZZ_REQUIRE(planarkit::WriteBAScene(written, scene, &error));
  std::istringstream again(written.str());
  planarkit::BAScene read_back;
  FUZZ_REQUIRE(planarkit::ReadBAScene(again, "written", &read_back, &error));
  CheckSame(scene, read_back);
  return 0;
}
