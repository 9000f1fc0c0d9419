// planedemo's records and its synthetic camera ring.
//
// The demo keeps its own frame and plane types; they share names, but nothing else, with planesim's
// frame and the plane library's plane class.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace planedemo {

// Point observations of one frame: feature id → image point.
using PointFeatureMap =
    std::unordered_map<int, Eigen::Vector2d, std::hash<int>, std::equal_to<int>,
                       Eigen::aligned_allocator<std::pair<const int, Eigen::Vector2d>>>;

// One camera frame. Tcw_ is the world-to-camera pose: x_c = Tcw_ · (x_w, 1), rotation in the upper-left
// 3×3 block, translation in the upper-right column, bottom row (0, 0, 0, 1). The demo creates the
// observation table empty and never fills it.
struct sFrame {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  explicit sFrame(Eigen::Matrix4d Tcw) : Tcw_(Tcw) {}

  Eigen::Matrix4d Tcw_;
  PointFeatureMap per_point_feature_;
};

// The demo's plane: a Hesse form, the plane being { x : normal_·x = dis_ }. Default construction leaves
// every field unset; num_points_ is never used by the demo.
class Plane {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  int num_points_;
  Eigen::Vector3d normal_;
  double dis_;
};

using FrameList = std::vector<sFrame, Eigen::aligned_allocator<sFrame>>;
// Ground-truth world-to-camera poses, the same transforms as the matching frames' Tcw_.
using PoseList = std::vector<Eigen::Isometry3d, Eigen::aligned_allocator<Eigen::Isometry3d>>;

// Appends nCams cameras to vFrames and to gtpose (entries already there stay) and prints each pose under a
// heading. Camera 0 has no rotation and translation (−5, −5, −5); camera i ≥ 1 is turned by i·15° about
// the world Z axis with translation (−5, −4, −3). nCams ≤ 0 makes nothing.
void CreateCameras(FrameList& vFrames, PoseList& gtpose, int nCams);

}  // namespace planedemo
