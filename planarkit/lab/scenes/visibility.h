// Which camera sees which plane, and the observation list of a bundle-adjustment problem.
#pragma once

#include <functional>
#include <vector>

#include "planarkit/lab/scenes/scene.h"

namespace planarkit::lab {

enum class Visibility {
  kAll,      // every camera sees every plane
  kSide,     // the side test alone: d − n·c_w ≥ 0, n the patch's oriented normal
  kFrustum,  // the side test, and some part of the patch inside the camera's view frustum
};

struct CameraModel {
  double horizontal_fov_deg = 80.0;
  double aspect = 4.0 / 3.0;  // width / height of the image, so tan(v/2) = tan(h/2) / aspect
  double near_m = 0.05;       // depth along the optical axis
  double max_range_m = 10.0;  // depth along the optical axis
};

// Whether some part of the patch lies inside the frustum of a camera (x right, y down, z forward):
// the patch is clipped against the frustum's six planes, and any part left counts.
bool PatchInFrustum(const PlanePatch& patch, const SE3Pose& pose, const CameraModel& camera);

// d − n·c_w ≥ 0 for the patch's oriented normal.
bool PassesSideTest(const PlanePatch& patch, const SE3Pose& pose);

bool SeesPlane(const ScenePlane& plane, const SE3Pose& pose, Visibility visibility,
               const CameraModel& camera);

struct Observation {
  int plane = 0;   // index into the problem's planes
  int camera = 0;  // index into the scene's poses
};

struct DroppedPlane {
  int scene_index = 0;
  int id = 0;
  int seen_by = 0;  // number of cameras that see it (0 or 1)
};

struct ObservationPlan {
  std::vector<int> scene_plane;  // problem plane k is scene plane scene_plane[k]
  std::vector<Observation> observations;  // by plane, then by camera
  std::vector<DroppedPlane> dropped;
  std::vector<int> planes_per_camera;  // problem planes each camera sees
};

// Keeps the planes seen by two cameras or more (at most max_planes of them, in scene order, when
// max_planes > 0) and lists their observations: by what `sees` (camera, scene plane) says, or by the
// visibility test.
ObservationPlan PlanObservationsBy(const Scene& scene, int max_planes,
                                   const std::function<bool(int camera, int scene_plane)>& sees);
ObservationPlan PlanObservations(const Scene& scene, Visibility visibility, const CameraModel& camera,
                                 int max_planes = 0);

// The truth restricted to the problem: all poses, the kept planes.
SceneEstimate ProblemTruth(const Scene& scene, const ObservationPlan& plan);

}  // namespace planarkit::lab
