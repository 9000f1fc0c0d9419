// Observations made by a depth sensor: which camera sees which plane (the sensor's rays decide, patches
// occluding one another), and each observation's measurement, the closest-point vector of the plane
// fitted to the points the camera's rays return from the plane's patch, with that fit's covariance.
//
// Draws: a trial's ray noise replaces the measurement noise of noise.h (its step 3): camera after camera,
// one standard normal draw per ray in the sensor's ray order (planarkit/depth_sensor.h), hit or not.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "planarkit/depth_sensor.h"
#include "planarkit/lab/scenes/noise.h"
#include "planarkit/lab/scenes/scene.h"
#include "planarkit/lab/methods/solver.h"
#include "planarkit/lab/scenes/visibility.h"
#include "planarkit/point_plane_pairs.h"
#include "planarkit/point_ranges.h"

namespace planarkit::lab {

// plane: every observation a plane's closest-point vector measured directly (visibility.h, noise.h);
// rgbd and lidar: depth sensors and the planes fitted to their points.
enum class SensorKind { kPlane, kRgbd, kLidar };

// How a fitted plane weighs in the adjustment: identity, one common weight for every residual; fitted,
// each residual whitened with the square root of the inverse of its fit's covariance.
enum class Weighting { kIdentity, kFitted };

// What a depth sensor's trial is solved on: fit, the fitted planes (by each weighting); pa, the points
// themselves, compacted per observation, poses and planes adjusted jointly; pa-elim, the same cost with
// the planes eliminated (planarkit/point_plane_pairs.h); ml, each point's range along its ray, weighed at
// the range the estimate predicts (planarkit/point_ranges.h).
enum class Backend { kFit, kPa, kPaElim, kMl };

using PointMomentsList = std::vector<PointMoments, Eigen::aligned_allocator<PointMoments>>;
// Each observation's points as rays and measured ranges, in observation order.
using RangePointsList = std::vector<std::vector<RangePoint>>;

struct SensorConfig {
  SensorKind kind = SensorKind::kPlane;
  DepthCameraModel rgbd;
  LidarModel lidar;
  int min_points = 30;  // hits a camera needs on a patch to observe its plane
  // The range each point's deviation is taken at, for the fits' weights and covariances and the points'
  // moments (depth_sensor.h): the measured one, as a front end has it, or the true one, an oracle.
  RaySigmaRange weights_from = RaySigmaRange::kMeasured;
};

// The sensor of a depth configuration (kind rgbd or lidar), its farthest hit at max_range_m (depth for
// the camera, range for the lidar) and, for the camera, its horizontal field of view fov_deg.
DepthSensor MakeDepthSensor(const SensorConfig& sensor, double fov_deg, double max_range_m);

std::vector<PlanarPatch> ScenePatches(const Scene& scene);

// The rays one camera of the sensor casts: ⌈W/K⌉·⌈H/K⌉ for the camera, rings × azimuths for the lidar.
std::size_t DepthRayCount(const SensorConfig& sensor);

// A message naming the estimate and the limit (kMaxSolveMemoryBytes) when `concurrent_trials` trials
// casting at once would need more than the limit: the sensor's rays, once, and for each trial one
// camera's points and the fits of every camera (at most cameras × planes of them); nothing otherwise.
std::optional<std::string> DepthCastMemoryError(const SensorConfig& sensor, int cameras, int planes,
                                                int concurrent_trials);

// The observation plan of a depth sensor, in PlanObservations' layout and order: the rays of every camera
// cast without noise against every patch of the scene; a camera observes a plane when at least
// min_points of its rays hit the plane's patch first and the points fix a plane (FitPlane with its
// default spread test: points near a line do not); a plane enters the
// problem (at most max_planes of them, in scene order, when max_planes > 0) when two cameras or more
// observe it. points_per_observation receives each observation's hit count, in observation order.
ObservationPlan PlanDepthObservations(const Scene& scene, const DepthSensor& sensor, int min_points, int max_planes,
                                      std::vector<int>& points_per_observation);

// The least, median (the mean of the two middle ones for an even count) and largest of the counts; all
// zero for none.
struct PointCounts {
  int min = 0;
  double median = 0.0;
  int max = 0;
};
PointCounts SummarisePointCounts(std::vector<int> counts);

// The measurements of one trial: the noisy casts of every camera in order (draws as above), each point
// carrying the deviation at the range `weights_from` says, and, for each
// planned observation, the fitted closest-point vector with its square-root information (the upper
// Cholesky factor of the inverse of the fit's covariance), set in sqrt_information but used only where
// whitened is set. Only one camera's points are held at a time. Throws std::runtime_error when a planned
// observation fails to fit, which noise too small to move points off a plane cannot cause. With `pairs`,
// also each observation's points compacted (CompactRayPoints), in observation order, from the same cast;
// with `ranges`, each observation's points as their rays and measured ranges.
PlaneBAProblem FitDepthMeasurements(const Scene& scene, const ObservationPlan& plan, const DepthSensor& sensor,
                                    int min_points, NoiseSource& noise, PointMomentsList* pairs = nullptr,
                                    RaySigmaRange weights_from = RaySigmaRange::kMeasured,
                                    RangePointsList* ranges = nullptr);

}  // namespace planarkit::lab
