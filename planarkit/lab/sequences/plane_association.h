// Planes extracted frame by frame, grouped into landmarks: the observations of one world plane.
//
// Frames are taken in the order given (stamp order). Each frame's planes are moved into the world
// through its pose T_cw (world-to-camera, planarkit/se3_pose.h) and compared with every landmark seen so
// far, whose plane passes through the pixel-weighted mean of its members' centroids with the
// pixel-weighted mean of their normals (each turned to the first member's side), and whose extent is the rectangle, in that plane, holding its members' extents:
//  * the angle between the normals (either sign) is at most assoc_angle_deg;
//  * the plane's centroid (its points' weighted mean) lies within assoc_dist_m of the landmark's plane,
//    along the landmark's normal;
//  * the plane's extent, projected into the landmark's plane, meets the landmark's extent grown by
//    overlap_margin_m on every side.
// Of the landmarks that pass, the plane joins the one of smallest score (angle / assoc_angle_deg +
// distance / assoc_dist_m); two planes of one frame never join one landmark: a frame's planes are
// assigned by increasing score, each landmark taken by at most one, the rest starting landmarks of their
// own (in the frame's plane order). Deterministic.
#pragma once

#include <vector>

#include <Eigen/StdVector>

#include "planarkit/lab/sequences/plane_extraction.h"
#include "planarkit/se3_pose.h"

namespace planarkit::lab {

struct PlaneAssociationOptions {
  double assoc_angle_deg = 10.0;  // --assoc-angle-deg
  double assoc_dist_m = 0.1;      // --assoc-dist
  double overlap_margin_m = 0.5;
};

struct PlaneAssociation {
  int num_landmarks = 0;
  std::vector<std::vector<int>> landmark;  // [frame][plane]: the landmark id, 0 … num_landmarks − 1
};

// frames[k] seen from poses_cw[k]; the two lists must have the same length (else no landmarks and an
// empty result).
PlaneAssociation AssociatePlanes(const std::vector<FrameExtraction>& frames,
                                 const std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>>& poses_cw,
                                 const PlaneAssociationOptions& options);

}  // namespace planarkit::lab
