// The value types of point-to-plane adjustment on depth points: a (pose, plane) pair's points compacted
// into their weighted moments (point_plane_pairs.h for the residual and the solvers that read them). They
// hold no sensor: any source of camera-frame points and weights can fill them.
#pragma once

#include <Eigen/Core>

#include "planarkit/export.h"

namespace planarkit {

// The moments of one pair's points (camera frame, metres), accumulated one point at a time by weighted
// Welford updates: with W' = W + w and δ = x − c̄,  c̄ ← c̄ + (w/W')·δ,  S ← S + (w·W/W')·δ·δᵀ, which never
// forms a raw moment.
struct PLANARKIT_EXPORT PointMoments {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  int num_points = 0;
  double weight_sum = 0.0;                               // W, 1/m²
  Eigen::Vector3d centroid_c = Eigen::Vector3d::Zero();  // c̄_c, metres
  Eigen::Matrix3d scatter_c = Eigen::Matrix3d::Zero();   // S_c, centred, weight × m²

  // Adds a point of weight w > 0.
  void Add(const Eigen::Vector3d& x_c, double weight);
};

// One observation of a plane by a pose's points: indices into the problem's poses and planes, and the
// points' moments.
struct PointPair {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  int pose = -1;
  int plane = -1;
  PointMoments moments;
};

}  // namespace planarkit
