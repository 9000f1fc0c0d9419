// The depth points of the small point-plane scenes (point_plane_reference.h) as ranges along their rays,
// for the range-space solve (point_ranges.h), with a deviation that grows with the range as a depth
// camera's does.
#pragma once

#include <vector>

#include "planarkit/point_ranges.h"
#include "support/point_plane_reference.h"

namespace test_support {

// σ(t) = 0.005 m + 0.002 t²/m, whatever the ray.
inline double GrowingDeviation(const Eigen::Vector3d& /*u_c*/, double range_m) {
  return 0.005 + 0.002 * range_m * range_m;
}

// The scene's poses, planes and points; with `noiseless`, each range where the ray meets the true plane.
inline planarkit::PointRangeProblem RangeProblemOf(const PointPlaneScene& scene, bool noiseless) {
  planarkit::PointRangeProblem problem;
  problem.poses = scene.truth.poses;
  problem.planes = scene.truth.planes;
  problem.deviation = GrowingDeviation;
  for (const PointPairPoints& pair : scene.points) {
    const planarkit::SE3Pose& T_cw = problem.poses[static_cast<std::size_t>(pair.pose)].T_cw;
    const Eigen::Vector4d& block = problem.planes[static_cast<std::size_t>(pair.plane)].block;
    const Eigen::Vector3d n_c = T_cw.rotationMatrix() * block.head<3>();
    const double d_c = block[3] + n_c.dot(T_cw.translation());
    std::vector<planarkit::RangePoint> points;
    for (const planarkit::RayPoint& point : pair.points) {
      const double range_m = noiseless ? d_c / n_c.dot(point.u_c) : point.u_c.dot(point.p_c);
      points.push_back({point.u_c, range_m});
    }
    problem.AddObservation(pair.pose, pair.plane, std::move(points));
  }
  return problem;
}

}  // namespace test_support
