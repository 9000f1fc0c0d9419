/*
 * Simulates what a depth camera or lidar sees of a scene and turns it into a plane adjustment
 * problem. A noiseless cast first decides which camera observes which plane and fixes the plan; a
 * trial then casts again with noise, fits planes to the hits and picks out the fits the plan
 * names. Both steps should get the same scene, sensor and min_points, because a planned
 * observation without a fit ends in an exception. The ray count and memory estimate need only the
 * configuration, so they can be checked before any cast.
 */
#include "planarkit/lab/scenes/depth_observations.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "planarkit/lab/methods/solve_memory.h"

namespace planarkit::lab {
namespace {

// The scene planes each camera observes, as (scene plane → hits), from a noiseless cast.
std::vector<std::map<int, int>> ObservedPerCamera(const Scene& scene, const DepthSensor& sensor, int min_points) {
  const std::vector<PlanarPatch> patches_w = ScenePatches(scene);
  PlaneFitOptions options;
  options.min_points = min_points;
  std::vector<std::map<int, int>> observed(scene.poses.size());
  for (std::size_t j = 0; j < scene.poses.size(); ++j) {
    // The zero-returning callable stands in for the noise source, so planning consumes no random
    // draws and leaves a trial's sequence alone.
    const CameraPlaneFits fits = ObservePlanes(sensor, scene.poses[j], patches_w, options, [] { return 0.0; });
    for (const FittedPlane& fit : fits.planes) observed[j][fit.patch] = fit.num_points;
  }
  return observed;
}

// S with SᵀS = Σ⁻¹: the upper Cholesky factor of the information matrix.
Eigen::Matrix3d SqrtInformation(const Eigen::Matrix3d& covariance) {
  const Eigen::Matrix3d information = covariance.inverse();
  const Eigen::LLT<Eigen::Matrix3d> llt(0.5 * (information + information.transpose()));
  return llt.matrixU();
}

// The points as rays and measured ranges (a point's range is its coordinate along its unit ray).
std::vector<RangePoint> RangePointsOf(const std::vector<RayPoint>& points) {
  std::vector<RangePoint> ranges;
  ranges.reserve(points.size());
  for (const RayPoint& point : points) ranges.push_back(RangePoint{point.u_c, point.u_c.dot(point.p_c)});
  return ranges;
}

}  // namespace

// Works on a copy of the configured model, so settings other than the range and field of view pass
// through unchanged. Any kind but lidar is built as a depth camera.
DepthSensor MakeDepthSensor(const SensorConfig& sensor, double fov_deg, double max_range_m) {
  if (sensor.kind == SensorKind::kLidar) {
    LidarModel lidar = sensor.lidar;
    lidar.max_range_m = max_range_m;
    return DepthSensor::SpinningLidar(lidar);
  }
  DepthCameraModel camera = sensor.rgbd;
  camera.horizontal_fov_deg = fov_deg;
  camera.max_depth_m = max_range_m;
  return DepthSensor::PinholeDepthCamera(camera);
}

// Patch i is scene plane i. The rest of the code uses a fit's patch index directly as a scene
// plane index, so this order must be kept and no plane skipped.
std::vector<PlanarPatch> ScenePatches(const Scene& scene) {
  std::vector<PlanarPatch> patches;
  patches.reserve(scene.planes.size());
  for (const ScenePlane& plane : scene.planes) patches.push_back(PlanarPatch{plane.patch.corners_w});
  return patches;
}

std::size_t DepthRayCount(const SensorConfig& sensor) {
  if (sensor.kind == SensorKind::kLidar) {
    // As DepthSensor::SpinningLidar counts its azimuths.
    const double azimuths = std::max(1.0, std::floor(360.0 / sensor.lidar.horizontal_step_deg + 1e-9));
    // The small addition above keeps a quotient that rounding left just under a whole number from
    // losing an azimuth. A step of 0.2° with 16 rings gives 1800 × 16 = 28800 rays; a negative
    // ring count is taken as 0.
    return static_cast<std::size_t>(azimuths) * static_cast<std::size_t>(std::max(sensor.lidar.rings, 0));
  }
  // Integer division rounded up: a side of 640 with stride 3 gives 642 / 3 = 214 samples. The
  // stride must be at least 1.
  const auto steps = [&](int side) {
    return static_cast<std::size_t>((std::max(side, 0) + sensor.rgbd.pixel_stride - 1) / sensor.rgbd.pixel_stride);
  };
  return steps(sensor.rgbd.width_px) * steps(sensor.rgbd.height_px);
}

std::optional<std::string> DepthCastMemoryError(const SensorConfig& sensor, int cameras, int planes,
                                                int concurrent_trials) {
  // The estimate is computed in double so that large products cannot overflow an integer before
  // they are compared with the limit.
  const double rays = static_cast<double>(DepthRayCount(sensor));
  const double per_trial = rays * static_cast<double>(sizeof(RayPoint) + sizeof(int)) +
                           static_cast<double>(cameras) * planes * static_cast<double>(sizeof(FittedPlane));
  // The ray directions are counted once, as shared by the trials, at 24 bytes each: a million rays
  // add 24 MB however many trials run. The rest is multiplied by the number of concurrent trials.
  const double bytes = rays * static_cast<double>(sizeof(Eigen::Vector3d)) + concurrent_trials * per_trial;
  if (bytes <= kMaxSolveMemoryBytes) return std::nullopt;
  return "the sensor is too large: " + std::to_string(static_cast<std::size_t>(rays)) + " rays per camera in " +
         std::to_string(concurrent_trials) + " trial(s) at once would need about " + ByteText(bytes) +
         ", more than the limit of " + ByteText(kMaxSolveMemoryBytes) +
         "; use a smaller image or a larger stride (rgbd), fewer rings or a larger step (lidar), or fewer --threads";
}

ObservationPlan PlanDepthObservations(const Scene& scene, const DepthSensor& sensor, int min_points, int max_planes,
                                      std::vector<int>& points_per_observation) {
  const std::vector<std::map<int, int>> observed = ObservedPerCamera(scene, sensor, min_points);
  ObservationPlan plan = PlanObservationsBy(scene, max_planes, [&observed](int j, int s) {
    return observed[static_cast<std::size_t>(j)].count(s) > 0;
  });
  points_per_observation.clear();
  for (const Observation& observation : plan.observations) {
    // An observation holds the plane's index in the problem, while the hit counts are keyed by
    // scene plane. The two differ once a plane is left out: without scene plane 1, problem plane 1
    // is scene plane 2.
    const int s = plan.scene_plane[static_cast<std::size_t>(observation.plane)];
    points_per_observation.push_back(observed[static_cast<std::size_t>(observation.camera)].at(s));
  }
  return plan;
}

// Taken by value because the counts are sorted here, which leaves the caller's observation order
// intact.
PointCounts SummarisePointCounts(std::vector<int> counts) {
  PointCounts summary;
  if (counts.empty()) return summary;
  std::sort(counts.begin(), counts.end());
  const std::size_t n = counts.size();
  summary.min = counts.front();
  summary.max = counts.back();
  // Both indices meet at the middle for an odd count and straddle it for an even one: 10, 20, 40,
  // 90 uses indices 1 and 2 and gives 30. Converting before adding avoids int overflow.
  summary.median = 0.5 * (static_cast<double>(counts[(n - 1) / 2]) + static_cast<double>(counts[n / 2]));
  return summary;
}

PlaneBAProblem FitDepthMeasurements(const Scene& scene, const ObservationPlan& plan, const DepthSensor& sensor,
                                    int min_points, NoiseSource& noise, PointMomentsList* pairs,
                                    RaySigmaRange weights_from, RangePointsList* ranges) {
  const std::vector<PlanarPatch> patches_w = ScenePatches(scene);
  PlaneFitOptions options;
  options.min_points = min_points;
  options.sigma_at = weights_from;
  options.min_spread_sigmas = 0.0;  // the plan has refused the narrow point sets already, on noiseless points
  // Each camera's fits by scene plane; only the fits (a few hundred bytes each) and, when asked, the
  // points' moments outlive the cast.
  std::vector<std::map<int, FittedPlane>> fits_per_camera(scene.poses.size());
  // Left empty when the output is not requested, so each use must sit behind the same null test.
  std::vector<std::map<int, PointMoments>> moments_per_camera(pairs != nullptr ? scene.poses.size() : 0);
  std::vector<std::map<int, std::vector<RangePoint>>> ranges_per_camera(ranges != nullptr ? scene.poses.size() : 0);
  for (std::size_t j = 0; j < scene.poses.size(); ++j) {
    PatchPointsHandler compact;
    if (pairs != nullptr || ranges != nullptr) {
      // j is captured by value, and the reduced data is filed by camera and scene plane because
      // the cast's order need not match the plan's.
      compact = [&, j](int patch, const std::vector<RayPoint>& points) {
        if (pairs != nullptr) moments_per_camera[j][patch] = CompactRayPoints(points);
        if (ranges != nullptr) ranges_per_camera[j][patch] = RangePointsOf(points);
      };
    }
    // All cameras draw from one noise source, so casting them in another order or in parallel
    // would change a trial's numbers.
    const CameraPlaneFits fits = ObservePlanes(
        sensor, scene.poses[j], patches_w, options, [&noise] { return noise.Normal(); }, compact);
    for (const FittedPlane& fit : fits.planes) fits_per_camera[j][fit.patch] = fit;
  }
  if (pairs != nullptr) pairs->clear();
  if (ranges != nullptr) ranges->clear();
  PlaneBAProblem problem;
  problem.num_poses = static_cast<int>(scene.poses.size());
  // Counts the planes the plan kept, not all those in the scene; measurements refer to them by
  // that index.
  problem.num_planes = static_cast<int>(plan.scene_plane.size());
  problem.fixed_pose = 0;
  problem.measurements.reserve(plan.observations.size());
  for (const Observation& observation : plan.observations) {
    const int s = plan.scene_plane[static_cast<std::size_t>(observation.plane)];
    const std::map<int, FittedPlane>& fits = fits_per_camera[static_cast<std::size_t>(observation.camera)];
    const auto fit = fits.find(s);
    // A throw here can leave pairs and ranges holding only the observations handled so far.
    if (fit == fits.end()) {
      throw std::runtime_error("camera " + std::to_string(observation.camera) + " fitted no plane to scene plane " +
                               std::to_string(s));
    }
    PlaneMeasurement measurement;
    measurement.plane = observation.plane;
    measurement.camera = observation.camera;
    measurement.m_c = fit->second.closest_point_c;
    measurement.sqrt_information = SqrtInformation(fit->second.covariance_c);
    problem.measurements.push_back(measurement);
    // Appended in the same pass as the measurement, so entry i of pairs and of ranges belongs to
    // measurement i.
    if (pairs != nullptr) {
      pairs->push_back(moments_per_camera[static_cast<std::size_t>(observation.camera)].at(s));
    }
    if (ranges != nullptr) {
      // Moves the points out instead of copying them, which relies on the plan naming a camera and
      // plane pair only once; a second visit would find the moved-from list.
      ranges->push_back(std::move(ranges_per_camera[static_cast<std::size_t>(observation.camera)].at(s)));
    }
  }
  return problem;
}

}  // namespace planarkit::lab
