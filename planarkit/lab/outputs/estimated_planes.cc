/*
 * Makes patches in two passes: the observations first vote on which side of its plane each camera
 * lies, then each source patch is projected onto the estimated plane and its corner order set by
 * the vote.
 */
#include "planarkit/lab/outputs/estimated_planes.h"

#include <utility>

namespace planarkit::lab {

std::vector<ScenePlane> EstimatedPlanePatches(const PreparedScene& prepared, const SceneEstimate& estimate) {
  std::vector<int> passing(estimate.planes.size(), 0);  // observers passing with n = v / |v|, minus failing
  for (const Observation& observation : prepared.plan.observations) {
    const Eigen::Vector3d& v = estimate.planes[observation.plane];
    const Eigen::Vector3d n = v.normalized();
    // The plane is n·x = |v|. With v = (0, 0, 2), a camera at height 0.5 has margin 1.5 and votes
    // +1; one at height 3 votes -1.
    const double margin = v.norm() - n.dot(estimate.poses[observation.camera].Centre());
    passing[observation.plane] += margin >= 0.0 ? 1 : -1;
  }

  std::vector<ScenePlane> planes;
  for (std::size_t k = 0; k < estimate.planes.size(); ++k) {
    const ScenePlane& source = prepared.scene.planes[prepared.plan.scene_plane[k]];
    const Eigen::Vector3d& v = estimate.planes[k];
    const Eigen::Vector3d n = v.normalized();
    const double d = v.norm();
    const Eigen::Vector3d wanted_normal = passing[k] >= 0 ? n : Eigen::Vector3d(-n);

    ScenePlane plane;
    plane.id = source.id;
    plane.v_w = v;
    for (int c = 0; c < 4; ++c) {
      const Eigen::Vector3d& p = source.patch.corners_w[c];
      plane.patch.corners_w[c] = p - (n.dot(p) - d) * n;
    }
    if (plane.patch.OrientedNormal().dot(wanted_normal) < 0.0) {
      // Exchanging corners 1 and 3 reverses the cycle to 0, 3, 2, 1, which flips the normal.
      std::swap(plane.patch.corners_w[1], plane.patch.corners_w[3]);  // the same patch, walked the other way
    }
    planes.push_back(plane);
  }
  return planes;
}

}  // namespace planarkit::lab
