// Planes and the poses that observe them, shared by the kernel's observation tests and the plane-form
// cost tests: a generic plane, one 0.1 mm from the world origin, one through it, and a scene 1000 m from
// the origin (plane and cameras together).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <string>
#include <vector>

#include "planarkit/se3_pose.h"

namespace test_support {

// The world-to-camera pose of a camera turned by `angle` about `axis` (camera to world) with centre c_w.
inline planarkit::SE3Pose PoseAt(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& c_w) {
  return planarkit::SE3Pose::FromCameraToWorld(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())),
                                               c_w);
}

// A plane n_w·x = d_w and the poses that observe it in one test case.
struct ObservationCase {
  std::string name;
  Eigen::Vector3d n_w;
  double d_w;
  planarkit::SE3Pose observer;
  planarkit::SE3Pose anchor;
};

inline std::vector<ObservationCase> ObservationCases() {
  const Eigen::Vector3d n = Eigen::Vector3d(0.3, -0.5, 0.8).normalized();
  const planarkit::SE3Pose observer = PoseAt({1, 2, 3}, 0.7, {0.4, -1.0, 0.3});
  const planarkit::SE3Pose anchor = PoseAt({-1, 0, 2}, -1.1, {1.5, 0.5, -0.8});
  const Eigen::Vector3d far = 1000.0 * Eigen::Vector3d(1, 1, 1).normalized();
  return {
      {"generic", n, 2.5, observer, anchor},
      {"0.1 mm from the origin", n, 1e-4, observer, anchor},
      {"through the origin", n, 0.0, observer, anchor},
      {"1000 m from the origin", n, 2.5 + n.dot(far), PoseAt({1, 2, 3}, 0.7, Eigen::Vector3d(0.4, -1.0, 0.3) + far),
       PoseAt({-1, 0, 2}, -1.1, Eigen::Vector3d(1.5, 0.5, -0.8) + far)},
  };
}

}  // namespace test_support
