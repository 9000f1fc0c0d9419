/*
 * Judges from the true geometry and the list of kept observations whether cameras and planes are
 * constrained enough to be estimated. KeptObservations first removes the replaced measurements;
 * CheckIdentifiability then runs the camera and plane tests on what is left.
 */
#include "planarkit/lab/evaluation/identifiability.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <set>

namespace planarkit::lab {

std::vector<int> WeakCameras(const SceneEstimate& truth, const std::vector<Observation>& observations) {
  std::vector<Eigen::Matrix3d, Eigen::aligned_allocator<Eigen::Matrix3d>> spread(truth.poses.size(),
                                                                                 Eigen::Matrix3d::Zero());
  for (const Observation& observation : observations) {
    const Eigen::Vector3d n = truth.planes[observation.plane].normalized();
    // The outer product is the same for n and −n, so the side a normal points to does not matter.
    // Two orthogonal normals give eigenvalues 0, 1 and 1, which marks the camera as weak.
    spread[observation.camera] += n * n.transpose();
  }
  std::vector<int> weak;
  for (std::size_t j = 0; j < spread.size(); ++j) {
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(spread[j], Eigen::EigenvaluesOnly);
    // Eigen sorts these eigenvalues in increasing order, so the first is the smallest.
    if (eigen.eigenvalues()[0] < kMinNormalSpread) weak.push_back(static_cast<int>(j));
  }
  return weak;
}

std::vector<int> UnderobservedPlanes(const SceneEstimate& truth, const std::vector<Observation>& observations) {
  // Sets count distinct cameras, so a plane seen twice by one camera still has one observer.
  std::vector<std::set<int>> observers(truth.planes.size());
  for (const Observation& observation : observations) {
    observers[static_cast<std::size_t>(observation.plane)].insert(observation.camera);
  }
  std::vector<int> underobserved;
  for (std::size_t k = 0; k < observers.size(); ++k) {
    if (observers[k].size() < 2) underobserved.push_back(static_cast<int>(k));
  }
  return underobserved;
}

std::vector<Observation> KeptObservations(const PlaneBAProblem& problem, const std::vector<int>& replaced) {
  std::vector<bool> dropped(problem.measurements.size(), false);
  // Marking by index makes repeated entries in `replaced` harmless; the entries must be valid
  // measurement indices.
  for (const int i : replaced) dropped[static_cast<std::size_t>(i)] = true;
  std::vector<Observation> kept;
  for (std::size_t i = 0; i < problem.measurements.size(); ++i) {
    if (!dropped[i]) kept.push_back({problem.measurements[i].plane, problem.measurements[i].camera});
  }
  return kept;
}

TrialIdentifiability CheckIdentifiability(const SceneEstimate& truth, const std::vector<Observation>& kept,
                                          int fixed_pose) {
  TrialIdentifiability check;
  check.unlocated_cameras = WeakCameras(truth, kept);
  // A reference, so the erase below edits the result itself.
  std::vector<int>& cameras = check.unlocated_cameras;
  cameras.erase(std::remove(cameras.begin(), cameras.end(), fixed_pose), cameras.end());
  check.underobserved_planes = UnderobservedPlanes(truth, kept);
  return check;
}

}  // namespace planarkit::lab
