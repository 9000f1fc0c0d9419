/*
 * Gives each extracted plane a landmark id in one forward pass over the frames. A frame's planes
 * are moved into the world by ToWorld, scored by MatchScore against the landmarks of earlier
 * frames, matched greedily, and only then added to their landmarks by AddMember. The landmarks are
 * running sums and a growing rectangle, so the result depends on the frame order and earlier
 * assignments are not revisited. An id is the landmark's index in a list that only grows.
 */
#include "planarkit/lab/sequences/plane_association.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace planarkit::lab {

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// A plane observation moved into the world.
struct WorldPlane {
  Eigen::Vector3d normal_w;
  Eigen::Vector3d centroid_w;
  Eigen::Vector3d corners_w[4];  // its extent's rectangle
  double weight;                 // its pixel count
};

// Points take the full pose, the normal its rotation alone.
WorldPlane ToWorld(const ExtractedPlane& plane, const SE3Pose& T_wc) {
  WorldPlane world;
  const Eigen::Matrix3d R_wc = T_wc.rotationMatrix();
  world.normal_w = R_wc * plane.fit.normal_c;
  world.centroid_w = T_wc * plane.moments.centroid_c;
  const PlaneExtent& e = plane.extent;
  // The signs walk round the rectangle, so corners 0 and 1 differ only along the extent's first
  // axis; StartLandmark takes its axis from that edge.
  const double signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  for (int k = 0; k < 4; ++k) {
    world.corners_w[k] = T_wc * (e.centre_c + signs[k][0] * e.half_size_m[0] * e.axis_c[0] +
                                 signs[k][1] * e.half_size_m[1] * e.axis_c[1]);
  }
  // At least 1, so that a landmark with a member never divides its centroid sum by zero.
  world.weight = std::max(1, plane.num_pixels);
  return world;
}

// A landmark: its members' plane, and the rectangle holding their extents in a frame of that plane fixed
// at its first member (origin, axes), low/high its corners in that frame's coordinates.
struct Landmark {
  Eigen::Vector3d normal_sum_w = Eigen::Vector3d::Zero();    // Σ weight·n, each n turned to the first's side
  Eigen::Vector3d centroid_sum_w = Eigen::Vector3d::Zero();  // Σ weight·centroid
  double weight = 0.0;
  Eigen::Vector3d origin_w = Eigen::Vector3d::Zero();
  Eigen::Vector3d axes_w[2];
  Eigen::Vector2d low = Eigen::Vector2d::Zero();
  Eigen::Vector2d high = Eigen::Vector2d::Zero();

  Eigen::Vector3d Normal() const { return normal_sum_w.normalized(); }
  Eigen::Vector3d Centroid() const { return centroid_sum_w / weight; }
  // Coordinates along the two axes from the origin; the offset along the normal is dropped, which
  // projects the point into the plane.
  Eigen::Vector2d InPlane(const Eigen::Vector3d& x_w) const {
    const Eigen::Vector3d offset = x_w - origin_w;
    return {axes_w[0].dot(offset), axes_w[1].dot(offset)};
  }
};

// Fixes the frame only: weight and sums stay zero, so AddMember must follow with the same plane
// before Normal or Centroid is used.
Landmark StartLandmark(const WorldPlane& plane) {
  Landmark landmark;
  landmark.origin_w = plane.centroid_w;
  landmark.axes_w[0] = (plane.corners_w[1] - plane.corners_w[0]).normalized();
  if (!landmark.axes_w[0].allFinite()) landmark.axes_w[0] = plane.normal_w.unitOrthogonal();
  landmark.axes_w[1] = plane.normal_w.cross(landmark.axes_w[0]).normalized();
  // The rectangle starts as a single corner of the plane, and AddMember grows it over the others.
  landmark.low = landmark.high = landmark.InPlane(plane.corners_w[0]);
  return landmark;
}

void AddMember(const WorldPlane& plane, Landmark* landmark) {
  // A plane seen with the opposite normal is turned before it is summed, or the two would cancel.
  // With a sum of (0, 0, 300), a normal (0, 0, -1) of weight 200 gives side -1 and a sum of (0, 0,
  // 500).
  const double side = landmark->weight == 0.0 || landmark->normal_sum_w.dot(plane.normal_w) >= 0.0 ? 1.0 : -1.0;
  landmark->normal_sum_w += side * plane.weight * plane.normal_w;
  landmark->centroid_sum_w += plane.weight * plane.centroid_w;
  landmark->weight += plane.weight;
  for (const Eigen::Vector3d& corner : plane.corners_w) {
    const Eigen::Vector2d xy = landmark->InPlane(corner);
    landmark->low = landmark->low.cwiseMin(xy);
    landmark->high = landmark->high.cwiseMax(xy);
  }
}

// The plane's score against the landmark (angle / limit + distance / limit), or a negative value when a
// limit or the overlap fails.
double MatchScore(const WorldPlane& plane, const Landmark& landmark, const PlaneAssociationOptions& options) {
  const Eigen::Vector3d n = landmark.Normal();
  // The absolute value makes opposite normals count as parallel; the cap at 1 keeps a dot product
  // rounded just above it from making acos return NaN.
  const double angle = std::acos(std::min(1.0, std::abs(n.dot(plane.normal_w))));
  if (angle > options.assoc_angle_deg * kDegree) return -1.0;
  const double distance = std::abs(n.dot(plane.centroid_w - landmark.Centroid()));
  if (distance > options.assoc_dist_m) return -1.0;
  Eigen::Vector2d low = landmark.InPlane(plane.corners_w[0]);
  Eigen::Vector2d high = low;
  for (const Eigen::Vector3d& corner : plane.corners_w) {
    low = low.cwiseMin(landmark.InPlane(corner));
    high = high.cwiseMax(landmark.InPlane(corner));
  }
  const Eigen::Vector2d margin = Eigen::Vector2d::Constant(options.overlap_margin_m);
  // The rectangles miss each other if a gap on either axis exceeds the margin. With a margin of
  // 0.5 and a landmark ending at 2.0, a plane starting at 2.4 still meets it and one at 2.6 does
  // not.
  if (((landmark.low - margin).array() > high.array()).any() || ((landmark.high + margin).array() < low.array()).any()) {
    return -1.0;
  }
  // Each term is at most 1 here. With limits of 10 degrees and 0.1 m, 5 degrees and 0.05 m score
  // 0.5 + 0.5 = 1.
  return angle / (options.assoc_angle_deg * kDegree) + distance / options.assoc_dist_m;
}

}  // namespace

PlaneAssociation AssociatePlanes(const std::vector<FrameExtraction>& frames,
                                 const std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>>& poses_cw,
                                 const PlaneAssociationOptions& options) {
  PlaneAssociation association;
  if (frames.size() != poses_cw.size()) return association;
  std::vector<Landmark, Eigen::aligned_allocator<Landmark>> landmarks;
  association.landmark.resize(frames.size());
  std::vector<std::tuple<double, int, int>> candidates;  // (score, plane, landmark)
  for (std::size_t f = 0; f < frames.size(); ++f) {
    // The poses map world to camera, so the inverse is needed to bring planes into the world.
    const SE3Pose T_wc = poses_cw[f].inverse();
    std::vector<WorldPlane> planes;
    for (const ExtractedPlane& plane : frames[f].planes) planes.push_back(ToWorld(plane, T_wc));
    candidates.clear();
    for (std::size_t k = 0; k < planes.size(); ++k) {
      for (std::size_t l = 0; l < landmarks.size(); ++l) {
        const double score = MatchScore(planes[k], landmarks[l], options);
        if (score >= 0.0) candidates.emplace_back(score, static_cast<int>(k), static_cast<int>(l));
      }
    }
    // Equal scores fall back to the lower plane index, then the lower landmark index, which keeps
    // the result repeatable.
    std::sort(candidates.begin(), candidates.end());
    std::vector<int>& ids = association.landmark[f];
    ids.assign(planes.size(), -1);
    std::vector<char> taken(landmarks.size(), 0);
    for (const auto& [score, k, l] : candidates) {
      (void)score;
      // Going by increasing score, a pair counts only while both sides are free. From (0.2, 0, 0),
      // (0.3, 1, 0), (0.9, 1, 1), plane 0 takes landmark 0 and plane 1 gets landmark 1, although
      // it scored better against 0.
      if (ids[k] >= 0 || taken[l]) continue;
      ids[k] = l;
      taken[l] = 1;
    }
    // Landmarks change only after the whole frame is matched, so its scores do not depend on the
    // order of its planes.
    for (std::size_t k = 0; k < planes.size(); ++k) {
      if (ids[k] < 0) {
        ids[k] = static_cast<int>(landmarks.size());
        landmarks.push_back(StartLandmark(planes[k]));
      }
      // The address is taken after the push_back above, which may move the landmarks in memory.
      AddMember(planes[k], &landmarks[ids[k]]);
    }
  }
  association.num_landmarks = static_cast<int>(landmarks.size());
  return association;
}

}  // namespace planarkit::lab
