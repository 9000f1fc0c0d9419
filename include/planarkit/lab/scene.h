// The records planelab's experiments pass around.
//
// Conventions for all of planarkit::lab:
//  * A pose is world-to-camera, x_c = R_cw·x_w + t_cw, its rotation a unit quaternion (Eigen's storage
//    x, y, z, w). The camera centre in the world is c_w = −R_cwᵀ·t_cw.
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

namespace planarkit::lab {

struct CameraPose {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  Eigen::Quaterniond q_cw = Eigen::Quaterniond::Identity();
  Eigen::Vector3d t_cw = Eigen::Vector3d::Zero();

  Eigen::Vector3d CentreInWorld() const { return -(q_cw.conjugate() * t_cw); }

  // The pose of a camera with orientation q_wc (camera-to-world rotation) and centre c_w.
  static CameraPose FromCameraToWorld(const Eigen::Quaterniond& q_wc, const Eigen::Vector3d& c_w) {
    CameraPose pose;
    pose.q_cw = q_wc.conjugate().normalized();
    pose.t_cw = -(pose.q_cw * c_w);
    return pose;
  }
};

using PoseList = std::vector<CameraPose, Eigen::aligned_allocator<CameraPose>>;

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
};

// Poses and planes of one solution (or of the truth restricted to what a problem contains).
struct SceneEstimate {
  PoseList poses;
  VecVector3d planes;  // closest-point vectors, in the problem's plane order
};

}  // namespace planarkit::lab
