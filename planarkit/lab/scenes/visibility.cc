/*
 * Decides which cameras observe which scene planes and turns the answer into the index lists of an
 * estimation problem. A plane is judged per camera by the side its camera centre lies on and, for
 * the frustum mode, by clipping its patch against the view volume. The planner keeps planes with
 * two or more observing cameras and renumbers them densely; the true estimate is then built from
 * that same plan, so its plane order matches the observations.
 */
#include "planarkit/lab/scenes/visibility.h"

#include <functional>
#include <cmath>

namespace planarkit::lab {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The half-space { p : normal·p + offset ≥ 0 } in camera coordinates.
struct HalfSpace {
  Eigen::Vector3d normal;
  double offset;
  double Value(const Eigen::Vector3d& p) const { return normal.dot(p) + offset; }
};

// Sutherland–Hodgman: the part of a convex or concave polygon inside one half-space.
std::vector<Eigen::Vector3d> Clip(const std::vector<Eigen::Vector3d>& polygon, const HalfSpace& half) {
  std::vector<Eigen::Vector3d> kept;
  const std::size_t n = polygon.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d& start = polygon[i];
    const Eigen::Vector3d& end = polygon[(i + 1) % n];
    const double f_start = half.Value(start);
    const double f_end = half.Value(end);
    if ((f_start >= 0.0) != (f_end >= 0.0)) {
      // The signs differ here, so the divisor is not zero: values 1 and −3 give t = 0.25.
      const double t = f_start / (f_start - f_end);
      kept.push_back(start + t * (end - start));
    }
    if (f_end >= 0.0) kept.push_back(end);
  }
  return kept;
}

}  // namespace

bool PatchInFrustum(const PlanePatch& patch, const SE3Pose& pose, const CameraModel& camera) {
  const double tan_h = std::tan(0.5 * camera.horizontal_fov_deg * kPi / 180.0);
  const double tan_v = tan_h / camera.aspect;
  // The four side planes pass through the camera centre, hence offset 0. With tan_h = 1, a point
  // at x = 2, z = 3 gives 3 − 2 = 1, inside.
  const HalfSpace frustum[] = {
      {Eigen::Vector3d(0.0, 0.0, 1.0), -camera.near_m},
      {Eigen::Vector3d(0.0, 0.0, -1.0), camera.max_range_m},
      {Eigen::Vector3d(-1.0, 0.0, tan_h), 0.0},
      {Eigen::Vector3d(1.0, 0.0, tan_h), 0.0},
      {Eigen::Vector3d(0.0, -1.0, tan_v), 0.0},
      {Eigen::Vector3d(0.0, 1.0, tan_v), 0.0},
  };
  std::vector<Eigen::Vector3d> polygon_c;
  for (const Eigen::Vector3d& corner_w : patch.corners_w) polygon_c.push_back(pose * corner_w);
  // Clipping, unlike testing corners, also finds a patch that fills the view with all its corners
  // outside.
  for (const HalfSpace& half : frustum) {
    polygon_c = Clip(polygon_c, half);
    if (polygon_c.empty()) return false;
  }
  return true;
}

bool PassesSideTest(const PlanePatch& patch, const SE3Pose& pose) {
  const Eigen::Vector3d n = patch.OrientedNormal().normalized();
  const double d = n.dot(patch.corners_w[2]);
  // With n = +x and the corner at x = 4, a camera at x = 1 gives 3 and passes, one at x = 5 gives
  // −1 and fails; zero passes.
  return d - n.dot(pose.Centre()) >= 0.0;
}

bool SeesPlane(const ScenePlane& plane, const SE3Pose& pose, Visibility visibility,
               const CameraModel& camera) {
  switch (visibility) {
    case Visibility::kAll:
      return true;
    case Visibility::kSide:
      return PassesSideTest(plane.patch, pose);
    case Visibility::kFrustum:
      return PassesSideTest(plane.patch, pose) && PatchInFrustum(plane.patch, pose, camera);
  }
  return false;
}

ObservationPlan PlanObservationsBy(const Scene& scene, int max_planes,
                                   const std::function<bool(int camera, int scene_plane)>& sees) {
  ObservationPlan plan;
  plan.planes_per_camera.assign(scene.poses.size(), 0);
  for (std::size_t s = 0; s < scene.planes.size(); ++s) {
    // Zero or less means no limit. Dropped planes don't count towards it, and planes after the
    // break are not listed as dropped.
    if (max_planes > 0 && static_cast<int>(plan.scene_plane.size()) >= max_planes) break;
    std::vector<int> seen_by;
    for (std::size_t j = 0; j < scene.poses.size(); ++j) {
      if (sees(static_cast<int>(j), static_cast<int>(s))) seen_by.push_back(static_cast<int>(j));
    }
    if (seen_by.size() < 2) {
      plan.dropped.push_back({static_cast<int>(s), scene.planes[s].id, static_cast<int>(seen_by.size())});
      continue;
    }
    // If plane 1 of planes 0, 1, 2 is dropped, plane 2 gets k = 1; observations store k, not s.
    const int k = static_cast<int>(plan.scene_plane.size());
    plan.scene_plane.push_back(static_cast<int>(s));
    for (const int j : seen_by) {
      plan.observations.push_back({k, j});
      ++plan.planes_per_camera[j];
    }
  }
  return plan;
}

ObservationPlan PlanObservations(const Scene& scene, Visibility visibility, const CameraModel& camera,
                                 int max_planes) {
  return PlanObservationsBy(scene, max_planes, [&](int j, int s) {
    return SeesPlane(scene.planes[static_cast<std::size_t>(s)], scene.poses[static_cast<std::size_t>(j)],
                     visibility, camera);
  });
}

SceneEstimate ProblemTruth(const Scene& scene, const ObservationPlan& plan) {
  SceneEstimate truth;
  truth.poses = scene.poses;
  // Pushed in plan order, so entry k is the plane that observations call k.
  for (const int s : plan.scene_plane) truth.planes.push_back(scene.planes[s].v_w);
  return truth;
}

}  // namespace planarkit::lab
