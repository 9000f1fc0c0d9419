// The records planelab's experiments pass around.
//
// Conventions for all of planarkit::lab:
//  * A pose is a planarkit::SE3Pose, world-to-camera (x_c = R_cw·x_w + t_cw); its Centre() is the camera
//    centre in the world, c_w = −R_cwᵀ·t_cw.
//  * A plane is its world-frame closest-point vector v_w = n·d (metres): n the unit normal and d the
//    signed distance of the Hesse form n·x = d. It must lie off the world origin.
//  * A plane's patch is four corners in order around it; its orientation is the normal of the first three,
//    (p1 − p3) × (p2 − p3), as in the plane file. A camera passes the side test of a plane (n, d) when
//    d − n·c_w ≥ 0: it lies on the side away from which n points.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>
#include <array>
#include <string>
#include <vector>

#include "planarkit/planar.h"
#include "planarkit/se3_pose.h"

namespace planarkit::lab {

using PoseList = std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>>;

struct PlanePatch {
  std::array<Eigen::Vector3d, 4> corners_w;

  // (p1 − p3) × (p2 − p3), unnormalised.
  Eigen::Vector3d OrientedNormal() const {
    return (corners_w[0] - corners_w[2]).cross(corners_w[1] - corners_w[2]);
  }
};

struct ScenePlane {
  Eigen::Vector3d v_w = Eigen::Vector3d::Zero();  // closest-point vector
  PlanePatch patch;                               // its extent and orientation
  int id = 0;                                     // the id in the plane file; the index for a synthetic plane
};

// The true scene.
struct Scene {
  PoseList poses;
  std::vector<std::string> stamps;  // per pose: the TUM timestamp, the trajectory file's id, or the index
  std::vector<ScenePlane> planes;
  std::string trajectory_format;  // the trajectory file's format as read, "project" or "tum"; empty if synthetic
  std::string trajectory_format_note;  // why its automatic detection was close (Trajectory::detection_note)
};

// Poses and planes of one solution (or of the truth restricted to what a problem contains).
struct SceneEstimate {
  PoseList poses;
  VecVector3d planes;  // closest-point vectors, in the problem's plane order
};

}  // namespace planarkit::lab
